// vorlen::text::Tokenizer: text <-> token ids for Llama-family models, from a Hugging Face
// tokenizer.json (BPE, byte-level or SentencePiece-style; encodes and decodes as Hugging Face's
// tokenizers library does) or a SentencePiece BPE tokenizer.model (read directly; encodes and
// decodes as SentencePiece does), plus the bos/eos settings of tokenizer_config.json.
//
// A Tokenizer is immutable after loading: encode and decode are const and safe to call from any
// number of threads at once; copies share the loaded model.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlen::text {

class TokenizerBackend;

using TokenId = int32_t;

class Tokenizer {
 public:
  /// Loads a model directory or one file. A directory holds tokenizer.json (preferred) or
  /// tokenizer.model, and optionally tokenizer_config.json; a file path is read alone, as
  /// tokenizer.json when it ends in ".json", else as a SentencePiece model. Throws
  /// vorlen::FormatError naming the file and field for anything it cannot read exactly.
  ///
  ///   auto tok = Tokenizer::load("/models/Llama-3.2-1B");
  ///   auto ids = tok.encode("Hello world");   // {128000, 9906, 1917}
  static Tokenizer load(const std::string& path);

  /// Builds a tokenizer from the text of a tokenizer.json and, when non-empty, of a
  /// tokenizer_config.json; `name` stands for the file in errors.
  ///
  ///   auto tok = Tokenizer::from_json(json_text, R"({"add_bos_token": false})");
  static Tokenizer from_json(std::string_view tokenizer_json, std::string_view tokenizer_config_json = {},
                             const std::string& name = "tokenizer.json");

  /// Token ids of UTF-8 `text`, with the model's special tokens (bos, ...) when
  /// `add_special_tokens`. Throws vorlen::ValueError "text to encode is not valid UTF-8 (byte
  /// offset N)" for ill-formed input.
  ///
  ///   tok.encode("Hello world", false);  // {9906, 1917}
  std::vector<TokenId> encode(std::string_view text, bool add_special_tokens = true) const;

  /// As encode, appending to `out` (reuse one vector to stream a corpus without reallocating).
  ///
  ///   std::vector<TokenId> ids; for (auto& doc : docs) tok.encode_into(doc, ids);
  void encode_into(std::string_view text, std::vector<TokenId>& out, bool add_special_tokens = true) const;

  /// Token ids of a pair of texts, joined by the model's pair template ("<s> $A <s> $B", say).
  ///
  ///   tok.encode_pair("question", "answer");
  std::vector<TokenId> encode_pair(std::string_view first, std::string_view second,
                                   bool add_special_tokens = true) const;

  /// Text of token ids; special added tokens (bos, eos, ...) are left out when
  /// `skip_special_tokens`. Bytes that do not form UTF-8 come out as U+FFFD. Throws
  /// vorlen::IndexError naming the id for one outside the vocabulary.
  ///
  ///   tok.decode({128000, 9906, 1917});         // "Hello world"
  ///   tok.decode({128000, 9906, 1917}, false);  // "<|begin_of_text|>Hello world"
  std::string decode(const std::vector<TokenId>& ids, bool skip_special_tokens = true) const;
  std::string decode(const TokenId* ids, std::size_t n, bool skip_special_tokens = true) const;

  /// The id of a token string (added tokens included), or nullopt.
  ///
  ///   tok.token_to_id("<|begin_of_text|>");  // 128000
  std::optional<TokenId> token_to_id(std::string_view token) const;

  /// The token string of an id. Throws vorlen::IndexError for an id outside the vocabulary.
  ///
  ///   tok.id_to_token(9906);  // "Hello"
  std::string id_to_token(TokenId id) const;

  /// One past the largest id, added tokens included: the embedding rows a model needs.
  ///
  ///   tok.vocab_size();  // 128256
  int64_t vocab_size() const;

  /// The beginning- and end-of-sequence ids (tokenizer_config.json's bos_token/eos_token, else
  /// the special tokens around $A in the template, else the SentencePiece model's), or nullopt.
  ///
  ///   tok.bos_id();  // 128000
  std::optional<TokenId> bos_id() const;
  std::optional<TokenId> eos_id() const;

  /// The file(s) this tokenizer was loaded from.
  const std::string& source() const;

 private:
  explicit Tokenizer(std::shared_ptr<const TokenizerBackend> impl) : impl_(std::move(impl)) {}
  void check_ids(const TokenId* ids, std::size_t n) const;
  std::shared_ptr<const TokenizerBackend> impl_;
};

}  // namespace vorlen::text
