// A console progress bar: one redrawn line on a terminal, plain "label: k/total" lines
// otherwise (logs, pipes).
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace vorlen::io {

/// Counts steps towards `total` and shows them.
///
///   ProgressBar bar("loading shards", files.size());
///   for (auto& f : files) { load(f); bar.step(); }
///   bar.finish();
///
/// On a terminal the line looks like "loading shards [########------------] 2/5".
/// Elsewhere each shown step prints "loading shards: 2/5"; with more than 100 steps only
/// every percent is shown.
class ProgressBar {
 public:
  /// Writes to standard output; draws the bar when standard output is a terminal.
  ProgressBar(std::string label, int64_t total);
  ProgressBar(std::string label, int64_t total, std::ostream& out, bool terminal);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  /// Counts bytes: shown as "1.2/3.4 MB, 2.4 MB/s" instead of "k/total".
  ProgressBar& in_bytes() {
    bytes_ = true;
    return *this;
  }

  void step(int64_t n = 1);
  /// Ends the display (a newline on a terminal); later calls do nothing.
  void finish();
  int64_t count() const { return count_; }

 private:
  void show(bool force = false);
  std::string label_;
  int64_t total_;
  std::ostream& out_;
  bool terminal_;
  int64_t count_ = 0;
  int64_t shown_ = -1;         // count last shown
  int64_t shown_bucket_ = -1;  // permille (terminal) or percent (plain) last shown
  bool finished_ = false;
  bool bytes_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace vorlen::io
