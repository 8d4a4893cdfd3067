/*
 * Turns the text of a tokenizer config into optional settings, keeping "not set" distinct from a
 * set value, and passes the added-token table on as raw JSON.
 */
#include "vorlen/text/tokenizer_config.h"

#include "vorlen/io/json_file.h"

namespace vorlen::text {
namespace {

std::optional<bool> bool_setting(const Json& j, std::string_view key, const JsonPlace& at) {
  const Json& v = member(j, key);
  // Null counts as unset, so callers can tell it from an explicit false.
  if (v.is_null()) return std::nullopt;
  return get_bool(j, key, at, false);
}

}  // namespace

std::optional<std::string> token_setting(const Json& j, std::string_view key, const JsonPlace& at) {
  const Json& v = member(j, key);
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) return get_string(v, "content", at.key(key));
  // No return follows, so fail() must throw for numbers, booleans and arrays.
  at.key(key).fail(str_cat("expected a string or an object with \"content\", found ", v.dump()));
}

TokenizerConfig parse_tokenizer_config(std::string_view text, const std::string& file) {
  const Json j = io::parse_json(text, file, io::kTokenizerConfigJson);
  const JsonPlace at{file, ""};
  // Runs before the lookups by key, so a document such as [] is refused first.
  expect_object(j, at);
  TokenizerConfig c;
  c.file = file;
  c.bos_token = token_setting(j, "bos_token", at);
  c.eos_token = token_setting(j, "eos_token", at);
  c.add_bos_token = bool_setting(j, "add_bos_token", at);
  c.add_eos_token = bool_setting(j, "add_eos_token", at);
  c.added_tokens_decoder = member(j, "added_tokens_decoder");
  return c;
}

}  // namespace vorlen::text
