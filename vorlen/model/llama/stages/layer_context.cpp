#include "vorlen/model/llama/stages/layer_context.h"

#include <torch/torch.h>

#include <algorithm>

#include "vorlen/core/parallel_state.h"

namespace vorlen::model::llama {

Mask build_mask(const LlamaConfig& config, int64_t side) {
  if (config.device() == "cuda") return true;
  side = std::max<int64_t>(side, 0);
  return at::ones({side, side}, at::TensorOptions(at::kBool).device(core::parallel_state::current_device())).triu(1);
}

LayerContext::LayerContext(const LlamaConfigPtr& config)
    : rotary_emb(std::make_shared<LlamaRotaryEmbedding>(config)), mask(build_mask(*config, config->seq_len() - 1)) {}

RotaryPair LayerContext::rotary(const at::Tensor& hidden, int64_t seq_len) {
  auto [cos, sin] = rotary_emb->forward(hidden, seq_len);
  return {cos, sin};
}

const Mask& LayerContext::mask_for(int64_t seq_len) {
  if (auto* m = std::get_if<at::Tensor>(&mask); m && m->size(0) < seq_len)
    mask = at::ones({seq_len, seq_len}, m->options()).triu(1);
  return mask;
}

Activations LayerContext::run(DecoderHalf& layer, const Activations& inputs, const char* stage) {
  auto [hidden, labels] = unpack_pair(inputs, stage);
  const int64_t s = hidden.size(1);
  RotaryPair r = rotary(hidden, s);
  return {layer.forward(hidden, &r, &mask_for(s)), labels};
}

}  // namespace vorlen::model::llama
