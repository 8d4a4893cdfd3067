// A data source fed by a function: the tokens arrive in chunks from the caller's own pipeline
// (a Python iterable, a network reader, a generator of synthetic data) and are cut into samples
// as the trainer asks for them.
//
//   auto src = std::make_shared<TokenStreamSource>(
//       [&]() -> at::Tensor { return next_chunk_or_undefined(); }, /*seq_len=*/128, /*vocab_size=*/256,
//       "my pipeline", /*restart=*/[&] { reopen(); });
//   setup.train_data = src;
//
// The stream is the chunks one after another: each is an integer tensor, read in row-major
// order (a 1-D run of tokens of any length, or a 2-D [n, seq_len + 1] block of n samples); an
// undefined tensor ends it. Sample i is tokens [i (S+1), (i+1)(S+1)) of the stream, as for a token
// file, so a stream and a file holding the same tokens give the same samples. Positions ahead of
// what was read are read and dropped (the samples other data-parallel replicas take). When the
// stream ends, or a position behind it is asked for (an evaluation starts again at 0), `restart`
// starts it over: a new epoch of the same samples, its partial last sample dropped. Without
// `restart` the stream is read once and either is a ValueError naming the positions.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vorlen/train/data_source.h"

namespace vorlen::train {

class TokenStreamSource final : public DataSource {
 public:
  /// The next chunk, or an undefined tensor at the end of the stream.
  using NextChunk = std::function<at::Tensor()>;

  /// `name` stands for the stream in messages and the run's report. Token ids are checked
  /// against [0, vocab_size) as they arrive (a ValueError names the id and its place).
  TokenStreamSource(NextChunk next, int64_t seq_len, int64_t vocab_size, std::string name = "token stream",
                    std::function<void()> restart = {});

  std::pair<at::Tensor, at::Tensor> samples(int64_t first, int64_t count) override;
  /// Samples in one pass once a pass has ended (with `restart`), else 0: not known.
  int64_t num_samples() const override { return pass_samples_; }
  std::string description() const override;

 private:
  // Reads chunks until the buffer holds `tokens` tokens; false when the stream ended first.
  bool fill(size_t tokens);
  // Makes the buffer start with a whole sample, starting the next pass at the end of one;
  // `wanted` is the sample asked for, for messages.
  void ensure_sample(int64_t wanted);
  // Starts the stream over: sample 0 of the next pass is sample `base` of the sequence.
  void start_over(int64_t base);

  NextChunk next_;
  std::function<void()> restart_;
  int64_t seq_len_, vocab_size_;
  std::string name_;
  std::vector<int64_t> buffer_;  // tokens read and not yet consumed start at head_
  size_t head_ = 0;              // the first token of sample position_
  int64_t position_ = 0;         // the sample the buffer starts with, in the run's sequence
  int64_t pass_start_ = 0;       // the sequence position of this pass's sample 0
  int64_t pass_samples_ = 0;     // samples in a pass, once one ended
  int64_t tokens_read_ = 0;      // tokens of this pass read so far (for messages)
};

}  // namespace vorlen::train
