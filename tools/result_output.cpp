/*
 * Lends std::cerr's buffer to std::cout for the object's lifetime, and sends results past both
 * streams, straight to the descriptor of standard output.
 */
#include "tools/result_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

namespace vorlen::tools {

ResultOutput::ResultOutput() : saved_(std::cout.rdbuf()) {
  // Text printed before the swap still belongs to standard output.
  std::cout.flush();
  std::cout.rdbuf(std::cerr.rdbuf());
}

ResultOutput::~ResultOutput() {
  std::cout.flush();
  std::cout.rdbuf(saved_);
}

void ResultOutput::write(const std::string& text) {
  std::cout.flush();
  std::cerr.flush();
  const char* mark = std::getenv(kResultMarkVariable);
  const bool marked = mark && std::string(mark) == "1";
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline runs to the end. Empty lines are kept: "a\n\nb" gives three
    // lines, empty text none.
    if (end == std::string::npos) end = text.size();
    if (marked) out += kResultMark;
    out.append(text, start, end - start);
    out += '\n';
    start = end + 1;
  }
  const char* p = out.data();
  size_t left = out.size();
  // write() may take only part of the bytes, so the rest is offered again.
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader went away: nothing more to say
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace vorlen::tools
