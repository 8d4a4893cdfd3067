// The final RMS norm and the vocabulary-sharded output projection: hidden states
// (B, S, H) -> this rank's logits (B, S, V/tp); column c is vocabulary entry r V/tp + c.
#pragma once

#include <torch/nn/module.h>

#include <memory>

#include "vorlen/core/tensor_parallel/layers.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/config/parallel_config.h"
#include "vorlen/model/llama/layers/rms_norm.h"

namespace vorlen::model::llama {

/// The final norm and the vocabulary-sharded output projection, as every head builds them.
std::shared_ptr<RMSNorm> make_final_norm(const LlamaConfig& config);
std::shared_ptr<core::tensor_parallel::ColumnParallelLinear> make_lm_head(const LlamaConfig& config,
                                                                          ParallelConfigPtr parallel_config);

class ParallelRMSNormHead : public torch::nn::Module {
 public:
  ParallelRMSNormHead(LlamaConfigPtr config, ParallelConfigPtr parallel_config);
  at::Tensor forward(const at::Tensor& x);

  LlamaConfigPtr config;
  std::shared_ptr<RMSNorm> norm;
  std::shared_ptr<core::tensor_parallel::ColumnParallelLinear> lm_head;
};

}  // namespace vorlen::model::llama
