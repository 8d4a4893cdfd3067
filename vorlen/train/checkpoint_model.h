// A model from any checkpoint form vorlen reads, at any layout: a Hugging Face directory
// (through the per-stage cache; or a cache directory itself) or a training checkpoint (a run
// directory, meaning its latest complete step, or one of its step directories, checked against
// its manifest and read at whatever tp x pp it was saved at).
//
//   LlamaConfig config = checkpoint_model_config("/runs/a");          // before any work
//   auto model = load_checkpoint_model(layout, "/runs/a");             // collective
#pragma once

#include <memory>
#include <string>

#include "vorlen/model/llama/build.h"

namespace vorlen::train {

/// The model's config.json: a training checkpoint's (its files checked against its manifest
/// first), else load_model_config's. Throws ValueError or FormatError naming the directory.
model::llama::LlamaConfig checkpoint_model_config(const std::string& path);

/// The pipeline model of `layout` (build_model) with the weights of `path`: this rank's shard
/// of a training checkpoint, or a Hugging Face directory's through the cache (`cache_dir`,
/// empty: "<path>-parallel"). Collective over the world; when reading fails on any rank, every
/// rank throws (FormatError, naming the rank that failed).
std::shared_ptr<model::llama::LlamaForCausalLMPipe> load_checkpoint_model(const model::llama::ModelLayout& layout,
                                                                          const std::string& path,
                                                                          const std::string& cache_dir = "");

}  // namespace vorlen::train
