#include "vorlen/model/llama/layers/head.h"

#include <torch/torch.h>

namespace vorlen::model::llama {

namespace tp = core::tensor_parallel;

ParallelRMSNormHead::ParallelRMSNormHead(LlamaConfigPtr cfg, ParallelConfigPtr pc) : config(std::move(cfg)) {
  norm = register_module("norm", std::make_shared<RMSNorm>(config->hidden_size(), config->rms_norm_eps()));
  lm_head = register_module(
      "lm_head", std::make_shared<tp::ColumnParallelLinear>(
                     tp::ColumnParallelLinearOptions(config->hidden_size(), config->vocab_size(), pc)
                         .bias(false)
                         .gather_output(false)));
}

at::Tensor ParallelRMSNormHead::forward(const at::Tensor& x) { return lm_head->forward(norm->forward(x)).first; }

}  // namespace vorlen::model::llama
