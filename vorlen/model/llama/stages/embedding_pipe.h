// First stage of the per-layer layout: (token ids [B, S], labels [B, S]) -> (hidden states
// [B, S, H], labels). In low-memory mode the tensor-parallel source rank's micro-batch is
// broadcast to its group first, so only that rank needs the data.
#pragma once

#include "vorlen/core/tensor_parallel/layers.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/config/parallel_config.h"
#include "vorlen/model/llama/stages/protocol.h"

namespace vorlen::model::llama {

class ParallelEmbeddingPipe : public core::tensor_parallel::VocabParallelEmbedding {
 public:
  ParallelEmbeddingPipe(LlamaConfigPtr config, ParallelConfigPtr parallel_config);
  Activations forward(const Activations& inputs);
  /// This model's stage settings, taken from parallel_config at construction.
  StageContext stage_context;
};

}  // namespace vorlen::model::llama
