// Causal grouped-query self-attention with rotary embedding, sharded over the tensor-parallel
// group by heads. Rank r holds query heads [r NH/tp, (r+1) NH/tp) and the key/value heads
// they read; query, key and value come from one column-parallel product laid out
// [q_r | k_r | v_r], and the row-parallel output projection sums the ranks' results.
// B = bsz, S = seqlen, H = hidden, D = head width (LlamaConfig::head_dim: the config's head_dim,
// else H / NH), Q = NH·D query width (H unless head_dim says otherwise), /tp a sharded dimension.
// qkv_proj: H -> (Q + 2 NKV·D)/tp; o_proj: Q/tp -> H; scores scaled by 1/√D.
//
// The attention core (rotary embedding + causal attention) is built once, at construction,
// for the back end config.device names: exactly "cuda" selects the FlashAttention-form
// kernels (tables [S, D/2], a boolean causal flag), anything else the NPU-form kernels
// (tables [1, 1, S, D], a boolean mask matrix).
//
//   ParallelAttention attn(config, parallel_config);
//   at::Tensor y = attn.forward(x, &rotary_pair, &mask);   // x, y: (B, S, H)
#pragma once

#include <torch/nn/module.h>

#include <functional>
#include <memory>

#include "vorlen/core/tensor_parallel/layers.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/config/parallel_config.h"
#include "vorlen/model/llama/layers/rotary_pair.h"

namespace vorlen::model::llama {

class ParallelAttention : public torch::nn::Module {
 public:
  /// (bsz, seqlen, qkv (B, S, q_size + 2 kv_size), cos, sin, mask, positions) -> (B, S, q_size),
  /// contiguous. positions: undefined, or int64 [B, S] for packed sequences (RotaryPair).
  using RotaryAttn = std::function<at::Tensor(int64_t, int64_t, const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                              const Mask&, const at::Tensor&)>;

  /// Throws ImportError when the back end's kernels are not available.
  ParallelAttention(LlamaConfigPtr config, ParallelConfigPtr parallel_config);

  /// hidden_states (B, S, H) -> (B, S, H), summed over the group. rotary_emb and mask are
  /// required; a missing one is a ValueError.
  at::Tensor forward(const at::Tensor& hidden_states, const RotaryPair* rotary_emb, const Mask* mask);

  LlamaConfigPtr config;
  int64_t hidden_size;
  int64_t num_heads;
  int64_t head_dim;
  int64_t num_key_value_heads;
  int64_t key_value_hidden_size;
  int64_t num_key_value_groups;
  int64_t n_local_heads;
  int64_t n_local_kv_heads;
  int64_t q_size;
  int64_t kv_size;
  std::shared_ptr<core::tensor_parallel::ColumnParallelLinear> qkv_proj;
  std::shared_ptr<core::tensor_parallel::RowParallelLinear> o_proj;
  double scale = 0.0;  // NPU back end only: 1 / sqrt(D)
  RotaryAttn rotary_attn;
};

}  // namespace vorlen::model::llama
