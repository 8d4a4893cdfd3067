// Causal grouped-query attention on the CPU: a fused, memory-lean kernel (forward and
// backward) and the plain composite formula it is checked against.
//
// Legend: B = batch, S = sequence length, Hq = query heads, Hkv = key/value heads,
// G = Hq / Hkv (query heads per key/value head), D = head dimension.
// Layout "BSND": q [B, S, Hq, D], k and v [B, S, Hkv, D]; query head j reads kv head j / G.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/util/Optional.h>

namespace vorlen::kernels {

/// Causal attention softmax(q·kᵀ·scale + causal mask)·v, returned as [B, S, Hq, D] in the
/// dtype of q. Differentiable in q, k and v.
///
/// Works blockwise with an online softmax: nothing of size S² is formed, fully masked key
/// blocks are skipped, and the backward pass recomputes the scores from q, k, v, the
/// output and the per-row log-sum-exp. Inputs may be strided views (e.g. slices of a fused
/// qkv projection); fp32 and fp64 are computed natively. bf16 is read, saved and returned as
/// bf16 (output and gradients) and computed in fp32: scores, softmax statistics and
/// accumulators are fp32, results are rounded once. Other dtypes are computed in fp32.
/// Results do not depend on the thread count. Tensors on other devices use the composite
/// formula.
///
///
/// Packed sequences: with `positions` (int64 [B, S], each token's position within its example:
/// 0 where an example starts, else one more than the token before it) a query sees only the
/// keys of its own example at or before it (block-diagonal causal attention), so each example
/// gets exactly the attention it has alone; the cost follows the examples' lengths.
///
///   auto q = torch::randn({2, 128, 8, 64}), k = torch::randn({2, 128, 4, 64});
///   auto out = fused_attention(q, k, k, 1 / std::sqrt(64.0));  // [2, 128, 8, 64]
at::Tensor fused_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale,
                           const at::Tensor& positions = {});

/// The reference formula: repeat kv heads G times, scores = q·kᵀ·scale, mask, softmax over
/// keys, weighted sum of v. Without `mask` the causal mask is used; a given mask is bool,
/// broadcastable to [B, Hq, S, S] (or [S, S]), true = the key is hidden from the query.
/// Returns [B, S, Hq, D], contiguous.
at::Tensor composite_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale,
                               const c10::optional<at::Tensor>& mask = {});

/// The mask of packed sequences: bool [B, 1, S, S] for positions [B, S] (as fused_attention takes
/// them), true where the key lies after the query or in an earlier example. Checks positions.
at::Tensor document_mask(const at::Tensor& positions);

/// Throws ValueError unless `positions` is an int64 [B, S] tensor of packed positions (0 at the
/// start of an example, else one more than the token before), naming the first offending token.
void check_positions(const at::Tensor& positions, int64_t B, int64_t S, const char* who);

/// The causal mask of side s: bool [s, s], true strictly above the diagonal.
at::Tensor causal_mask(int64_t s, const at::TensorOptions& options = {});

/// True when the top-left s × s corner of the 2-D bool tensor `mask` is the causal mask of
/// side s (true exactly where column > row).
bool is_causal_mask(const at::Tensor& mask, int64_t s);

}  // namespace vorlen::kernels
