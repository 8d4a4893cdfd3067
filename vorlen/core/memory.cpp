/*
 * Tunes glibc's malloc for the whole process and reads peak memory from procfs, with no shared
 * state.
 */
#include "vorlen/core/memory.h"

#include <malloc.h>

#include <cstdio>

namespace vorlen::core {

void retain_freed_memory() {
  mallopt(M_MMAP_MAX, 0);
  // With mmap off, large blocks come from the heap too, so this 1 GiB threshold covers them.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 64 << 20);
}

uint64_t peak_resident_bytes() {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return 0;
  char line[256];
  unsigned long long kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %llu kB", &kb) == 1) break;
  std::fclose(f);
  // Without a VmHWM match kb stays 0.
  return static_cast<uint64_t>(kb) * 1024;
}

}  // namespace vorlen::core
