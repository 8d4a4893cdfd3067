// The training loop as a library: a Trainer runs the steps of a run on every rank of a job,
// reports them, evaluates on held-out data, saves resumable checkpoints (checkpoint.h),
// resumes from one at any layout, stops cleanly on SIGTERM/SIGINT (signals.h) and stops on a
// non-finite loss.
//
//   TrainOptions o;
//   o.model = "/models/tiny"; o.data = "corpus.npy"; o.steps = 1000; o.save = "/runs/a";
//   o.save_every = 100;
//   TrainJob job{model, stage_inputs, /*seq_len=*/512, /*micro_batch=*/4, /*seed=*/0};
//   int status = Trainer(o, job).run();   // every rank; 0, 128 + signal, or 1
#pragma once

#include <ATen/core/Tensor.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlen::model::llama {
class LlamaForCausalLMPipe;
class LlamaConfig;
}  // namespace vorlen::model::llama

namespace vorlen::train {

/// The settings of a run that are not the model's layout.
struct TrainOptions {
  /// Hugging Face checkpoint directory to start from (and to take tokenizer files from).
  std::string model;
  /// Token data (see data.h) and its format: "auto" (.npy by its header, *.txt as bytes),
  /// "u16", "u32" or "bytes".
  std::string data;
  std::string data_format = "auto";
  /// Per-stage cache of the converted weights; empty: "<model>-parallel" beside the model.
  std::string cache_dir;
  /// Micro-batches per optimiser step (M); a step takes B x M x dp samples.
  int grad_accum = 4;
  /// Steps of the whole run (a resumed run continues to this count).
  int64_t steps = 10;
  /// AdamW: peak learning rate, optional cosine decay to min_lr (constant without it),
  /// linear warm-up steps, decoupled weight decay, betas and epsilon.
  double lr = 3e-4;
  std::optional<double> min_lr;
  int64_t warmup = 0;
  double weight_decay = 0.0;
  double beta1 = 0.9;
  double beta2 = 0.95;
  double eps = 1e-8;
  /// Clip gradients to this global L2 norm; 0 turns clipping off.
  double clip_grad = 1.0;
  /// 1: shard the AdamW moments over the data-parallel replicas (ZeRO stage 1); checkpoints
  /// hold the full moments either way, so a run resumes with or without it at any layout.
  int zero = 0;
  /// Sample order: a seeded (TrainJob::seed) permutation per epoch instead of file order.
  bool shuffle = false;
  /// Run directory for checkpoints (RUN/step-NNNNNNNN/, RUN/latest): every save_every steps
  /// and at the end; empty: nothing is saved. keep_last > 0 keeps only the newest K.
  std::string save;
  int64_t save_every = 0;
  int keep_last = 0;
  /// Write checkpoints on a background thread while training goes on.
  bool background_save = false;
  /// The dtype checkpoints write floating weights in: "" (the parameters' own), "float32" or
  /// "bfloat16"; config.json's torch_dtype names it.
  std::string save_dtype;
  /// A run or step directory to continue from.
  std::string resume;
  /// Held-out evaluation: a file of its own (read in data_format), or the last eval_fraction
  /// of the training data (never trained on); every eval_every steps and at the end,
  /// eval_batches batches of B x M x dp samples.
  std::string eval_data;
  double eval_fraction = 0;
  int64_t eval_every = 0;
  int64_t eval_batches = 1;
  /// JSON-lines file (appended to): a header object per run, one object per step and per
  /// evaluation; empty: none.
  std::string json_log;
};

/// The model a Trainer trains and how it is fed, built by the caller with the process groups
/// initialised (random weights: the Trainer loads them).
struct TrainJob {
  std::shared_ptr<model::llama::LlamaForCausalLMPipe> model;
  /// The first stage's input tuple for token ids and targets [B, S].
  std::function<std::vector<at::Tensor>(const at::Tensor& ids, const at::Tensor& targets)> stage_inputs;
  int64_t seq_len = 0;
  int64_t micro_batch = 0;
  uint64_t seed = 0;
  /// Dtype of the data-parallel gradient all-reduce (pipe::EngineOptions::grad_reduce_dtype).
  c10::ScalarType grad_reduce_dtype = c10::ScalarType::Float;
  /// The job's settings as the caller names them (layout, tp, pp, ...), recorded in
  /// trainer_state.json and in the log's header.
  nlohmann::json settings = nlohmann::json::object();
  /// The command line, for the log's header.
  std::vector<std::string> command_line;
  /// Prints a line for the person running it (called on global rank 0 only); default: stdout.
  std::function<void(const std::string&)> say;
};

/// Checks that need no process group, before any work: the data format, and with `resume`
/// the checkpoint itself (trainer_state.json, manifest, sizes, model config, sequence length,
/// the run of `save`). Throws ValueError naming the field or file.
void check_train_options(const TrainOptions& options, const model::llama::LlamaConfig& model_config, int64_t seq_len);

class Trainer {
 public:
  Trainer(TrainOptions options, TrainJob job);
  ~Trainer();
  Trainer(const Trainer&) = delete;
  Trainer& operator=(const Trainer&) = delete;

  /// Runs on every rank: returns 0 when the run reached options.steps, 128 + signal when a
  /// stop signal ended it (after a checkpoint, with save), 1 when a loss or gradient norm was
  /// not finite (nothing saved from that state). Throws on a failed load, collective or save.
  int run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlen::train
