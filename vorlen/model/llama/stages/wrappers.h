// Single-layer stages of the per-layer layout: each runs its layer on element 0 of the
// tuple and passes the labels on as they are. The attention-bearing wrappers own a rotary
// module and the causal mask (as the fused stages do) and compute the rotary pair for the S
// positions of their input.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "vorlen/model/llama/activation_tuple.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/config/parallel_config.h"
#include "vorlen/model/llama/layers/decoder_layer.h"
#include "vorlen/model/llama/layers/head.h"
#include "vorlen/model/llama/stages/layer_context.h"

namespace vorlen::model::llama {

class ParallelDecoderLayerPipe : public ParallelDecoderLayer {
 public:
  ParallelDecoderLayerPipe(LlamaConfigPtr config, ParallelConfigPtr parallel_config);
  using ParallelDecoderLayer::forward;
  Activations forward(const Activations& inputs);
  LayerContext layer_context;
};

class ParallelAttentionOfDecoderLayerPipe : public ParallelAttentionOfDecoderLayer {
 public:
  ParallelAttentionOfDecoderLayerPipe(LlamaConfigPtr config, ParallelConfigPtr parallel_config);
  using ParallelAttentionOfDecoderLayer::forward;
  Activations forward(const Activations& inputs);
  LayerContext layer_context;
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
