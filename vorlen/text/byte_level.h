// The byte-level alphabet of GPT-2 style tokenizers: every byte is shown as one printable
// character, so that any byte string is a string of vocabulary characters. Bytes '!'..'~',
// U+00A1..U+00AC and U+00AE..U+00FF stand for themselves; the other 68 bytes (controls, space,
// U+007F..U+00A0, U+00AD) take U+0100.. in byte order (space is U+0120 'Ġ').
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorlen::text {

class ByteLevelAlphabet {
 public:
  /// The shared tables.
  static const ByteLevelAlphabet& get() {
    static const ByteLevelAlphabet alphabet;
    return alphabet;
  }
  /// The character that stands for `byte`.
  char32_t char_of(uint8_t byte) const { return chars_[byte]; }
  /// Appends the UTF-8 form of the characters of `bytes` to `out`.
  ///
  ///   append_mapped(out, " a") appends "Ġa"
  void append_mapped(std::string& out, std::string_view bytes) const {
    const std::size_t at = out.size();
    out.resize(at + 2 * bytes.size());
    char* p = out.data() + at;
    for (unsigned char b : bytes) {
      p[0] = utf8_[b][0];
      p[1] = utf8_[b][1];
      p += utf8_len_[b];
    }
    out.resize(p - out.data());
  }
  /// The byte a character stands for, or -1 when it is not in the alphabet.
  int byte_of(char32_t c) const { return c < 324 ? bytes_[c] : -1; }

 private:
  ByteLevelAlphabet() {
    for (int c = 0; c < 324; ++c) bytes_[c] = -1;
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      const bool self = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      const char32_t c = self ? char32_t(b) : char32_t(256 + extra++);
      chars_[b] = c;
      bytes_[c] = static_cast<int16_t>(b);
      if (c < 0x80) {
        utf8_[b][0] = static_cast<char>(c);
        utf8_len_[b] = 1;
      } else {
        utf8_[b][0] = static_cast<char>(0xC0 | (c >> 6));
        utf8_[b][1] = static_cast<char>(0x80 | (c & 0x3F));
        utf8_len_[b] = 2;
      }
    }
  }
  char32_t chars_[256];
  int16_t bytes_[324];
  char utf8_[256][2];
  uint8_t utf8_len_[256];
};

}  // namespace vorlen::text
