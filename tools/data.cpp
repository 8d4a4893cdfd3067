/*
 * Loads a file of token ids into one int64 tensor of whole samples and serves them as input and
 * target batches. The constructor does the reading and checking, so batch() copies rows without
 * testing ids again. shuffle() stores a seed, from which batch() works out each epoch's order, so
 * a row depends on its index and the seed, not on earlier calls.
 */
#include "tools/data.h"

#include <torch/torch.h>

#include <fstream>
#include <numeric>
#include <random>

#include "vorlen/common/errors.h"
#include "vorlen/io/npy.h"

namespace vorlen::tools {

TokenData::TokenData(const std::string& path, int64_t seq_len, int64_t vocab_size) : seq_len_(seq_len) {
  if (seq_len < 1) throw ValueError(str_cat("sequence length must be positive, got ", seq_len));
  at::Tensor t;
  if (path.size() > 4 && path.compare(path.size() - 4, 4, ".npy") == 0) {
    t = io::load_npy(path);
    if (t.dim() != 1 || t.is_floating_point() || t.scalar_type() == at::kBool)
      throw FormatError(
          str_cat(path, ": expected a 1-D integer array of token ids, got ", t.scalar_type(), " ", t.sizes()));
    t = t.to(at::kLong);
  } else {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw FormatError(str_cat("cannot open data file ", path));
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    t = at::empty({static_cast<int64_t>(bytes.size())}, at::kLong);
    auto* p = t.data_ptr<int64_t>();
    // Through unsigned char, byte 0xE9 becomes 233; where char is signed it would become -23 and
    // fail the range check below.
    for (size_t i = 0; i < bytes.size(); ++i) p[i] = static_cast<unsigned char>(bytes[i]);
  }
  // Integer division drops an incomplete last sample: 103 tokens at seq_len 9 make 10 samples of
  // 10, and the last 3 tokens are neither checked nor served.
  num_samples_ = t.numel() / (seq_len + 1);
  if (num_samples_ < 1)
    throw ValueError(str_cat(path, ": ", t.numel(), " tokens are shorter than one sample of ", seq_len + 1,
                             " tokens (sequence length ", seq_len, " + 1)"));
  tokens_ = t.narrow(0, 0, num_samples_ * (seq_len + 1)).contiguous();
  if (tokens_.numel() > 0) {
    const int64_t lo = tokens_.min().item<int64_t>(), hi = tokens_.max().item<int64_t>();
    if (lo < 0 || hi >= vocab_size) {
      const int64_t bad = lo < 0 ? lo : hi;
      const int64_t at = (tokens_ == bad).nonzero()[0][0].item<int64_t>();
      throw ValueError(
          str_cat(path, ": token id ", bad, " at position ", at, " is outside the vocabulary [0, ", vocab_size, ")"));
    }
  }
}

void TokenData::shuffle(uint64_t seed) {
  seed_ = seed;
  // batch() only asks whether order_ is empty; num_samples_ is at least 1, so this always turns
  // shuffling on.
  order_.resize(num_samples_);
}

std::pair<at::Tensor, at::Tensor> TokenData::batch(int64_t first, int64_t count) const {
  at::Tensor rows = at::empty({count, seq_len_ + 1}, at::kLong);
  const int64_t width = seq_len_ + 1;
  const int64_t* src = tokens_.data_ptr<int64_t>();
  int64_t* dst = rows.data_ptr<int64_t>();
  std::vector<int64_t> perm;
  int64_t perm_epoch = -1;
  for (int64_t r = 0; r < count; ++r) {
    const int64_t g = first + r;
    // With 10 samples, g = 25 is sample 5 of epoch 2.
    int64_t i = g % num_samples_;
    if (!order_.empty()) {
      const int64_t epoch = g / num_samples_;
      if (epoch != perm_epoch) {
        perm.resize(num_samples_);
        // Restarting from the identity keeps the permutation a function of seed and epoch alone,
        // even when one batch spans two epochs.
        std::iota(perm.begin(), perm.end(), 0);
        std::mt19937_64 rng(seed_ * 1000003ULL + static_cast<uint64_t>(epoch));
        std::shuffle(perm.begin(), perm.end(), rng);
        perm_epoch = epoch;
      }
      i = perm[i];
    }
    std::copy(src + i * width, src + (i + 1) * width, dst + r * width);
  }
  // With S = 3, a row 5 6 7 8 gives inputs 5 6 7 and targets 6 7 8.
  return {rows.narrow(1, 0, seq_len_).contiguous(), rows.narrow(1, 1, seq_len_).contiguous()};
}

}  // namespace vorlen::tools
