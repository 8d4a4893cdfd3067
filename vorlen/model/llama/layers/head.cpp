/*
 * Builds the model's output path, a norm followed by a vocabulary-sharded projection, where a
 * defined embedding weight alone decides whether the projection borrows that tensor or allocates
 * its own.
 */
#include "vorlen/model/llama/layers/head.h"

#include <torch/torch.h>

#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"

namespace vorlen::model::llama {

namespace tp = core::tensor_parallel;

std::shared_ptr<RMSNorm> make_final_norm(const LlamaConfig& config) {
  return std::make_shared<RMSNorm>(config.hidden_size(), config.rms_norm_eps());
}

std::shared_ptr<tp::ColumnParallelLinear> make_lm_head(const LlamaConfig& config, ParallelConfigPtr pc,
                                                       const at::Tensor& embedding_weight) {
  const bool tied = embedding_weight.defined();
  auto lm_head = std::make_shared<tp::ColumnParallelLinear>(
      tp::ColumnParallelLinearOptions(config.hidden_size(), config.vocab_size(), std::move(pc))
          .bias(false)
          .gather_output(false)
          .skip_weight_param_allocation(tied));
  if (tied) {
    const int tp_size = core::parallel_state::get_tensor_model_parallel_world_size();
    // With 32000 vocabulary entries, hidden size 4096 and 4 ranks, the borrowed weight must be
    // (8000, 4096), one rank's rows.
    const std::vector<int64_t> shard = {config.vocab_size() / tp_size, config.hidden_size()};
    if (embedding_weight.sizes().vec() != shard)
      throw ValueError(str_cat("tied output projection: the embedding weight has shape ", embedding_weight.sizes(),
                               ", the head needs ", c10::IntArrayRef(shard)));
    // Assigning a tensor copies the handle, not the data, so in-place updates of the embedding
    // show up here; rebinding the embedding's weight to a new tensor would untie the two.
    lm_head->weight = embedding_weight;
  }
  return lm_head;
}

ParallelRMSNormHead::ParallelRMSNormHead(LlamaConfigPtr cfg, ParallelConfigPtr pc, const at::Tensor& embedding_weight)
    : config(std::move(cfg)) {
  norm = register_module("norm", make_final_norm(*config));
  // make_lm_head ties on definedness alone, so an undefined tensor is passed when the config does
  // not tie, whatever the caller supplied.
  lm_head = register_module("lm_head",
                            make_lm_head(*config, pc, config->tie_word_embeddings() ? embedding_weight : at::Tensor()));
}

at::Tensor ParallelRMSNormHead::forward(const at::Tensor& x) { return lm_head->forward(norm->forward(x)).first; }

}  // namespace vorlen::model::llama
