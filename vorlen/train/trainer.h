// The training loop as a library. A Trainer is set up from a JobConfig on every rank of a job
// (the world process group initialised): it builds the model of the layout (or takes one),
// loads its weights from the checkpoint or a training checkpoint it resumes, opens the data,
// and then steps:
//
//   JobConfig c = JobConfig::from_toml_file("run.toml");
//   Trainer trainer(c);                                  // every rank
//   trainer.on_step([](const StepFigures& f) { ... });   // callbacks, on every rank
//   while (!trainer.finished() && !trainer.stopping()) {
//     StepFigures f = trainer.train_step();              // loss, grad norm, lr, tokens/s, MFU, memory
//     if (f.step % 100 == 0) trainer.evaluate();          // collective: every rank
//   }
//   trainer.save();                                       // RUN/step-NNNNNNNN (collective)
//   trainer.finish();                                     // the log's final record
//
// or run(), which is that loop with the run's evaluation, sample and save settings. The JSON
// log (`json_log`, written by global rank 0) holds a start record, one record per step,
// evaluation, save and sample, and a final record; docs/json-log.md lists every field.
// request_stop() may be called from a signal handler: the ranks agree on it at the next step
// boundary, and run() then saves and returns. The library installs no signal handlers; a non-finite loss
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
#include "vorlen/train/resume_check.h"

namespace vorlen::model::llama {
class LlamaForCausalLMPipe;
class LlamaConfig;
}  // namespace vorlen::model::llama

namespace vorlen::train {

/// One optimiser step, the same on every rank.
struct StepFigures {
  int64_t step = 0;         // steps of the run done with this one (1-based)
  double loss = 0;          // mean over the step's counted targets (of every replica)
  double grad_norm = 0;     // global L2 norm before clipping
  double lr = 0;            // the rate the step used
  int64_t tokens = 0;       // B x M x dp x S
  int64_t counted = 0;      // targets the loss counted (not kIgnoreIndex), over the replicas
  int64_t tokens_seen = 0;  // trained on by the run by the end of this step (a resumed run's included)
  double tokens_per_s = 0;
  /// Model FLOP utilisation: the step's model FLOP (model/llama/flops.h) per second over
  /// TrainerSetup::peak_flops, a fraction; NaN without a peak.
  double mfu = 0;
  /// Every global rank's peak resident memory so far, in MB (10^6 bytes), by rank.
  std::vector<double> peak_rss_mb;
  double seconds = 0;    // this step
  double elapsed_s = 0;  // since this trainer's first step
};

/// One evaluation on the held-out data.
struct EvalFigures {
  int64_t step = 0;
  double loss = 0;  // mean over eval_batches batches of B x M x dp samples
  double ppl = 0;
  int64_t tokens = 0;  // scored positions
  double seconds = 0;
};

/// A checkpoint that became complete and visible (RUN/latest names it).
struct SaveFigures {
  int64_t step = 0;
  std::string dir;
  size_t files = 0;
  uint64_t bytes = 0;
  double seconds = 0;  // from the start of the save to its commit
};

/// Text generated from the weights of a step (greedy), the same on every rank.
struct SampleFigures {
  int64_t step = 0;
  std::string prompt;
  std::string text;             // the continuation of the prompt
  std::vector<int64_t> tokens;  // its ids
  double seconds = 0;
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
  /// The job's peak FLOP/s (every rank's cores together), which MFU is a fraction of; 0: MFU
  /// is not reported.
  double peak_flops = 0;
  /// What a stop reason stands for, for the log's final record ("SIGTERM"); empty: nothing.
  std::function<std::string(int)> describe_stop;
};

/// How run() ended.
struct RunResult {
  bool stopped = false;  // request_stop() ended it before `steps`
  int stop_reason = 0;   // the largest reason any rank was given
  int64_t step = 0;
};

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
  /// Continues `sample_prompt` by up to `sample_tokens` tokens from the current weights
  /// (greedy; sampler.h); nothing without `sample_every`. Collective; the training state and
  /// its random numbers stay as they were.
  std::optional<SampleFigures> sample();
  /// The same for any prompt, encoded as the run's samples are (SampleText::for_job).
  SampleFigures sample(const std::string& prompt, int64_t new_tokens);
  /// Commits a save still in the background, says how the run went, writes the log's final
  /// record (status "done" at `steps`, "stopped" on a stop request, else "ended") and closes
  /// the log. run() calls it; after a loop of one's own, call it once.
  void finish();
  /// For a run that cannot go on: writes the log's final record with status "failed" and
  /// `error`, and closes the log. No collective (the other ranks may be gone). A trainer
  /// destroyed without finish() or this records itself as failed.
  void record_failure(const std::string& error) noexcept;

  /// Asks the run to stop at the next step boundary; `reason` (> 0) is reported back by
  /// run(). Thread-safe and async-signal-safe (one lock-free store).
  void request_stop(int reason = 1) noexcept;
  /// Some rank asked to stop, as agreed at the last step boundary.
  bool stopping() const;

  void on_step(std::function<void(const StepFigures&)> callback);
  void on_eval(std::function<void(const EvalFigures&)> callback);
  void on_save(std::function<void(const SaveFigures&)> callback);
  void on_sample(std::function<void(const SampleFigures&)> callback);

  /// Steps to `steps`, evaluating every `eval_every`, sampling every `sample_every` and saving
  /// every `save_every` steps, then evaluates, samples and saves at the end; on a stop request,
  /// saves (with `save`) and returns. An error ends the run with the log's final record saying
  /// so, and propagates.
  RunResult run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> stop_request_{0};
};

}  // namespace vorlen::train
