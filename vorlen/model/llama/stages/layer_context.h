// The per-forward context a stage hands to each of its layers: the rotary pair of the
// micro-batch and the causal masking argument of the configured attention back end.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <memory>

#include "vorlen/model/llama/activation_tuple.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/layers/decoder_layer.h"
#include "vorlen/model/llama/layers/rotary_embedding.h"
#include "vorlen/model/llama/layers/rotary_pair.h"

namespace vorlen::model::llama {

/// The masking argument of the configured back end: true for "cuda", otherwise the bool
/// [side, side] matrix that is true strictly above the diagonal, on the current device.
Mask build_mask(const LlamaConfig& config, int64_t side);

/// The rotary pair of a stage's layers for the first seq_len positions of `hidden`: positions
/// 0 … seq_len − 1, or, with `positions` (int64 [B, >= seq_len], packed sequences), the tables
/// at each token's position within its example, the positions kept beside them.
RotaryPair rotary_pair(LlamaRotaryEmbedding& rope, const at::Tensor& hidden, int64_t seq_len,
                       const at::Tensor& positions);

/// The rotary module and causal mask of one stage, built for the configured back end.
class LayerContext {
 public:
  explicit LayerContext(const LlamaConfigPtr& config);
  /// Rotary pair for seq_len positions computed from `hidden` (dtype, device); see rotary_pair.
  RotaryPair rotary(const at::Tensor& hidden, int64_t seq_len, const at::Tensor& positions = {});
  /// The mask, extended when a sequence is longer than the one it was built for.
  const Mask& mask_for(int64_t seq_len);
  /// Runs `layer` on element 0 of a per-layer tuple of S positions with the rotary pair and
  /// mask for S; the labels (and positions, when packed) pass on unchanged.
  Activations run(DecoderHalf& layer, const Activations& inputs, const char* stage);

  std::shared_ptr<LlamaRotaryEmbedding> rotary_emb;
  Mask mask;
};

}  // namespace vorlen::model::llama
