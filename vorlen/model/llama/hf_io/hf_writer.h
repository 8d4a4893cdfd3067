// Writing a whole standard Hugging Face checkpoint directory (a job's per-rank files are
// save_pretrained's): config.json plus "model.safetensors", or, above a size limit, shards
// "model-00001-of-0000N.safetensors" with "model.safetensors.index.json"
// ({"metadata": {"total_size": bytes}, "weight_map": {name: shard file}}).
#pragma once

#include <cstdint>
#include <string>

#include "vorlen/io/permissions.h"
#include "vorlen/io/tensor_dict.h"
#include "vorlen/model/llama/config/llama_config.h"

namespace vorlen::model::llama {

/// Hugging Face's default shard size limit (5 GB).
constexpr int64_t kDefaultMaxShardSize = 5'000'000'000;

/// Throws ValueError unless `dir` is absent or an empty directory (nothing is overwritten).
void check_output_dir(const std::string& dir);

/// Writes config.json and the tensors (in their order) into `dir`, which must be absent or
/// empty. Shards are filled in key order: a tensor starts a new shard when adding it would
/// take the current one above `max_shard_size` bytes of tensor data (a single tensor above
/// the limit gets a shard of its own). Everything is written under a staging directory and
/// moved into place at the end, so a failure leaves no checkpoint files in `dir`. With
/// `modes` (a checkpoint derived from another), a `dir` this call creates gets modes->dir and
/// every file modes->file.
void write_hf_checkpoint(const std::string& dir, const LlamaConfig& config, const io::TensorDict& tensors,
                         int64_t max_shard_size = kDefaultMaxShardSize, const io::DerivedModes* modes = nullptr);

}  // namespace vorlen::model::llama
