// Llama's RMS norm as a module (the decoder layers' and the head's norms), and the norm
// formula as free functions. H = hidden.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>
#include <c10/util/Optional.h>
#include <torch/nn/module.h>

#include <cstdint>

#include "vorlen/kernels/rms_norm.h"

namespace vorlen::model::llama {

/// Llama's RMS norm over the last dimension, computed in float32:
///   h = x.float(); h = h * rsqrt(mean(h^2, -1) + eps); y = weight * h.to(x.dtype)
/// The result has the input's shape and dtype; the input is never modified. Runs the fused
/// kernel where it applies.
///
///   LlamaRMSNorm norm(4096, 1e-5);
///   at::Tensor y = norm.forward(x);   // x, y: (..., 4096)
class LlamaRMSNorm : public torch::nn::Module {
 public:
  explicit LlamaRMSNorm(int64_t hidden_size, double eps = 1e-6, c10::optional<c10::ScalarType> dtype = c10::nullopt);
  at::Tensor forward(const at::Tensor& x);

  int64_t hidden_size;
  double eps;
  at::Tensor weight;  // (H), initialised to ones
};
using RMSNorm = LlamaRMSNorm;

/// The plain RMS-norm formula above as a free function (autograd through ordinary ops).
at::Tensor rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps);
/// The same norm as one pass over each row, with a hand-written backward (CPU,
/// float32/bfloat16/float16); other cases use rms_norm.
using kernels::fused_rms_norm;

}  // namespace vorlen::model::llama
