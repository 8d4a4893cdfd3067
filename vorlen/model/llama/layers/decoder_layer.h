// Pre-norm decoder layers, whole or cut into their two halves:
//   attention half: x + self_attn(input_layernorm(x), r, m)
//   MLP half:       h + mlp(post_attention_layernorm(h))
// Running the attention half then the MLP half is exactly the whole layer.
#pragma once

#include <torch/nn/module.h>

#include <memory>

#include "vorlen/model/llama/layers/attention.h"
#include "vorlen/model/llama/layers/mlp.h"
#include "vorlen/model/llama/layers/rms_norm.h"

namespace vorlen::model::llama {

/// A module that runs on (hidden states, rotary pair, mask): the element type of a stage's
/// layer list.
class DecoderHalf : public torch::nn::Module {
 public:
  virtual at::Tensor forward(const at::Tensor& x, const RotaryPair* r, const Mask* m) = 0;
};

class ParallelDecoderLayer : public DecoderHalf {
 public:
  ParallelDecoderLayer(LlamaConfigPtr config, ParallelConfigPtr parallel_config);
  at::Tensor forward(const at::Tensor& x, const RotaryPair* r = nullptr, const Mask* m = nullptr) override;

  LlamaConfigPtr config;
  std::shared_ptr<ParallelAttention> self_attn;
  std::shared_ptr<ParallelMLP> mlp;
  std::shared_ptr<RMSNorm> input_layernorm;
  std::shared_ptr<RMSNorm> post_attention_layernorm;
};

class ParallelAttentionOfDecoderLayer : public DecoderHalf {
 public:
  ParallelAttentionOfDecoderLayer(LlamaConfigPtr config, ParallelConfigPtr parallel_config);
  at::Tensor forward(const at::Tensor& x, const RotaryPair* r, const Mask* m) override;

  LlamaConfigPtr config;
  std::shared_ptr<ParallelAttention> self_attn;
  std::shared_ptr<RMSNorm> input_layernorm;
};

class ParallelMLPOfDecoderLayer : public DecoderHalf {
 public:
  ParallelMLPOfDecoderLayer(LlamaConfigPtr config, ParallelConfigPtr parallel_config);
  at::Tensor forward(const at::Tensor& h, const RotaryPair* r = nullptr, const Mask* m = nullptr) override;

  LlamaConfigPtr config;
  std::shared_ptr<ParallelMLP> mlp;
  std::shared_ptr<RMSNorm> post_attention_layernorm;
};

}  // namespace vorlen::model::llama
