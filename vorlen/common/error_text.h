// Error texts as users see them: one line, without the backtrace LibTorch appends to its
// messages. LibTorch's what() ends in "Exception raised from F at FILE:LINE (most recent call
// first):" and lines "frame #N: SYMBOL + 0xOFF (0xADDR in LIBRARY)"; a message of ours that
// quotes such an error carries them in its middle.
#pragma once

#include <string>
#include <string_view>

namespace vorlen {

/// `text` without LibTorch backtraces (wherever they sit), its lines joined by single spaces.
///
///   without_backtrace("a: bad\nException raised from f at x.cpp:1 (most recent call first):\n"
///                     "frame #0: f + 0x1 (0x7f in libc10.so); b: worse")  // "a: bad ; b: worse"
inline std::string without_backtrace(std::string_view text) {
  auto starts = [](std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; };
  std::string out;
  auto keep = [&out](std::string_view piece) {
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t' || piece.front() == '\r'))
      piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t' || piece.back() == '\r'))
      piece.remove_suffix(1);
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece;
  };
  for (size_t i = 0; i <= text.size();) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(i, nl - i);
    i = nl + 1;
    if (starts(line, "Exception raised from ") || starts(line, "(no backtrace available)")) continue;
    if (starts(line, "frame #")) {
      // A frame ends at "(0xADDR in LIBRARY)": what follows is text of a message around it.
      const size_t at = line.find("(0x");
      const size_t close = at == std::string_view::npos ? at : line.find(')', at);
      if (close != std::string_view::npos) keep(line.substr(close + 1));
      continue;
    }
    keep(line);
  }
  return out;
}

}  // namespace vorlen
