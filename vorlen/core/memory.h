// Process-wide allocator settings for training, and the process's peak resident size.
#pragma once

#include <cstdint>

namespace vorlen::core {

/// Tells glibc to keep freed memory in the process instead of handing large blocks back to
/// the kernel and faulting them in again on every step (no mmap for large blocks, no trimming).
/// A training step reuses the same activation sizes over and over, so this trades a stable
/// resident size for avoiding page faults and zeroing on every allocation.
void retain_freed_memory();

/// The most this process has had resident since it started (VmHWM of /proc/self/status), in
/// bytes; 0 where the system does not tell.
uint64_t peak_resident_bytes();

}  // namespace vorlen::core
