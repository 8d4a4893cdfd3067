// Key/value head repetition of grouped-query attention, for the attention forms that need
// every query head to have its own key/value head. B = batch, S = sequence, D = head width,
// Hkv = key/value heads.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>

#include "vorlen/common/errors.h"

namespace vorlen::model::llama {

/// Repeats each key/value head n_rep times in a row, in the (B, S, heads, D) layout:
/// x (B, S, Hkv, D) -> (B, S, Hkv * n_rep, D), result head j = head j / n_rep of x.
/// n_rep == 1 returns x itself.
inline at::Tensor repeat_kv(const at::Tensor& x, int64_t n_rep) {
  if (x.dim() != 4) throw ValueError(str_cat("repeat_kv: expected (B, S, heads, D), got shape ", x.sizes()));
  if (n_rep < 1) throw ValueError(str_cat("repeat_kv: n_rep must be at least 1, got ", n_rep));
  if (n_rep == 1) return x;
  const int64_t b = x.size(0), s = x.size(1), h = x.size(2), d = x.size(3);
  return x.unsqueeze(3).expand({b, s, h, n_rep, d}).reshape({b, s, h * n_rep, d});
}

}  // namespace vorlen::model::llama
