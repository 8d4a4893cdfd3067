/*
 * Normalises the last hidden states and projects them to this rank's logits; both modules come
 * from free functions, so another head can build identical ones.
 */
#include "vorlen/model/llama/layers/head.h"

#include <torch/torch.h>

namespace vorlen::model::llama {

namespace tp = core::tensor_parallel;

std::shared_ptr<RMSNorm> make_final_norm(const LlamaConfig& config) {
  return std::make_shared<RMSNorm>(config.hidden_size(), config.rms_norm_eps());
}

std::shared_ptr<tp::ColumnParallelLinear> make_lm_head(const LlamaConfig& config, ParallelConfigPtr pc) {
  // Without gathering, the logits stay sharded: a vocabulary of 32000 over 4 ranks gives 8000
  // columns each.
  return std::make_shared<tp::ColumnParallelLinear>(
      tp::ColumnParallelLinearOptions(config.hidden_size(), config.vocab_size(), std::move(pc))
          .bias(false)
          .gather_output(false));
}

ParallelRMSNormHead::ParallelRMSNormHead(LlamaConfigPtr cfg, ParallelConfigPtr pc) : config(std::move(cfg)) {
  norm = register_module("norm", make_final_norm(*config));
  lm_head = register_module("lm_head", make_lm_head(*config, pc));
}

at::Tensor ParallelRMSNormHead::forward(const at::Tensor& x) { return lm_head->forward(norm->forward(x)).first; }

}  // namespace vorlen::model::llama
