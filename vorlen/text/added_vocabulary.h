// Added tokens of tokenizer.json: strings matched in the text before the model runs and never
// split. Tokens with normalized = false are matched on the raw text; the text between them is
// normalized and then searched for the tokens with normalized = true (their contents normalized
// the same way). Matching is leftmost-longest; single_word accepts a match only with no word
// character (\w: alphabetic, marks, decimal digits, connector punctuation, joiners) on either
// side; lstrip and rstrip take the whitespace on that side into the token.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorlen/text/hash_tables.h"
#include "vorlen/text/id_map.h"
#include "vorlen/text/json_util.h"
#include "vorlen/text/normalizer.h"
#include "vorlen/text/regex.h"

namespace vorlen::text {

struct AddedToken {
  std::string content;
  int32_t id = -1;
  bool single_word = false, lstrip = false, rstrip = false, normalized = true, special = false;
};

/// Leftmost-longest search over a set of strings (a byte trie).
class TokenMatcher {
 public:
  TokenMatcher();
  void add(std::string_view s, int32_t value);
  bool empty() const { return nodes_.size() == 1; }
  /// The leftmost match at or after `from`, longest at that position.
  bool find(std::string_view text, std::size_t from, std::size_t& begin, std::size_t& end, int32_t& value) const;

 private:
  struct Node {
    std::vector<std::pair<unsigned char, int32_t>> next;
    int32_t value = -1;
  };
  std::vector<Node> nodes_;
  bool first_byte_[256];
};

class AddedVocabulary {
 public:
  AddedVocabulary();
  /// Reads an "added_tokens" array; `normalizer` (may be null) normalizes the contents of the
  /// normalized ones. Throws vorlen::FormatError naming the entry.
  void parse(const Json& list, const JsonPlace& at, const Normalizer* normalizer);

  /// Cuts `text` at the added tokens of one pass (raw: normalized = false; else normalized =
  /// true): calls on_text(begin, end) for each stretch of text between tokens, in order
  /// interleaved with on_token(id).
  ///
  ///   split(false, "a<s>b", text_fn, token_fn): text_fn(0, 1), token_fn(1), text_fn(4, 5)
  template <class TextFn, class TokenFn>
  void split(bool normalized_pass, std::string_view text, TextFn&& on_text, TokenFn&& on_token) const {
    const TokenMatcher& m = normalized_pass ? normalized_ : raw_;
    if (m.empty()) {
      if (!text.empty()) on_text(std::size_t{0}, text.size());
      return;
    }
    std::size_t pos = 0, done = 0, b, e;
    int32_t k;
    while (m.find(text, pos, b, e, k)) {
      pos = e;
      const AddedToken& t = tokens_[k];
      if (b < done) continue;  // inside whitespace a previous rstrip took
      if (t.single_word && !(is_single_word(text, b, e))) continue;
      std::size_t start = b, stop = e;
      if (t.lstrip) start = std::max(done, whitespace_before(text, b));
      if (t.rstrip) stop = whitespace_after(text, e);
      if (start > done) on_text(done, start);
      on_token(t.id);
      done = stop;
      pos = std::max(pos, stop);
    }
    if (done < text.size()) on_text(done, text.size());
  }

  /// The id of an added token's content, or -1.
  int32_t token_to_id(std::string_view content) const { return by_content_.find(content); }
  /// The added token with this id, or nullptr.
  const AddedToken* by_id(int32_t id) const {
    const int32_t* k = index_of_id_.find(id);
    return k ? &tokens_[*k] : nullptr;
  }
  /// One past the largest added id (0 when there are none).
  int32_t id_end() const { return index_of_id_.end(); }

 private:
  bool is_single_word(std::string_view text, std::size_t b, std::size_t e) const;
  static std::size_t whitespace_before(std::string_view text, std::size_t b);
  static std::size_t whitespace_after(std::string_view text, std::size_t e);

  std::vector<AddedToken> tokens_;
  IdMap<int32_t> index_of_id_;
  TokenTable by_content_;
  TokenMatcher raw_, normalized_;
  std::shared_ptr<const Regex> word_char_;
};

}  // namespace vorlen::text
