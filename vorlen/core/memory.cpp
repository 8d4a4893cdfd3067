/*
 * Sets process-wide glibc malloc limits that keep freed blocks in the heap.
 */
#include "vorlen/core/memory.h"

#include <malloc.h>

namespace vorlen::core {

void retain_freed_memory() {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 64 << 20);
}

}  // namespace vorlen::core
