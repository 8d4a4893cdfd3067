// Token data for training and evaluation: a .npy file holding a 1-D integer array of token
// ids, or any other file read as bytes (byte-level tokens). With sequence length S, sample i
// is tokens[i (S+1), (i+1)(S+1)): the model input is its first S tokens, the targets its
// last S.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorlen::tools {

class TokenData {
 public:
  /// Loads the file; throws naming it when it cannot be read, is not 1-D integer data, is
  /// shorter than one sample, or holds an id outside [0, vocab_size).
  TokenData(const std::string& path, int64_t seq_len, int64_t vocab_size);

  int64_t num_samples() const { return num_samples_; }
  int64_t seq_len() const { return seq_len_; }
  /// Samples [first, first + count), wrapping around the data (epochs); with a shuffle
  /// seed, sample order within each epoch is a seeded permutation.
  /// Returns (inputs [count, S], targets [count, S]) int64.
  std::pair<at::Tensor, at::Tensor> batch(int64_t first, int64_t count) const;
  void shuffle(uint64_t seed);

 private:
  at::Tensor tokens_;  // int64 [num_samples * (S + 1)]
  int64_t seq_len_, num_samples_;
  std::vector<int64_t> order_;  // empty: in order
  uint64_t seed_ = 0;
};

}  // namespace vorlen::tools
