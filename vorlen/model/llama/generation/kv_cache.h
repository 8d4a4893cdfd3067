// The key/value cache of one attention layer (this rank's shard of its kv heads) and the
// attention step that reads and extends it.
// B = rows, n = slots of this step, T = cache slots, NKV/tp = local kv heads, D = head width.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>

#include "vorlen/model/llama/layers/attention.h"

namespace vorlen::model::llama::generation {

/// Keys (after the rotary embedding) and values, [B, NKV/tp, T, D] each, preallocated.
struct KVCache {
  at::Tensor k, v;
  /// Allocates T slots for `attn`'s local kv heads in the given dtype.
  static KVCache allocate(const ParallelAttention& attn, int64_t rows, int64_t slots, c10::ScalarType dtype);
};

/// One attention call for slots [start, start + n) of every row: hidden_states [B, n, H] ->
/// [B, n, H] (summed over the tensor group, as ParallelAttention::forward). cos and sin are
/// the rotary rows of each token, [B, n, D/2] (the first D/2 columns of the rotate-half
/// form); hidden [B, n, start + n] is true where a query must not see a key. The step's
/// keys and values are written into the cache before the product.
at::Tensor cached_attention(ParallelAttention& attn, const at::Tensor& hidden_states, const at::Tensor& cos,
                            const at::Tensor& sin, const at::Tensor& hidden, KVCache& cache, int64_t start);

}  // namespace vorlen::model::llama::generation
