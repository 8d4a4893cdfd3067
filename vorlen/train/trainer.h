// The training loop as a library. A Trainer is set up from a JobConfig on every rank of a job
// (the world process group initialised): it builds the model of the layout (or takes one),
// loads its weights from the checkpoint or a training checkpoint it resumes, opens the data,
// and then steps:
//
//   JobConfig c = JobConfig::from_toml_file("run.toml");
//   Trainer trainer(c);                                  // every rank
//   trainer.on_step([](const StepFigures& f) { ... });   // callbacks, on every rank
//   while (!trainer.finished() && !trainer.stopping()) {
//     StepFigures f = trainer.train_step();              // loss, grad norm, lr, tokens/s
//     if (f.step % 100 == 0) trainer.evaluate();          // collective: every rank
//   }
//   trainer.save();                                       // RUN/step-NNNNNNNN (collective)
//
// or run(), which is that loop with the run's evaluation and save settings. request_stop()
// may be called from a signal handler: the ranks agree on it at the next step boundary, and
// run() then saves and returns. The library installs no signal handlers; a non-finite loss
// or gradient norm throws NonFiniteStep and leaves nothing saved from that state. Every
// call that trains, evaluates or saves is collective: each rank makes the same calls.
#pragma once

#include <ATen/core/Tensor.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorlen/train/config.h"
#include "vorlen/train/data_source.h"

namespace vorlen::model::llama {
class LlamaForCausalLMPipe;
class LlamaConfig;
}  // namespace vorlen::model::llama

namespace vorlen::train {

/// One optimiser step, the same on every rank.
struct StepFigures {
  int64_t step = 0;      // steps of the run done with this one (1-based)
  double loss = 0;       // mean over the step's tokens and replicas
  double grad_norm = 0;  // global L2 norm before clipping
  double lr = 0;         // the rate the step used
  int64_t tokens = 0;    // B x M x dp x S
  double tokens_per_s = 0;
  double seconds = 0;    // this step
  double elapsed_s = 0;  // since this trainer's first step
};

/// One evaluation on the held-out data.
struct EvalFigures {
  int64_t step = 0;
  double loss = 0;  // mean over eval_batches batches of B x M x dp samples
  double ppl = 0;
};

/// A checkpoint that became complete and visible (RUN/latest names it).
struct SaveFigures {
  int64_t step = 0;
  std::string dir;
  size_t files = 0;
  uint64_t bytes = 0;
  double seconds = 0;  // from the start of the save to its commit
};

/// A step whose loss or gradient norm is not finite; the trainer takes no further step and
/// saves nothing from that state.
struct NonFiniteStep : std::runtime_error {
  NonFiniteStep(const std::string& message, StepFigures f) : std::runtime_error(message), figures(f) {}
  StepFigures figures;
};

/// What a Trainer is given besides its configuration.
struct TrainerSetup {
  /// The model, built at the configuration's layout with its weights (e.g. build_pretrained);
  /// empty: the trainer builds it and loads `model`'s weights through the per-stage cache. A
  /// resumed run loads the checkpoint's weights into either.
  std::shared_ptr<model::llama::LlamaForCausalLMPipe> model;
  /// The training and evaluation samples; empty: `data` (tokenized first with `tokenizer`),
  /// and `eval_data` or the last `eval_fraction` of `data`.
  std::shared_ptr<DataSource> train_data, eval_data;
  /// Lines for the person running it, called on global rank 0 only; default: standard output.
  std::function<void(const std::string&)> say;
  /// The command line, for the log's header.
  std::vector<std::string> command_line;
};

/// How run() ended.
struct RunResult {
  bool stopped = false;  // request_stop() ended it before `steps`
  int stop_reason = 0;   // the largest reason any rank was given
  int64_t step = 0;
};

/// Checks that need no process group, before any work: what resuming needs of the checkpoint
/// (trainer_state.json, manifest, sizes, model config, sequence length, the run `save`
/// holds). Throws ValueError naming the setting or file.
void check_resume(const JobConfig& config, const model::llama::LlamaConfig& model_config);

class Trainer {
 public:
  /// Validates the configuration against the model and the world, builds or takes the model,
  /// loads its weights (or resumes), opens the data and the log. Collective.
  explicit Trainer(JobConfig config, TrainerSetup setup = {});
  ~Trainer();
  Trainer(const Trainer&) = delete;
  Trainer& operator=(const Trainer&) = delete;

  const JobConfig& config() const;
  model::llama::LlamaForCausalLMPipe& model();
  /// Steps of the run done (a resumed run starts at its checkpoint's step).
  int64_t step() const;
  /// step() has reached `steps`.
  bool finished() const;

  /// One optimiser step on the next samples; callbacks see its figures, then the ranks agree
  /// on stop requests. Throws NonFiniteStep (after committing a pending save).
  StepFigures train_step();
  /// The loss on the held-out data at this step; nothing when the run has none.
  std::optional<EvalFigures> evaluate();
  /// Saves a checkpoint of this step to `save` (once per step; in the background with
  /// `background_save`, committed at a later step boundary or by finish()). ValueError
  /// without `save`.
  void save();
  /// Commits a save still in the background and closes the log. run() calls it; after a
  /// loop of one's own, call it once.
  void finish();

  /// Asks the run to stop at the next step boundary; `reason` (> 0) is reported back by
  /// run(). Thread-safe and async-signal-safe (one lock-free store).
  void request_stop(int reason = 1) noexcept;
  /// Some rank asked to stop, as agreed at the last step boundary.
  bool stopping() const;

  void on_step(std::function<void(const StepFigures&)> callback);
  void on_eval(std::function<void(const EvalFigures&)> callback);
  void on_save(std::function<void(const SaveFigures&)> callback);

  /// Steps to `steps`, evaluating every `eval_every` and saving every `save_every` steps, then
  /// evaluates and saves at the end; on a stop request, saves (with `save`) and returns.
  RunResult run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> stop_request_{0};
};

}  // namespace vorlen::train
