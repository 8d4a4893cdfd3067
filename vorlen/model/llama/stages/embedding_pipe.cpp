/*
 * Turns token ids into hidden states for the first stage by way of the inherited embedding.
 */
#include "vorlen/model/llama/stages/embedding_pipe.h"

#include <torch/torch.h>

namespace vorlen::model::llama {

ParallelEmbeddingPipe::ParallelEmbeddingPipe(LlamaConfigPtr config, ParallelConfigPtr pc)
    : VocabParallelEmbedding(
          core::tensor_parallel::VocabParallelEmbeddingOptions(config->vocab_size(), config->hidden_size(), pc)),
      stage_context(StageContext::of(*pc)) {}

Activations ParallelEmbeddingPipe::forward(const Activations& inputs) {
  StageTuple in = unpack_stage(inputs, "ParallelEmbeddingPipe");
  // Has to precede the embedding: on ranks other than the source, this call replaces ids and
  // labels with the received ones.
  if (stage_context.low_mem) packed_input_broadcast(stage_context, in.x, in.labels, in.positions);
  in.x = VocabParallelEmbedding::forward(in.x);
  return in.pack();
}

}  // namespace vorlen::model::llama
