// Internal pieces of Hugging Face checkpoint loading and saving, exposed for tests.
#pragma once

#include <functional>
#include <string>

#include "vorlen/io/tensor_dict.h"
#include "vorlen/model/llama/config/llama_config.h"  // kTransformersVersion
#include "vorlen/model/llama/pipeline/key_map.h"
#include "vorlen/model/llama/pipeline/weight_conversion.h"

namespace vorlen::model::llama {

/// model_path without trailing '/', followed by "-parallel".
std::string derived_cache_dir(const std::string& model_path);

/// Joins like os.path.join: an absolute second part replaces the first.
std::string path_join(const std::string& a, const std::string& b);

/// The shard file a weight_map entry names, checked to stay inside model_path (no absolute
/// name, no ".." component): throws FormatError naming the index and the entry otherwise.
std::string shard_path(const std::string& model_path, const std::string& index_path, const std::string& shard);

/// Reads the index, opens only the shard files that hold names of `pipe2hf`, keeps those
/// tensors (one shard file in memory at a time) and converts them with get_weights_.
/// `read_shard(path, wanted)` returns the wanted tensors of one shard file.
using ShardReader = std::function<StateDict(const std::string& path, const std::vector<std::string>& wanted)>;
StateDict load_model(const std::string& model_path, const std::string& model_index_json, const ShardReader& read,
                     const std::function<void(StateDict&, StateDict&)>& get_weights, const Pipe2HF& pipe2hf);

/// Every tensor of the Hugging Face checkpoint in `model_path` that `config` describes, whole
/// and under its own name, in checkpoint order (one process, no cache: for joining adapters
/// into a base model). Read by the routes from_pretrained converts from; throws KeyError naming
/// a missing tensor, FormatError naming one whose shape config.json does not imply.
io::TensorDict read_hf_tensors(const std::string& model_path, const LlamaConfig& config);

/// Readers of the two shard formats: the wanted tensors only.
StateDict read_safetensors_shard(const std::string& path, const std::vector<std::string>& wanted);
StateDict read_torch_shard(const std::string& path, const std::vector<std::string>& wanted);

}  // namespace vorlen::model::llama
