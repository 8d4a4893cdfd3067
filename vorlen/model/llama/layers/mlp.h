// The gated MLP of a decoder layer, sharded over the tensor-parallel group:
//   gate_up = x [G_r | U_r]^T      (one column-parallel product, I/tp gate + I/tp up features)
//   h       = act(gate) * up       (I/tp; one fused pass for SiLU, kernels/swiglu.h)
//   out     = sum over ranks of h D_r^T   (row-parallel down projection)
// B = batch, S = sequence, H = hidden, I = intermediate; /tp marks a sharded dimension.
//
//   ParallelMLP mlp(config, parallel_config);
//   at::Tensor y = mlp.forward(x);   // x, y: (..., H)
#pragma once

#include <torch/nn/module.h>

#include <memory>

#include "vorlen/core/tensor_parallel/layers.h"
#include "vorlen/model/llama/config/activations.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/config/parallel_config.h"
#include "vorlen/model/llama/layers/rotary_pair.h"

namespace vorlen::model::llama {

class ParallelMLP : public torch::nn::Module {
 public:
  ParallelMLP(LlamaConfigPtr config, ParallelConfigPtr parallel_config);
  /// r and m are accepted and ignored, so every layer type is called the same way.
  at::Tensor forward(const at::Tensor& x, const RotaryPair* r = nullptr, const Mask* m = nullptr);

  LlamaConfigPtr config;
  int64_t hidden_size;
  int64_t intermediate_size;
  Activation act_fn;
  bool fused_silu;  // hidden_act is SiLU: kernels::swiglu computes act(gate) * up in one pass
  std::shared_ptr<core::tensor_parallel::ColumnParallelLinear> gate_up_proj;
  std::shared_ptr<core::tensor_parallel::RowParallelLinear> down_proj;
};

}  // namespace vorlen::model::llama
