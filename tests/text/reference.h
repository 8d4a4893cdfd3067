// Independent reference pieces for the tokenizer tests, written from the definitions and not
// from the library: the GPT-2 byte alphabet, a naive BPE (scan all pairs, merge the lowest rank,
// repeat), hand-written matchers of the GPT-2 and Llama 3 split patterns over a small alphabet
// whose Unicode classes are listed by hand, and a corpus generator over that alphabet.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlen::text::testing {

inline std::string utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += char(cp);
  } else if (cp < 0x800) {
    s += char(0xC0 | (cp >> 6));
    s += char(0x80 | (cp & 63));
  } else if (cp < 0x10000) {
    s += char(0xE0 | (cp >> 12));
    s += char(0x80 | ((cp >> 6) & 63));
    s += char(0x80 | (cp & 63));
  } else {
    s += char(0xF0 | (cp >> 18));
    s += char(0x80 | ((cp >> 12) & 63));
    s += char(0x80 | ((cp >> 6) & 63));
    s += char(0x80 | (cp & 63));
  }
  return s;
}

inline std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : b & (0xFF >> (n + 1));
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 63);
    out.push_back(cp);
    i += n;
  }
  return out;
}

/// GPT-2's bytes_to_unicode, as its definition states it.
inline std::vector<std::string> byte_chars() {
  std::vector<int> bs;
  for (int b = '!'; b <= '~'; ++b) bs.push_back(b);
  for (int b = 0xA1; b <= 0xAC; ++b) bs.push_back(b);
  for (int b = 0xAE; b <= 0xFF; ++b) bs.push_back(b);
  std::vector<std::string> out(256);
  std::vector<bool> seen(256);
  for (int b : bs) {
    out[b] = utf8(b);
    seen[b] = true;
  }
  int n = 0;
  for (int b = 0; b < 256; ++b)
    if (!seen[b]) out[b] = utf8(256 + n++);
  return out;
}

/// `raw` in byte-level characters (" the" -> "Ġthe").
inline std::string bl(std::string_view raw) {
  static const auto chars = byte_chars();
  std::string out;
  for (unsigned char c : raw) out += chars[c];
  return out;
}

/// The characters of a byte-level string, one string each.
inline std::vector<std::string> split_chars(std::string_view s) {
  std::vector<std::string> out;
  for (char32_t c : code_points(s)) out.push_back(utf8(c));
  return out;
}

/// Naive BPE: while some adjacent pair has a merge, merge the leftmost pair of lowest rank.
inline std::vector<std::string> naive_bpe(std::vector<std::string> symbols,
                                          const std::map<std::pair<std::string, std::string>, int>& ranks) {
  for (;;) {
    int best = -1;
    std::size_t at = 0;
    for (std::size_t k = 0; k + 1 < symbols.size(); ++k) {
      auto it = ranks.find({symbols[k], symbols[k + 1]});
      if (it != ranks.end() && (best < 0 || it->second < best)) {
        best = it->second;
        at = k;
      }
    }
    if (best < 0) return symbols;
    symbols[at] += symbols[at + 1];
    symbols.erase(symbols.begin() + at + 1);
  }
}

// ---- A small alphabet with its Unicode classes listed by hand ----

enum CharClass { kLetter, kNumber, kSpace, kOther };

struct RefChar {
  char32_t cp;
  CharClass cls;
};

/// Latin, Cyrillic, CJK, kana, Hangul letters; decimal, letter and other numbers; the
/// White_Space characters that matter (ASCII, NBSP, ideographic space, NEL, line separator);
/// punctuation, a combining mark, emoji, zero-width joiner, and U+180E (a format character that
/// PCRE2's \s counts as space and Oniguruma's does not).
inline const std::vector<RefChar>& ref_alphabet() {
  static const std::vector<RefChar> a = {
      {'a', kLetter},    {'B', kLetter},    {'s', kLetter},    {'S', kLetter},    {'t', kLetter},   {'e', kLetter},
      {'l', kLetter},    {'L', kLetter},    {'d', kLetter},    {0xE9, kLetter},   {0x44F, kLetter}, {0x416, kLetter},
      {0x4E2D, kLetter}, {0x6587, kLetter}, {0x304B, kLetter}, {0xD55C, kLetter}, {'1', kNumber},   {'9', kNumber},
      {0x663, kNumber},  {0x216B, kNumber}, {0xBD, kNumber},   {' ', kSpace},     {'\t', kSpace},   {'\n', kSpace},
      {'\r', kSpace},    {0xA0, kSpace},    {0x3000, kSpace},  {0x85, kSpace},    {0x2028, kSpace}, {'!', kOther},
      {'\'', kOther},    {'.', kOther},     {'-', kOther},     {'_', kOther},     {0x301, kOther},  {0x1F600, kOther},
      {0x200D, kOther},  {0x180E, kOther},
  };
  return a;
}

/// The class of a character of the reference alphabet, or of ASCII, Latin-1, Cyrillic, CJK,
/// kana and Hangul letters and ASCII digits; anything else counts as other.
inline CharClass ref_class(char32_t c) {
  for (const RefChar& r : ref_alphabet())
    if (r.cp == c) return r.cls;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return kLetter;
  if (c >= '0' && c <= '9') return kNumber;
  if (c >= 0xC0 && c <= 0xFF && c != 0xD7 && c != 0xF7) return kLetter;
  if ((c >= 0x400 && c <= 0x481) || (c >= 0x48A && c <= 0x4FF)) return kLetter;
  if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3041 && c <= 0x3096) || (c >= 0xAC00 && c <= 0xD7A3)) return kLetter;
  return kOther;
}

/// A random text over the reference alphabet, with runs (words, digit runs, space runs) so that
/// every alternative of the patterns is exercised.
inline std::string random_text(std::mt19937& rng, int runs) {
  const auto& a = ref_alphabet();
  std::vector<char32_t> by_class[4];
  for (const RefChar& r : a) by_class[r.cls].push_back(r.cp);
  std::string s;
  for (int r = 0; r < runs; ++r) {
    const int cls = rng() % 10 < 5 ? kLetter : static_cast<int>(rng() % 4);
    const int len = 1 + rng() % (cls == kNumber ? 5 : 4);
    for (int k = 0; k < len; ++k) s += utf8(by_class[cls][rng() % by_class[cls].size()]);
    if (rng() % 4 == 0) s += utf8(by_class[kSpace][rng() % by_class[kSpace].size()]);
    if (rng() % 3 == 0) s += ' ';
    if (rng() % 12 == 0) s += (rng() % 2 ? "'s" : "'LL");
  }
  return s;
}

/// Hand-written matcher of the Llama 3 pattern
///   (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|
///   \s*[\r\n]+|\s+(?!\S)|\s+
/// or (gpt2 = true) the GPT-2 pattern
///   's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
/// over the reference alphabet; returns the pieces of an Isolated split.
inline std::vector<std::string> ref_split(std::string_view text, bool gpt2) {
  const std::vector<char32_t> c = code_points(text);
  const std::size_t n = c.size();
  auto cls = [&](std::size_t i) { return ref_class(c[i]); };
  auto is_L = [&](std::size_t i) { return i < n && cls(i) == kLetter; };
  auto is_N = [&](std::size_t i) { return i < n && cls(i) == kNumber; };
  auto is_S = [&](std::size_t i) { return i < n && cls(i) == kSpace; };
  auto is_rn = [&](std::size_t i) { return i < n && (c[i] == '\r' || c[i] == '\n'); };
  auto lower = [](char32_t x) { return x >= 'A' && x <= 'Z' ? x + 32 : x; };
  // Length of a match at i, or 0.
  auto match_at = [&](std::size_t i) -> std::size_t {
    if (c[i] == '\'') {
      for (const char* suffix : {"s", "t", "re", "ve", "m", "ll", "d"}) {
        std::size_t k = 0;
        while (suffix[k] && i + 1 + k < n &&
               (gpt2 ? c[i + 1 + k] : lower(c[i + 1 + k])) == static_cast<char32_t>(suffix[k]))
          ++k;
        if (!suffix[k]) return 1 + k;
      }
    }
    auto run = [&](std::size_t j, auto pred) {
      while (pred(j)) ++j;
      return j;
    };
    if (gpt2) {
      const std::size_t j = c[i] == ' ' ? i + 1 : i;
      if (is_L(j)) return run(j, is_L) - i;
      if (is_N(j)) return run(j, is_N) - i;
      auto other = [&](std::size_t k) { return k < n && cls(k) == kOther; };
      if (other(j)) return run(j, other) - i;
    } else {
      // [^\r\n\p{L}\p{N}]?\p{L}+
      if (!is_rn(i) && !is_L(i) && !is_N(i) && is_L(i + 1)) return run(i + 1, is_L) - i;
      if (is_L(i)) return run(i, is_L) - i;
      // \p{N}{1,3}
      if (is_N(i)) {
        std::size_t j = i;
        while (j < i + 3 && is_N(j)) ++j;
        return j - i;
      }
      //  ?[^\s\p{L}\p{N}]+[\r\n]*
      auto other = [&](std::size_t k) { return k < n && cls(k) == kOther; };
      const std::size_t j = c[i] == ' ' ? i + 1 : i;
      if (other(j)) return run(run(j, other), is_rn) - i;
      // \s*[\r\n]+ : the whitespace run up to its last \r or \n
      const std::size_t end = run(i, is_S);
      for (std::size_t k = end; k > i; --k)
        if (is_rn(k - 1)) return k - i;
    }
    // \s+(?!\S) then \s+
    const std::size_t end = run(i, is_S);
    if (end == i) return 0;
    if (end == n) return end - i;
    if (end - i >= 2) return end - 1 - i;
    return end - i;
  };
  std::vector<std::string> pieces;
  std::string gap;
  for (std::size_t i = 0; i < n;) {
    const std::size_t len = match_at(i);
    if (len == 0) {
      gap += utf8(c[i++]);
      continue;
    }
    if (!gap.empty()) pieces.push_back(std::move(gap));
    gap.clear();
    std::string p;
    for (std::size_t k = i; k < i + len; ++k) p += utf8(c[k]);
    pieces.push_back(p);
    i += len;
  }
  if (!gap.empty()) pieces.push_back(gap);
  return pieces;
}

}  // namespace vorlen::text::testing
