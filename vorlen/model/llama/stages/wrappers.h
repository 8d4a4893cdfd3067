// Single-layer stages of the per-layer layout: each runs its layer on element 0 of the
// tuple and passes the labels on as they are. The attention-bearing wrappers own a rotary
// module and the causal mask (as the fused stages do) and compute the rotary pair for the S
// positions of their input.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "vorlen/model/llama/layers/decoder_layer.h"
#include "vorlen/model/llama/layers/head.h"
#include "vorlen/model/llama/layers/rotary_embedding.h"
#include "vorlen/model/llama/stages/protocol.h"

namespace vorlen::model::llama {

/// The rotary module and causal mask of one stage, built for the configured back end.
class StageContext {
 public:
  explicit StageContext(const LlamaConfigPtr& config);
  /// Rotary pair for seq_len positions computed from `hidden` (dtype, device).
  RotaryPair rotary(const at::Tensor& hidden, int64_t seq_len);
  /// The mask, extended when a sequence is longer than the one it was built for.
  const Mask& mask_for(int64_t seq_len);
  /// Runs `layer` on element 0 of a per-layer tuple of S positions with the rotary pair and
  /// mask for S; the labels pass on unchanged.
  Activations run(DecoderHalf& layer, const Activations& inputs, const char* stage);

  std::shared_ptr<LlamaRotaryEmbedding> rotary_emb;
  Mask mask;
};

/// The masking argument of the configured back end: true for "cuda", otherwise the bool
/// [side, side] matrix that is true strictly above the diagonal, on the current device.
Mask build_mask(const LlamaConfig& config, int64_t side);

class ParallelDecoderLayerPipe : public ParallelDecoderLayer {
 public:
  ParallelDecoderLayerPipe(LlamaConfigPtr config, ParallelConfigPtr parallel_config);
  using ParallelDecoderLayer::forward;
  Activations forward(const Activations& inputs);
  StageContext context;
};

class ParallelAttentionOfDecoderLayerPipe : public ParallelAttentionOfDecoderLayer {
 public:
  ParallelAttentionOfDecoderLayerPipe(LlamaConfigPtr config, ParallelConfigPtr parallel_config);
  using ParallelAttentionOfDecoderLayer::forward;
  Activations forward(const Activations& inputs);
  StageContext context;
};

class ParallelMLPOfDecoderLayerPipe : public ParallelMLPOfDecoderLayer {
 public:
  using ParallelMLPOfDecoderLayer::forward;
  using ParallelMLPOfDecoderLayer::ParallelMLPOfDecoderLayer;
  Activations forward(const Activations& inputs);
};

class ParallelRMSNormHeadPipe : public ParallelRMSNormHead {
 public:
  using ParallelRMSNormHead::forward;
  using ParallelRMSNormHead::ParallelRMSNormHead;
  Activations forward(const Activations& inputs);
};

/// Half-layer index mod 2 -> the layer class (0: attention half, 1: MLP half), as a factory.
using HalfLayerFactory = std::function<std::shared_ptr<DecoderHalf>(LlamaConfigPtr, ParallelConfigPtr)>;
extern const std::map<int, HalfLayerFactory> LAYER_MAP;

}  // namespace vorlen::model::llama
