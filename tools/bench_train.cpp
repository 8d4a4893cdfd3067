// vorlen bench train: training throughput of a preset model on random tokens, against the
// fp32 GEMM throughput of this machine measured in the same run.
#include <ATen/Parallel.h>
#include <torch/csrc/autograd/profiler_legacy.h>
#include <torch/torch.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "tools/commands.h"
#include "tools/job.h"
#include "tools/launcher.h"
#include "tools/presets.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/threads.h"
#include "vorlen/pipe/engine.h"

namespace vorlen::tools {

namespace ps = core::parallel_state;

namespace {

Flags bench_flags(const Args& args) {
  std::set<std::string> valued = kModelFlags;
  for (const char* v : {"preset", "grad-accum", "steps", "warmup-steps", "nproc", "profile"}) valued.insert(v);
  Flags f(args, valued, kModelSwitches);
  if (!f.positional().empty()) throw UsageError("unexpected argument '" + f.positional()[0] + "'");
  return f;
}

std::string num(double x, const char* f = "%.1f") {
  char buf[64];
  std::snprintf(buf, sizeof(buf), f, x);
  return buf;
}

int bench_worker(const Args& args) {
  Flags f = bench_flags(args);
  // Defaults of the benchmark: sequence 512, micro-batch 4, 8 micro-batches per step.
  Args with_defaults = args;
  if (!f.has("seq-len")) with_defaults.insert(with_defaults.end(), {"--seq-len", "512"});
  if (!f.has("micro-batch")) with_defaults.insert(with_defaults.end(), {"--micro-batch", "4"});
  f = bench_flags(with_defaults);
  const JobSpec spec = parse_job(f);
  const auto base = preset_config(f.str("preset", "small"));
  const int64_t M = f.integer("grad-accum", 8), steps = f.integer("steps", 5), warmup = f.integer("warmup-steps", 2);
  if (M < 1 || steps < 1 || warmup < 0) throw UsageError("--grad-accum and --steps must be positive");

  // The machine's limit, measured by rank 0 on all cores, before and after the training
  // phase (the median of each, averaged: throughput drifts on shared machines). The other
  // ranks sleep meanwhile rather than wait in a collective, which would spin and take cores
  // from the measurement.
  auto measure_gemm = [&]() {
    const int threads = at::get_num_threads();
    double gemm = 0;
    if (ps::get_rank() == 0) {
      at::set_num_threads(core::available_cores());
      gemm = measure_gemm_gflops(2048, 15);
      at::set_num_threads(threads);
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(4));
    }
    at::Tensor g = at::full({1}, gemm, at::kDouble);
    ps::get_world_group()->all_reduce(g);
    return g.item<double>();
  };
  const double gemm_before = measure_gemm();

  auto model = build_model(spec, base);
  pipe::PipelineEngine engine(model, pipe::EngineOptions().micro_batches(static_cast<int>(M)).lr(1e-4).clip_grad(1.0));
  const int64_t B = spec.micro_batch, S = spec.seq_len, D = ps::get_data_parallel_world_size();
  at::Generator gen = at::detail::createCPUGenerator(1234 + ps::get_data_parallel_rank());
  auto inputs = [&](int) {
    at::Tensor tokens = at::randint(0, base.vocab_size(), {B, S + 1}, gen, at::kLong);
    return stage_inputs(spec, tokens.narrow(1, 0, S).contiguous(), tokens.narrow(1, 1, S).contiguous());
  };
  for (int64_t i = 0; i < warmup; ++i) engine.train_batch(inputs);
  if (f.has("profile")) {
    // One step under LibTorch's profiler: a Chrome trace of every operator, per rank.
    const std::string path = f.str("profile") + ".rank" + std::to_string(ps::get_rank()) + ".json";
    {
      torch::autograd::profiler::RecordProfile guard(path);
      engine.train_batch(inputs);
    }
    say0("profile written to " + f.str("profile") + ".rank<R>.json");
  }
  pipe::StepTimings sum;
  auto t0 = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < steps; ++i) {
    engine.train_batch(inputs);
    const auto& t = engine.last_timings();
    sum.forward += t.forward, sum.backward += t.backward, sum.optimizer += t.optimizer;
    sum.p2p_wait += t.p2p_wait, sum.data_parallel += t.data_parallel, sum.reductions += t.reductions;
    sum.schedule += t.schedule, sum.total += t.total;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double gemm = (gemm_before + measure_gemm()) / 2;
  const double tokens = static_cast<double>(B * M * D * S) * steps;
  const double N = static_cast<double>(count_model_parameters(base));
  const double flops = 6.0 * N * tokens + 6.0 * base.num_hidden_layers() * base.hidden_size() * S * tokens;
  const double model_gflops = flops / seconds / 1e9;
  say0("train tokens_per_s=" + num(tokens / seconds) + " model_gflops=" + num(model_gflops) +
       " gemm_gflops=" + num(gemm) + " mfu=" + num(model_gflops / gemm, "%.3f"));
  // Where rank 0's step time went (seconds per step).
  auto part = [&](const char* name, double s) {
    say0(std::string("part ") + name + " s_per_step=" + num(s / steps, "%.4f") +
         " share=" + num(s / sum.total, "%.3f"));
  };
  part("forward", sum.forward);
  part("backward", sum.backward);
  part("optimizer", sum.optimizer);
  part("communication", sum.p2p_wait + sum.data_parallel + sum.reductions);
  part("other",
       sum.total - sum.forward - sum.backward - sum.optimizer - sum.p2p_wait - sum.data_parallel - sum.reductions);
  return 0;
}

}  // namespace

int cmd_bench_train(const Args& args) {
  Flags f = bench_flags(args);
  const JobSpec spec = parse_job(f);
  validate_job(spec, preset_config(f.str("preset", "small")), static_cast<int>(f.integer("nproc", spec.tp * spec.pp)));
  return run_distributed(
      "bench",
      [&] {
        Args a{"train"};
        a.insert(a.end(), args.begin(), args.end());
        return a;
      }(),
      [](const Args& a) { return bench_worker(Args(a.begin() + 1, a.end())); });
}

}  // namespace vorlen::tools
