/*
 * Cuts a text into pieces around the matches of a pattern and appends them to a Pieces buffer. The
 * SplitPattern factories set up a literal, a hand-written matcher or a compiled regex. split_text
 * then walks the matches, labels matches and gaps as delimiter or content, joins delimiters to
 * their neighbours as the behaviour asks, and emits what is not empty. Isolated splitting needs no
 * joining and takes a shorter path.
 */
#include "vorlen/text/pieces.h"

#include <algorithm>

#include "vorlen/common/errors.h"

namespace vorlen::text {

bool parse_split_behavior(std::string_view name, SplitBehavior& out) {
  if (name == "Removed") {
    out = SplitBehavior::kRemoved;
  } else if (name == "Isolated") {
    out = SplitBehavior::kIsolated;
  } else if (name == "MergedWithPrevious") {
    out = SplitBehavior::kMergedWithPrevious;
  } else if (name == "MergedWithNext") {
    out = SplitBehavior::kMergedWithNext;
  } else if (name == "Contiguous") {
    out = SplitBehavior::kContiguous;
  } else {
    return false;
  }
  return true;
}

SplitPattern SplitPattern::regex(std::string_view pattern, bool fast) {
  SplitPattern p;
  // A recognised pattern leaves regex_ unset, so no regex is compiled for it; passing fast as
  // false skips the lookup.
  if (fast) p.known_ = known_pattern(pattern);
  if (p.known_ == KnownPattern::kNone) p.regex_ = std::make_shared<const Regex>(pattern);
  return p;
}

SplitPattern SplitPattern::literal(std::string_view text) {
  if (text.empty()) throw ValueError("a split pattern string must not be empty");
  SplitPattern p;
  p.literal_ = std::string(text);
  return p;
}

namespace {

// Byte range of a match or a gap. `match` marks the delimiters, which are the gaps when split_text
// gets invert.
struct Span {
  uint32_t begin, end;
  bool match;
};

}  // namespace

// Returns the byte offset in `text` of the first piece emitted, or npos when there is none. A
// non-null `map` writes each piece's text in place of the plain copy.
std::size_t split_text(std::string_view text, const SplitPattern& pattern, SplitBehavior behavior, bool invert,
                       Pieces& out, void (*map)(std::string& out, std::string_view piece)) {
  auto emit = [&](std::string_view piece) {
    if (map) {
      map(out.text, piece);
    } else {
      out.text.append(piece);
    }
    out.close();
  };
  // Isolated keeps every gap and match as its own piece, whichever invert says is the
  // delimiter: no spans needed.
  if (behavior == SplitBehavior::kIsolated) {
    std::size_t prev = 0, first = std::string_view::npos;
    pattern.for_each_match(text, [&](std::size_t b, std::size_t e) {
      if (b > prev) {
        if (first == std::string_view::npos) first = prev;
        emit(text.substr(prev, b - prev));
      }
      // An empty match emits nothing itself but still cuts the gap: one at offset 1 of "ab" gives
      // "a" and "b".
      if (e > b) {
        if (first == std::string_view::npos) first = b;
        emit(text.substr(b, e - b));
      }
      prev = e;
    });
    if (prev < text.size()) {
      if (first == std::string_view::npos) first = prev;
      emit(text.substr(prev));
    }
    return first;
  }

  // 1. The text as alternating spans: gaps (not matched) and matches, in order.
  thread_local std::vector<Span> spans;
  spans.clear();
  uint32_t prev = 0;
  pattern.for_each_match(text, [&](std::size_t b, std::size_t e) {
    if (b > prev) spans.push_back({prev, static_cast<uint32_t>(b), invert});
    spans.push_back({static_cast<uint32_t>(b), static_cast<uint32_t>(e), !invert});
    prev = static_cast<uint32_t>(e);
  });
  if (prev < text.size()) spans.push_back({prev, static_cast<uint32_t>(text.size()), invert});

  // 2. Delimiters (spans with match set) joined to their neighbours as the behaviour says.
  thread_local std::vector<Span> joined;
  joined.clear();
  switch (behavior) {
    case SplitBehavior::kRemoved:
      for (const Span& s : spans)
        if (!s.match) joined.push_back(s);
      break;
    case SplitBehavior::kIsolated:
      joined = spans;
      break;
    // Only the first delimiter of a run joins the piece before it: "a--b" split on "-" gives "a-",
    // "-", "b". A delimiter at the start of the text has nothing to join and stands alone.
    case SplitBehavior::kMergedWithPrevious: {
      bool previous_match = false;
      for (const Span& s : spans) {
        if (s.match && !previous_match && !joined.empty()) {
          joined.back().end = s.end;
        } else {
          joined.push_back(s);
        }
        previous_match = s.match;
      }
      break;
    }
    // The mirror image, walked from the end so that the following piece is already in `joined` and
    // only its begin moves: "a--b" gives "a", "-", "-b". The result is built backwards and
    // reversed afterwards.
    case SplitBehavior::kMergedWithNext: {
      bool previous_match = false;
      for (std::size_t k = spans.size(); k-- > 0;) {
        const Span& s = spans[k];
        if (s.match && !previous_match && !joined.empty()) {
          joined.back().begin = s.begin;
        } else {
          joined.push_back(s);
        }
        previous_match = s.match;
      }
      std::reverse(joined.begin(), joined.end());
      break;
    }
    // Neighbouring spans of the same sort become one, so "a--b" gives "a", "--", "b".
    case SplitBehavior::kContiguous: {
      for (std::size_t k = 0; k < spans.size(); ++k) {
        if (k > 0 && spans[k].match == spans[k - 1].match) {
          joined.back().end = spans[k].end;
        } else {
          joined.push_back(spans[k]);
        }
      }
      break;
    }
  }

  // 3. Non-empty pieces out.
  std::size_t first = std::string_view::npos;
  for (const Span& s : joined) {
    if (s.end == s.begin) continue;
    // Not always 0: under kRemoved, "-a" split on "-" returns 1.
    if (first == std::string_view::npos) first = s.begin;
    emit(text.substr(s.begin, s.end - s.begin));
  }
  return first;
}

}  // namespace vorlen::text
