// Where a training run's samples come from. The trainer pulls the samples of each step as it
// runs it, by their position in the run's sequence of samples: step k of a run with micro-batch
// B, M micro-batches per step and data-parallel size D takes samples [k·B·M·D, (k+1)·B·M·D),
// replica d the B·M of them from (k·D + d)·B·M on, one micro-batch of B at a time. Positions
// only grow, so a source may be a file read at any position or a stream that skips what other
// replicas take; a resumed run asks from its saved position on, so a source that maps a
// position to the same samples (given its seed) resumes exactly.
//
//   class Mine : public DataSource {
//     std::pair<at::Tensor, at::Tensor> samples(int64_t first, int64_t count) override;  // [count, S] x 2
//     int64_t num_samples() const override { return 0; }                               // a stream
//     std::string description() const override { return "my samples"; }
//   };
//   TrainerSetup setup;
//   setup.train_data = std::make_shared<Mine>();
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "vorlen/train/data.h"

namespace vorlen::train {

/// Rows of samples: inputs and targets [count, S], and for packed rows the positions
/// (int64 [count, S], each token's position within its example; undefined otherwise).
struct SampleBatch {
  at::Tensor inputs, targets, positions;
};

class DataSource {
 public:
  virtual ~DataSource() = default;
  /// Samples [first, first + count) of the sequence: (inputs, targets), integer [count, S]
  /// each, the targets the inputs shifted by one token. Called only on the ranks of the first
  /// pipeline stage; for the training data with `first` growing from call to call on each
  /// rank, for evaluation data from position 0 again at each evaluation.
  virtual std::pair<at::Tensor, at::Tensor> samples(int64_t first, int64_t count) = 0;
  /// The same samples with their positions, for a source of packed rows (several examples per
  /// row, attention kept within each); by default samples() as one sequence per row. The
  /// trainer reads this.
  virtual SampleBatch batch(int64_t first, int64_t count) {
    auto [inputs, targets] = samples(first, count);
    return {inputs, targets, {}};
  }
  /// Samples in one pass over the data (an epoch); 0 when the source does not know.
  virtual int64_t num_samples() const = 0;
  /// What the data is, for the run's report ("corpus.npy: .npy <u2 tokens, ...").
  virtual std::string description() const = 0;
};

/// Token data (data.h) as a source: a token file read in place, or tokens in memory; in file
/// order, or in a seeded order per epoch after shuffle().
///
///   auto src = std::make_shared<TokenDataSource>(TokenData(ids, /*seq_len=*/128, /*vocab_size=*/256));
class TokenDataSource final : public DataSource {
 public:
  explicit TokenDataSource(TokenData data) : data_(std::move(data)) {}
  std::pair<at::Tensor, at::Tensor> samples(int64_t first, int64_t count) override { return data_.batch(first, count); }
  int64_t num_samples() const override { return data_.num_samples(); }
  std::string description() const override { return data_.description(); }
  TokenData& data() { return data_; }

 private:
  TokenData data_;
};

}  // namespace vorlen::train
