/*
 * Prepares the rotary pair and causal mask that a decoder half needs and runs one such half on a
 * stage tuple. The length in run comes from the width of the hidden states, not from the labels,
 * so padding is computed like real tokens; mask_for may replace the stored mask with a larger one
 * on the way.
 */
#include "vorlen/model/llama/stages/layer_context.h"

#include <torch/torch.h>

#include <algorithm>

#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"

namespace vorlen::model::llama {

Mask build_mask(const LlamaConfig& config, int64_t side) {
  if (config.device() == "cuda") return true;
  // A configured length of 0 arrives here as -1; the clamp makes that an empty matrix instead of
  // an error.
  side = std::max<int64_t>(side, 0);
  return at::ones({side, side}, at::TensorOptions(at::kBool).device(core::parallel_state::current_device())).triu(1);
}

LayerContext::LayerContext(const LlamaConfigPtr& config)
    : rotary_emb(std::make_shared<LlamaRotaryEmbedding>(config)), mask(build_mask(*config, config->seq_len() - 1)) {}

RotaryPair rotary_pair(LlamaRotaryEmbedding& rope, const at::Tensor& hidden, int64_t seq_len,
                       const at::Tensor& positions) {
  if (!positions.defined()) {
    auto [cos, sin] = rope.forward(hidden, seq_len);
    return {cos, sin, {}};
  }
  if (positions.dim() != 2 || positions.size(0) != hidden.size(0) || positions.size(1) < seq_len)
    throw ValueError(str_cat("positions ", positions.sizes(), " do not cover the ", hidden.size(0), " x ", seq_len,
                             " tokens of the micro-batch"));
  const at::Tensor p = positions.size(1) == seq_len ? positions : positions.narrow(1, 0, seq_len);
  auto [cos, sin] = rope.at_positions(hidden, p);
  return {cos, sin, p};
}

RotaryPair LayerContext::rotary(const at::Tensor& hidden, int64_t seq_len, const at::Tensor& positions) {
  return rotary_pair(*rotary_emb, hidden, seq_len, positions);
}

const Mask& LayerContext::mask_for(int64_t seq_len) {
  // Applies only to the matrix form; a plain true has no size to outgrow. The larger mask is kept,
  // so the result can be wider than seq_len after a longer sequence.
  if (auto* m = std::get_if<at::Tensor>(&mask); m && m->size(0) < seq_len)
    mask = at::ones({seq_len, seq_len}, m->options()).triu(1);
  return mask;
}

Activations LayerContext::run(DecoderHalf& layer, const Activations& inputs, const char* stage) {
  StageTuple in = unpack_stage(inputs, stage);
  const int64_t s = in.x.size(1);
  RotaryPair r = rotary(in.x, s, in.positions);
  in.x = layer.forward(in.x, &r, &mask_for(s));
  return in.pack();
}

}  // namespace vorlen::model::llama
