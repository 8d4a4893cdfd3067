/*
 * Chooses a tokenizer backend from a path or from JSON text, then forwards encoding, decoding and
 * lookups to it through a shared const pointer. Loading a directory parses the optional config
 * before the model, because both backend factories take that config as a pointer, null when there
 * is none. Text is checked as UTF-8 before the backend encodes it, and ids are checked against the
 * vocabulary size before they are decoded or looked up.
 */
#include "vorlen/text/tokenizer.h"

#include <filesystem>

#include "vorlen/common/errors.h"
#include "vorlen/io/json_file.h"
#include "vorlen/io/read_file.h"
#include "vorlen/text/hf_tokenizer.h"
#include "vorlen/text/sentencepiece_tokenizer.h"
#include "vorlen/text/utf8.h"

namespace vorlen::text {

namespace fs = std::filesystem;

namespace {

// The text of a tokenizer JSON file: a regular file within its kind's size bound (a FIFO or a
// link to a device is refused by name, never waited on or read without end).
std::string json_text(const std::string& path, const io::JsonLimits& limits) {
  return io::read_whole_file(path, limits.kind, limits.max_bytes);
}

// Present in the sense of the directory listing: a dangling link or a FIFO counts, so that it
// is refused by name rather than skipped.
bool present(const fs::path& p) {
  // symlink_status looks at the link itself; exists() would follow it and report a dangling link
  // as missing.
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

Tokenizer Tokenizer::load(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) throw NotFoundError<FormatError>(str_cat(path, ": no such file or directory"));
  if (!fs::is_directory(path, ec)) {
    // The match is case-sensitive, so "tok.JSON" is read as a SentencePiece model. Either kind
    // gets a null config here, even if a tokenizer_config.json lies beside the file.
    if (fs::path(path).extension() == ".json") {
      return Tokenizer(make_hf_tokenizer(json_text(path, io::kTokenizerJson), path, nullptr));
    }
    return Tokenizer(make_sentencepiece_tokenizer(path, nullptr));
  }
  const fs::path dir(path);
  std::optional<TokenizerConfig> config;
  const fs::path config_path = dir / "tokenizer_config.json";
  if (present(config_path))
    config = parse_tokenizer_config(json_text(config_path.string(), io::kTokenizerConfigJson), config_path.string());
  // Points into the local `config`, which dies on return, so a backend may use it only while it is
  // being built.
  const TokenizerConfig* c = config ? &*config : nullptr;
  const fs::path json = dir / "tokenizer.json", model = dir / "tokenizer.model";
  // When both models are present this one wins, and an error in it propagates rather than falling
  // back to tokenizer.model.
  if (present(json))
    return Tokenizer(make_hf_tokenizer(json_text(json.string(), io::kTokenizerJson), json.string(), c));
  if (present(model)) return Tokenizer(make_sentencepiece_tokenizer(model.string(), c));
  throw FormatError(str_cat(path, ": holds neither tokenizer.json nor tokenizer.model"));
}

Tokenizer Tokenizer::from_json(std::string_view tokenizer_json, std::string_view tokenizer_config_json,
                               const std::string& name) {
  std::optional<TokenizerConfig> config;
  // Empty text leaves the config unset and passes null on, while "{}" is parsed into a config
  // whose settings are all unset.
  if (!tokenizer_config_json.empty()) config = parse_tokenizer_config(tokenizer_config_json, "tokenizer_config.json");
  return Tokenizer(make_hf_tokenizer(tokenizer_json, name, config ? &*config : nullptr));
}

std::vector<TokenId> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  std::vector<TokenId> out;
  encode_into(text, out, add_special_tokens);
  return out;
}

void Tokenizer::encode_into(std::string_view text, std::vector<TokenId>& out, bool add_special_tokens) const {
  // Checked before anything is appended, so ill-formed text throws with `out` unchanged.
  check_utf8(text, "text to encode");
  if (!add_special_tokens) {
    impl_->encode_sequence(text, out);
    return;
  }
  // Special tokens are placed around a whole encoding, so this text gets its own vector, apart
  // from ids already in `out`. With `out` holding {7}, {9906, 1917} becomes {128000, 9906, 1917}
  // here and `out` ends as {7, 128000, 9906, 1917}.
  std::vector<std::vector<TokenId>> encodings(1);
  impl_->encode_sequence(text, encodings[0]);
  impl_->add_special_tokens(encodings);
  out.insert(out.end(), encodings[0].begin(), encodings[0].end());
}

std::vector<TokenId> Tokenizer::encode_pair(std::string_view first, std::string_view second,
                                            bool add_special_tokens) const {
  check_utf8(first, "first text to encode");
  check_utf8(second, "second text to encode");
  std::vector<std::vector<TokenId>> encodings(2);
  impl_->encode_sequence(first, encodings[0]);
  impl_->encode_sequence(second, encodings[1]);
  if (add_special_tokens) {
    // Must leave the joined pair in element 0, the only one returned.
    impl_->add_special_tokens(encodings);
    // An element of a local vector is not moved implicitly, so without std::move the ids would be
    // copied.
    return std::move(encodings[0]);
  }
  encodings[0].insert(encodings[0].end(), encodings[1].begin(), encodings[1].end());
  return std::move(encodings[0]);
}

void Tokenizer::check_ids(const TokenId* ids, std::size_t n) const {
  const int64_t size = impl_->vocab_size();
  for (std::size_t k = 0; k < n; ++k) {
    // With size 128256, id 128255 passes and 128256 throws. The first bad id is the one reported.
    if (ids[k] < 0 || ids[k] >= size) {
      throw IndexError(str_cat("token id ", ids[k], " (at position ", k, ") is outside the vocabulary of ",
                               impl_->source, " (size ", size, ")"));
    }
  }
}

std::string Tokenizer::decode(const std::vector<TokenId>& ids, bool skip_special_tokens) const {
  return decode(ids.data(), ids.size(), skip_special_tokens);
}

std::string Tokenizer::decode(const TokenId* ids, std::size_t n, bool skip_special_tokens) const {
  check_ids(ids, n);
  return impl_->decode(ids, n, skip_special_tokens);
}

std::optional<TokenId> Tokenizer::token_to_id(std::string_view token) const { return impl_->token_to_id(token); }

std::string Tokenizer::id_to_token(TokenId id) const {
  check_ids(&id, 1);
  auto t = impl_->id_to_token(id);
  // The size is one past the largest id, so there can be gaps: with ids 0, 1 and 3, id 2 passes
  // check_ids yet has no token.
  if (!t) throw IndexError(str_cat("token id ", id, " has no token in ", impl_->source));
  return *t;
}

int64_t Tokenizer::vocab_size() const { return impl_->vocab_size(); }
std::optional<TokenId> Tokenizer::bos_id() const { return impl_->bos_id; }
std::optional<TokenId> Tokenizer::eos_id() const { return impl_->eos_id; }
const std::string& Tokenizer::source() const { return impl_->source; }

}  // namespace vorlen::text
