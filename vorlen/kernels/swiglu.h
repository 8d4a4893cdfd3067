// The gated activation of a Llama MLP, forward and backward each in one pass:
//   h = silu(gate) * up,   gate_up = [gate | up] along the last dimension (I features each)
//   d_gate = dh * up * silu'(gate),  d_up = dh * silu(gate),  silu'(x) = σ(x)(1 + x(1 − σ(x)))
// read straight from the fused projection output and written into one [gate | up] gradient,
// so neither the split, the two activations nor the concatenated gradient are materialised.
// float32, and bfloat16 computed in float32 with each result rounded once.
#pragma once

#include <ATen/core/Tensor.h>

namespace vorlen::kernels {

/// gate_up [..., 2 I] -> silu(gate_up[..., :I]) * gate_up[..., I:], [..., I], in gate_up's
/// dtype. Differentiable. Other dtypes and devices use the composite formula.
///
///   at::Tensor h = swiglu(gate_up_proj(x));   // (..., I)
at::Tensor swiglu(const at::Tensor& gate_up);

}  // namespace vorlen::kernels
