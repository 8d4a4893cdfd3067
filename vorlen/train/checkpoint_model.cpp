/*
 * Gives a model's config, or the model with its weights, from a path that may be a training
 * checkpoint or an ordinary model. Checkpoint paths are opened and checked first, and config.json
 * comes from the resolved step directory. Loading builds the model for the given layout, reads
 * this rank's shards, agrees with the other ranks, then copies them in.
 */
#include "vorlen/train/checkpoint_model.h"

#include <torch/torch.h>

#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/model/llama/config/supported.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"
#include "vorlen/train/checkpoint.h"

namespace vorlen::train {

namespace ps = core::parallel_state;
using model::llama::LlamaConfig;

LlamaConfig checkpoint_model_config(const std::string& path) {
  if (!is_training_checkpoint(path)) return model::llama::load_model_config(path);
  const Checkpoint c = open_checkpoint(path);
  return model::llama::read_checked_config(c.dir + "/config.json");
}

std::shared_ptr<model::llama::LlamaForCausalLMPipe> load_checkpoint_model(const model::llama::ModelLayout& layout,
                                                                          const std::string& path,
                                                                          const std::string& cache_dir) {
  if (!is_training_checkpoint(path)) return model::llama::build_pretrained(layout, path, cache_dir);
  const Checkpoint checkpoint = open_checkpoint(path);
  auto model = model::llama::build_model(layout, model::llama::read_checked_config(checkpoint.dir + "/config.json"));
  std::string error;
  StageState stage;
  // Held as text, not thrown here, so that a failing rank still reaches the agreement below.
  try {
    stage = read_stage_state(checkpoint, *model, false);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!ps::get_world_group()->all_true(error.empty())) {
    if (!error.empty()) throw FormatError(error);
    throw FormatError("reading the checkpoint failed on another rank");
  }
  // In-place writes to leaf parameters that require gradients would throw without this.
  torch::NoGradGuard no_grad;
  auto params = model->state_dict();
  for (const auto& item : stage.weights) {
    at::Tensor* p = params.find(item.key());
    // copy_ broadcasts, so without this check a [1] tensor would silently fill a [8] parameter.
    if (!p || !p->sizes().equals(item.value().sizes()))
      throw FormatError(str_cat(checkpoint.dir, ": tensor for ", item.key(), " has shape ", item.value().sizes(),
                                ", the stage expects ", p ? p->sizes() : at::IntArrayRef{}));
    p->copy_(item.value());
  }
  return model;
}

}  // namespace vorlen::train
