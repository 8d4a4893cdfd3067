/*
 * Shows progress as a redrawn bar on a terminal or as separate lines elsewhere. step adds to the
 * count and leaves it to show whether anything visible changed; finish forces out a count not yet
 * shown and closes the display, and the destructor calls it for callers that did not.
 */
#include "vorlen/io/progress.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace vorlen::io {
namespace {
constexpr int kWidth = 30;
}

ProgressBar::ProgressBar(std::string label, int64_t total)
    : ProgressBar(std::move(label), total, std::cout, ::isatty(STDOUT_FILENO) == 1) {}

ProgressBar::ProgressBar(std::string label, int64_t total, std::ostream& out, bool terminal)
    : label_(std::move(label)), total_(total < 0 ? 0 : total), out_(out), terminal_(terminal) {
  if (terminal_) show(/*force=*/true);
}

ProgressBar::~ProgressBar() {
  // An exception leaving a destructor would end the program, so a stream set to throw must not get
  // past here.
  try {
    finish();
  } catch (...) {
  }
}

void ProgressBar::step(int64_t n) {
  if (finished_) return;
  count_ += n;
  show();
}

void ProgressBar::finish() {
  if (finished_) return;
  if (shown_ != count_) show(/*force=*/true);
  if (terminal_) out_ << '\n' << std::flush;
  finished_ = true;
}

void ProgressBar::show(bool force) {
  // Redraw only when the visible state changes, so a tight loop costs little.
  const int64_t scale = terminal_ ? 1000 : 100;
  // With a plain total of 1000, counts 10 to 19 all give bucket 1, so only the first of them
  // prints. A total of 0 has no ratio, and the count itself serves.
  const int64_t bucket = total_ > 0 ? count_ * scale / total_ : count_;
  const bool every_step = !terminal_ && total_ <= 100;
  if (!force) {
    if (count_ == shown_) return;
    if (!every_step && bucket == shown_bucket_ && count_ != total_) return;
  }
  shown_ = count_;
  shown_bucket_ = bucket;
  std::string counts = std::to_string(count_) + "/" + std::to_string(total_);
  if (bytes_) {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.1f/%.1f MB, %.1f MB/s", count_ / 1e6, total_ / 1e6,
                  s > 0 ? count_ / 1e6 / s : 0.0);
    counts = buf;
  }
  if (!terminal_) {
    out_ << label_ << ": " << counts << '\n' << std::flush;
    return;
  }
  // 2 of 5 fills 12 of the 30 cells. The cap keeps the count of dashes from going negative when
  // steps exceed the total.
  const int64_t filled = total_ > 0 ? std::min<int64_t>(kWidth, count_ * kWidth / total_) : 0;
  out_ << '\r' << label_ << " [" << std::string(size_t(filled), '#') << std::string(size_t(kWidth - filled), '-')
       << "] " << counts << std::flush;
}

}  // namespace vorlen::io
