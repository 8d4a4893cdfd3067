// What the Llama model can represent, checked once, before any work: a config outside it is
// refused with a message naming the field, rather than built into a model that silently
// differs from the checkpoint (an MLP bias ignored, an unknown scaling treated as none).
#pragma once

#include <string>
#include <vector>

#include "vorlen/model/llama/config/llama_config.h"

namespace vorlen::model::llama {

/// Throws ValueError, prefixed with `source` (e.g. the config.json path), when the config
/// describes a model this library does not build:
///   a size beyond its ceiling or a value out of range (config/limits.h: check_limits),
///   model_type other than "llama" (absent is taken as llama),
///   num_key_value_heads that does not divide num_attention_heads (or either not positive),
///   head_dim not a positive even number (the rotary embedding rotates halves),
///   hidden_act not in ACT2FN,
///   mlp_bias true (the MLP has no biases),
///   rope_scaling of a kind other than those config/rope_scaling.h supports, or malformed.
///
///   check_supported(LlamaConfig::from_json_file(p), p);
///   // "/m/config.json: mlp_bias true is not supported: the MLP projections have no biases"
void check_supported(const LlamaConfig& config, const std::string& source);

/// The sizes a config.json must give rather than take Hugging Face's defaults for: hidden_size,
/// intermediate_size, num_hidden_layers, num_attention_heads, vocab_size.
const std::vector<std::string>& required_sizes();

/// A config.json read for building, converting or joining a model, checked before anything is
/// sized from it: FormatError naming the file when it is not a JSON object (or not there),
/// ValueError naming the file and the field when a required size is absent or check_supported
/// refuses it. Every command reads a model's config.json through this.
///
///   read_checked_config("/m/config.json");
///   // "/m/config.json: num_hidden_layers 2147483648 is above the ceiling of 1048576 (...)"
LlamaConfig read_checked_config(const std::string& path);

}  // namespace vorlen::model::llama
