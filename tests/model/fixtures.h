// Small model configurations and helpers shared by the model tests.
#pragma once

#include <torch/torch.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/config/parallel_config.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"

namespace vorlen::testing {

/// H 32, 4 query heads, 2 kv heads (head width 8), I 48, V 64, 2 layers, CPU back end.
inline std::shared_ptr<model::llama::LlamaConfig> tiny_config(nlohmann::json overrides = {}) {
  nlohmann::json j = {{"hidden_size", 32},         {"intermediate_size", 48},
                      {"num_attention_heads", 4},  {"num_key_value_heads", 2},
                      {"num_hidden_layers", 2},    {"vocab_size", 64},
                      {"hidden_act", "silu"},      {"rms_norm_eps", 1e-5},
                      {"rope_theta", 10000.0},     {"max_position_embeddings", 64},
                      {"attention_bias", false},   {"device", "cpu"},
                      {"split_dlayer", true},      {"partition_method", "parameters"},
                      {"one_layerspec", false},    {"checkpoint_interval", 0},
                      {"checkpoint_grad_step", 1}, {"seq_len", 17},
                      {"lora_alpha", 16.0}};
  for (auto& [k, v] : overrides.items()) j[k] = v;
  return std::make_shared<model::llama::LlamaConfig>(j);
}

inline std::shared_ptr<model::llama::ParallelConfig> tiny_parallel_config(nlohmann::json overrides = {}) {
  nlohmann::json j = {{"batch_size", 2}, {"seq_length", 17}, {"low_mem", false}, {"init_seed", 3}};
  for (auto& [k, v] : overrides.items()) j[k] = v;
  return std::make_shared<model::llama::ParallelConfig>(j);
}

/// Sets every parameter of the model's local stage from full Hugging Face tensors, cut for this
/// rank as loading cuts them. KeyError naming a parameter the tensors do not give.
inline void load_hf_weights(model::llama::LlamaForCausalLMPipe& model,
                            const torch::OrderedDict<std::string, at::Tensor>& hf) {
  model::llama::StateDict tmp, sd;
  for (const auto& kv : hf) tmp.insert(kv.key(), kv.value().clone());
  model.get_weights_(sd, tmp);
  torch::NoGradGuard g;
  for (auto& p : model.named_parameters()) {
    if (!sd.contains(p.key())) throw KeyError(str_cat("no weight for ", p.key()));
    p.value().copy_(sd[p.key()]);
  }
}

/// This rank's piece along dim of a tensor made of `blocks` (each block split on its own).
inline at::Tensor shard(const at::Tensor& full, int64_t dim, int rank, int world, std::vector<int64_t> blocks = {}) {
  if (blocks.empty()) blocks = {full.size(dim)};
  std::vector<at::Tensor> parts;
  for (const auto& b : full.split_with_sizes(blocks, dim)) parts.push_back(b.chunk(world, dim)[rank]);
  return at::cat(parts, dim).contiguous();
}

inline ::testing::AssertionResult close(const at::Tensor& a, const at::Tensor& b, double rtol = 1e-5,
                                        double atol = 1e-5) {
  // Checked first because allclose broadcasts, so a wrong but compatible shape could pass.
  if (a.sizes() != b.sizes())
    return ::testing::AssertionFailure() << "shapes differ: " << a.sizes() << " vs " << b.sizes();
  // b is the reference: the allowed difference is atol + rtol * |b|. A NaN on either side fails.
  if (at::allclose(a, b, rtol, atol)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "max abs diff " << (a - b).abs().max().item<double>();
}

/// Micro-batch `index` of the global batch of `step`, B x S tokens of the tiny vocabulary (64):
/// ids, and targets with one ignored position.
inline std::pair<at::Tensor, at::Tensor> random_micro_batch(int step, int index, int64_t B, int64_t S) {
  auto gen = at::detail::createCPUGenerator(static_cast<uint64_t>(7919 * step + index + 1));
  at::Tensor ids = at::randint(0, 64, {B, S}, gen, at::kLong);
  at::Tensor targets = at::randint(0, 64, {B, S}, gen, at::kLong);
  targets.index_put_({index % B, (5 * index) % S}, -100);
  return {ids, targets};
}

/// The engine's inputs of that micro-batch: the fused stages take seq_len in column 0 of the
/// targets.
inline pipe::Activations random_engine_inputs(int step, int index, bool fused, int64_t B, int64_t S) {
  auto [ids, targets] = random_micro_batch(step, index, B, S);
  if (!fused) return {ids, targets};
  return {ids, at::cat({at::full({B, 1}, S, at::kLong), targets}, 1)};
}

}  // namespace vorlen::testing
