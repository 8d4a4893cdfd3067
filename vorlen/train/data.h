// Token data for training and evaluation, read in place from a token file or held in memory.
//
// Formats: a .npy file holding a 1-D array of any integer dtype (int/uint 8, 16, 32, 64, in
// the byte order its header gives), recognised by its header; or raw little-endian tokens
// (u16, u32) or raw bytes (byte-level tokens), which must be asked for by name, except that a
// file named *.txt is text and is read as bytes. Any other file that is not .npy and comes
// without a format is refused: reading it as bytes would silently train on, say, the byte
// pairs of a u16 token file.
//
// With sequence length S, sample i is tokens[i (S+1), (i+1)(S+1)); the partial last sample is
// dropped. The model input is a sample's first S tokens, the targets its last S. Samples are
// read with pread() when a batch asks for them (see io::ReadFile), so a rank holds only the
// batch it is building, whatever the size of the file, and a file truncated during a run
// ends in an error naming it. Token ids are checked against the vocabulary once, when the
// file is opened, in one streaming parallel pass over the samples (skipped when the dtype
// cannot hold an id outside the vocabulary).
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vorlen::train {

/// The order samples are read in, epoch by epoch: position g is sample g mod n, or once
/// shuffled, sample perm_e[g mod n] with e = g / n and perm_e the permutation of 0 … n − 1
/// drawn with seed · 1000003 + e (the same on every rank). Thread-safe.
class EpochOrder {
 public:
  explicit EpochOrder(int64_t n = 0) : n_(n) {}
  void shuffle(uint64_t seed);
  /// The sample at position g >= 0.
  int64_t at(int64_t g);

 private:
  int64_t n_;
  bool shuffled_ = false;
  uint64_t seed_ = 0;
  std::mutex mutex_;
  int64_t perm_epoch_ = -1;  // the permutation of the epoch last read, kept for the batches that follow
  std::vector<int64_t> perm_;
};

/// How a token file is read. Auto: a .npy file by its header, a *.txt file as bytes; anything
/// else is refused.
enum class TokenFormat { Auto, Npy, U16, U32, Bytes };

/// "auto", "npy", "u16", "u32" or "bytes"; throws vorlen::ValueError listing them otherwise.
TokenFormat parse_token_format(const std::string& name);
const char* token_format_name(TokenFormat format);

/// A token file cut into samples of S + 1 tokens.
///
///   TokenData data("corpus.bin", /*seq_len=*/512, /*vocab_size=*/32000, TokenFormat::U16);
///   std::cout << data.description();  // corpus.bin: raw u16 tokens, 52,428,800 tokens, ...
///   data.shuffle(seed);
///   auto [inputs, targets] = data.batch(step * B, B);  // int64 [B, 512] each
class TokenData {
 public:
  /// Opens the file and checks it; throws naming it when it cannot be opened or read, is not
  /// a regular file, is not of the format, is not a 1-D integer array (.npy), is shorter
  /// than one sample, or holds an id outside [0, vocab_size) (naming the id and its
  /// position).
  TokenData(const std::string& path, int64_t seq_len, int64_t vocab_size, TokenFormat format = TokenFormat::Auto);
  /// Tokens held in memory: a 1-D integer tensor (copied), checked like a file; `name` stands
  /// for the file in messages.
  TokenData(const at::Tensor& tokens, int64_t seq_len, int64_t vocab_size, const std::string& name = "token array");
  ~TokenData();
  TokenData(TokenData&&) noexcept;
  TokenData& operator=(TokenData&&) noexcept;

  int64_t num_samples() const { return num_samples_; }
  int64_t seq_len() const { return seq_len_; }
  /// Tokens in the file (the samples use num_samples * (S + 1) of them).
  int64_t num_tokens() const { return num_tokens_; }
  /// "corpus.bin: raw u16 tokens, 52,428,800 tokens, 101,130 samples of 512".
  const std::string& description() const { return description_; }

  /// Samples [first, first + count), wrapping around the data (epochs); after shuffle(),
  /// the order within each epoch is a seeded permutation (the same for a seed on every
  /// run). Returns (inputs [count, S], targets [count, S]) int64.
  std::pair<at::Tensor, at::Tensor> batch(int64_t first, int64_t count) const;
  void shuffle(uint64_t seed);

  /// The samples [first, first + count) of this data as data of their own (sample 0 of the
  /// window is sample `first` here), sharing the open file; unshuffled, whatever this is.
  /// Holding out the last part of a file for evaluation:
  ///
  ///   TokenData eval = data.window(n_train, data.num_samples() - n_train);
  ///   data = data.window(0, n_train);
  TokenData window(int64_t first, int64_t count) const;

 private:
  struct Source;
  TokenData() = default;
  std::shared_ptr<const Source> src_;
  std::unique_ptr<EpochOrder> order_;
  int64_t first_ = 0;  // of the window, in the file's samples
  int64_t seq_len_ = 0, num_samples_ = 0, num_tokens_ = 0;
  std::string description_;
};

}  // namespace vorlen::train
