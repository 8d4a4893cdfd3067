/*
 * Builds token decoders from their JSON description and runs them. parse_decoder checks the
 * options and returns one Decoder object; its decode_chain rewrites the caller's list in place and
 * may change the number of strings. A Sequence holds further decoders and runs them in the listed
 * order, so each step sees the strings as the previous step left them. Settings are fixed at
 * construction, and decode_chain keeps nothing between calls.
 */
#include "vorlen/text/decoder.h"

#include "vorlen/text/byte_level.h"
#include "vorlen/text/normalizer.h"
#include "vorlen/text/utf8.h"

namespace vorlen::text {
namespace {

// Bytes are gathered from all tokens before UTF-8 is checked, because one character may be split
// between tokens: C3 from one and A9 from the next form "é" only together.
class ByteLevelDecoder final : public Decoder {
 public:
  void decode_chain(std::vector<std::string>& tokens) const override {
    const ByteLevelAlphabet& alphabet = ByteLevelAlphabet::get();
    std::string bytes;
    for (const std::string& t : tokens) {
      // A token all of whose characters are byte-level ones stands for those bytes; any other
      // token (an added token with a space, say) stands for itself.
      const std::size_t mark = bytes.size();
      bool mapped = true;
      for (std::size_t i = 0; i < t.size();) {
        // next_code_point moves i past the character it reads, which is why the loop has no
        // increment.
        const int b = alphabet.byte_of(next_code_point(t, i));
        if (b < 0) {
          mapped = false;
          break;
        }
        bytes += static_cast<char>(b);
      }
      if (!mapped) {
        // Takes back the characters mapped before the failing one. For "a b" the "a" is already
        // appended when the space fails, and without the resize the result would be "aa b".
        bytes.resize(mark);
        bytes += t;
      }
    }
    std::string text;
    append_utf8_lossy(text, bytes);
    tokens.assign(1, std::move(text));
  }
};

// Searches each token alone, so a pattern that spans two tokens matches only if an earlier step
// has joined them.
class ReplaceDecoder final : public Decoder {
 public:
  ReplaceDecoder(SplitPattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::string& t : tokens) replace_all(t, pattern_, content_);
  }

 private:
  SplitPattern pattern_;
  std::string content_;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Consecutive byte tokens are judged as one run: "<0xC3>", "<0xA9>" become the single token "é",
// while a lone "<0xC3>" becomes one U+FFFD.
class ByteFallbackDecoder final : public Decoder {
 public:
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    std::string bytes;
    std::size_t count = 0;
    // Ends the current run. One bad byte turns the whole run into replacement characters,
    // including bytes that are valid by themselves. An empty run adds nothing, so no empty strings
    // appear between ordinary tokens.
    auto flush = [&] {
      if (count == 0) return;
      if (first_invalid_utf8(bytes) == std::string::npos) {
        out.push_back(bytes);
      } else {
        for (std::size_t k = 0; k < count; ++k) out.emplace_back("\xEF\xBF\xBD");
      }
      bytes.clear();
      count = 0;
    };
    for (std::string& t : tokens) {
      int hi, lo;
      // The size test comes first so that the indexes exist, and both digits are set before the
      // body uses them. "<0x4A>" gives 4 * 16 + 10 = 74, the byte of "J".
      if (t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>' && (hi = hex_digit(t[3])) >= 0 &&
          (lo = hex_digit(t[4])) >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        ++count;
      } else {
        // The pending run must go out before this token, or the order would change.
        flush();
        out.push_back(std::move(t));
      }
    }
    // A run at the end of the list has no ordinary token after it to flush it.
    flush();
    tokens.swap(out);
  }
};

class FuseDecoder final : public Decoder {
 public:
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::string all;
    for (const std::string& t : tokens) all += t;
    tokens.assign(1, std::move(all));
  }
};

class StripDecoder final : public Decoder {
 public:
  StripDecoder(char32_t content, int64_t start, int64_t stop) : content_(content), start_(start), stop_(stop) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::string& t : tokens) {
      // b and e are byte offsets around the kept part, while start_ and stop_ count characters.
      std::size_t b = 0, e = t.size();
      for (int64_t k = 0; k < start_ && b < e; ++k) {
        std::size_t i = b;
        if (next_code_point(t, i) != content_) break;
        b = i;
      }
      // The e > b test keeps the two cuts from crossing: with start and stop both 1, a token that
      // is one copy of the content is used up by the first loop and ends empty.
      for (int64_t k = 0; k < stop_ && e > b; ++k) {
        std::size_t i = e;
        if (prev_code_point(t, i) != content_) break;
        e = i;
      }
      t = t.substr(b, e - b);
    }
  }

 private:
  char32_t content_;
  int64_t start_, stop_;
};

class MetaspaceDecoder final : public Decoder {
 public:
  MetaspaceDecoder(char32_t replacement, bool strip_first) : replacement_(replacement), strip_first_(strip_first) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      const std::string& t = tokens[k];
      std::string out;
      out.reserve(t.size());
      for (std::size_t i = 0; i < t.size();) {
        const std::size_t b = i;
        if (next_code_point(t, i) == replacement_) {
          // Position in the list decides: with strip_first_, "▁Hello", "▁world" become "Hello", "
          // world" when "▁" is the replacement.
          if (!(k == 0 && strip_first_)) out += ' ';
        } else {
          out.append(t, b, i - b);
        }
      }
      // t refers to this same element, so it is overwritten only after the loop has finished
      // reading it.
      tokens[k] = std::move(out);
    }
  }

 private:
  char32_t replacement_;
  bool strip_first_;
};

class SequenceDecoder final : public Decoder {
 public:
  explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> steps) : steps_(std::move(steps)) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (const auto& d : steps_) d->decode_chain(tokens);
  }

 private:
  std::vector<std::unique_ptr<Decoder>> steps_;
};

// n ends as the byte length of the first character, so it equals the size only for a one-character
// string: "▁" gives 3 of 3, "ab" gives 1 of 2 and is refused.
char32_t single_char(const Json& j, std::string_view key, const JsonPlace& at) {
  const std::string s = get_string(j, key, at);
  std::size_t n = 0;
  const char32_t c = s.empty() ? 0 : next_code_point(s, n);
  if (s.empty() || n != s.size()) at.key(key).fail(str_cat("expected a single character, found '", s, "'"));
  return c;
}

}  // namespace

std::unique_ptr<Decoder> parse_decoder(const Json& j, const JsonPlace& at) {
  if (j.is_null()) return nullptr;
  const std::string type = type_of(j, at);
  if (type == "Sequence") {
    expect_keys(j, at, {"type", "decoders"});
    const Json& list = member(j, "decoders");
    if (!list.is_array()) at.key("decoders").fail("expected an array");
    std::vector<std::unique_ptr<Decoder>> steps;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Null entries are skipped, because SequenceDecoder calls every step without a null check.
      auto d = parse_decoder(list[i], at.key("decoders").index(i));
      if (d) steps.push_back(std::move(d));
    }
    return std::make_unique<SequenceDecoder>(std::move(steps));
  }
  if (type == "ByteLevel") {
    expect_keys(j, at, {"type", "add_prefix_space", "trim_offsets", "use_regex"});
    return std::make_unique<ByteLevelDecoder>();
  }
  if (type == "Replace") {
    expect_keys(j, at, {"type", "pattern", "content"});
    return std::make_unique<ReplaceDecoder>(parse_replace_pattern(member(j, "pattern"), at.key("pattern")),
                                            get_string(j, "content", at));
  }
  if (type == "ByteFallback") {
    expect_keys(j, at, {"type"});
    return std::make_unique<ByteFallbackDecoder>();
  }
  if (type == "Fuse") {
    expect_keys(j, at, {"type"});
    return std::make_unique<FuseDecoder>();
  }
  if (type == "Strip") {
    expect_keys(j, at, {"type", "content", "start", "stop"});
    const int64_t start = get_int(j, "start", at), stop = get_int(j, "stop", at);
    if (start < 0 || stop < 0) at.fail("start and stop must not be negative");
    return std::make_unique<StripDecoder>(single_char(j, "content", at), start, stop);
  }
  if (type == "Metaspace") {
    expect_keys(j, at, {"type", "replacement", "str_rep", "add_prefix_space", "prepend_scheme", "split"});
    // prepend_scheme, when not null, overrides add_prefix_space; with neither given, stripping is
    // on.
    bool strip_first = get_bool(j, "add_prefix_space", at, true);
    if (!member(j, "prepend_scheme").is_null()) {
      const std::string s = get_string(j, "prepend_scheme", at);
      if (s != "always" && s != "first" && s != "never") {
        at.key("prepend_scheme").fail(str_cat("unsupported value '", s, "'"));
      }
      strip_first = s != "never";
    }
    return std::make_unique<MetaspaceDecoder>(single_char(j, "replacement", at), strip_first);
  }
  at.key("type").fail(str_cat("unsupported decoder type '", type, "'"));
}

}  // namespace vorlen::text
