/*
 * Finds registered token strings in text and keeps their ids and flags. parse fills two tries, one
 * searched on raw text and one on normalized text, and the values they store are positions in
 * tokens_, not token ids. The split template in the header walks the matches and uses the helpers
 * at the end to reject a match by its neighbours or widen it over whitespace. All positions are
 * byte offsets.
 */
#include "vorlen/text/added_vocabulary.h"

#include <algorithm>

#include "vorlen/text/utf8.h"

namespace vorlen::text {

// Node 0 is the root and exists from the start, so empty() tests for exactly one node.
TokenMatcher::TokenMatcher() : nodes_(1) { std::fill(std::begin(first_byte_), std::end(first_byte_), false); }

void TokenMatcher::add(std::string_view s, int32_t value) {
  if (s.empty()) return;
  first_byte_[static_cast<unsigned char>(s[0])] = true;
  int32_t node = 0;
  for (unsigned char c : s) {
    int32_t child = -1;
    for (const auto& [byte, to] : nodes_[node].next)
      if (byte == c) child = to;
    if (child < 0) {
      // Nodes refer to each other by index because growing nodes_ may move them. The link is added
      // first, while its index equals the size before the new node is appended.
      child = static_cast<int32_t>(nodes_.size());
      nodes_[node].next.emplace_back(c, child);
      nodes_.emplace_back();
    }
    node = child;
  }
  // The first string added keeps the node, so of two tokens that normalize to the same pattern the
  // earlier one matches. A negative value means that no string ends here.
  if (nodes_[node].value < 0) nodes_[node].value = value;
}

bool TokenMatcher::find(std::string_view text, std::size_t from, std::size_t& begin, std::size_t& end,
                        int32_t& value) const {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (!first_byte_[static_cast<unsigned char>(text[i])]) continue;
    int32_t node = 0;
    std::size_t best_end = 0;
    int32_t best = -1;
    // Walks on past a match in search of a longer one and falls back to the last one seen: with
    // "ab" and "abcd" stored, the text "abce" still yields "ab", ending at 2.
    for (std::size_t j = i; j < text.size(); ++j) {
      const auto c = static_cast<unsigned char>(text[j]);
      int32_t child = -1;
      for (const auto& [byte, to] : nodes_[node].next)
        if (byte == c) child = to;
      if (child < 0) break;
      node = child;
      if (nodes_[node].value >= 0) {
        best = nodes_[node].value;
        best_end = j + 1;
      }
    }
    if (best >= 0) {
      begin = i;
      end = best_end;
      value = best;
      return true;
    }
  }
  return false;
}

AddedVocabulary::AddedVocabulary()
    : word_char_(std::make_shared<const Regex>("[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}]")) {}

void AddedVocabulary::parse(const Json& list, const JsonPlace& at, const Normalizer* normalizer) {
  if (list.is_null()) return;
  if (!list.is_array()) at.fail("expected an array");
  index_of_id_ = IdMap<int32_t>(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const JsonPlace here = at.index(i);
    const Json& e = list[i];
    expect_keys(e, here, {"id", "content", "single_word", "lstrip", "rstrip", "normalized", "special"});
    AddedToken t;
    t.content = get_string(e, "content", here);
    const int64_t id = get_int(e, "id", here);
    if (id < 0 || id >= (int64_t(1) << 31)) here.key("id").fail(str_cat("id ", id, " is outside [0, 2^31)"));
    if (t.content.empty()) here.key("content").fail("an added token must not be empty");
    t.id = static_cast<int32_t>(id);
    t.single_word = get_bool(e, "single_word", here, false);
    t.lstrip = get_bool(e, "lstrip", here, false);
    t.rstrip = get_bool(e, "rstrip", here, false);
    t.special = get_bool(e, "special", here, false);
    // The default is the opposite of special, so special has to be read first.
    t.normalized = get_bool(e, "normalized", here, !t.special);
    if (by_content_.find(t.content) >= 0) here.fail(str_cat("the token '", t.content, "' is added twice"));
    if (const int32_t* other = index_of_id_.find(t.id)) {
      here.fail(str_cat("id ", t.id, " is given to both '", tokens_[*other].content, "' and '", t.content, "'"));
    }
    // This is the position the token takes at the push_back below; the id index and both tries
    // store it.
    const auto k = static_cast<int32_t>(tokens_.size());
    index_of_id_.insert(t.id, k);
    by_content_.insert(t.content, t.id);
    if (t.normalized) {
      std::string pattern = t.content;
      // Only the search pattern is normalized; by_content_ keeps the original spelling. If the
      // pattern becomes empty, add ignores it, and the token can be looked up but never matched in
      // text.
      if (normalizer) normalizer->normalize(pattern);
      normalized_.add(pattern, k);
    } else {
      raw_.add(t.content, k);
    }
    tokens_.push_back(std::move(t));
  }
}

// Looks at just the code point on each side, and the ends of the text count as boundaries. "cat"
// is refused in "cats" because of the "s", but accepted in "a cat.".
bool AddedVocabulary::is_single_word(std::string_view text, std::size_t b, std::size_t e) const {
  std::size_t bb, ee;
  if (b > 0) {
    std::size_t i = b;
    prev_code_point(text, i);
    if (word_char_->find(text.substr(i, b - i), 0, bb, ee)) return false;
  }
  if (e < text.size()) {
    const std::size_t n = utf8_length(static_cast<unsigned char>(text[e]));
    if (word_char_->find(text.substr(e, n), 0, bb, ee)) return false;
  }
  return true;
}

std::size_t AddedVocabulary::whitespace_before(std::string_view text, std::size_t b) {
  while (b > 0) {
    // The step back is made on a copy, so b moves only once the code point proves to be
    // whitespace.
    std::size_t i = b;
    if (!is_unicode_whitespace(prev_code_point(text, i))) break;
    b = i;
  }
  return b;
}

std::size_t AddedVocabulary::whitespace_after(std::string_view text, std::size_t e) {
  while (e < text.size()) {
    std::size_t i = e;
    if (!is_unicode_whitespace(next_code_point(text, i))) break;
    e = i;
  }
  return e;
}

}  // namespace vorlen::text
