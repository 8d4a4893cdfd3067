/*
 * Derives training cost per token from the config's sizes alone, adding a parameter term, weighted
 * 6 for full training or 4 for a frozen base, to an attention term that grows with sequence
 * length.
 */
#include "vorlen/model/llama/flops.h"

namespace vorlen::model::llama {

int64_t matmul_parameters(const LlamaConfig& c) {
  const int64_t H = c.hidden_size(), I = c.intermediate_size(), V = c.vocab_size(), L = c.num_hidden_layers();
  const int64_t D = c.head_dim(), Q = c.num_attention_heads() * D, KV = c.num_key_value_heads() * D;
  // With H = 8, Q = 8, KV = 4, I = 16, L = 2 and V = 100 this is 2 * (128 + 64 + 384) + 800 =
  // 1952.
  return L * ((Q + 2 * KV) * H + Q * H + 3 * I * H) + V * H;
}

namespace {

double attention_flops_per_token(const LlamaConfig& c, int64_t seq_len) {
  return 6.0 * static_cast<double>(c.num_hidden_layers() * c.num_attention_heads() * c.head_dim()) *
         static_cast<double>(seq_len);
}

}  // namespace

double training_flops_per_token(const LlamaConfig& c, int64_t seq_len) {
  return 6.0 * static_cast<double>(matmul_parameters(c)) + attention_flops_per_token(c, seq_len);
}

double adapter_training_flops_per_token(const LlamaConfig& c, int64_t seq_len, int64_t adapter_parameters) {
  return 4.0 * static_cast<double>(matmul_parameters(c)) + 6.0 * static_cast<double>(adapter_parameters) +
         attention_flops_per_token(c, seq_len);
}

}  // namespace vorlen::model::llama
