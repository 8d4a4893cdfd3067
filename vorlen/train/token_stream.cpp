/*
 * Cuts token chunks pulled from a caller's function into samples of seq_len + 1 tokens and returns
 * them as inputs and targets shifted by one. samples() first moves the stream to the requested
 * position, then copies the samples out one by one. Before each it calls ensure_sample, which has
 * fill pull chunks and begins a new pass when the stream ends. head_ and position_ must advance
 * together, by one sample's width and by one. Positions keep counting across passes, so a later
 * epoch continues the numbering.
 */
#include "vorlen/train/token_stream.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <cstring>

#include "vorlen/common/errors.h"

namespace vorlen::train {

TokenStreamSource::TokenStreamSource(NextChunk next, int64_t seq_len, int64_t vocab_size, std::string name,
                                     std::function<void()> restart)
    : next_(std::move(next)),
      restart_(std::move(restart)),
      seq_len_(seq_len),
      vocab_size_(vocab_size),
      name_(std::move(name)) {
  // The checks read the members because the parameters have been moved from.
  if (!next_) throw ValueError(str_cat(name_, ": a token stream needs a function that gives its chunks"));
  if (seq_len_ < 1) throw ValueError(str_cat("`seq_len` must be at least 1, got ", seq_len_));
  if (vocab_size_ < 1) throw ValueError(str_cat("the vocabulary size must be at least 1, got ", vocab_size_));
}

std::string TokenStreamSource::description() const {
  return str_cat(name_, ": a stream of token chunks cut into samples of ", seq_len_, " tokens",
                 pass_samples_ > 0 ? str_cat(", ", pass_samples_, " samples per pass") : std::string());
}

void TokenStreamSource::start_over(int64_t base) {
  // Callers make sure restart_ is set. Clearing the buffer then drops the old pass's partial last
  // sample, so the new pass starts at its own first token.
  restart_();
  buffer_.clear();
  head_ = 0;
  position_ = base;
  pass_start_ = base;
  tokens_read_ = 0;
}

bool TokenStreamSource::fill(size_t tokens) {
  // An empty chunk adds nothing and the loop asks for another; only an undefined tensor ends the
  // stream.
  while (buffer_.size() - head_ < tokens) {
    at::Tensor chunk = next_();
    if (!chunk.defined()) return false;
    if (!at::isIntegralType(chunk.scalar_type(), /*includeBool=*/false))
      throw ValueError(str_cat(name_, ": chunks hold integer token ids, got one of dtype ", chunk.scalar_type()));
    // With a `seq_len` of 128 a row must hold 129 tokens. Rows of another width would be flattened
    // all the same, and sample boundaries would drift away from row boundaries.
    if (chunk.dim() == 2 && chunk.size(1) != seq_len_ + 1)
      throw ValueError(str_cat(name_, ": a 2-D chunk holds one sample of `seq_len` + 1 = ", seq_len_ + 1,
                               " tokens per row, got ", chunk.sizes()));
    at::Tensor ids = chunk.reshape({-1}).to(at::kLong).contiguous();
    const int64_t n = ids.numel();
    const int64_t* p = ids.data_ptr<int64_t>();
    // Checked before the buffer is touched. With `seq_len` 128 and 258 tokens read, a bad id at i
    // = 5 is reported as token 263, in sample 263 / 129 = 2.
    for (int64_t i = 0; i < n; ++i)
      if (p[i] < 0 || p[i] >= vocab_size_)
        throw ValueError(str_cat(name_, ": token id ", p[i], " (token ", tokens_read_ + i, " of the stream, sample ",
                                 (tokens_read_ + i) / (seq_len_ + 1), " of the pass) is outside the vocabulary [0, ",
                                 vocab_size_, ")"));
    // Drop what was consumed before growing, so the buffer holds about one chunk.
    if (head_ > 0) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    buffer_.insert(buffer_.end(), p, p + n);
    tokens_read_ += n;
  }
  return true;
}

void TokenStreamSource::ensure_sample(int64_t wanted) {
  const size_t need = static_cast<size_t>(seq_len_ + 1);
  if (fill(need)) return;
  // Whole samples taken from this pass: 1000 tokens at `seq_len` 128 give 7, and the 97 left over
  // are dropped.
  const int64_t got = position_ - pass_start_;
  // Tested before restarting, so a pass without one whole sample is an error and pass_samples_ is
  // never set to 0 here.
  if (got == 0)
    throw ValueError(str_cat(name_, ": the stream ended before its first sample (", tokens_read_,
                             " tokens; a sample takes `seq_len` + 1 = ", need, ")"));
  if (!restart_)
    throw ValueError(str_cat(name_, ": the stream ended after ", position_, " samples, but sample ", wanted,
                             " is needed (a stream that cannot start over is read once: give more data, fewer "
                             "steps, or a source that can be read again)"));
  pass_samples_ = got;
  // The new pass continues the numbering: after 7 samples, sample 7 of the sequence is sample 0 of
  // the second pass.
  start_over(position_);
  if (!fill(need)) throw ValueError(str_cat(name_, ": the stream gave no sample when started over"));
}

std::pair<at::Tensor, at::Tensor> TokenStreamSource::samples(int64_t first, int64_t count) {
  if (first < 0 || count < 0) throw ValueError(str_cat(name_, ": no samples at position ", first, " (", count, ")"));
  // With 7 samples per pass, going back to sample 9 restarts at 9 - 2 = 7 and the loop below skips
  // two. While pass_samples_ is 0 no pass has ended, so the restart is at 0.
  if (first < position_) {
    if (!restart_)
      throw ValueError(str_cat(name_, ": samples from ", first, " are asked for, but the stream is at sample ",
                               position_,
                               " and cannot start over (an evaluation reads its data from the start "
                               "each time: give a source that can be read again)"));
    // Back to the start of the pass holding `first` (every pass has the same samples).
    start_over(pass_samples_ > 0 ? first - first % pass_samples_ : 0);
  }
  const size_t width = static_cast<size_t>(seq_len_ + 1);
  while (position_ < first) {
    // Skipped samples are read in full, so their ids are checked and the ends of passes are
    // noticed on the way.
    ensure_sample(first);
    head_ += width;
    ++position_;
  }
  at::Tensor out = at::empty({count, seq_len_ + 1}, at::kLong);
  int64_t* dst = out.data_ptr<int64_t>();
  for (int64_t i = 0; i < count; ++i) {
    ensure_sample(first + i);
    // Copied out at once, because the next ensure_sample may erase or reallocate the buffer. Going
    // sample by sample also lets one batch span two passes.
    std::memcpy(dst + i * static_cast<int64_t>(width), buffer_.data() + head_, width * sizeof(int64_t));
    head_ += width;
    ++position_;
  }
  // With `seq_len` 3 the row 10 11 12 13 gives inputs 10 11 12 and targets 11 12 13. narrow leaves
  // a gap of one token between rows, which contiguous closes.
  return {out.narrow(1, 0, seq_len_).contiguous(), out.narrow(1, 1, seq_len_).contiguous()};
}

}  // namespace vorlen::train
