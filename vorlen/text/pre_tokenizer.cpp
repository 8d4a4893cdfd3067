/*
 * Cuts a text segment into words by running a chain of steps over two Pieces buffers.
 * parse_pre_tokenizer turns the JSON into a flat list of steps; pre_tokenize stores the segment as
 * a single piece and lets each step read one buffer and write the other. The steps read the first
 * byte of a piece unchecked, because Pieces drops empty ones. The flag for the start of the input
 * is handed on by carry_origin, as a later Metaspace step may depend on it.
 */
#include "vorlen/text/pre_tokenizer.h"

#include "vorlen/text/byte_level.h"
#include "vorlen/text/utf8.h"

namespace vorlen::text {

// Order matters, as the first alternative that fits wins. An optional space sticks to the word
// after it, and \s+(?!\S) leaves the last space of a run for that purpose: "a  b" with two spaces
// splits into "a", " " and " b".
const char* const kGpt2Pattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

namespace {

// Passed to split_text so that mapping runs after the split: the pattern must see real spaces, and
// the byte-level form of a space is not one.
void map_bytes(std::string& out, std::string_view piece) { ByteLevelAlphabet::get().append_mapped(out, piece); }

// Keeps the origin flag on the first output piece when it is cut from the start of input
// piece 0 that carried it.
void carry_origin(const Pieces& in, std::size_t k, std::size_t first_offset, std::size_t out_before, Pieces& out) {
  // An offset of npos (nothing appended) fails this test too. Removing "," from ",a" leaves "a" at
  // offset 1, without the flag; from "a,b" the piece "a" has offset 0 and keeps it.
  if (k == 0 && in.first_at_origin && first_offset == 0 && out_before == 0 && out.size() > 0) {
    out.first_at_origin = true;
  }
}

class ByteLevelPre final : public PreTokenizer {
 public:
  ByteLevelPre(bool add_prefix_space, bool use_regex) : add_prefix_space_(add_prefix_space) {
    if (use_regex) split_ = std::make_unique<SplitPattern>(SplitPattern::regex(kGpt2Pattern));
  }
  void apply(const Pieces& in, Pieces& out) const override {
    out.clear();
    // One buffer per thread, since apply is const and keeps no scratch space in the object. piece
    // may view it until the next round refills it.
    thread_local std::string prefixed;
    for (std::size_t k = 0; k < in.size(); ++k) {
      std::string_view piece = in[k];
      if (add_prefix_space_ && piece[0] != ' ') {
        prefixed.assign(1, ' ');
        prefixed.append(piece);
        piece = prefixed;
      }
      const std::size_t before = out.size();
      std::size_t first = 0;
      if (split_) {
        // The offset counts in the prefixed piece, so an added space still counts as the start of
        // the input.
        first = split_text(piece, *split_, SplitBehavior::kIsolated, false, out, map_bytes);
      } else {
        map_bytes(out.text, piece);
        out.close();
      }
      carry_origin(in, k, first, before, out);
    }
  }

 private:
  bool add_prefix_space_;
  std::unique_ptr<SplitPattern> split_;
};

class SplitPre final : public PreTokenizer {
 public:
  SplitPre(SplitPattern pattern, SplitBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  void apply(const Pieces& in, Pieces& out) const override {
    out.clear();
    for (std::size_t k = 0; k < in.size(); ++k) {
      const std::size_t before = out.size();
      const std::size_t first = split_text(in[k], pattern_, behavior_, invert_, out);
      carry_origin(in, k, first, before, out);
    }
  }

 private:
  SplitPattern pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

enum class PrependScheme { kAlways, kFirst, kNever };

class MetaspacePre final : public PreTokenizer {
 public:
  MetaspacePre(std::string replacement, PrependScheme scheme, bool split)
      : replacement_(std::move(replacement)), scheme_(scheme) {
    // Reads replacement_ because the parameter has already been moved from.
    if (split) split_ = std::make_unique<SplitPattern>(SplitPattern::literal(replacement_));
  }
  void apply(const Pieces& in, Pieces& out) const override {
    out.clear();
    thread_local std::string replaced;
    for (std::size_t k = 0; k < in.size(); ++k) {
      const std::string_view piece = in[k];
      replaced.clear();
      const bool at_origin = k == 0 && in.first_at_origin;
      const bool prepend = scheme_ == PrependScheme::kAlways || (scheme_ == PrependScheme::kFirst && at_origin);
      // The replacement is prepended unless the piece already starts with it (a space).
      if (prepend && piece[0] != ' ' && piece.compare(0, replacement_.size(), replacement_) != 0) {
        replaced += replacement_;
      }
      // Going byte by byte works in UTF-8, where 0x20 does not occur inside a longer character.
      // With "_" as replacement and kAlways, "Hello world" becomes "_Hello_world", and " Hi"
      // becomes "_Hi" with one mark, not two.
      for (char c : piece) {
        if (c == ' ') {
          replaced += replacement_;
        } else {
          replaced += c;
        }
      }
      const std::size_t before = out.size();
      std::size_t first = 0;
      if (split_) {
        first = split_text(replaced, *split_, SplitBehavior::kMergedWithNext, false, out);
      } else {
        out.add(replaced);
      }
      carry_origin(in, k, first, before, out);
    }
  }

 private:
  std::string replacement_;
  PrependScheme scheme_;
  std::unique_ptr<SplitPattern> split_;
};

SplitPattern parse_pattern(const Json& j, const JsonPlace& at) {
  expect_object(j, at);
  if (j.size() != 1) at.fail("expected {\"Regex\": ...} or {\"String\": ...}");
  if (j.contains("Regex")) {
    const std::string p = get_string(j, "Regex", at);
    // A bad pattern is reported as a ValueError that does not know the JSON field, so it is raised
    // again through at, which does.
    try {
      return SplitPattern::regex(p);
    } catch (const ValueError& e) {
      at.key("Regex").fail(e.what());
    }
  }
  if (j.contains("String")) {
    const std::string s = get_string(j, "String", at);
    // for_each_match moves on by the length of the literal, so with an empty one its loop would
    // not end.
    if (s.empty()) at.key("String").fail("an empty pattern splits nothing");
    return SplitPattern::literal(s);
  }
  at.fail(str_cat("unsupported pattern kind '", j.begin().key(), "'"));
}

void parse_into(const Json& j, const JsonPlace& at, std::vector<std::unique_ptr<PreTokenizer>>& steps) {
  if (j.is_null()) return;
  const std::string type = type_of(j, at);
  if (type == "Sequence") {
    expect_keys(j, at, {"type", "pretokenizers"});
    const Json& list = member(j, "pretokenizers");
    if (!list.is_array()) at.key("pretokenizers").fail("expected an array");
    // Recursing with the same steps vector flattens nested Sequences in document order.
    for (std::size_t i = 0; i < list.size(); ++i) parse_into(list[i], at.key("pretokenizers").index(i), steps);
  } else if (type == "ByteLevel") {
    expect_keys(j, at, {"type", "add_prefix_space", "trim_offsets", "use_regex"});
    steps.push_back(
        std::make_unique<ByteLevelPre>(get_bool(j, "add_prefix_space", at, true), get_bool(j, "use_regex", at, true)));
  } else if (type == "Split") {
    expect_keys(j, at, {"type", "pattern", "behavior", "invert"});
    SplitBehavior behavior;
    const std::string name = get_string(j, "behavior", at);
    if (!parse_split_behavior(name, behavior)) at.key("behavior").fail(str_cat("unsupported behavior '", name, "'"));
    steps.push_back(std::make_unique<SplitPre>(parse_pattern(member(j, "pattern"), at.key("pattern")), behavior,
                                               get_bool(j, "invert", at, false)));
  } else if (type == "Metaspace") {
    expect_keys(j, at, {"type", "replacement", "str_rep", "add_prefix_space", "prepend_scheme", "split"});
    const std::string replacement = get_string(j, "replacement", at);
    std::size_t n = 0;
    // next_code_point moves n past one character, which must be the whole string: a three-byte
    // character gives n = 3 and passes, "ab" gives 1 of 2 and fails.
    if (replacement.empty() || (next_code_point(replacement, n), n != replacement.size())) {
      at.key("replacement").fail("expected a single character");
    }
    PrependScheme scheme = get_bool(j, "add_prefix_space", at, true) ? PrependScheme::kAlways : PrependScheme::kNever;
    // A prepend_scheme overrides add_prefix_space: false together with "first" gives kFirst.
    if (!member(j, "prepend_scheme").is_null()) {
      const std::string s = get_string(j, "prepend_scheme", at);
      if (s == "always") {
        scheme = PrependScheme::kAlways;
      } else if (s == "first") {
        scheme = PrependScheme::kFirst;
      } else if (s == "never") {
        scheme = PrependScheme::kNever;
      } else {
        at.key("prepend_scheme").fail(str_cat("unsupported value '", s, "'"));
      }
    }
    steps.push_back(std::make_unique<MetaspacePre>(replacement, scheme, get_bool(j, "split", at, true)));
  } else {
    at.key("type").fail(str_cat("unsupported pre-tokenizer type '", type, "'"));
  }
}

}  // namespace

std::vector<std::unique_ptr<PreTokenizer>> parse_pre_tokenizer(const Json& j, const JsonPlace& at) {
  std::vector<std::unique_ptr<PreTokenizer>> steps;
  parse_into(j, at, steps);
  return steps;
}

const Pieces& pre_tokenize(const std::vector<std::unique_ptr<PreTokenizer>>& steps, std::string_view segment,
                           bool at_origin, Pieces& a, Pieces& b) {
  // The segment is copied into a, so it must not point into that buffer. An empty segment yields
  // no piece.
  a.clear();
  a.add(segment);
  a.first_at_origin = at_origin;
  Pieces* in = &a;
  Pieces* out = &b;
  for (const auto& step : steps) {
    step->apply(*in, *out);
    // After the swap, in is the newest result: a after an even number of steps or none, b after an
    // odd number. The next run with the same buffers overwrites it.
    std::swap(in, out);
  }
  return *in;
}

}  // namespace vorlen::text
