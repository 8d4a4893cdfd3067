// Fresh models: the presets, a config file completed as Hugging Face completes it, and the
// initial weights under Hugging Face names.
//
//   LlamaConfig c = preset_config("tiny");
//   io::TensorDict weights = init_weights(c, /*seed=*/0, at::kFloat);
//   write_hf_checkpoint("/models/tiny", c, weights);   // hf_io/hf_writer.h
#pragma once

#include <c10/core/ScalarType.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorlen/io/tensor_dict.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/hf_io/hf_writer.h"

namespace vorlen::model::llama {

/// The named shapes, in order, each with what it is: "tiny" (hidden 256, 8 heads, 4 kv heads,
/// intermediate 688, 4 layers, byte-level vocabulary of 256), "small" (hidden 512, 8 heads,
/// 4 kv heads, intermediate 1376, 8 layers, vocabulary 8192), and the shapes of real models:
/// "1b" (Llama-3.2-1B: hidden 2048, 32 heads, 8 kv heads, intermediate 8192, 16 layers,
/// vocabulary 128256, tied embeddings, llama3 rope scaling) and "8b" (Llama-3.1-8B: hidden
/// 4096, 32 heads, 8 kv heads, intermediate 14336, 32 layers, vocabulary 128256).
const std::vector<std::pair<std::string, std::string>>& preset_shapes();

/// A complete Hugging Face Llama config.json record of a named shape (preset_shapes), its
/// torch_dtype `dtype`. ValueError naming the preset otherwise.
LlamaConfig preset_config(const std::string& name, const std::string& dtype = "float32");

/// `config` sized for a tokenizer's vocabulary: vocab_size `vocab_size`, and bos_token_id /
/// eos_token_id set to the given ids (left as they are when nullopt). ValueError when the
/// vocabulary is not positive.
void set_vocabulary(LlamaConfig& config, int64_t vocab_size, std::optional<int64_t> bos, std::optional<int64_t> eos);

/// A config file's fields (read_checked_config: the sizes required rather than defaulted to a
/// 7B model, every field checked) over Hugging Face's own defaults (what its LlamaConfig would
/// hold for an omitted field) and the presets' common fields. ValueError naming the file and
/// the field.
LlamaConfig config_from_file(const std::string& path);

/// Throws ValueError, prefixed with `source`, unless check_supported accepts the config (sizes
/// within their ceilings) and the heads share hidden_size (or head_dim is given).
void check_fresh_config(const LlamaConfig& config, const std::string& source);

/// The model's tensors in checkpoint key order: projections and embeddings drawn from
/// normal(0, initializer_range) in that order from one generator seeded by `seed` (so a seed
/// always gives the same weights), norms ones, biases zeros; converted to `dtype`.
io::TensorDict init_weights(const LlamaConfig& config, uint64_t seed, c10::ScalarType dtype);

/// A fresh Hugging Face checkpoint in `dir` (absent or empty): `config` checked as
/// check_fresh_config does (messages prefixed with `source`) and against the memory here, the
/// weights of init_weights, and config.json stamped for them (hf_io/hf_writer.h writes both). Returns the parameter count.
///
///   write_fresh_checkpoint("/models/tiny", preset_config("tiny"), "preset tiny", /*seed=*/0, at::kFloat);
int64_t write_fresh_checkpoint(const std::string& dir, LlamaConfig config, const std::string& source, uint64_t seed,
                               c10::ScalarType dtype, int64_t max_shard_size = kDefaultMaxShardSize);

}  // namespace vorlen::model::llama
