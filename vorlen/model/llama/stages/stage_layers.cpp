/*
 * Adapts the embedding, decoder layers, half layers and head to the pipeline's tuple interface:
 * each forward unpacks its input, runs the base layer on the first element and returns the labels
 * beside the result. The attention-bearing stages go through StageContext::run, which supplies the
 * rotary pair and causal mask for the input's length from state the stage owns. LAYER_MAP builds
 * the plain halves, which take no tuple.
 */
#include <torch/torch.h>

#include "vorlen/core/parallel_state.h"
#include "vorlen/model/llama/stages/embedding_pipe.h"
#include "vorlen/model/llama/stages/wrappers.h"

namespace vorlen::model::llama {

ParallelEmbeddingPipe::ParallelEmbeddingPipe(LlamaConfigPtr config, ParallelConfigPtr pc)
    : VocabParallelEmbedding(
          core::tensor_parallel::VocabParallelEmbeddingOptions(config->vocab_size(), config->hidden_size(), pc)) {}

Activations ParallelEmbeddingPipe::forward(const Activations& inputs) {
  auto [ids, labels] = unpack_pair(inputs, "ParallelEmbeddingPipe");
  if (LOW) packed_input_broadcast(ids, labels);
  return {VocabParallelEmbedding::forward(ids), labels};
}

// On cuda the mask is the flag true and no tensor is allocated. Elsewhere it is a boolean square,
// true above the diagonal at the later positions: side 3 has first row false, true, true.
Mask build_mask(const LlamaConfig& config, int64_t side) {
  if (config.device() == "cuda") return true;
  // A seq_len of 0 arrives here as side -1, which at::ones would reject; the empty mask is grown
  // later by mask_for.
  side = std::max<int64_t>(side, 0);
  return at::ones({side, side}, at::TensorOptions(at::kBool).device(core::parallel_state::current_device())).triu(1);
}

StageContext::StageContext(const LlamaConfigPtr& config)
    : rotary_emb(std::make_shared<LlamaRotaryEmbedding>(config)), mask(build_mask(*config, config->seq_len() - 1)) {}

RotaryPair StageContext::rotary(const at::Tensor& hidden, int64_t seq_len) {
  auto [cos, sin] = rotary_emb->forward(hidden, seq_len);
  return {cos, sin};
}

// Only the tensor form grows, and it never shrinks, so a shorter input gets a mask wider than
// itself. The reference is to the member, so a later growing call changes what it shows.
const Mask& StageContext::mask_for(int64_t seq_len) {
  if (auto* m = std::get_if<at::Tensor>(&mask); m && m->size(0) < seq_len)
    mask = at::ones({seq_len, seq_len}, m->options()).triu(1);
  return mask;
}

ParallelDecoderLayerPipe::ParallelDecoderLayerPipe(LlamaConfigPtr config, ParallelConfigPtr pc)
    : ParallelDecoderLayer(config, pc), context(config) {
  // Registration lets module-wide calls such as to() reach the rotary module held in the context.
  register_module("rotary_emb", context.rotary_emb);
}

Activations StageContext::run(DecoderHalf& layer, const Activations& inputs, const char* stage) {
  auto [hidden, labels] = unpack_pair(inputs, stage);
  const int64_t s = hidden.size(1);
  RotaryPair r = rotary(hidden, s);
  // The layer gets pointers to a local and to a member that may be replaced, so it must not keep
  // them after the call.
  return {layer.forward(hidden, &r, &mask_for(s)), labels};
}

Activations ParallelDecoderLayerPipe::forward(const Activations& inputs) {
  return context.run(*this, inputs, "ParallelDecoderLayerPipe");
}

ParallelAttentionOfDecoderLayerPipe::ParallelAttentionOfDecoderLayerPipe(LlamaConfigPtr config, ParallelConfigPtr pc)
    : ParallelAttentionOfDecoderLayer(config, pc), context(config) {
  register_module("rotary_emb", context.rotary_emb);
}

Activations ParallelAttentionOfDecoderLayerPipe::forward(const Activations& inputs) {
  return context.run(*this, inputs, "ParallelAttentionOfDecoderLayerPipe");
}

Activations ParallelMLPOfDecoderLayerPipe::forward(const Activations& inputs) {
  auto [hidden, labels] = unpack_pair(inputs, "ParallelMLPOfDecoderLayerPipe");
  return {ParallelMLPOfDecoderLayer::forward(hidden), labels};
}

Activations ParallelRMSNormHeadPipe::forward(const Activations& inputs) {
  auto [hidden, labels] = unpack_pair(inputs, "ParallelRMSNormHeadPipe");
  return {ParallelRMSNormHead::forward(hidden), labels};
}

const std::map<int, HalfLayerFactory> LAYER_MAP = {
    {0,
     [](LlamaConfigPtr c, ParallelConfigPtr p) -> std::shared_ptr<DecoderHalf> {
       return std::make_shared<ParallelAttentionOfDecoderLayer>(std::move(c), std::move(p));
     }},
    {1,
     [](LlamaConfigPtr c, ParallelConfigPtr p) -> std::shared_ptr<DecoderHalf> {
       return std::make_shared<ParallelMLPOfDecoderLayer>(std::move(c), std::move(p));
     }},
};

}  // namespace vorlen::model::llama
