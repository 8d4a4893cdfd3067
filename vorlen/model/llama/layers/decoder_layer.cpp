/*
 * Assembles decoder layers from attention, MLP and RMS norms, each sublayer reading a normalised
 * input and adding its output to the unnormalised one. The halves register their modules under the
 * same names as the whole layer, so together they carry the same parameter names; renaming one
 * string breaks that match.
 */
#include "vorlen/model/llama/layers/decoder_layer.h"

#include <torch/torch.h>

namespace vorlen::model::llama {

namespace {
std::shared_ptr<RMSNorm> make_norm(const LlamaConfig& c) {
  // Makes a new module per call, so the two norms of a layer have separate weights.
  return std::make_shared<RMSNorm>(c.hidden_size(), c.rms_norm_eps());
}
}  // namespace

ParallelDecoderLayer::ParallelDecoderLayer(LlamaConfigPtr cfg, ParallelConfigPtr pc) : config(std::move(cfg)) {
  // Uses the member config, because cfg was moved from in the initialiser list.
  self_attn = register_module("self_attn", std::make_shared<ParallelAttention>(config, pc));
  mlp = register_module("mlp", std::make_shared<ParallelMLP>(config, pc));
  input_layernorm = register_module("input_layernorm", make_norm(*config));
  post_attention_layernorm = register_module("post_attention_layernorm", make_norm(*config));
}

at::Tensor ParallelDecoderLayer::forward(const at::Tensor& x, const RotaryPair* r, const Mask* m) {
  at::Tensor h = x + self_attn->forward(input_layernorm->forward(x), r, m);
  // The MLP's residual starts from h, which already includes the attention output.
  return h + mlp->forward(post_attention_layernorm->forward(h));
}

ParallelAttentionOfDecoderLayer::ParallelAttentionOfDecoderLayer(LlamaConfigPtr cfg, ParallelConfigPtr pc)
    : config(std::move(cfg)) {
  self_attn = register_module("self_attn", std::make_shared<ParallelAttention>(config, pc));
  input_layernorm = register_module("input_layernorm", make_norm(*config));
}

// A null r or m is passed on and makes the attention throw ValueError.
at::Tensor ParallelAttentionOfDecoderLayer::forward(const at::Tensor& x, const RotaryPair* r, const Mask* m) {
  return x + self_attn->forward(input_layernorm->forward(x), r, m);
}

ParallelMLPOfDecoderLayer::ParallelMLPOfDecoderLayer(LlamaConfigPtr cfg, ParallelConfigPtr pc)
    : config(std::move(cfg)) {
  mlp = register_module("mlp", std::make_shared<ParallelMLP>(config, pc));
  post_attention_layernorm = register_module("post_attention_layernorm", make_norm(*config));
}

// The rotary pair and mask exist only to fit the DecoderHalf signature, so null is fine.
at::Tensor ParallelMLPOfDecoderLayer::forward(const at::Tensor& h, const RotaryPair*, const Mask*) {
  return h + mlp->forward(post_attention_layernorm->forward(h));
}

}  // namespace vorlen::model::llama
