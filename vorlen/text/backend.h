// The interface behind vorlen::text::Tokenizer: one implementation per file format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlen::text {

class TokenizerBackend {
 public:
  virtual ~TokenizerBackend() = default;
  /// Appends the ids of well-formed UTF-8 `text` without special tokens.
  virtual void encode_sequence(std::string_view text, std::vector<int32_t>& out) const = 0;
  /// Adds the special tokens around one encoding (or a pair), leaving one encoding.
  virtual void add_special_tokens(std::vector<std::vector<int32_t>>& encodings) const = 0;
  /// Text of ids, all checked to lie in [0, vocab_size()).
  virtual std::string decode(const int32_t* ids, std::size_t n, bool skip_special_tokens) const = 0;
  virtual std::optional<int32_t> token_to_id(std::string_view token) const = 0;
  /// The token of an id in [0, vocab_size()), or nullopt for an id that has none.
  virtual std::optional<std::string> id_to_token(int32_t id) const = 0;
  virtual int64_t vocab_size() const = 0;

  std::optional<int32_t> bos_id, eos_id;
  std::string source;  // the file(s) loaded, for messages
};

}  // namespace vorlen::text
