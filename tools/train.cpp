// vorlen train: load a Hugging Face checkpoint into the pipeline model, train it with the
// pipeline engine, report every step, and save per-rank shards under Hugging Face names.
#include <torch/torch.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "tools/commands.h"
#include "tools/data.h"
#include "tools/job.h"
#include "tools/launcher.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/pipe/engine.h"

namespace vorlen::tools {

namespace ps = core::parallel_state;

namespace {

const char* kTrainUsage =
    "usage: vorlen train --model DIR --data FILE [options]\n"
    "  --nproc N               start N local processes (N = tp x pp x dp)\n"
    "  --tp N --pp N           tensor- and pipeline-parallel sizes (1)\n"
    "  --layout fused|per-layer   one fused stage per rank (default) or one engine layer per block\n"
    "  --partition b0,b1,...   stage boundaries (units: fused: embedding, half-layers, head;\n"
    "                          per-layer: engine layers)\n"
    "  --no-split-dlayer       per-layer layout: whole decoder layers\n"
    "  --seq-len S (256) --micro-batch B (1) --grad-accum M (micro-batches per step, 4)\n"
    "  --steps N (10) --lr X (3e-4) --min-lr X (cosine decay to it) --warmup N (0)\n"
    "  --weight-decay X (0.0) --beta1 X (0.9) --beta2 X (0.95) --eps X (1e-8)\n"
    "  --clip-grad X (1.0; 0 turns clipping off) --seed N (0) --shuffle\n"
    "  --checkpoint-interval N (0 = off) --checkpoint-grad-step N (1) --low-mem\n"
    "  --device NAME (cpu) --dtype float32|bfloat16 --cache-dir DIR\n"
    "  --save DIR --save-every N --background-save --json-log FILE\n";

std::string fmt(const char* f, double x) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), f, x);
  return buf;
}

Flags train_flags(const Args& args) {
  std::set<std::string> valued = kModelFlags;
  for (const char* v : {"model", "data", "grad-accum", "steps", "lr", "min-lr", "warmup", "weight-decay", "beta1",
                        "beta2", "eps", "clip-grad", "cache-dir", "save", "save-every", "json-log", "nproc"})
    valued.insert(v);
  std::set<std::string> switches = kModelSwitches;
  for (const char* s : {"background-save", "shuffle"}) switches.insert(s);
  Flags f(args, valued, switches);
  if (!f.positional().empty()) throw UsageError("unexpected argument '" + f.positional()[0] + "'");
  return f;
}

int train_worker(const Args& args) {
  Flags f = train_flags(args);
  const JobSpec spec = parse_job(f);
  const std::string model_dir = f.str("model"), data_path = f.str("data");
  const int64_t M = f.integer("grad-accum", 4), steps = f.integer("steps", 10);
  const int64_t save_every = f.integer("save-every", 0);
  if (M < 1) throw UsageError("--grad-accum must be at least 1");
  if (steps < 0) throw UsageError("--steps must not be negative");
  if (f.has("save-every") && !f.has("save")) throw UsageError("--save-every needs --save DIR");
  const double lr = f.real("lr", 3e-4);

  const auto base = load_model_config(model_dir);
  validate_job(spec, base, ps::get_world_size());
  TokenData data(data_path, spec.seq_len, base.vocab_size());
  if (f.on("shuffle")) data.shuffle(spec.seed);

  auto model = build_model(spec, base);
  model->from_pretrained(model_dir, f.str("cache-dir", ""));

  pipe::EngineOptions eo;
  eo.micro_batches(static_cast<int>(M))
      .lr(lr)
      .min_lr(f.real("min-lr", lr))
      .warmup_steps(f.integer("warmup", 0))
      .total_steps(std::max<int64_t>(steps, 1))
      .lr_schedule(f.has("min-lr") ? "cosine" : "constant")
      .weight_decay(f.real("weight-decay", 0.0))
      .beta1(f.real("beta1", 0.9))
      .beta2(f.real("beta2", 0.95))
      .eps(f.real("eps", 1e-8))
      .clip_grad(f.real("clip-grad", 1.0));
  pipe::PipelineEngine engine(model, eo);

  const int64_t B = spec.micro_batch, D = ps::get_data_parallel_world_size(), d = ps::get_data_parallel_rank();
  const int64_t tokens_per_step = B * M * D * spec.seq_len;
  std::ofstream json;
  if (f.has("json-log") && ps::get_rank() == 0) {
    json.open(f.str("json-log"), std::ios::app);
    if (!json) throw FormatError("cannot open --json-log file " + f.str("json-log"));
  }
  say0(str_cat("training ", count_model_parameters(base), " parameters: tp ", spec.tp, " x pp ", spec.pp, " x dp ", D,
               ", layout ", spec.layout, ", ", data.num_samples(), " samples of ", spec.seq_len, " tokens, ",
               tokens_per_step, " tokens per step"));
  const bool background = f.on("background-save");
  auto save = [&](const std::string& dir) { model->save_pretrained(dir, true, background); };

  double first_loss = 0, loss = 0, total_s = 0;
  for (int64_t step = 0; step < steps; ++step) {
    const int64_t first_sample = step * B * M * D;
    auto t0 = std::chrono::steady_clock::now();
    loss = engine.train_batch([&](int m) {
      auto [ids, targets] = data.batch(first_sample + (d * M + m) * B, B);
      return stage_inputs(spec, ids, targets);
    });
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    total_s += s;
    if (step == 0) first_loss = loss;
    say0(str_cat("step ", step + 1, "/", steps, " loss ", fmt("%.4f", loss), " grad_norm ",
                 fmt("%.4f", engine.last_grad_norm()), " lr ", fmt("%.3e", engine.last_lr()), " tokens/s ",
                 fmt("%.0f", tokens_per_step / s)));
    if (json.is_open()) {
      json << "{\"step\": " << step + 1 << ", \"loss\": " << fmt("%.17g", loss)
           << ", \"grad_norm\": " << fmt("%.17g", engine.last_grad_norm())
           << ", \"lr\": " << fmt("%.17g", engine.last_lr())
           << ", \"tokens_per_s\": " << fmt("%.1f", tokens_per_step / s) << "}" << std::endl;
    }
    if (save_every > 0 && (step + 1) % save_every == 0 && step + 1 < steps)
      save(f.str("save") + "/step-" + std::to_string(step + 1));
  }
  if (steps > 0)
    say0(str_cat("done: ", steps, " steps in ", fmt("%.1f", total_s), " s, loss ", fmt("%.4f", first_loss), " -> ",
                 fmt("%.4f", loss), ", ", fmt("%.0f", tokens_per_step * steps / total_s), " tokens/s"));
  if (f.has("save")) save(f.str("save"));
  model->wait_for_saves();
  return 0;
}

}  // namespace

int cmd_train(const Args& args) {
  for (const auto& a : args)
    if (a == "--help" || a == "-h") {
      std::cout << kTrainUsage;
      return 0;
    }
  // Usage errors surface once, before any worker starts.
  Flags f = train_flags(args);
  const JobSpec spec = parse_job(f);
  const auto base = load_model_config(f.str("model"));
  f.str("data");
  validate_job(spec, base, static_cast<int>(f.integer("nproc", spec.tp * spec.pp)));
  if (f.integer("grad-accum", 4) < 1) throw UsageError("--grad-accum must be at least 1");
  if (f.integer("steps", 10) < 0) throw UsageError("--steps must not be negative");
  for (const char* x : {"lr", "min-lr", "weight-decay", "beta1", "beta2", "eps", "clip-grad"}) f.real(x, 0);
  // Outputs are checked before the run rather than failing after it.
  if (f.has("save")) check_save_dir(f.str("save"), spec.tp, spec.pp);
  if (f.has("json-log")) check_output_path("json-log", f.str("json-log"), false);
  return run_distributed("train", args, train_worker);
}

}  // namespace vorlen::tools
