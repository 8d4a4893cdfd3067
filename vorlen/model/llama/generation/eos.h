// The tokens a generated sequence stops at, as a Hugging Face model directory names them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorlen::model::llama::generation {

/// eos_token_id of a JSON file (an integer or a list of them); nothing when the file or the
/// field is absent or null. FormatError naming the file when it is not JSON or the field holds
/// anything else.
std::vector<int64_t> eos_token_ids_of(const std::string& json_path);

/// The end-of-sequence tokens of `model_dir`: generation_config.json's eos_token_id, else
/// config.json's, and `tokenizer_eos` (the tokenizer's own) when it is not among them.
std::vector<int64_t> model_eos_token_ids(const std::string& model_dir,
                                         std::optional<int64_t> tokenizer_eos = std::nullopt);

}  // namespace vorlen::model::llama::generation
