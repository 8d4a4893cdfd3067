// The index of a sharded Hugging Face checkpoint (model.safetensors.index.json,
// pytorch_model.bin.index.json): {"metadata": {...}, "weight_map": {tensor name: shard file}}.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vorlen::io {

/// Tensor name -> shard file name as the index writes it (relative to the index's folder).
using WeightMap = std::map<std::string, std::string>;

/// Reads an index file within the bounds of kIndexJson. Throws vorlen::FormatError naming
/// the file when it is not JSON, lacks a "weight_map" object, or maps a name to anything
/// but a non-empty string.
///
///   for (const auto& [tensor, shard] : read_weight_index("ckpt/model.safetensors.index.json")) ...
WeightMap read_weight_index(const std::string& path);

/// The same on index text held in memory; `name` (usually the path) goes into messages.
WeightMap parse_weight_index(std::string_view text, const std::string& name);

}  // namespace vorlen::io
