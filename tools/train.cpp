// vorlen train: the command around the library's Trainer (vorlen/train/trainer.h). It declares
// the options, parses them, checks them before any rank starts, builds the pipeline model of
// the job and hands it to the Trainer on every rank.
#include <torch/torch.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "tools/commands.h"
#include "tools/job.h"
#include "tools/launcher.h"
#include "vorlen/train/trainer.h"

namespace vorlen::tools {

namespace {

using train::TrainOptions;

struct TrainCommand {
  LaunchOptions launch;
  JobSpec job;
  TrainOptions train;
};

const OptionTable<TrainOptions>& train_options() {
  static const OptionTable<TrainOptions> table = [] {
    using O = TrainOptions;
    OptionTable<O> t;
    t.section("input");
    t.value("model", &O::model, "DIR", "Hugging Face checkpoint directory to start from").required();
    t.value("data", &O::data, "FILE",
            "token ids: a .npy 1-D array of any integer dtype, a *.txt file (read as bytes), or raw tokens "
            "with --data-format")
        .required();
    t.value("data-format", &O::data_format, "FORMAT", "how --data and --eval-data are read")
        .choices({{"auto", ".npy by its header, *.txt as bytes; other files need a format"},
                  {"u16", "raw little-endian 16-bit token ids"},
                  {"u32", "raw little-endian 32-bit token ids"},
                  {"bytes", "every byte a token (byte-level models)"}});
    t.value("cache-dir", &O::cache_dir, "DIR", "per-stage cache of the converted weights")
        .default_text("DIR-parallel beside --model");
    t.value("resume", &O::resume, "DIR",
            "continue a run from a checkpoint: a --save directory (its latest complete step) or one of its "
            "step-NNNNNNNN directories; at any tp x pp x dp")
        .default_text("none: a new run");
    return t;
  }();
  return table;
}

const OptionTable<TrainOptions>& training_options() {
  static const OptionTable<TrainOptions> table = [] {
    using O = TrainOptions;
    OptionTable<O> t;
    t.section("training");
    t.value("grad-accum", &O::grad_accum, "M", "micro-batches per step (a step takes B x M x dp samples)").min(1);
    t.value("steps", &O::steps, "N", "optimiser steps of the whole run (a resumed run continues to N)").min(0);
    t.value("lr", &O::lr, "X", "peak learning rate (AdamW)");
    t.value("min-lr", &O::min_lr, "X", "decay the rate along a cosine to X after the warm-up")
        .default_text("none: a constant rate");
    t.value("warmup", &O::warmup, "N", "steps of linear warm-up").min(0);
    t.value("weight-decay", &O::weight_decay, "X", "decoupled weight decay");
    t.value("beta1", &O::beta1, "X", "AdamW first-moment decay");
    t.value("beta2", &O::beta2, "X", "AdamW second-moment decay");
    t.value("eps", &O::eps, "X", "AdamW epsilon");
    t.value("clip-grad", &O::clip_grad, "X", "clip gradients to this global L2 norm; 0 turns clipping off");
    t.on("shuffle", &O::shuffle, "a seeded (--seed) order of the samples in each epoch instead of file order");
    t.section("evaluation");
    t.value("eval-data", &O::eval_data, "FILE", "held-out token data to evaluate on (read like --data)")
        .default_text("none");
    t.value("eval-fraction", &O::eval_fraction, "F",
            "hold out the last fraction F of --data for evaluation instead (never trained on)");
    t.value("eval-every", &O::eval_every, "N", "evaluate every N steps, and at the end; 0 = only at the end").min(0);
    t.value("eval-batches", &O::eval_batches, "K", "batches of B x M x dp samples per evaluation").min(1);
    t.section("output");
    t.value("save", &O::save, "DIR",
            "write resumable checkpoints to DIR/step-NNNNNNNN/ at the end (and with --save-every); DIR/latest "
            "names the newest; SIGTERM or SIGINT saves one and stops (vorlen merge --in DIR joins the latest)")
        .default_text("none: nothing saved");
    t.value("save-every", &O::save_every, "N", "also save every N steps; 0 = only at the end").min(0);
    t.value("keep-last", &O::keep_last, "K", "keep only the newest K checkpoints; 0 keeps all").min(0);
    t.on("background-save", &O::background_save, "write checkpoints on a background thread while training goes on");
    t.value("json-log", &O::json_log, "FILE",
            "append JSON lines: a header per run, then per step: step, loss, grad_norm, lr, tokens_per_s, time");
    return t;
  }();
  return table;
}

const OptionTable<TrainCommand>& train_command() {
  static const OptionTable<TrainCommand> table = [] {
    OptionTable<TrainCommand> t("vorlen train --model DIR --data FILE [options]",
                                "Trains a Hugging Face checkpoint with tensor, pipeline and data parallelism,\n"
                                "reports every step and saves resumable checkpoints.");
    t.include(&TrainCommand::launch, launch_options());
    t.include(&TrainCommand::train, train_options());
    t.include(&TrainCommand::job, job_options());
    t.include(&TrainCommand::train, training_options());
    return t;
  }();
  return table;
}

nlohmann::json job_settings(const JobSpec& s) {
  return {{"tp", s.tp},
          {"pp", s.pp},
          {"virtual_stages", s.virtual_stages},
          {"layout", s.layout},
          {"partition", s.partition},
          {"split_dlayer", s.split_dlayer},
          {"seq_len", s.seq_len},
          {"micro_batch", s.micro_batch},
          {"activation_checkpoint_interval", s.activation_checkpoint_interval},
          {"checkpoint_grad_step", s.checkpoint_grad_step},
          {"low_mem", s.low_mem},
          {"device", s.device},
          {"dtype", s.dtype},
          {"seed", s.seed}};
}

void check(const TrainCommand& c, int world) {
  const auto base = load_model_config(c.train.model);
  validate_job(c.job, base, world, c.train.grad_accum);
  // Outputs are checked before the run rather than failing after it.
  if (!c.train.save.empty()) check_save_dir(c.train.save, c.job.tp, c.job.pp);
  if (!c.train.json_log.empty()) check_output_path("json-log", c.train.json_log, false);
  const TrainOptions& o = c.train;
  if (o.save_every > 0 && o.save.empty()) throw UsageError("--save-every needs --save DIR");
  if (o.keep_last > 0 && o.save.empty()) throw UsageError("--keep-last needs --save DIR");
  if (o.background_save && o.save.empty()) throw UsageError("--background-save needs --save DIR");
  if (o.eval_fraction < 0 || o.eval_fraction >= 1)
    throw UsageError(str_cat("--eval-fraction must lie in [0, 1), got ", o.eval_fraction));
  if (o.eval_fraction > 0 && !o.eval_data.empty()) throw UsageError("give --eval-data or --eval-fraction, not both");
  if (o.eval_every > 0 && o.eval_data.empty() && o.eval_fraction == 0)
    throw UsageError("--eval-every needs --eval-data FILE or --eval-fraction F");
  if (o.eval_batches < 1) throw UsageError(str_cat("--eval-batches must be at least 1, got ", o.eval_batches));
  train::check_train_options(o, base, c.job.seq_len);
}

int run(const TrainCommand& c, const Args& args) {
  const auto base = load_model_config(c.train.model);
  const JobSpec spec = c.job;
  train::TrainJob job;
  job.model = build_model(spec, base);
  job.stage_inputs = [spec](const at::Tensor& ids, const at::Tensor& targets) {
    return stage_inputs(spec, ids, targets);
  };
  job.seq_len = spec.seq_len;
  job.micro_batch = spec.micro_batch;
  job.seed = spec.seed;
  job.settings = job_settings(spec);
  job.command_line = {"vorlen", "train"};
  job.command_line.insert(job.command_line.end(), args.begin(), args.end());
  return train::Trainer(c.train, std::move(job)).run();
}

}  // namespace

int cmd_train(const Args& args) {
  const auto& table = train_command();
  if (wants_help(args)) {
    std::cout << table.help();
    return 0;
  }
  const TrainCommand c = table.parse(args);
  return run_distributed({"train", table.without(args, {"nproc"}), c.launch.nproc, [&](int world) { check(c, world); },
                          [&] { return run(c, args); }});
}

}  // namespace vorlen::tools
