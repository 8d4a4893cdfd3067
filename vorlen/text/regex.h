// Regular expressions of tokenizer files, run by PCRE2 (UTF-8, Unicode properties, JIT).
//
// tokenizer.json patterns are written for Oniguruma. The two engines agree on the syntax these
// files use (alternation, classes with \p{..}, (?i:..), lookahead, counted repeats) except for
// a few escapes, which translate_pattern() rewrites to the Oniguruma meaning:
//   \s \S   Oniguruma: U+0009-000D, U+0085 and the Z categories; PCRE2 adds U+180E
//   \w \W   Oniguruma: letters, marks, decimal digits, connector punctuation
//   \h \H   Oniguruma: hexadecimal digit (PCRE2: horizontal space)
//   \v      Oniguruma: U+000B (PCRE2: vertical space)
//   \uHHHH  Oniguruma's code point escape
//   {,n}    Oniguruma: {0,n}
//   (?m)    Oniguruma: dot matches newline, PCRE2's (?s)
// Constructs whose meaning differs and that tokenizer patterns do not use (anchors ^ $ \b \G,
// backreferences, nested classes, class intersection) are rejected with an error naming them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vorlen::text {

/// Rewrites an Oniguruma pattern into the PCRE2 pattern of the same meaning (see the banner).
/// Throws vorlen::ValueError naming the construct for one it does not support.
///
///   translate_pattern("\\s+(?!\\S)") == "[\\t-\\r\\x{20}\\x{85}...]+(?![^\\t-\\r...])"
std::string translate_pattern(std::string_view pattern);

/// A compiled pattern; const and safe to share between threads (match state is per thread).
///
///   Regex re("\\p{N}{1,3}");
///   re.for_each_match("a12345", [](size_t b, size_t e) { ... });  // [1,4) then [4,6)
class Regex {
 public:
  /// Compiles an Oniguruma-flavoured pattern. Throws vorlen::ValueError naming the pattern
  /// and the position of a syntax error.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  /// Finds the leftmost match starting at or after `from` in well-formed UTF-8 `text`;
  /// false when there is none. Lookaround sees only `text`.
  bool find(std::string_view text, std::size_t from, std::size_t& begin, std::size_t& end) const;

  /// Calls f(begin, end) for successive non-overlapping matches, left to right. An empty match
  /// right where the previous match ended is skipped (the scan moves one character on).
  template <class F>
  void for_each_match(std::string_view text, F&& f) const {
    std::size_t pos = 0, b, e;
    bool have_last = false;
    std::size_t last_end = 0;
    while (pos <= text.size() && find(text, pos, b, e)) {
      if (b == e && have_last && last_end == e) {
        if (pos >= text.size()) break;
        pos += utf8_step(text, pos);
        continue;
      }
      f(b, e);
      pos = e;
      last_end = e;
      have_last = true;
    }
  }

  const std::string& pattern() const { return pattern_; }

 private:
  static std::size_t utf8_step(std::string_view text, std::size_t pos);
  std::string pattern_;
  void* code_ = nullptr;  // pcre2_code_8
};

}  // namespace vorlen::text
