// Training a Hugging Face checkpoint with the pipeline engine: the settings of a run and the
// run itself, with no command-line types, so that they can move into a training library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/job.h"

namespace vorlen::tools {

struct TrainOptions {
  /// Hugging Face checkpoint directory to start from.
  std::string model;
  /// Token data: a .npy 1-D integer array of token ids, or any other file read as bytes.
  std::string data;
  /// Per-stage cache of the converted weights; empty: "<model>-parallel" beside the model.
  std::string cache_dir;
  JobSpec job;
  /// Micro-batches per optimiser step (M); a step takes B x M x dp samples.
  int grad_accum = 4;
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
  /// Sample order: a seeded (JobSpec::seed) permutation per epoch instead of file order.
  bool shuffle = false;
  /// Directory for the per-rank shards at the end (and every save_every steps below it, as
  /// step-N); empty: nothing is saved.
  std::string save;
  int64_t save_every = 0;
  /// Write the shards on a background thread while training goes on.
  bool background_save = false;
  /// JSON-lines file, one object per step ({"step", "loss", "grad_norm", "lr",
  /// "tokens_per_s"}), appended to; empty: none.
  std::string json_log;
};

/// Every check of a run that needs no work: the model's config.json, the job against it and
/// `world_size` processes, the option combinations and the outputs' paths. Throws UsageError
/// (or ValueError for a bad checkpoint) before anything is written.
void check_train_options(const TrainOptions& options, int world_size);

/// Trains on every rank of the initialised job: reports each step on rank 0 and saves.
/// Returns the exit status.
int train(const TrainOptions& options);

}  // namespace vorlen::tools
