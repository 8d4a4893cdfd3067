// The arithmetic of a training step of a Llama model, counted as model FLOP utilisation
// counts it: the work the model itself does, whatever the implementation recomputes.
//
//   work per token = 6 N + 6 L (NH D) S
//
// N the parameters that enter matrix products (two FLOP per parameter per token forward, four
// backward): each layer's query/key/value, output, gate/up and down projections and the head;
// the input embedding is a lookup and the norm weights are element-wise, so they do not count.
// The second term is the causal attention's score and value products: half of 2 x 2 S (NH D)
// per layer and token forward, times three with backward. L layers, NH query heads of width
// D, S the sequence length.
#pragma once

#include <cstdint>

#include "vorlen/model/llama/config/llama_config.h"

namespace vorlen::model::llama {

/// N above, over the whole model (every stage and shard).
int64_t matmul_parameters(const LlamaConfig& config);

/// FLOP per trained token of sequences of `seq_len` tokens (forward and backward).
double training_flops_per_token(const LlamaConfig& config, int64_t seq_len);

/// The same when only LoRA adapters of `adapter_parameters` parameters train on a frozen base:
/// the base's products have no weight-gradient half, 4 N + 6 N_lora + 6 L (NH D) S.
double adapter_training_flops_per_token(const LlamaConfig& config, int64_t seq_len, int64_t adapter_parameters);

}  // namespace vorlen::model::llama
