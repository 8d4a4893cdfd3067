// UTF-8 helpers of the tokenizers: strict validation (with the offset of the first bad byte),
// code point stepping and appending, lossy repair of byte strings, and the Unicode White_Space
// set that whitespace-stripping options and the regex classes use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorlen::text {

/// Offset of the first byte that does not start or continue a well-formed UTF-8 sequence
/// (overlong forms, surrogates and code points above U+10FFFF are ill-formed), or npos.
///
///   first_invalid_utf8("ab\xffz") == 2
std::size_t first_invalid_utf8(std::string_view s);

/// Throws vorlen::ValueError "<what> is not valid UTF-8 (byte offset N)" for ill-formed input.
void check_utf8(std::string_view s, std::string_view what);

/// Length in bytes of the UTF-8 sequence led by `lead` (1 for continuation or invalid bytes).
inline int utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

/// Decodes the code point at s[i] of well-formed UTF-8 and advances i past it.
inline char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  const int n = utf8_length(b);
  char32_t cp = b & (0x7F >> n);
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

/// Decodes the code point that ends at s[i) of well-formed UTF-8 and moves i back to its start.
inline char32_t prev_code_point(std::string_view s, std::size_t& i) {
  std::size_t j = i - 1;
  while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
  std::size_t k = j;
  const char32_t cp = next_code_point(s, k);
  i = j;
  return cp;
}

/// Appends the UTF-8 form of `cp` to `out`.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

/// Appends `bytes` to `out`, each maximal ill-formed subsequence replaced by one U+FFFD (the
/// Unicode "substitution of maximal subparts" practice).
///
///   append_utf8_lossy(out, "a\xe2\x82z") appends "a\uFFFDz"
void append_utf8_lossy(std::string& out, std::string_view bytes);

/// "U+00E9" for 0xE9.
inline std::string code_point_name(char32_t cp) {
  static const char* digits = "0123456789ABCDEF";
  std::string s = "U+";
  int shift = cp > 0xFFFF ? (cp > 0xFFFFF ? 20 : 16) : 12;
  for (; shift >= 0; shift -= 4) s += digits[(cp >> shift) & 0xF];
  return s;
}

/// Unicode White_Space: U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028,
/// U+2029, U+202F, U+205F, U+3000.
inline bool is_unicode_whitespace(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace vorlen::text
