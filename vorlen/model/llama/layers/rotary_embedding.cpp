// The rotary tables. The arithmetic follows Hugging Face's Llama code operation by operation
// (same ATen ops, same order, float32), so the tables agree with it to the last bit on the
// same machine.
#include "vorlen/model/llama/layers/rotary_embedding.h"

#include <torch/torch.h>

#include <algorithm>
#include <cmath>

#include "vorlen/common/errors.h"
#include "vorlen/model/llama/config/rope_scaling.h"

namespace vorlen::model::llama {

namespace {

// 1 / base^(i / D) for i = 0, 2, ..., D-2, in float32.
at::Tensor default_inv_freq(double base, int64_t dim) {
  at::Tensor exponents = at::arange(0, dim, 2, at::TensorOptions().dtype(at::kLong)).to(at::kFloat) / dim;
  return at::pow(base, exponents).reciprocal() * 1.0;
}

// Llama 3's frequency adjustment: wavelengths longer than original_max / low_freq_factor are
// divided by factor, shorter than original_max / high_freq_factor kept, and those in between
// interpolated smoothly.
at::Tensor llama3_inv_freq(at::Tensor inv_freq, double factor, double low_freq_factor, double high_freq_factor,
                           double old_context_len) {
  const double low_freq_wavelen = old_context_len / low_freq_factor;
  const double high_freq_wavelen = old_context_len / high_freq_factor;
  at::Tensor wavelen = inv_freq.reciprocal() * (2 * M_PI);
  at::Tensor inv_freq_llama = at::where(wavelen > low_freq_wavelen, inv_freq / factor, inv_freq);
  at::Tensor smooth_factor =
      (wavelen.reciprocal() * old_context_len - low_freq_factor) / (high_freq_factor - low_freq_factor);
  at::Tensor smoothed = (1 - smooth_factor) * inv_freq_llama / factor + smooth_factor * inv_freq_llama;
  at::Tensor is_medium = at::logical_not(wavelen < high_freq_wavelen) * at::logical_not(wavelen > low_freq_wavelen);
  return at::where(is_medium, smoothed, inv_freq_llama);
}

}  // namespace

LlamaRotaryEmbedding::LlamaRotaryEmbedding(LlamaConfigPtr config_in) : config(std::move(config_in)) {
  if (!config) throw ValueError("LlamaRotaryEmbedding: config is null");
  dim = config->head_dim();
  base = config->rope_theta();
  max_position_embeddings = config->max_position_embeddings();
  cuda_layout_ = config->device() == "cuda";
  if (dim <= 0 || dim % 2 != 0)
    throw ValueError(str_cat("LlamaRotaryEmbedding: head width must be a positive even number, got ", dim));
  if (!(base > 0)) throw ValueError(str_cat("LlamaRotaryEmbedding: rope_theta must be positive, got ", base));
  if (max_position_embeddings <= 0)
    throw ValueError(
        str_cat("LlamaRotaryEmbedding: max_position_embeddings must be positive, got ", max_position_embeddings));

  inv_freq_ = default_inv_freq(base, dim);
  const RopeScaling scaling = rope_scaling_of(*config);
  rope_type_ = scaling.type;
  factor_ = scaling.factor;
  if (rope_type_ == "llama3")
    inv_freq_ = llama3_inv_freq(inv_freq_, factor_, scaling.low_freq_factor, scaling.high_freq_factor,
                                scaling.original_max_position_embeddings);
}

at::Tensor LlamaRotaryEmbedding::inv_freq(int64_t seq_len) const {
  if (rope_type_ != "dynamic" || seq_len <= max_position_embeddings) return inv_freq_;
  // NTK-aware scaling: the base grows with the sequence length beyond the trained context.
  const double scaled_base =
      base *
      std::pow(factor_ * static_cast<double>(seq_len) / static_cast<double>(max_position_embeddings) - (factor_ - 1),
               static_cast<double>(dim) / static_cast<double>(dim - 2));
  return default_inv_freq(scaled_base, dim);
}

LlamaRotaryEmbedding::Tables LlamaRotaryEmbedding::build(const at::Tensor& inv_freq, int64_t rows, c10::Device device,
                                                         c10::ScalarType dtype) const {
  at::Tensor t = at::arange(rows, at::TensorOptions().dtype(at::kFloat).device(device));
  if (rope_type_ == "linear") t = t / factor_;
  at::Tensor freqs = at::outer(t, inv_freq.to(device));  // [rows, D/2], angle = position * frequency
  at::Tensor emb = cuda_layout_ ? freqs : at::cat({freqs, freqs}, -1);
  at::Tensor cos = emb.cos(), sin = emb.sin();
  if (attention_scaling != 1.0) {
    cos = cos * attention_scaling;
    sin = sin * attention_scaling;
  }
  return Tables{cos.to(dtype).contiguous(), sin.to(dtype).contiguous(), rows};
}

std::pair<at::Tensor, at::Tensor> LlamaRotaryEmbedding::view(const Tables& t, int64_t seq_len) const {
  at::Tensor cos = t.cos.narrow(0, 0, seq_len), sin = t.sin.narrow(0, 0, seq_len);
  if (cuda_layout_) return {cos, sin};
  return {cos.unsqueeze(0).unsqueeze(0), sin.unsqueeze(0).unsqueeze(0)};
}

std::pair<at::Tensor, at::Tensor> LlamaRotaryEmbedding::forward(const at::Tensor& x, int64_t seq_len) {
  if (seq_len < 0) throw ValueError(str_cat("LlamaRotaryEmbedding: seq_len must be non-negative, got ", seq_len));
  if (!x.defined()) throw ValueError("LlamaRotaryEmbedding: the hidden-states argument is undefined");
  // The tables take the activations' dtype; token ids (integers) get float32 tables.
  const c10::ScalarType dtype = at::isFloatingType(x.scalar_type()) ? x.scalar_type() : at::kFloat;
  const Key key{x.device().str(), dtype};
  std::lock_guard<std::mutex> lock(mutex_);

  if (rope_type_ == "dynamic" && seq_len > max_position_embeddings) {
    // The frequencies depend on the exact length here, so these tables are kept per length
    // (the last one only) and never served for another length.
    auto it = dynamic_cache_.find(key);
    if (it == dynamic_cache_.end() || it->second.first != seq_len)
      it = dynamic_cache_
               .insert_or_assign(key, std::make_pair(seq_len, build(inv_freq(seq_len), seq_len, x.device(), dtype)))
               .first;
    return view(it->second.second, seq_len);
  }

  auto it = cache_.find(key);
  if (it == cache_.end() || it->second.rows < seq_len) {
    // Positions are computed independently, so a grown table extends the old one exactly.
    const int64_t old_rows = it == cache_.end() ? 0 : it->second.rows;
    int64_t rows = std::max(seq_len, std::max<int64_t>(2 * old_rows, max_position_embeddings));
    if (rope_type_ == "dynamic") rows = std::min(rows, max_position_embeddings);
    it = cache_.insert_or_assign(key, build(inv_freq_, rows, x.device(), dtype)).first;
  }
  return view(it->second, seq_len);
}

std::pair<at::Tensor, at::Tensor> LlamaRotaryEmbedding::at_positions(const at::Tensor& x, const at::Tensor& positions) {
  if (cuda_layout_)
    throw ValueError("packed sequences (per-token positions) are not supported by the \"cuda\" attention back end");
  if (positions.dim() != 2 || positions.scalar_type() != at::kLong)
    throw ValueError(str_cat("LlamaRotaryEmbedding: positions must be int64 [B, S], got ", positions.scalar_type(), " ",
                             positions.sizes()));
  const int64_t rows = positions.numel() > 0 ? positions.max().item<int64_t>() + 1 : 0;
  if (rope_type_ == "dynamic" && rows > max_position_embeddings)
    throw ValueError(str_cat("packed sequences with \"dynamic\" rope scaling: an example reaches position ", rows - 1,
                             ", beyond max_position_embeddings ", max_position_embeddings,
                             " (the scaling would depend on each example's own length)"));
  auto [cos, sin] = forward(x, rows);  // [1, 1, rows, D]
  const int64_t B = positions.size(0), S = positions.size(1), D = cos.size(-1);
  const at::Tensor flat = positions.reshape({-1}).to(cos.device());
  return {cos.select(0, 0).select(0, 0).index_select(0, flat).view({B, 1, S, D}),
          sin.select(0, 0).select(0, 0).index_select(0, flat).view({B, 1, S, D})};
}

}  // namespace vorlen::model::llama
