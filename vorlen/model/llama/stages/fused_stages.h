// Stages of the one-stage-one-layer layout: each pipeline stage is one module holding a run
// of decoder-layer halves (half-layer 2k is the attention half of layer k, 2k + 1 its MLP
// half), run only on the seq_len real positions of a micro-batch, in activation-checkpointed
// chunks during training.
//
//   ParallelStartPipe  (ids [B, L], labels [B, L+1])      -> (hidden [B, SLEN, H], labels)
//   ParallelMiddlePipe (hidden [B, W, H], labels)         -> (hidden [B, W, H], labels)
//   ParallelEndPipe    (hidden [B, W, H], labels [B, W+1]) -> (logits [B, W, V/tp], labels [B, W])
//   ParallelLlamaPipe  (ids [B, L], labels [B, L+1])      -> (logits [B, SLEN, V/tp], labels)
#pragma once

#include <torch/nn/modules/container/modulelist.h>

#include <memory>
#include <vector>

#include "vorlen/core/tensor_parallel/layers.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/config/parallel_config.h"
#include "vorlen/model/llama/layers/decoder_layer.h"
#include "vorlen/model/llama/layers/rms_norm.h"
#include "vorlen/model/llama/layers/rotary_embedding.h"
#include "vorlen/model/llama/stages/protocol.h"
#include "vorlen/model/llama/stages/stage_context.h"

namespace vorlen::model::llama {

class ParallelMiddlePipe;

/// Runs the layers of one checkpoint chunk: positions [first, first + interval) of the
/// stage's current layer list. Owns no parameters.
struct ChunkRunner {
  ParallelMiddlePipe* stage;
  int64_t first;
  at::Tensor operator()(at::Tensor x, const RotaryPair& r, const Mask& m) const;
};

class ParallelMiddlePipe : public torch::nn::Module {
 public:
  ParallelMiddlePipe(LlamaConfigPtr config, ParallelConfigPtr parallel_config, int64_t start, int64_t num_layers = 0);

  /// Runs the stage's layers on x [B, n, H]; checkpointed chunks in training mode.
  at::Tensor ckpt_forward(at::Tensor x, const RotaryPair& r, const Mask& m);
  Activations forward(const Activations& inputs);

  /// Chunk runner for first position p.
  ChunkRunner make_ckpt(int64_t p) { return ChunkRunner{this, p}; }
  /// The layer at list position j.
  DecoderHalf& layer(int64_t j) { return *layers->ptr<DecoderHalf>(j); }

  LlamaConfigPtr config;
  torch::nn::ModuleList layers;
  std::shared_ptr<LlamaRotaryEmbedding> rotary_emb;
  Mask mask;
  int64_t checkpoint_interval;
  int64_t checkpoint_grad_step;
  std::vector<ChunkRunner> ckpts;

 protected:
  /// The rotary pair of the first seq_len positions (per-token positions when packed).
  RotaryPair rotary(const at::Tensor& hidden, int64_t seq_len, const at::Tensor& positions);
};

class ParallelStartPipe : public ParallelMiddlePipe {
 public:
  ParallelStartPipe(LlamaConfigPtr config, ParallelConfigPtr parallel_config, int64_t start, int64_t num_layers = 0);
  Activations forward(const Activations& inputs);

  std::shared_ptr<core::tensor_parallel::VocabParallelEmbedding> embed_tokens;
  /// This model's stage settings, taken from parallel_config at construction.
  StageContext stage_context;
};

/// With tie_word_embeddings the end stage holds its own lm_head weight: a copy of the first
/// stage's embedding that the pipeline model keeps equal to it.
class ParallelEndPipe : public ParallelMiddlePipe {
 public:
  ParallelEndPipe(LlamaConfigPtr config, ParallelConfigPtr parallel_config, int64_t start, int64_t num_layers = 0);
  Activations forward(const Activations& inputs);

  std::shared_ptr<RMSNorm> norm;
  std::shared_ptr<core::tensor_parallel::ColumnParallelLinear> lm_head;

 protected:
  /// For the whole-model stage: with `build_lm_head` false, lm_head is left for it to build.
  ParallelEndPipe(LlamaConfigPtr config, ParallelConfigPtr parallel_config, int64_t start, int64_t num_layers,
                  bool build_lm_head);
};

/// With tie_word_embeddings, lm_head reads embed_tokens' weight: one parameter,
/// embed_tokens.weight, and no lm_head.weight.
class ParallelLlamaPipe : public ParallelEndPipe {
 public:
  ParallelLlamaPipe(LlamaConfigPtr config, ParallelConfigPtr parallel_config, int64_t start, int64_t num_layers = 0);
  Activations forward(const Activations& inputs);

  std::shared_ptr<core::tensor_parallel::VocabParallelEmbedding> embed_tokens;
  /// This model's stage settings, taken from parallel_config at construction.
  StageContext stage_context;
};

}  // namespace vorlen::model::llama
