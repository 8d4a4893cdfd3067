/*
 * Steps through byte strings with utf8_sequence_at, whose positive result is the length of a good
 * sequence and whose negative result marks a bad one. The strict scan stops there; the lossy
 * append substitutes and goes on.
 */
#include "vorlen/text/utf8.h"

#include "vorlen/common/errors.h"
#include "vorlen/common/utf8.h"

namespace vorlen::text {

std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      __builtin_memcpy(&w, s.data() + i, 8);
      // A high bit in the word means a non-ASCII byte among the eight; the code below finds it
      // singly.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const int len = utf8_sequence_at(s, i);
    if (len < 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

void check_utf8(std::string_view s, std::string_view what) {
  const std::size_t bad = first_invalid_utf8(s);
  if (bad != std::string_view::npos) {
    throw ValueError(str_cat(what, " is not valid UTF-8 (byte offset ", bad, ")"));
  }
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int len = utf8_sequence_at(bytes, i);
    if (len > 0) {
      out.append(bytes.data() + i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // A result of -2 skips two bad bytes.
      i += -len;
    }
  }
}

}  // namespace vorlen::text
