// The final RMS norm and the vocabulary-sharded output projection: hidden states
// (B, S, H) -> this rank's logits (B, S, V/tp); column c is vocabulary entry r V/tp + c.
//
// Tied embeddings (tie_word_embeddings): the projection's weight is the embedding matrix.
// When the embedding sits on the head's stage, the head registers no weight and reads the
// embedding's (V/tp, H) shard: one parameter. Otherwise it holds its own weight, a copy that the
// pipeline model keeps equal to the first stage's embedding.
#pragma once

#include <torch/nn/module.h>

#include <memory>

#include "vorlen/core/tensor_parallel/layers.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/config/parallel_config.h"
#include "vorlen/model/llama/layers/rms_norm.h"

namespace vorlen::model::llama {

/// The final norm and the vocabulary-sharded output projection, as every head builds them.
/// Given `embedding_weight` (tied embeddings, the embedding on this stage), the projection
/// registers no weight and computes with that one; undefined, it holds its own.
std::shared_ptr<RMSNorm> make_final_norm(const LlamaConfig& config);
std::shared_ptr<core::tensor_parallel::ColumnParallelLinear> make_lm_head(const LlamaConfig& config,
                                                                          ParallelConfigPtr parallel_config,
                                                                          const at::Tensor& embedding_weight = {});

class ParallelRMSNormHead : public torch::nn::Module {
 public:
  /// `embedding_weight`: with tie_word_embeddings, the weight of the embedding on this stage,
  /// which lm_head then reads instead of holding its own (ignored without tying).
  ParallelRMSNormHead(LlamaConfigPtr config, ParallelConfigPtr parallel_config,
                      const at::Tensor& embedding_weight = {});
  at::Tensor forward(const at::Tensor& x);

  LlamaConfigPtr config;
  std::shared_ptr<RMSNorm> norm;
  std::shared_ptr<core::tensor_parallel::ColumnParallelLinear> lm_head;
};

}  // namespace vorlen::model::llama
