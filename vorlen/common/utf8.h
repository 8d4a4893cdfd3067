// Well-formed UTF-8 (the Unicode table of well-formed byte sequences: no overlong forms, no
// surrogates, nothing above U+10FFFF), and text that is not: paths, tensor names and error
// texts come from outside as bytes, and go into messages and JSON with every byte that is not
// part of a well-formed sequence written as \xHH, so that they can always be shown and stored.
//
//   escape_invalid_utf8("save\xff/x");  // "save\\xFF/x"; well-formed text comes back unchanged
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlen {

/// Length of the well-formed sequence at s[i] (i < s.size()), or minus the length of its
/// maximal ill-formed prefix (at least one byte).
inline int utf8_sequence_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  int n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k < n; ++k) {
    if (i + k >= s.size()) return -k;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return -k;
  }
  return n;
}

/// `s` with each byte of an ill-formed sequence written as the four characters \xHH.
inline std::string escape_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const int n = utf8_sequence_at(s, i);
    if (n > 0) {
      out.append(s.data() + i, static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
      continue;
    }
    static const char digits[] = "0123456789ABCDEF";
    for (int k = 0; k < -n; ++k, ++i) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += digits[b >> 4];
      out += digits[b & 15];
    }
  }
  return out;
}

}  // namespace vorlen
