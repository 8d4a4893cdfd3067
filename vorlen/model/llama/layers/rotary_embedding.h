// The rotary position tables of a Llama model (rotary position embedding with the config's
// rope_scaling), built once per stage and shared by all its attention layers.
// S = sequence, D = head width.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>
#include <c10/core/ScalarType.h>
#include <torch/nn/module.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "vorlen/model/llama/config/llama_config.h"

namespace vorlen::model::llama {

/// The rotary position tables (cos, sin) of a Llama model, built from its config:
/// head width D = head_dim, base = rope_theta, and the config's rope_scaling as
/// config/rope_scaling.h reads it (absent/null or kind "default"; "linear" {factor};
/// "dynamic" {factor}; "llama3" {factor, low_freq_factor, high_freq_factor,
/// original_max_position_embeddings}).
///
/// forward(x, S) gives positions 0..S-1 in the dtype and on the device of x, laid out for the
/// attention back end chosen by config->device():
///   "cuda"      -> cos, sin: [S, D/2], one column per frequency;
///   otherwise   -> cos, sin: [1, 1, S, D], the D/2 frequencies twice (cat(freqs, freqs)).
/// The tables are cached per (device, dtype) and grown on demand; they are not parameters or
/// buffers, so the module adds nothing to a state dict. The returned tensors are views of
/// the cache: read them, never write into them.
///
///   LlamaRotaryEmbedding rope(config);
///   auto [cos, sin] = rope.forward(hidden_states, seq_len);
class LlamaRotaryEmbedding : public torch::nn::Module {
 public:
  explicit LlamaRotaryEmbedding(LlamaConfigPtr config);

  std::pair<at::Tensor, at::Tensor> forward(const at::Tensor& x, int64_t seq_len);

  /// Packed sequences: the tables at each token's position, positions int64 [B, S] ->
  /// cos, sin [B, 1, S, D] (the non-"cuda" layout only; "dynamic" scaling only while every
  /// position is within max_position_embeddings, where its tables are the unscaled ones).
  std::pair<at::Tensor, at::Tensor> at_positions(const at::Tensor& x, const at::Tensor& positions);

  /// Inverse frequencies (D/2, float32, CPU) used for a sequence of seq_len positions; only
  /// "dynamic" scaling makes them depend on seq_len (beyond max_position_embeddings).
  at::Tensor inv_freq(int64_t seq_len = 0) const;

  const std::string& rope_type() const { return rope_type_; }
  bool cuda_layout() const { return cuda_layout_; }

  LlamaConfigPtr config;
  int64_t dim;  // D
  double base;  // rope_theta
  int64_t max_position_embeddings;
  double attention_scaling = 1.0;  // cos and sin are multiplied by this (1 for every kind here)

 private:
  struct Tables {
    at::Tensor cos, sin;  // rows: positions; layout of the back end ([N, D/2] or [N, D])
    int64_t rows = 0;
  };
  Tables build(const at::Tensor& inv_freq, int64_t rows, c10::Device device, c10::ScalarType dtype) const;
  std::pair<at::Tensor, at::Tensor> view(const Tables& t, int64_t seq_len) const;

  std::string rope_type_ = "default";
  double factor_ = 1.0;
  bool cuda_layout_ = false;
  at::Tensor inv_freq_;  // unscaled-by-length frequencies (D/2, float32, CPU)

  std::mutex mutex_;
  using Key = std::pair<std::string, c10::ScalarType>;       // device string, dtype
  std::map<Key, Tables> cache_;                              // positions 0..rows-1 for the length-independent tables
  std::map<Key, std::pair<int64_t, Tables>> dynamic_cache_;  // last seq_len beyond max_pos
};
using RotaryEmbedding = LlamaRotaryEmbedding;

}  // namespace vorlen::model::llama
