// Tensor memory of a benchmark: LibTorch's CPU allocator wrapped so that every byte it hands
// out is counted while the tensor lives. The peak is the most that weights, gradients, optimiser
// moments and activations held at once; unlike the resident size, it does not depend on what
// glibc keeps of freed memory or on buffers freed before the measurement.
//
//   count_tensor_memory();          // once, before the model is built
//   reset_tensor_memory_peak();
//   ... train ...
//   tensor_memory_peak_bytes();
#pragma once

#include <cstdint>

namespace vorlen::tools {

/// Installs the counting allocator as LibTorch's CPU allocator (once per process; later calls
/// do nothing). Tensors allocated before stay uncounted, also when they are freed.
void count_tensor_memory();
/// Bytes of counted tensors alive now, and the most since the last reset.
int64_t tensor_memory_bytes();
int64_t tensor_memory_peak_bytes();
/// Starts the peak again from what is alive now.
void reset_tensor_memory_peak();

}  // namespace vorlen::tools
