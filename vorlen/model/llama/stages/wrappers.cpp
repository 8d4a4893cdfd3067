/*
 * Runs a whole layer, a half layer or the head as one pipeline stage while the rest of the tuple
 * travels with the hidden states. The attention-bearing stages hand themselves to their own layer
 * context, which calls back into the layer; the MLP stage replaces the first element alone, and
 * the head returns its result with the labels. LAYER_MAP makes plain halves by index.
 */
#include "vorlen/model/llama/stages/wrappers.h"

#include <torch/torch.h>

namespace vorlen::model::llama {

ParallelDecoderLayerPipe::ParallelDecoderLayerPipe(LlamaConfigPtr config, ParallelConfigPtr pc)
    : ParallelDecoderLayer(config, pc), layer_context(config) {
  // The context is a plain member, so its rotary module joins the module tree only through this
  // call.
  register_module("rotary_emb", layer_context.rotary_emb);
}

Activations ParallelDecoderLayerPipe::forward(const Activations& inputs) {
  return layer_context.run(*this, inputs, "ParallelDecoderLayerPipe");
}

ParallelAttentionOfDecoderLayerPipe::ParallelAttentionOfDecoderLayerPipe(LlamaConfigPtr config, ParallelConfigPtr pc)
    : ParallelAttentionOfDecoderLayer(config, pc), layer_context(config) {
  register_module("rotary_emb", layer_context.rotary_emb);
}

Activations ParallelAttentionOfDecoderLayerPipe::forward(const Activations& inputs) {
  return layer_context.run(*this, inputs, "ParallelAttentionOfDecoderLayerPipe");
}

Activations ParallelMLPOfDecoderLayerPipe::forward(const Activations& inputs) {
  StageTuple in = unpack_stage(inputs, "ParallelMLPOfDecoderLayerPipe");
  // Overwriting x alone leaves the other elements for pack() to send on.
  in.x = ParallelMLPOfDecoderLayer::forward(in.x);
  return in.pack();
}

Activations ParallelRMSNormHeadPipe::forward(const Activations& inputs) {
  StageTuple in = unpack_stage(inputs, "ParallelRMSNormHeadPipe");  // the last stage: positions end here
  return {ParallelRMSNormHead::forward(in.x), in.labels};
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
