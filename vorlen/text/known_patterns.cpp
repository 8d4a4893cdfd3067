#include "vorlen/text/known_patterns.h"

#include <map>
#include <string>
#include <vector>

#include "vorlen/text/pre_tokenizer.h"
#include "vorlen/text/regex.h"
#include "vorlen/text/utf8.h"

namespace vorlen::text {
namespace {

const char* const kLlama3 =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// Two-stage table: block[cp >> 8] -> row of 256 kinds; identical rows stored once.
struct KindTable {
  std::vector<uint16_t> block;
  std::vector<CharKind> rows;

  KindTable() {
    // Searching for the complements finds each run in one call (a search for \p{L} instead
    // fails at every other position, which takes ~0.1 s over all of Unicode).
    const Regex not_letter("\\P{L}+"), not_number("\\P{N}+");
    std::map<std::string, uint16_t> seen;  // row bytes -> row index
    block.resize(0x110000 >> 8);
    for (char32_t b = 0; b < (0x110000 >> 8); ++b) {
      // The block's code points as one string (surrogates stay "other"), then every letter and
      // number in it found by PCRE2.
      std::vector<CharKind> row(256, CharKind::kOther);
      std::string s;
      s.reserve(1024);
      int index_at[1024];  // byte offset of a character -> its position in the block
      for (int k = 0; k < 256; ++k) {
        const char32_t cp = (b << 8) | k;
        if (cp >= 0xD800 && cp < 0xE000) continue;
        index_at[s.size()] = k;
        if (is_unicode_whitespace(cp)) row[k] = CharKind::kSpace;
        append_utf8(s, cp);
      }
      // Characters between matches of the complement have the class.
      auto mark = [&](const Regex& complement, CharKind kind) {
        std::size_t prev = 0;
        auto gap = [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; i += utf8_length(static_cast<unsigned char>(s[i]))) row[index_at[i]] = kind;
        };
        complement.for_each_match(s, [&](std::size_t b, std::size_t e) {
          gap(prev, b);
          prev = e;
        });
        gap(prev, s.size());
      };
      mark(not_letter, CharKind::kLetter);
      mark(not_number, CharKind::kNumber);
      auto [it, inserted] = seen.emplace(std::string(reinterpret_cast<const char*>(row.data()), 256),
                                         static_cast<uint16_t>(rows.size() / 256));
      if (inserted) rows.insert(rows.end(), row.begin(), row.end());
      block[b] = it->second;
    }
  }
};

const KindTable& kind_table() {
  static const KindTable table;
  return table;
}

struct Char {
  char32_t cp;
  uint32_t len;
  CharKind kind;
};

class Matcher {
 public:
  Matcher(std::string_view t) : t_(t), n_(t.size()), table_(kind_table()) {}

  Char at(std::size_t i) const {
    const auto b = static_cast<unsigned char>(t_[i]);
    if (b < 0x80) return {b, 1, table_.rows[b]};
    std::size_t j = i;
    const char32_t cp = next_code_point(t_, j);
    return {cp, static_cast<uint32_t>(j - i), table_.rows[table_.block[cp >> 8] * 256u + (cp & 0xFF)]};
  }
  // End of the run of `kind` starting at j.
  std::size_t run(std::size_t j, CharKind kind) const {
    while (j < n_) {
      const Char c = at(j);
      if (c.kind != kind) break;
      j += c.len;
    }
    return j;
  }
  // Bytes of the contraction ('s 't 're 've 'm 'll 'd) after an apostrophe at j, or 0.
  std::size_t contraction(std::size_t j, bool caseless) const {
    auto same = [&](char32_t c, char want) {
      if (c == static_cast<char32_t>(want)) return true;
      if (!caseless) return false;
      if (c >= 'A' && c <= 'Z' && c + 32 == static_cast<char32_t>(want)) return true;
      return want == 's' && c == 0x17F;  // LATIN SMALL LETTER LONG S folds to s
    };
    for (const char* suffix : {"s", "t", "re", "ve", "m", "ll", "d"}) {
      std::size_t k = j;
      bool ok = true;
      for (const char* p = suffix; *p && ok; ++p) {
        if (k >= n_) {
          ok = false;
          break;
        }
        const Char c = at(k);
        ok = same(c.cp, *p);
        k += c.len;
      }
      if (ok) return k - j;
    }
    return 0;
  }
  // \s+(?!\S) then \s+ for the whitespace run at i: the run, less its last character when
  // something other than space follows and the run is longer than one character.
  std::size_t spaces(std::size_t i) const {
    std::size_t end = i, last = i;
    while (end < n_) {
      const Char c = at(end);
      if (c.kind != CharKind::kSpace) break;
      last = end;
      end += c.len;
    }
    if (end == n_ || last == i) return end - i;
    return last - i;
  }

  std::size_t gpt2(std::size_t i) const {
    const Char c0 = at(i);
    if (c0.cp == '\'') {
      if (const std::size_t m = contraction(i + 1, false)) return 1 + m;
    }
    //  ?\p{L}+ |  ?\p{N}+ |  ?[^\s\p{L}\p{N}]+
    std::size_t j = i;
    Char c = c0;
    if (c0.cp == ' ' && i + 1 < n_) {
      j = i + 1;
      c = at(j);
    }
    if (c.kind != CharKind::kSpace) return run(j + c.len, c.kind) - i;
    return spaces(i);
  }

  std::size_t llama3(std::size_t i) const {
    const Char c0 = at(i);
    if (c0.cp == '\'') {
      if (const std::size_t m = contraction(i + 1, true)) return 1 + m;
    }
    // [^\r\n\p{L}\p{N}]?\p{L}+
    if (c0.kind == CharKind::kLetter) return run(i + c0.len, CharKind::kLetter) - i;
    const bool line_break = c0.cp == '\r' || c0.cp == '\n';
    if (c0.kind != CharKind::kNumber && !line_break && i + c0.len < n_ && at(i + c0.len).kind == CharKind::kLetter) {
      return run(i + c0.len, CharKind::kLetter) - i;
    }
    // \p{N}{1,3}
    if (c0.kind == CharKind::kNumber) {
      std::size_t j = i + c0.len;
      for (int k = 1; k < 3 && j < n_; ++k) {
        const Char c = at(j);
        if (c.kind != CharKind::kNumber) break;
        j += c.len;
      }
      return j - i;
    }
    //  ?[^\s\p{L}\p{N}]+[\r\n]*
    const std::size_t j = c0.cp == ' ' ? i + 1 : i;
    if (j < n_ && at(j).kind == CharKind::kOther) {
      std::size_t k = run(j, CharKind::kOther);
      while (k < n_ && (t_[k] == '\r' || t_[k] == '\n')) ++k;
      return k - i;
    }
    // Here c0 is a space. \s*[\r\n]+ : the run up to its last line break, if it has one.
    std::size_t end = i, after_break = 0;
    while (end < n_) {
      const Char c = at(end);
      if (c.kind != CharKind::kSpace) break;
      end += c.len;
      if (c.cp == '\r' || c.cp == '\n') after_break = end;
    }
    if (after_break) return after_break - i;
    return spaces(i);
  }

 private:
  std::string_view t_;
  std::size_t n_;
  const KindTable& table_;
};

}  // namespace

CharKind char_kind(char32_t c) {
  const KindTable& t = kind_table();
  return c < 0x110000 ? t.rows[t.block[c >> 8] * 256u + (c & 0xFF)] : CharKind::kOther;
}

KnownPattern known_pattern(std::string_view pattern) {
  if (pattern == kGpt2Pattern) return KnownPattern::kGpt2;
  if (pattern == kLlama3) return KnownPattern::kLlama3;
  return KnownPattern::kNone;
}

std::size_t known_match_at(KnownPattern p, std::string_view text, std::size_t i) {
  const Matcher m(text);
  return p == KnownPattern::kGpt2 ? m.gpt2(i) : m.llama3(i);
}

}  // namespace vorlen::text
