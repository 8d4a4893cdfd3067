// The settings of tokenizer_config.json that change token ids: the bos and eos tokens (a string
// or an {"content": ...} object) and whether encode adds them.
#pragma once

#include <optional>
#include <string>

#include "vorlen/text/json_util.h"

namespace vorlen::text {

struct TokenizerConfig {
  std::optional<std::string> bos_token, eos_token;
  std::optional<bool> add_bos_token, add_eos_token;
  Json added_tokens_decoder;  // null when absent
  std::string file;
};

/// Parses the text of a tokenizer_config.json. Throws vorlen::FormatError naming `file` and the
/// field.
///
///   auto c = parse_tokenizer_config(R"({"bos_token": "<s>", "add_bos_token": true})", "tokenizer_config.json");
TokenizerConfig parse_tokenizer_config(std::string_view text, const std::string& file);

/// A special token setting of tokenizer_config.json (`key` holding a string or an
/// {"content": ...} object), or nullopt when absent. Throws vorlen::FormatError naming the field.
std::optional<std::string> token_setting(const Json& j, std::string_view key, const JsonPlace& at);

}  // namespace vorlen::text
