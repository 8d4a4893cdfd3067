// Pre-tokens of a text segment and the split machinery the pre-tokenizers share: a pattern
// (regex or literal), the five delimiter behaviours and the invert flag of tokenizer files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorlen/text/known_patterns.h"
#include "vorlen/text/regex.h"

namespace vorlen::text {

/// Pre-tokens, concatenated in `text`; piece k spans [ends[k-1], ends[k]). Buffers are reused
/// from call to call, so steady-state pre-tokenization does not allocate.
struct Pieces {
  std::string text;
  std::vector<uint32_t> ends;
  /// Piece 0 begins at byte 0 of the input (what a Metaspace "first" prepend scheme asks).
  bool first_at_origin = false;

  std::size_t size() const { return ends.size(); }
  std::string_view operator[](std::size_t k) const {
    const uint32_t b = k == 0 ? 0 : ends[k - 1];
    return std::string_view(text.data() + b, ends[k] - b);
  }
  void clear() {
    text.clear();
    ends.clear();
    first_at_origin = false;
  }
  /// Ends the piece being appended to `text`; an empty piece is dropped.
  void close() {
    const uint32_t b = ends.empty() ? 0 : ends.back();
    if (text.size() > b) ends.push_back(static_cast<uint32_t>(text.size()));
  }
  void add(std::string_view s) {
    text.append(s);
    close();
  }
};

/// What a split does with the matched delimiters.
enum class SplitBehavior { kRemoved, kIsolated, kMergedWithPrevious, kMergedWithNext, kContiguous };

/// Parses "Removed", "Isolated", "MergedWithPrevious", "MergedWithNext", "Contiguous".
bool parse_split_behavior(std::string_view name, SplitBehavior& out);

/// A split pattern: a regex, or a literal string matched non-overlapping left to right.
class SplitPattern {
 public:
  /// The GPT-2 and Llama 3 patterns run on their hand-written matchers (known_patterns.h)
  /// unless `fast` is false.
  static SplitPattern regex(std::string_view pattern, bool fast = true);
  static SplitPattern literal(std::string_view text);

  template <class F>
  void for_each_match(std::string_view text, F&& f) const {
    if (known_ != KnownPattern::kNone) {
      for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = known_match_at(known_, text, i);
        f(i, i + n);
        i += n;
      }
      return;
    }
    if (regex_) {
      regex_->for_each_match(text, f);
      return;
    }
    std::size_t pos = 0;
    while ((pos = text.find(literal_, pos)) != std::string_view::npos) {
      f(pos, pos + literal_.size());
      pos += literal_.size();
    }
  }

 private:
  KnownPattern known_ = KnownPattern::kNone;
  std::shared_ptr<const Regex> regex_;
  std::string literal_;
};

/// Splits `text` and appends the resulting non-empty pieces to `out`, each passed through
/// `map` (identity when null: pieces are copied). Returns the offset within `text` of the first
/// piece appended, or npos when none was.
///
///   split_text("a, b", SplitPattern::literal(","), SplitBehavior::kIsolated, false, out)
///   appends "a", ",", " b"
std::size_t split_text(std::string_view text, const SplitPattern& pattern, SplitBehavior behavior, bool invert,
                       Pieces& out, void (*map)(std::string& out, std::string_view piece) = nullptr);

}  // namespace vorlen::text
