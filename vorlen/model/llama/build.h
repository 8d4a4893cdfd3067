// Building a ready pipeline model at a layout: the typed settings of a job's model (how it is
// cut over tensor and pipeline ranks, how it runs), checked once against the model and the
// world, and the functions that turn them into a LlamaForCausalLMPipe without string-keyed
// records.
//
//   auto layout = ModelLayout().tp(2).pp(2).seq_len(512).micro_batch(4);
//   layout.validate(LlamaConfig::from_json_file("/ckpt/llama/config.json"), world_size);
//   auto model = build_pretrained(layout, "/ckpt/llama");           // weights loaded
//   auto inputs = stage_inputs(layout, ids, targets);                // first stage's tuple
//
// Every error names the setting (`seq_len`, in backquotes) and every factor; a command maps
// the setting names to its own flags where it prints them.
#pragma once

#include <ATen/core/Tensor.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorlen/common/setting.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/config/parallel_config.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"

namespace vorlen::model::llama {

/// How a job's model is cut and run. Defaults: one process, the fused layout, S = 256, B = 1,
/// fp32, the "cpu" attention call form.
struct ModelLayout {
  /// Tensor- and pipeline-parallel sizes; the world is tp x pp x dp processes.
  VORLEN_SETTING(int, tp) = 1;
  VORLEN_SETTING(int, pp) = 1;
  /// Model chunks per pipeline rank (interleaved 1F1B when more than one).
  VORLEN_SETTING(int, virtual_stages) = 1;
  /// "fused" (one stage module per model stage) or "per-layer" (one engine layer per block).
  VORLEN_SETTING(std::string, layout) = "fused";
  /// Model-stage boundaries in units (fused: embedding, half-layers, head; per-layer: engine
  /// layers); empty: balanced by work.
  VORLEN_SETTING(std::vector<int64_t>, partition);
  /// Per-layer layout: attention and MLP halves as engine layers (false: whole layers).
  VORLEN_SETTING(bool, split_dlayer) = true;
  /// Tokens per sample (S) and samples per micro-batch (B).
  VORLEN_SETTING(int64_t, seq_len) = 256;
  VORLEN_SETTING(int64_t, micro_batch) = 1;
  /// Activation recomputation: layers (fused: half-layers) per recomputed chunk; 0 = off. The
  /// model config's checkpoint_interval.
  VORLEN_SETTING(int, recompute_interval) = 0;
  /// Fused layout: of every G consecutive chunks the last keeps its activations (1: none is
  /// recomputed). The model config's checkpoint_grad_step.
  VORLEN_SETTING(int64_t, recompute_grad_step) = 1;
  /// Low-memory input: only the first rank of each tensor group holds the micro-batch.
  VORLEN_SETTING(bool, low_mem) = false;
  /// The attention call form the model is built with (the model config's device): "cuda" the
  /// packed key/value flash-attention form, "cpu" or "npu" the fused-attention form of the NPU
  /// operator. Where tensors live does not depend on it.
  VORLEN_SETTING(std::string, attention_form) = "cpu";
  /// Parameter dtype: "float32" or "bfloat16".
  VORLEN_SETTING(std::string, dtype) = "float32";
  /// "fp32", or "bf16": float32 parameters with forward and backward in bfloat16.
  VORLEN_SETTING(std::string, precision) = "fp32";
  /// Dtype of the data-parallel gradient all-reduce: "float32" or "bfloat16".
  VORLEN_SETTING(std::string, grad_reduce_dtype) = "float32";
  /// Seed of the initial weights (before loading) and of the data order.
  VORLEN_SETTING(uint64_t, seed) = 0;

 public:
  bool fused() const { return layout_ == "fused"; }
  /// Decoder layers become halves (always in the fused layout).
  bool split_layers() const { return fused() || split_dlayer_; }
  /// Data-parallel size in a world of `world_size` processes.
  int dp(int world_size) const { return world_size / (tp_ * pp_); }

  /// Checks the settings against each other, the model and a world of `world_size`
  /// processes: ValueError naming the setting and every factor. `micro_batches` (the
  /// micro-batches of one engine call, `grad_accum`) must be a multiple of pp with several
  /// virtual stages; 0 skips that check.
  void validate(const LlamaConfig& config, int world_size, int64_t micro_batches = 0) const;

  /// What works but may not do what is meant, one message each (none: empty), naming the
  /// settings and the config's file and field: `seq_len` beyond max_position_embeddings (the
  /// positions past it were never trained; the rotary angles extrapolate as Hugging Face's do).
  std::vector<std::string> warnings(const LlamaConfig& config) const;

  /// The model-stage boundaries: `partition`, or the units balanced by work.
  std::vector<int64_t> stage_boundaries(const LlamaConfig& config) const;
  /// `base` with the training fields set (device, split_dlayer, checkpoint_interval,
  /// checkpoint_grad_step, seq_len + 1, partition_method, one_layerspec).
  LlamaConfigPtr model_config(const LlamaConfig& base) const;
  /// The parallel configuration (batch_size, seq_length = seq_len + 1, low_mem, params_dtype,
  /// init_seed).
  ParallelConfigPtr parallel_config() const;

  /// The settings under the names trainer_state.json records them ("tp", ...,
  /// "activation_checkpoint_interval", "checkpoint_grad_step", "device", ..., "seed").
  nlohmann::json to_json() const;
  /// The inverse; absent fields keep their defaults, unknown ones are ignored, a field of the
  /// wrong type is a ValueError naming it.
  static ModelLayout from_json(const nlohmann::json& settings);

  /// Calls f(setting_name, json_name, storage) for every setting, in declaration order: the
  /// name errors and run files use, and the one trainer_state.json records.
  template <class Self, class F>
  static void for_each_setting(Self& self, F&& f) {
    f("tp", "tp", self.tp_);
    f("pp", "pp", self.pp_);
    f("virtual_stages", "virtual_stages", self.virtual_stages_);
    f("layout", "layout", self.layout_);
    f("partition", "partition", self.partition_);
    f("split_dlayer", "split_dlayer", self.split_dlayer_);
    f("seq_len", "seq_len", self.seq_len_);
    f("micro_batch", "micro_batch", self.micro_batch_);
    f("recompute_interval", "activation_checkpoint_interval", self.recompute_interval_);
    f("recompute_grad_step", "checkpoint_grad_step", self.recompute_grad_step_);
    f("low_mem", "low_mem", self.low_mem_);
    f("attention_form", "device", self.attention_form_);
    f("dtype", "dtype", self.dtype_);
    f("precision", "precision", self.precision_);
    f("grad_reduce_dtype", "grad_reduce_dtype", self.grad_reduce_dtype_);
    f("seed", "seed", self.seed_);
  }
};

/// A model directory's config.json, checked before any work: ValueError naming the directory
/// when it is missing or holds no config.json (or holds per-rank shards saved by training,
/// which `vorlen merge` joins first), else read_checked_config (config/supported.h): the file
/// and the field when a required size is absent, beyond its ceiling, or unsupported.
LlamaConfig load_model_config(const std::string& model_dir);

/// The pipeline model of `layout` for `config` (random initial weights), after validate()
/// against the world: sets the compute dtype of `precision`, builds the process groups of tp x
/// pp when they are not built yet (or are of another layout), seeds the initialisation.
/// Collective over the world.
std::shared_ptr<LlamaForCausalLMPipe> build_model(const ModelLayout& layout, const LlamaConfig& config);

/// The same for a Hugging Face checkpoint directory, its weights loaded through the per-stage
/// cache (`cache_dir`, empty: "<model_dir>-parallel").
std::shared_ptr<LlamaForCausalLMPipe> build_pretrained(const ModelLayout& layout, const std::string& model_dir,
                                                       const std::string& cache_dir = "");

/// The first stage's input tuple for token ids and targets [B, S] in the layout's format:
/// fused: (ids, [S | targets]) with the sequence-length marker column; per-layer: (ids, targets).
/// Packed sequences add their positions [B, S] (0 where an example starts, else one more than
/// the token before) as a third element: attention then stays within each example.
std::vector<at::Tensor> stage_inputs(const ModelLayout& layout, const at::Tensor& ids, const at::Tensor& targets,
                                     const at::Tensor& positions = {});

}  // namespace vorlen::model::llama
