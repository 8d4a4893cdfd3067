// What train, eval and bench share: the model and parallel settings of a job, their options,
// their validation against the checkpoint and the job, and the construction of the pipeline
// model.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/flags.h"
#include "tools/options.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"

namespace vorlen::tools {

/// The model and parallel settings of a job (the --tp ... --seed options).
struct JobSpec {
  int tp = 1, pp = 1;
  /// Model chunks per pipeline rank (interleaved 1F1B when more than one).
  int virtual_stages = 1;
  std::string layout = "fused";    // "fused" (one stage module per rank) or "per-layer"
  std::vector<int64_t> partition;  // stage boundaries; empty: balanced by work
  bool split_dlayer = true;
  int64_t seq_len = 256;
  int64_t micro_batch = 1;
  /// Layers (fused: half-layers) per activation-checkpointed chunk; 0 = off. Sets the model
  /// config's checkpoint_interval.
  int activation_checkpoint_interval = 0;
  int64_t checkpoint_grad_step = 1;
  bool low_mem = false;
  std::string device = "cpu";  // the attention back end: "cuda" or the NPU form ("cpu", "npu")
  std::string dtype = "float32";
  /// "fp32", or "bf16": float32 parameters, gradients and optimiser moments with forward and
  /// backward computed in bfloat16 (core/precision.h).
  std::string precision = "fp32";
  /// Data-parallel gradient all-reduce dtype: "float32", or "bfloat16" (half the bytes; the
  /// sums come back into the float32 gradients).
  std::string grad_reduce_dtype = "float32";
  uint64_t seed = 0;
};

/// The options that fill a JobSpec, shared by every command that builds a model.
const OptionTable<JobSpec>& job_options();
/// --layout, --partition and --no-split-dlayer: how the model is cut into stages.
void declare_layout_options(OptionTable<JobSpec>& t);

/// The --data help and the --data-format choices of the commands that read token data.
extern const char* const kDataHelp;
std::vector<std::pair<std::string, std::string>> data_format_choices();

/// Checks the settings against each other, the model configuration and the number of
/// processes, with a message that names every factor; throws UsageError. `micro_batches` is
/// the number of micro-batches per engine call (--grad-accum), which with several virtual
/// stages must be a multiple of pp; 0 skips that check.
void validate_job(const JobSpec& spec, const model::llama::LlamaConfig& config, int world_size,
                  int64_t micro_batches = 0);

/// The config.json of a model directory given as --model. Throws naming the directory when
/// it is missing or holds no config.json, the file when it is not a JSON object, and the
/// field when a size (hidden_size, intermediate_size, num_hidden_layers,
/// num_attention_heads, vocab_size; num_key_value_heads when given) is absent or not a
/// positive integer: a default would silently build a multi-billion-parameter model.
model::llama::LlamaConfig load_model_config(const std::string& model_dir);

/// Checks, before any work, that `path` given as --flag can be written: an existing path
/// must be a directory when `directory` and a regular file otherwise; a new one needs its
/// nearest existing ancestor to be a writable directory. Throws UsageError naming both.
void check_output_path(const std::string& flag, const std::string& path, bool directory);

/// An input of the command an output must not overwrite: a directory (nothing may be written
/// at it or inside it) or a file (nothing may be written at it).
struct InputPath {
  std::string flag;  // "model", "data", ...
  std::string path;
  bool directory;
};

/// Checks, before any work, that the output `path` given as --flag does not resolve (through
/// symbolic links) to an input file, nor to or inside an input directory. Inputs given as ""
/// are skipped. Throws UsageError naming both flags.
void check_not_input(const std::string& flag, const std::string& path, const std::vector<InputPath>& inputs);

/// --save DIR: writable (as above) and not already holding per-rank files of a different
/// tp x pp, which would leave a set no merge can join.
void check_save_dir(const std::string& path, int tp, int pp);

/// The model configuration with the training fields of `spec` set.
model::llama::LlamaConfigPtr job_config(const JobSpec& spec, const model::llama::LlamaConfig& base);
model::llama::ParallelConfigPtr job_parallel_config(const JobSpec& spec);

/// Builds the process groups and the pipeline model for `spec` (random initial weights).
std::shared_ptr<model::llama::LlamaForCausalLMPipe> build_model(const JobSpec& spec,
                                                                const model::llama::LlamaConfig& base);

/// The first stage's input tuple for token ids and targets [B, S] in the layout's format:
/// fused: (ids, [S | targets]) with the sequence-length marker; per-layer: (ids, targets).
std::vector<at::Tensor> stage_inputs(const JobSpec& spec, const at::Tensor& ids, const at::Tensor& targets);

/// Total parameters of the whole model (all stages and shards).
int64_t count_model_parameters(const model::llama::LlamaConfig& config);

/// Prints on global rank 0 only.
void say0(const std::string& line);

}  // namespace vorlen::tools
