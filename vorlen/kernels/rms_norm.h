// The RMS norm over the last dimension, computed in float32, as a fused CPU kernel and as the
// plain composite formula it is checked against:
//   h = x.float(); h = h * rsqrt(mean(h^2, -1) + eps); y = weight * h.to(x.dtype)
// Both return the input's shape and dtype and never modify the input.
//
// Legend: H = normalised width (x.size(-1)); rows = x.numel() / H.
#pragma once

#include <ATen/core/Tensor.h>

namespace vorlen::kernels {

/// The formula above in ATen operations, autograd through them. A weight of another dtype
/// than x (float32 weights in a bfloat16 model) does not promote the result.
///
///   at::Tensor y = composite_rms_norm(x, weight, 1e-5);  // x, y: (..., H); weight: (H)
at::Tensor composite_rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps);

/// The same norm as one pass over each row, with a hand-written backward that keeps only the
/// input and one float per row (CPU, float32/bfloat16/float16 input and weight, weight of
/// width H); every other case runs composite_rms_norm. It rounds where the formula does, so
/// only the summation order of the row reductions differs from it.
at::Tensor fused_rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps);

}  // namespace vorlen::kernels
