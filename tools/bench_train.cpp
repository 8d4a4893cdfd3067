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

JobSpec bench_job() {
  JobSpec j;
  j.seq_len = 512;
  j.micro_batch = 4;
  return j;
}

struct BenchTrainOptions {
  LaunchOptions launch;
  std::string preset = "small";
  JobSpec job = bench_job();
  int grad_accum = 8;
  int steps = 5;
  int warmup_steps = 2;
  std::string profile;  // path prefix of a Chrome trace of one step; empty: none
};

std::string num(double x, const char* f = "%.1f") {
  char buf[64];
  std::snprintf(buf, sizeof(buf), f, x);
  return buf;
}

int bench(const BenchTrainOptions& o) {
  const JobSpec& spec = o.job;
  const auto base = preset_config(o.preset);
  const int64_t M = o.grad_accum, steps = o.steps, warmup = o.warmup_steps;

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
  if (!o.profile.empty()) {
    // One step under LibTorch's profiler: a Chrome trace of every operator, per rank.
    const std::string path = o.profile + ".rank" + std::to_string(ps::get_rank()) + ".json";
    {
      torch::autograd::profiler::RecordProfile guard(path);
      engine.train_batch(inputs);
    }
    say0("profile written to " + o.profile + ".rank<R>.json");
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

const OptionTable<BenchTrainOptions>& bench_train_options() {
  static const OptionTable<BenchTrainOptions> table = [] {
    using O = BenchTrainOptions;
    OptionTable<O> t("vorlen bench train [options]",
                     "Training throughput of a preset model on random tokens, against the fp32 GEMM\n"
                     "throughput of this machine measured in the same run.");
    t.include(&O::launch, launch_options());
    t.section("benchmark");
    t.value("preset", &O::preset, "tiny|small", "the model").choices({{"tiny", ""}, {"small", ""}});
    t.value("grad-accum", &O::grad_accum, "M", "micro-batches per step").min(1);
    t.value("steps", &O::steps, "N", "timed steps; the median one is reported").min(1);
    t.value("warmup-steps", &O::warmup_steps, "N", "untimed steps first").min(0);
    t.value("profile", &O::profile, "PREFIX", "write a Chrome trace of one extra step to PREFIX.rank<R>.json")
        .default_text("none");
    t.include(&O::job, job_options());
    return t;
  }();
  return table;
}

}  // namespace

std::string bench_train_help() { return bench_train_options().help(); }

int cmd_bench_train(const Args& args) {
  const auto& table = bench_train_options();
  if (wants_help(args)) {
    std::cout << table.help();
    return 0;
  }
  const BenchTrainOptions o = table.parse(args);
  return run_distributed({"bench train", table.without(args, {"nproc"}), o.launch.nproc,
                          [&](int world) { validate_job(o.job, preset_config(o.preset), world); },
                          [&] { return bench(o); }});
}

}  // namespace vorlen::tools
