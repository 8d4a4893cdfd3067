// vorlen train: load a Hugging Face checkpoint into the pipeline model, train it with the
// pipeline engine, report every step, and save per-rank shards under Hugging Face names.
//
// The run (check_train_options, train) takes a TrainOptions and knows nothing of the command
// line; the command below only declares the options, parses them and starts the ranks.
#include "tools/train.h"

#include <torch/torch.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>

#include "tools/commands.h"
#include "tools/data.h"
#include "tools/json_log.h"
#include "tools/launcher.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/pipe/engine.h"

namespace vorlen::tools {

namespace ps = core::parallel_state;

namespace {

std::string fmt(const char* f, double x) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), f, x);
  return buf;
}

pipe::EngineOptions engine_options(const TrainOptions& o) {
  pipe::EngineOptions eo;
  eo.micro_batches(o.grad_accum)
      .lr(o.lr)
      .min_lr(o.min_lr.value_or(o.lr))
      .warmup_steps(o.warmup)
      .total_steps(std::max<int64_t>(o.steps, 1))
      .lr_schedule(o.min_lr ? "cosine" : "constant")
      .weight_decay(o.weight_decay)
      .beta1(o.beta1)
      .beta2(o.beta2)
      .eps(o.eps)
      .clip_grad(o.clip_grad);
  return eo;
}

}  // namespace

void check_train_options(const TrainOptions& o, int world_size) {
  const auto base = load_model_config(o.model);
  validate_job(o.job, base, world_size);
  if (o.save_every > 0 && o.save.empty()) throw UsageError("--save-every needs --save DIR");
  // Outputs are checked before the run rather than failing after it.
  if (!o.save.empty()) check_save_dir(o.save, o.job.tp, o.job.pp);
  if (!o.json_log.empty()) check_output_path("json-log", o.json_log, false);
}

int train(const TrainOptions& o) {
  const JobSpec& spec = o.job;
  const auto base = load_model_config(o.model);
  validate_job(spec, base, ps::get_world_size());
  TokenData data(o.data, spec.seq_len, base.vocab_size());
  if (o.shuffle) data.shuffle(spec.seed);

  auto model = build_model(spec, base);
  model->from_pretrained(o.model, o.cache_dir);
  pipe::PipelineEngine engine(model, engine_options(o));

  const int64_t B = spec.micro_batch, M = o.grad_accum;
  const int64_t D = ps::get_data_parallel_world_size(), d = ps::get_data_parallel_rank();
  const int64_t tokens_per_step = B * M * D * spec.seq_len;
  std::optional<JsonLinesFile> log;
  if (!o.json_log.empty() && ps::get_rank() == 0) log.emplace("--json-log", o.json_log);
  say0(str_cat("training ", count_model_parameters(base), " parameters: tp ", spec.tp, " x pp ", spec.pp, " x dp ", D,
               ", layout ", spec.layout, ", ", data.num_samples(), " samples of ", spec.seq_len, " tokens, ",
               tokens_per_step, " tokens per step"));
  auto save = [&](const std::string& dir) { model->save_pretrained(dir, true, o.background_save); };

  double first_loss = 0, loss = 0, total_s = 0;
  for (int64_t step = 0; step < o.steps; ++step) {
    const int64_t first_sample = step * B * M * D;
    auto t0 = std::chrono::steady_clock::now();
    loss = engine.train_batch([&](int m) {
      auto [ids, targets] = data.batch(first_sample + (d * M + m) * B, B);
      return stage_inputs(spec, ids, targets);
    });
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    total_s += s;
    if (step == 0) first_loss = loss;
    say0(str_cat("step ", step + 1, "/", o.steps, " loss ", fmt("%.4f", loss), " grad_norm ",
                 fmt("%.4f", engine.last_grad_norm()), " lr ", fmt("%.3e", engine.last_lr()), " tokens/s ",
                 fmt("%.0f", tokens_per_step / s)));
    if (log)
      log->append({{"step", step + 1},
                   {"loss", loss},
                   {"grad_norm", engine.last_grad_norm()},
                   {"lr", engine.last_lr()},
                   {"tokens_per_s", std::round(tokens_per_step / s * 10) / 10}});
    if (o.save_every > 0 && (step + 1) % o.save_every == 0 && step + 1 < o.steps)
      save(o.save + "/step-" + std::to_string(step + 1));
  }
  if (o.steps > 0)
    say0(str_cat("done: ", o.steps, " steps in ", fmt("%.1f", total_s), " s, loss ", fmt("%.4f", first_loss), " -> ",
                 fmt("%.4f", loss), ", ", fmt("%.0f", tokens_per_step * o.steps / total_s), " tokens/s"));
  if (!o.save.empty()) save(o.save);
  model->wait_for_saves();
  if (log) log->close();
  return 0;
}

// ---------------------------------------------------------------------------------------
// The command.

namespace {

struct TrainCommand {
  LaunchOptions launch;
  TrainOptions train;
};

const OptionTable<TrainOptions>& train_options() {
  static const OptionTable<TrainOptions> table = [] {
    using O = TrainOptions;
    OptionTable<O> t;
    t.section("input");
    t.value("model", &O::model, "DIR", "Hugging Face checkpoint directory to start from").required();
    t.value("data", &O::data, "FILE", "token ids: a .npy 1-D integer array, or any other file read as bytes")
        .required();
    t.value("cache-dir", &O::cache_dir, "DIR", "per-stage cache of the converted weights")
        .default_text("DIR-parallel beside --model");
    t.include(&O::job, job_options());
    t.section("training");
    t.value("grad-accum", &O::grad_accum, "M", "micro-batches per step (a step takes B x M x dp samples)").min(1);
    t.value("steps", &O::steps, "N", "optimiser steps").min(0);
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
    t.section("output");
    t.value("save", &O::save, "DIR", "write the per-rank shards here at the end (merge them with vorlen merge)")
        .default_text("none: nothing saved");
    t.value("save-every", &O::save_every, "N", "also save every N steps, to DIR/step-N; 0 = only at the end").min(0);
    t.on("background-save", &O::background_save, "write the shards on a background thread while training goes on");
    t.value("json-log", &O::json_log, "FILE",
            "append one JSON object per step: step, loss, grad_norm, lr, tokens_per_s");
    return t;
  }();
  return table;
}

const OptionTable<TrainCommand>& train_command() {
  static const OptionTable<TrainCommand> table = [] {
    OptionTable<TrainCommand> t("vorlen train --model DIR --data FILE [options]",
                                "Trains a Hugging Face checkpoint with tensor, pipeline and data parallelism,\n"
                                "reports every step and saves per-rank shards.");
    t.include(&TrainCommand::launch, launch_options());
    t.include(&TrainCommand::train, train_options());
    return t;
  }();
  return table;
}

}  // namespace

int cmd_train(const Args& args) {
  const auto& table = train_command();
  if (wants_help(args)) {
    std::cout << table.help();
    return 0;
  }
  const TrainCommand c = table.parse(args);
  return run_distributed({"train", table.without(args, {"nproc"}), c.launch.nproc,
                          [&](int world) { check_train_options(c.train, world); }, [&] { return train(c.train); }});
}

}  // namespace vorlen::tools
