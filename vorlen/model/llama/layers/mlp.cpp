/*
 * Computes the gated MLP as one fused product for the gate and up features, an elementwise product
 * of the two halves, and a down projection that takes the still-sharded result.
 */
#include "vorlen/model/llama/layers/mlp.h"

#include <torch/torch.h>

#include "vorlen/kernels/swiglu.h"
#include "vorlen/model/llama/layers/split.h"

namespace vorlen::model::llama {

namespace tp = core::tensor_parallel;

// The initialisers read config, not the moved-from cfg, which relies on config being declared
// first in the class.
ParallelMLP::ParallelMLP(LlamaConfigPtr cfg, ParallelConfigPtr parallel_config)
    : config(std::move(cfg)),
      hidden_size(config->hidden_size()),
      intermediate_size(config->intermediate_size()),
      act_fn(ACT2FN[config->hidden_act()]),
      fused_silu(config->hidden_act() == "silu" || config->hidden_act() == "swish") {
  // fused_sizes shards gate and up separately so that a rank's halves match: with I = 11008 and 2
  // ranks, its output is 5504 gate then 5504 up features.
  gate_up_proj = register_module(
      "gate_up_proj", std::make_shared<tp::ColumnParallelLinear>(
                          tp::ColumnParallelLinearOptions(hidden_size, intermediate_size * 2, parallel_config)
                              .bias(false)
                              .gather_output(false)
                              .fused_sizes({intermediate_size, intermediate_size})));
  down_proj =
      register_module("down_proj", std::make_shared<tp::RowParallelLinear>(
                                       tp::RowParallelLinearOptions(intermediate_size, hidden_size, parallel_config)
                                           .bias(false)
                                           .input_is_parallel(true)));
}

at::Tensor ParallelMLP::forward(const at::Tensor& x, const RotaryPair*, const Mask*) {
  at::Tensor gate_up = gate_up_proj->forward(x).first;  // (..., 2 I/tp)
  // SiLU: one fused pass forward and backward.
  if (fused_silu) return down_proj->forward(kernels::swiglu(gate_up)).first;
  const int64_t size = gate_up.size(-1) / 2;  // I/tp, from the tensor itself
  // The pieces are views of gate_up, so act_fn must return a new tensor rather than write into
  // pieces[0].
  auto pieces = split_with_sizes_fused_grad(gate_up, {size, gate_up.size(-1) - size}, -1);
  return down_proj->forward(act_fn(pieces[0]) * pieces[1]).first;
}

}  // namespace vorlen::model::llama
