// An independent, plain single-rank Llama forward pass over Hugging Face-named full weights:
// the oracle the sharded stages are compared with. Head width D is the config's head_dim when
// it has one (else H / NH), so the query width NH·D may differ from H; with
// tie_word_embeddings the output projection is the embedding matrix (a stored lm_head.weight
// is ignored, as Hugging Face ties it away).
#pragma once

#include <torch/torch.h>

#include <string>

#include "vorlen/model/llama/config/llama_config.h"

namespace vorlen::testing {

using HFWeights = torch::OrderedDict<std::string, at::Tensor>;

/// Random full weights under Hugging Face names (norm weights around 1, biases when the
/// config has attention_bias, no lm_head.weight when it ties the embeddings).
inline HFWeights random_hf_weights(const model::llama::LlamaConfig& c, uint64_t seed = 17) {
  torch::manual_seed(seed);
  const int64_t H = c.hidden_size(), I = c.intermediate_size(), V = c.vocab_size();
  const int64_t D = c.has("head_dim") ? c.get<int64_t>("head_dim") : H / c.num_attention_heads();
  const int64_t Q = c.num_attention_heads() * D, KV = c.num_key_value_heads() * D;
  HFWeights w;
  auto rnd = [](std::vector<int64_t> shape, double s) { return torch::randn(shape) * s; };
  w.insert("model.embed_tokens.weight", rnd({V, H}, 0.5));
  for (int64_t l = 0; l < c.num_hidden_layers(); ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    w.insert(p + "self_attn.q_proj.weight", rnd({Q, H}, 0.2));
    w.insert(p + "self_attn.k_proj.weight", rnd({KV, H}, 0.2));
    w.insert(p + "self_attn.v_proj.weight", rnd({KV, H}, 0.2));
    w.insert(p + "self_attn.o_proj.weight", rnd({H, Q}, 0.2));
    if (c.attention_bias()) {
      w.insert(p + "self_attn.q_proj.bias", rnd({Q}, 0.1));
      w.insert(p + "self_attn.k_proj.bias", rnd({KV}, 0.1));
      w.insert(p + "self_attn.v_proj.bias", rnd({KV}, 0.1));
      w.insert(p + "self_attn.o_proj.bias", rnd({H}, 0.1));
    }
    w.insert(p + "mlp.gate_proj.weight", rnd({I, H}, 0.2));
    w.insert(p + "mlp.up_proj.weight", rnd({I, H}, 0.2));
    w.insert(p + "mlp.down_proj.weight", rnd({H, I}, 0.2));
    w.insert(p + "input_layernorm.weight", 1 + rnd({H}, 0.1));
    w.insert(p + "post_attention_layernorm.weight", 1 + rnd({H}, 0.1));
  }
  w.insert("model.norm.weight", 1 + rnd({H}, 0.1));
  if (!c.get_or<bool>("tie_word_embeddings", false)) w.insert("lm_head.weight", rnd({V, H}, 0.3));
  return w;
}

// eps sits inside the root, so with a positive eps an all-zero row gives zeros rather than NaN.
// For x = (3, 4) the mean square is 12.5, and the row becomes about (0.85, 1.13) before w scales
// it.
inline at::Tensor ref_rms_norm(const at::Tensor& x, const at::Tensor& w, double eps) {
  return w * (x * torch::rsqrt(x.pow(2).mean(-1, true) + eps));
}

// Maps (1, 2, 3, 4) to (-3, -4, 1, 2), so element i is paired with element i + D/2, not with its
// neighbour.
inline at::Tensor ref_rotate_half(const at::Tensor& x) {
  auto halves = x.chunk(2, -1);
  return torch::cat({-halves[1], halves[0]}, -1);
}

/// Logits [B, S, V] of ids [B, S] (no sharding, plain formulas, default rotary). With `lora`
/// (LoRA matrices under the projection's name: "model.layers.0.self_attn.q_proj.lora_A.weight",
/// "….lora_B.weight"), each adapted projection adds lora_scale · (x A^T) B^T.
inline at::Tensor reference_logits(const model::llama::LlamaConfig& c, const HFWeights& w, const at::Tensor& ids,
                                   const HFWeights* lora = nullptr, double lora_scale = 0.0) {
  const int64_t B = ids.size(0), S = ids.size(1), H = c.hidden_size();
  const int64_t NH = c.num_attention_heads(), NKV = c.num_key_value_heads();
  const int64_t D = c.has("head_dim") ? c.get<int64_t>("head_dim") : H / NH;
  const double eps = c.rms_norm_eps();
  at::Tensor inv_freq = 1.0 / torch::pow(c.rope_theta(), torch::arange(0, D, 2, torch::kFloat) / D);
  at::Tensor freqs = torch::outer(torch::arange(S, torch::kFloat), inv_freq);
  at::Tensor emb = torch::cat({freqs, freqs}, -1);
  at::Tensor cos = emb.cos(), sin = emb.sin();  // [S, D]
  auto lin = [&](const at::Tensor& x, const std::string& name) {
    at::Tensor y = torch::matmul(x, w[name + ".weight"].t());
    if (w.contains(name + ".bias")) y = y + w[name + ".bias"];
    if (lora && lora->contains(name + ".lora_A.weight"))
      y = y + lora_scale * torch::matmul(torch::matmul(x, (*lora)[name + ".lora_A.weight"].t()),
                                         (*lora)[name + ".lora_B.weight"].t());
    return y;
  };
  at::Tensor h = torch::embedding(w["model.embed_tokens.weight"], ids);
  at::Tensor causal = torch::ones({S, S}, torch::kBool).triu(1);
  for (int64_t l = 0; l < c.num_hidden_layers(); ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    at::Tensor x = ref_rms_norm(h, w[p + "input_layernorm.weight"], eps);
    at::Tensor q = lin(x, p + "self_attn.q_proj").view({B, S, NH, D}).transpose(1, 2);
    at::Tensor k = lin(x, p + "self_attn.k_proj").view({B, S, NKV, D}).transpose(1, 2);
    at::Tensor v = lin(x, p + "self_attn.v_proj").view({B, S, NKV, D}).transpose(1, 2);
    q = q * cos + ref_rotate_half(q) * sin;
    k = k * cos + ref_rotate_half(k) * sin;
    k = k.repeat_interleave(NH / NKV, 1);
    v = v.repeat_interleave(NH / NKV, 1);
    at::Tensor scores = torch::matmul(q, k.transpose(-1, -2)) / std::sqrt(static_cast<double>(D));
    scores = scores.masked_fill(causal, -std::numeric_limits<float>::infinity());
    at::Tensor a = torch::matmul(torch::softmax(scores, -1), v).transpose(1, 2).reshape({B, S, NH * D});
    h = h + lin(a, p + "self_attn.o_proj");
    x = ref_rms_norm(h, w[p + "post_attention_layernorm.weight"], eps);
    at::Tensor m = torch::silu(lin(x, p + "mlp.gate_proj")) * lin(x, p + "mlp.up_proj");
    h = h + lin(m, p + "mlp.down_proj");
  }
  const bool tied = c.get_or<bool>("tie_word_embeddings", false);
  const at::Tensor& head = tied ? w["model.embed_tokens.weight"] : w["lm_head.weight"];
  return torch::matmul(ref_rms_norm(h, w["model.norm.weight"], eps), head.t());
}

/// Mean cross entropy over labels != -100 (0 when none counts).
inline at::Tensor reference_loss(const at::Tensor& logits, const at::Tensor& labels) {
  // Labels are not shifted here: the logits at position t are scored against the label at position
  // t.
  at::Tensor flat = logits.reshape({-1, logits.size(-1)});
  at::Tensor lab = labels.reshape({-1});
  at::Tensor valid = lab != -100;
  // A mean over no elements would be NaN, so this case returns a constant zero with no graph
  // behind it.
  if (valid.sum().item<int64_t>() == 0) return torch::zeros({});
  return torch::nn::functional::cross_entropy(flat.index({valid}), lab.index({valid}));
}

}  // namespace vorlen::testing
