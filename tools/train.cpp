// vorlen train: the command around the library's Trainer (vorlen/train/trainer.h). It declares
// the options, parses them, checks them before any rank starts, builds the pipeline model of
// the job and hands it to the Trainer on every rank.
#include <torch/torch.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "tools/commands.h"
#include "tools/corpus.h"
#include "tools/job.h"
#include "tools/launcher.h"
#include "vorlen/train/trainer.h"

namespace vorlen::tools {

namespace {

using train::TrainOptions;

/// Text data tokenized before training.
struct TextInput {
  std::string tokenizer;  // empty: the data holds token ids
};

// The most steps a run may count: far beyond any run, far from overflowing the sample counts.
constexpr int64_t kMaxSteps = int64_t(1) << 40;

struct TrainCommand {
  LaunchOptions launch;
  ModelLayout job;
  TrainOptions train;
  TextInput text;
};

const OptionTable<TextInput>& text_input_options() {
  static const OptionTable<TextInput> table = [] {
    OptionTable<TextInput> t;
    t.section("input");
    t.value("tokenizer", &TextInput::tokenizer, "DIR|FILE",
            "tokenize --data and --eval-data first (a text file is one document, a *.jsonl file one per line "
            "in its \"text\" field) with this tokenizer (a model directory or its tokenizer.json / "
            "tokenizer.model); the ids are kept in --cache-dir/tokens/, or .vorlen-tokens/ beside the data, and "
            "reused while data and tokenizer are unchanged; a .npy is read as token ids")
        .default_text("none: the data holds token ids");
    return t;
  }();
  return table;
}

const OptionTable<TrainOptions>& train_options() {
  static const OptionTable<TrainOptions> table = [] {
    using O = TrainOptions;
    OptionTable<O> t;
    t.section("input");
    t.value("model", &O::model, "DIR", "Hugging Face checkpoint directory to start from").required();
    t.value("data", &O::data, "FILE", kDataHelp).required();
    t.value("data-format", &O::data_format, "FORMAT", "how --data and --eval-data are read")
        .choices(data_format_choices());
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
    t.value("grad-accum", &O::grad_accum, "M", "micro-batches per step (a step takes B x M x dp samples)")
        .min(1)
        .max(1 << 20);
    t.value("steps", &O::steps, "N", "optimiser steps of the whole run (a resumed run continues to N)")
        .min(0)
        .max(kMaxSteps);
    t.value("lr", &O::lr, "X", "peak learning rate (AdamW)");
    t.value("min-lr", &O::min_lr, "X", "decay the rate along a cosine to X after the warm-up")
        .default_text("none: a constant rate");
    t.value("warmup", &O::warmup, "N", "steps of linear warm-up").min(0).max(kMaxSteps);
    t.value("weight-decay", &O::weight_decay, "X", "decoupled weight decay");
    t.value("beta1", &O::beta1, "X", "AdamW first-moment decay");
    t.value("beta2", &O::beta2, "X", "AdamW second-moment decay");
    t.value("eps", &O::eps, "X", "AdamW epsilon");
    t.value("clip-grad", &O::clip_grad, "X", "clip gradients to this global L2 norm; 0 turns clipping off");
    t.value("zero", &O::zero, "0|1",
            "1: shard the AdamW moments over the data-parallel replicas (ZeRO stage 1); same updates, 1/dp of "
            "the optimiser memory; checkpoints are the same either way")
        .min(0)
        .max(1);
    t.on("shuffle", &O::shuffle, "a seeded (--seed) order of the samples in each epoch instead of file order");
    t.section("evaluation");
    t.value("eval-data", &O::eval_data, "FILE", "held-out token data to evaluate on (read like --data)")
        .default_text("none");
    t.value("eval-fraction", &O::eval_fraction, "F",
            "hold out the last fraction F of --data for evaluation instead (never trained on)");
    t.value("eval-every", &O::eval_every, "N", "evaluate every N steps, and at the end; 0 = only at the end")
        .min(0)
        .max(kMaxSteps);
    t.value("eval-batches", &O::eval_batches, "K", "batches of B x M x dp samples per evaluation").min(1).max(1 << 30);
    t.section("output");
    t.value("save", &O::save, "DIR",
            "write resumable checkpoints to DIR/step-NNNNNNNN/ at the end (and with --save-every); DIR/latest "
            "names the newest; SIGTERM or SIGINT saves one and stops (vorlen merge --in DIR joins the latest)")
        .default_text("none: nothing saved");
    t.value("save-every", &O::save_every, "N", "also save every N steps; 0 = only at the end").min(0).max(kMaxSteps);
    t.value("keep-last", &O::keep_last, "K", "keep only the newest K checkpoints; 0 keeps all").min(0).max(1 << 20);
    t.on("background-save", &O::background_save, "write checkpoints on a background thread while training goes on");
    t.value("save-dtype", &O::save_dtype, "float32|bfloat16",
            "dtype of the saved weights (config.json's torch_dtype says which); optimiser moments stay as they are")
        .choices({{"float32", ""}, {"bfloat16", ""}})
        .default_text("the parameters' dtype (float32 with --precision bf16)");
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
    t.include(&TrainCommand::text, text_input_options());
    t.include(&TrainCommand::job, layout_options());
    t.include(&TrainCommand::train, training_options());
    return t;
  }();
  return table;
}

// The text files --tokenizer tokenizes: --data and --eval-data unless they are .npy files.
std::vector<TokenCache> text_caches(const TrainCommand& c) {
  return text_data_caches({c.train.data, c.train.eval_data}, c.text.tokenizer, c.train.cache_dir);
}

// On every rank: the options with the text files replaced by their token files.
TrainOptions with_token_files(const TrainCommand& c) {
  TrainOptions o = c.train;
  for (const auto& cache : text_caches(c)) {
    const std::string tokens = token_file_on_rank(cache);
    for (std::string* f : {&o.data, &o.eval_data})
      if (*f == cache.data) *f = tokens;
  }
  return o;
}

void check(const TrainCommand& c, int world) {
  const auto base = load_model_config(c.train.model);
  check_text_data({c.train.data, c.train.eval_data}, c.text.tokenizer, c.train.data_format, base.vocab_size(),
                  c.train.model);
  validate_job(c.job, base, world, c.train.grad_accum);
  // Outputs are checked before the run rather than failing after it, and never overwrite
  // an input.
  const std::vector<InputPath> inputs = {
      {"model", c.train.model, true}, {"data", c.train.data, false}, {"eval-data", c.train.eval_data, false}};
  check_not_input("save", c.train.save, inputs);
  check_not_input("json-log", c.train.json_log, inputs);
  check_not_input("cache-dir", c.train.cache_dir, inputs);
  if (!c.train.save.empty()) check_save_dir(c.train.save, c.job.tp(), c.job.pp());
  if (!c.train.json_log.empty()) check_output_path("json-log", c.train.json_log, false);
  const TrainOptions& o = c.train;
  if (o.save_every > 0 && o.save.empty()) throw UsageError("--save-every needs --save DIR");
  if (o.keep_last > 0 && o.save.empty()) throw UsageError("--keep-last needs --save DIR");
  if (o.background_save && o.save.empty()) throw UsageError("--background-save needs --save DIR");
  if (!o.save_dtype.empty() && o.save.empty()) throw UsageError("--save-dtype needs --save DIR");
  if (o.eval_fraction < 0 || o.eval_fraction >= 1)
    throw UsageError(str_cat("--eval-fraction must lie in [0, 1), got ", o.eval_fraction));
  if (o.eval_fraction > 0 && !o.eval_data.empty()) throw UsageError("give --eval-data or --eval-fraction, not both");
  if (o.eval_every > 0 && o.eval_data.empty() && o.eval_fraction == 0)
    throw UsageError("--eval-every needs --eval-data FILE or --eval-fraction F");
  if (o.eval_batches < 1) throw UsageError(str_cat("--eval-batches must be at least 1, got ", o.eval_batches));
  train::check_train_options(o, base, c.job.seq_len());
  // The run's sample and token counts (and an evaluation's) must stay far inside int64.
  const int64_t dp = c.job.dp(world);
  int64_t per_step = 0, run_tokens = 0, eval_tokens = 0;
  if (__builtin_mul_overflow(c.job.micro_batch() * o.grad_accum, dp, &per_step) ||
      __builtin_mul_overflow(per_step, c.job.seq_len(), &per_step) ||
      __builtin_mul_overflow(per_step, std::max<int64_t>(o.steps, 1), &run_tokens) ||
      __builtin_mul_overflow(per_step, o.eval_batches, &eval_tokens) || run_tokens > (int64_t(1) << 60) ||
      eval_tokens > (int64_t(1) << 60))
    throw UsageError(str_cat("--steps ", o.steps, " (or --eval-batches ", o.eval_batches, ") x --micro-batch ",
                             c.job.micro_batch(), " x --grad-accum ", o.grad_accum, " x dp ", dp, " x --seq-len ",
                             c.job.seq_len(), " tokens is more than a run can count (2^60)"));
  check_memory(c.job, base, world, o.grad_accum, true);
}

int run(const TrainCommand& c, const Args& args) {
  const auto base = load_model_config(c.train.model);
  const ModelLayout layout = c.job;
  train::TrainJob job;
  job.model = build_model(layout, base);
  job.stage_inputs = [layout](const at::Tensor& ids, const at::Tensor& targets) {
    return stage_inputs(layout, ids, targets);
  };
  job.seq_len = layout.seq_len();
  job.micro_batch = layout.micro_batch();
  job.seed = layout.seed();
  job.grad_reduce_dtype = model::llama::dtype_from_name(layout.grad_reduce_dtype());
  job.settings = layout.to_json();
  job.command_line = {"vorlen", "train"};
  job.command_line.insert(job.command_line.end(), args.begin(), args.end());
  return train::Trainer(with_token_files(c), std::move(job)).run();
}

}  // namespace

int cmd_train(const Args& args) {
  const auto& table = train_command();
  if (wants_help(args)) {
    std::cout << table.help();
    return 0;
  }
  const TrainCommand c = table.parse(args);
  return run_distributed({"train", table.without(args, launcher_only_options()), c.launch,
                          [&](int world) {
                            check(c, world);
                            // The launcher, or a job of one process, tokenizes with every core.
                            if (c.launch.nproc > 0 || world == 1) build_text_data(text_caches(c));
                          },
                          [&] { return run(c, args); }});
}

}  // namespace vorlen::tools
