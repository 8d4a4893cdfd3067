// The BPE model of tokenizer.json: a word is cut into characters (unknown ones become <0xXX>
// byte tokens with byte_fallback, else the unk token, fused with fuse_unk), then the adjacent
// pair of lowest merge rank is merged, leftmost first among equals, until no pair has a merge.
// With ignore_merges a word that is itself in the vocabulary is one token without merging.
//
// The merge loop keeps the symbols in a linked array and candidate pairs in a binary heap keyed
// by (rank, position): O(n log n) for a word of n characters, stale heap entries skipped when
// popped. Words of a few dozen symbols instead scan an array of pair ranks, which is faster at
// that size. SentencePiece-style files have no pre-tokenizer, so a whole text is one word; when
// no merge result holds "▁" right after another character (checked on load), no merge can cross
// the start of a "▁" run, and the word is cut there into short words that the cache serves. Results for short words are
// cached per thread (a bounded direct-mapped table shared by all models of the thread), so encode stays const and
// lock-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlen/text/hash_tables.h"
#include "vorlen/text/id_map.h"
#include "vorlen/text/json_util.h"

namespace vorlen::text {

/// What a BPE model is made of, whatever file it came from.
struct BpeSpec {
  std::vector<std::pair<std::string, int32_t>> vocab;       // token, id (ids need not be dense)
  std::vector<std::pair<std::string, std::string>> merges;  // rank = position
  std::optional<std::string> unk_token;
  bool byte_fallback = false, fuse_unk = false, ignore_merges = false;
};

class BpeModel {
 public:
  /// Reads a "model" value of type BPE (merges as ["a b", ...] or [["a", "b"], ...]). Throws
  /// vorlen::FormatError naming the field for an unsupported option or a merge whose parts or
  /// result are not in the vocabulary.
  ///
  ///   auto bpe = BpeModel::parse(j["model"], {"tokenizer.json", "model"});
  static std::unique_ptr<BpeModel> parse(const Json& j, const JsonPlace& at);

  /// Builds the model of `spec`; errors name `at` (its "vocab" and "merges[r]") as parse's do.
  static std::unique_ptr<BpeModel> build(const BpeSpec& spec, const JsonPlace& at);

  /// Appends the ids of one pre-token to `out`. Throws vorlen::ValueError when a character has
  /// no token and the model has neither byte fallback nor an unk token.
  ///
  ///   bpe->tokenize("Ġhello", ids);  // e.g. {15339}
  void tokenize(std::string_view word, std::vector<int32_t>& out) const;

  /// The id of a vocabulary token, or -1.
  int32_t token_to_id(std::string_view token) const { return vocab_.find(token); }
  /// The token of an id, or nullptr when the vocabulary has no such id.
  const std::string* id_to_token(int32_t id) const { return tokens_.find(id); }
  /// One past the largest vocabulary id.
  int32_t id_end() const { return tokens_.end(); }

 private:
  BpeModel();
  void tokenize_word(std::string_view word, std::vector<int32_t>& out) const;
  void merge_word(std::string_view word, std::vector<int32_t>& out) const;
  int32_t char_id(std::string_view ch) const;

  TokenTable vocab_;
  IdMap<std::string> tokens_;
  PairTable merges_;
  std::vector<int32_t> small_char_ids_;  // code points below 0x800 -> id or -1
  int32_t byte_ids_[256];
  bool byte_fallback_complete_ = false;  // every <0xXX> token is present
  bool byte_fallback_ = false, fuse_unk_ = false, ignore_merges_ = false;
  bool cut_at_marker_ = false;  // words may be cut before each run of "▁" (see the banner)
  int32_t unk_id_ = -1;         // -1: none; -2: named but not in the vocabulary
  std::string unk_token_;
  uint32_t serial_;  // tells this model's entries apart in the per-thread cache
};

}  // namespace vorlen::text
