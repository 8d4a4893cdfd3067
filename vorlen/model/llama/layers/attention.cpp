/*
 * Computes self-attention for one tensor-parallel rank. A single fused projection yields query,
 * key and value together, a core chosen at construction rotates queries and keys and runs
 * attention, and an output projection maps the result back to the hidden size. The two cores share
 * one signature but want different masks: a boolean flag for CUDA, a two-dimensional tensor for
 * the other. Both read the head counts and sizes from the module on each call, so the constructor
 * must have filled them before the first forward.
 */
#include "vorlen/model/llama/layers/attention.h"

#include <torch/torch.h>

#include <cmath>

#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/kernels/backends.h"
#include "vorlen/kernels/fused_attention.h"
#include "vorlen/model/llama/layers/repeat_kv.h"
#include "vorlen/model/llama/layers/split.h"

namespace vorlen::model::llama {

namespace tp = core::tensor_parallel;

namespace {

// FlashAttention form: q rotated into a new tensor, keys rotated in place inside qkv,
// packed kv attention with the causal flag, GQA by the kernel.
ParallelAttention::RotaryAttn build_cuda_core(ParallelAttention* a) {
  // Loaded while the module is being constructed, not on the first forward. The returned function
  // keeps a plain pointer to the module, so it must not be called after the module is gone or be
  // carried over to another one.
  const kernels::CudaBackend& fa = kernels::load_cuda_backend();
  return [a, &fa](int64_t bsz, int64_t seqlen, const at::Tensor& qkv, const at::Tensor& cos, const at::Tensor& sin,
                  const Mask& mask, const at::Tensor& positions) {
    if (positions.defined())
      throw ValueError("packed sequences (per-token positions) are not supported by the \"cuda\" attention back end");
    const bool* causal = std::get_if<bool>(&mask);
    if (!causal) throw ValueError("the cuda attention back end takes a boolean causal flag as mask");
    const int64_t D = a->head_dim;
    // The last dimension holds q_size query values, then kv_size keys, then kv_size values. With
    // 32 heads, 8 kv heads, head_dim 128 and two tensor ranks, that is 2048 + 512 + 512 = 3072 per
    // rank.
    at::Tensor q = qkv.narrow(-1, 0, a->q_size).view({bsz, seqlen, a->n_local_heads, D});
    // Keys and values lie side by side, so one view with a dimension of 2 covers both without a
    // copy. It shares memory with qkv, and the in-place rotation below writes there; the query
    // range does not overlap it.
    at::Tensor kv = qkv.narrow(-1, a->q_size, 2 * a->kv_size).view({bsz, seqlen, 2, a->n_local_kv_heads, D});
    q = fa.apply_rotary_emb(q, cos, sin);
    kv = fa.apply_rotary_emb_kv_(kv, cos, sin);
    at::Tensor out = fa.flash_attn_kvpacked_func(q, kv, *causal, c10::nullopt);
    // Merges the head dimensions into q_size features, the per-rank input o_proj expects.
    return out.reshape({bsz, seqlen, -1}).contiguous();
  };
}

// NPU form: query and key heads rotated together, kv heads repeated G times, fused attention
// over a boolean mask (true = hidden); for packed sequences the mask is the document mask.
ParallelAttention::RotaryAttn build_npu_core(ParallelAttention* a) {
  const kernels::NpuBackend& npu = kernels::load_npu_backend();
  return [a, &npu](int64_t bsz, int64_t seqlen, const at::Tensor& qkv, const at::Tensor& cos, const at::Tensor& sin,
                   const Mask& mask, const at::Tensor& positions) {
    const at::Tensor* m = std::get_if<at::Tensor>(&mask);
    if (!m || !m->defined() || m->dim() != 2)
      throw ValueError("the npu attention back end takes a two-dimensional boolean mask");
    // A larger mask is fine, as only its leading corner is used below. One mask can thus serve
    // several sequence lengths.
    if (m->size(0) < seqlen || m->size(1) < seqlen)
      throw ValueError(str_cat("attention mask ", m->sizes(), " is shorter than the sequence (", seqlen, ")"));
    const int64_t nq = a->n_local_heads, nkv = a->n_local_kv_heads;
    // Query, key and value heads all have head_dim features, so the whole projection can be viewed
    // as a row of heads. With 32 query and 8 kv heads on one rank there are 48: the first 40 are
    // rotated together, the last 8 are the values.
    at::Tensor heads = qkv.view({bsz, seqlen, -1, a->head_dim});
    auto pieces = split_with_sizes_fused_grad(heads, {nq + nkv, nkv}, 2);
    at::Tensor qk = pieces[0];
    at::Tensor v = pieces[1];
    // The rotation runs with heads ahead of the sequence dimension, and the second transpose
    // restores the order that the split below relies on.
    qk = npu.npu_rotary_mul(qk.transpose(1, 2), cos, sin).transpose(1, 2);
    auto qk_pieces = split_with_sizes_fused_grad(qk, {nq, nkv}, 2);
    at::Tensor q = qk_pieces[0];
    // The built-in back end on the CPU with the causal mask runs the fused kernel, which reads
    // each kv head for its G query heads itself (and keeps packed examples apart): the repeated
    // copies (and the sum of their gradients) need not be made.
    if (npu.npu_fusion_attention == &kernels::npu_fusion_attention && q.device().is_cpu() &&
        kernels::is_causal_mask(*m, seqlen))
      return kernels::fused_attention(q, qk_pieces[1], v, a->scale, positions).reshape({bsz, seqlen, -1}).contiguous();
    // This path hands the kernel as many key and value heads as query heads: 8 kv heads repeated 4
    // times match 32 query heads.
    at::Tensor k = repeat_kv(qk_pieces[1], a->num_key_value_groups);
    v = repeat_kv(v, a->num_key_value_groups);
    // With positions given, the mask is built from them and the caller's mask contributes only its
    // shape check. Otherwise the top-left corner is cut out, so a 2048 x 2048 mask and a sequence
    // of 100 give 100 x 100.
    const at::Tensor hidden =
        positions.defined() ? kernels::document_mask(positions) : m->narrow(0, 0, seqlen).narrow(1, 0, seqlen);
    auto result = npu.npu_fusion_attention(q, k, v, nq, "BSND", hidden, a->scale);
    return result[0].reshape({bsz, seqlen, -1}).contiguous();
  };
}

}  // namespace

ParallelAttention::ParallelAttention(LlamaConfigPtr cfg, ParallelConfigPtr parallel_config)
    : config(std::move(cfg)),
      hidden_size(config->hidden_size()),
      num_heads(config->num_attention_heads()),
      num_key_value_heads(config->num_key_value_heads()) {
  // Must precede the remainder test below, which divides by num_heads. The kv check further down
  // guards its own divisor in the same way.
  if (num_heads <= 0) throw ValueError(str_cat("num_attention_heads must be positive, got ", num_heads));
  if (!config->has("head_dim") && hidden_size % num_heads != 0)
    throw ValueError(str_cat("hidden_size ", hidden_size, " is not divisible by num_attention_heads ", num_heads,
                             " (and the config gives no head_dim)"));
  if (num_key_value_heads <= 0 || num_heads % num_key_value_heads != 0)
    throw ValueError(
        str_cat("num_attention_heads ", num_heads, " is not divisible by num_key_value_heads ", num_key_value_heads));
  head_dim = config->head_dim();
  if (head_dim <= 0) throw ValueError(str_cat("head_dim must be positive, got ", head_dim));
  const int64_t query_size = num_heads * head_dim;  // Q: equals H unless head_dim is given
  key_value_hidden_size = num_key_value_heads * head_dim;
  num_key_value_groups = num_heads / num_key_value_heads;
  const int tp_size = core::parallel_state::get_tensor_model_parallel_world_size();
  // Heads are never split between ranks. The kv count is the tighter limit: 32 heads with 8 kv
  // heads allow 2, 4 or 8 ranks but not 16. The ratio of query to kv heads stays the same on each
  // rank, so num_key_value_groups needs no local version.
  if (num_heads % tp_size != 0 || num_key_value_heads % tp_size != 0)
    throw ValueError(str_cat("attention heads (num_attention_heads ", num_heads, ", num_key_value_heads ",
                             num_key_value_heads, ") are not divisible by the tensor-parallel size ", tp_size));
  n_local_heads = num_heads / tp_size;
  n_local_kv_heads = num_key_value_heads / tp_size;
  q_size = n_local_heads * head_dim;
  kv_size = n_local_kv_heads * head_dim;
  const bool bias = config->attention_bias();
  // The three fused sizes matter for the cut between ranks. For sizes 4096, 1024 and 1024 on two
  // ranks, each core expects 2048 + 512 + 512; a plain halving of the 6144 outputs would give the
  // first rank 3072 query values and no keys.
  qkv_proj = register_module(
      "qkv_proj",
      std::make_shared<tp::ColumnParallelLinear>(
          tp::ColumnParallelLinearOptions(hidden_size, query_size + key_value_hidden_size * 2, parallel_config)
              .bias(bias)
              .gather_output(false)
              .fused_sizes({query_size, key_value_hidden_size, key_value_hidden_size})));
  // Takes the output still divided between ranks, matching gather_output(false) above.
  o_proj = register_module(
      "o_proj",
      std::make_shared<tp::RowParallelLinear>(
          tp::RowParallelLinearOptions(query_size, hidden_size, parallel_config).bias(bias).input_is_parallel(true)));
  if (config->device() == "cuda") {
    rotary_attn = build_cuda_core(this);
  } else {
    // Set only on this branch, because the CUDA core passes no scale to its kernel. For head_dim
    // 64 it is 1/8.
    scale = 1.0 / std::sqrt(static_cast<double>(head_dim));
    rotary_attn = build_npu_core(this);
  }
}

// The checks come before any projection, so a bad call fails with a message about its argument.
// The form of the mask is left to the core, which knows which kind it takes.
at::Tensor ParallelAttention::forward(const at::Tensor& hidden_states, const RotaryPair* rotary_emb, const Mask* mask) {
  if (hidden_states.dim() != 3)
    throw ValueError(str_cat("attention input must be (bsz, seqlen, hidden), got ", hidden_states.sizes()));
  if (!rotary_emb || !rotary_emb->cos.defined() || !rotary_emb->sin.defined())
    throw ValueError("attention needs the rotary pair (cos, sin): not enough values to unpack");
  if (!mask) throw ValueError("attention needs the mask argument");
  const int64_t bsz = hidden_states.size(0), seqlen = hidden_states.size(1);
  at::Tensor qkv = qkv_proj->forward(hidden_states).first;
  at::Tensor attn = rotary_attn(bsz, seqlen, qkv, rotary_emb->cos, rotary_emb->sin, *mask, rotary_emb->positions);
  return o_proj->forward(attn).first;
}

}  // namespace vorlen::model::llama
