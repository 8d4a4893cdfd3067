// vorlen bench train: training throughput of a preset model on random tokens, as model FLOP
// utilisation: the work the model does per second against the peak of the cores it runs on.
//
//   work  = 6 N + 6 L H S FLOP per token: N the parameters that enter matrix products (two
//           FLOP per parameter forward, four backward), plus the causal attention score and
//           value products (half of 2 x 2 S H per layer forward, times three with backward);
//   peak  = sum over ranks of threads x the FMA rate of one core, measured at the start;
//   mfu   = work per median step / peak.
// Every figure of a precision comes from one step, the median one by wall time: its parts
// (forward, backward, optimizer, communication, and the rest) add up to it, and gemm_fraction
// is the share of it rank 0 spent inside the model's matrix products (the projections and the
// head, forward and backward). step_gemm_gflops is those products' rate within that step,
// model_gemm_gflops the rate of the same shapes run back to back before and after the timed
// steps: how close the step's products come to their best.
// With --lora-rank the base weights are frozen and only LoRA adapters train: their products'
// weight gradients are not computed, so the work is 4 N + 6 N_lora + 6 L H S FLOP per token
// (N_lora the adapters' parameters). Memory: each rank's peak of live tensor bytes from the
// model's construction to the last timed step (tensor_memory.h), and its peak resident size.
#include <ATen/Parallel.h>
#include <torch/csrc/autograd/profiler_legacy.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>

#include "tools/commands.h"
#include "tools/job.h"
#include "tools/launcher.h"
#include "tools/peak_flops.h"
#include "tools/tensor_memory.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/matmul.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/precision.h"
#include "vorlen/kernels/gemm.h"
#include "vorlen/model/llama/config/parallel_config.h"
#include "vorlen/model/llama/flops.h"
#include "vorlen/model/llama/init.h"
#include "vorlen/pipe/engine.h"
#include "vorlen/train/adapter_files.h"
#include "vorlen/train/lora.h"

namespace vorlen::tools {

namespace ps = core::parallel_state;
using model::llama::LlamaConfig;

namespace {

ModelLayout bench_job() {
  ModelLayout j;
  j.seq_len(512);
  j.micro_batch(4);
  return j;
}

struct BenchTrainOptions {
  LaunchOptions launch;
  std::string preset = "small";
  ModelLayout job = bench_job();
  int grad_accum = 8;
  int steps = 5;
  int warmup_steps = 2;
  int zero = 0;
  std::string profile;  // path prefix of a Chrome trace of one step; empty: none
  bool compare_precision = false;
  std::string weight_cast = "step";
  int64_t lora_rank = 0;      // > 0: LoRA adapters of this rank on every projection train, the base is frozen
  bool compare_full = false;  // with lora_rank: the whole model trained too, a step of each in turn
};

using model::llama::matmul_parameters;

// Model FLOP per token of what trains: the whole model, or (lora_parameters >= 0) the adapters.
double flop_per_token(const LlamaConfig& c, int64_t seq_len, int64_t lora_parameters = -1) {
  return lora_parameters < 0 ? model::llama::training_flops_per_token(c, seq_len)
                             : model::llama::adapter_training_flops_per_token(c, seq_len, lora_parameters);
}

double sum_over_ranks(double x) {
  at::Tensor t = at::full({1}, x, at::kDouble);
  ps::get_world_group()->all_reduce(t);
  return t.item<double>();
}

// A field of /proc/self/status in bytes (0 when unknown): VmHWM, the most this process has had
// resident; VmRSS, what it has now.
uint64_t status_bytes(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  const std::string format = std::string(field) + ": %lu kB";
  uint64_t kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, format.c_str(), &kb) == 1) break;
  std::fclose(f);
  return kb * 1024;
}

// One timed step of one rank: its wall time, the engine's parts and the time and work of its
// matrix products.
struct TimedStep {
  double wall = 0;
  pipe::StepTimings parts;
  core::matmul::ProductTotals products;
};

// The median step by wall time (the lower of the middle two for an even count): an actual
// step, so that its parts add up to it.
size_t median_step(const std::vector<TimedStep>& steps) {
  std::vector<size_t> order(steps.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return steps[a].wall < steps[b].wall; });
  return order[(order.size() - 1) / 2];
}

// GFLOP/s of this rank's matrix products at the model's shapes on its own threads, each on
// the path vorlen chooses for it: one micro-batch of tokens through each projection of a
// decoder layer (widths cut by tp) and the head, forward (x W^T) and both backward products
// (dy W, dy^T x), weighted as a step runs them (the layer's L times, the head once); the
// median of `runs` passes per shape. `paths` receives "name=path" per shape.
double model_gemm_gflops(const LlamaConfig& c, const ModelLayout& spec, int runs, std::string* paths = nullptr) {
  // The dtype the step's products run in: bfloat16 with --precision bf16 or --dtype bfloat16.
  const auto dtype = spec.precision() == "bf16" || spec.dtype() == "bfloat16" ? at::kBFloat16 : at::kFloat;
  double flops = 0, seconds = 0;
  for (const GemmShape& g : model_gemm_shapes(c, spec.micro_batch() * spec.seq_len(), spec.tp())) {
    const double rate = time_gemm(g, dtype, c10::nullopt, runs);
    const double f = 2.0 * static_cast<double>(g.m * g.n) * static_cast<double>(g.k) * static_cast<double>(g.count);
    flops += f, seconds += f / (rate * 1e9);
    if (paths)
      *paths += str_cat(paths->empty() ? "" : " ", g.name, "=",
                        kernels::path_name(kernels::choose_path(
                            kernels::GemmSpec::compact(dtype, dtype, g.m, g.n, g.k, g.trans_a, g.trans_b))));
  }
  return flops / seconds / 1e9;
}

// One precision's timed steps.
struct Run {
  std::string precision;
  std::string label;  // the precision, "-per-use" added for a per-use cast compared with per-step
  c10::optional<c10::ScalarType> compute;
  core::precision::CastMode cast;
  std::vector<TimedStep> steps;
  double gemm = 0;    // model-shape GEMM GFLOP/s in the precision's compute dtype, over ranks
  std::string paths;  // rank 0's product path per shape
  pipe::PipelineEngine* engine = nullptr;
  double per_token = 0;  // model FLOP per token of what trains
  // Tensor bytes: the model's parameters and moments, and the most a step added to them.
  int64_t resident = 0, step_peak = 0;
};

int bench(const BenchTrainOptions& o) {
  count_tensor_memory();
  const ModelLayout& spec = o.job;
  const auto base = preset_config(o.preset);
  const int threads = at::get_num_threads();

  // The peak: every rank measures one core at once (the clock of busy neighbours included).
  ps::barrier();
  const CorePeak core = measure_core_peak();
  const double total_threads = sum_over_ranks(threads);
  const double peak = sum_over_ranks(core.gflops * threads);
  // bfloat16 products against the bfloat16 dot-product peak (twice the FMA rate with
  // avx512_bf16; the float32 peak where bfloat16 runs widened).
  const double peak_bf16 = sum_over_ranks(core.peak_for(true) * threads);

  // With --compare-precision one model and engine train in both precisions, a step of each in
  // turn: the float32 parameters are the same, only the compute dtype switches between steps.
  // --weight-cast both likewise times bf16 with each weight cast once per step and at every use.
  using core::precision::CastMode;
  std::vector<Run> runs;
  for (const std::string& p :
       o.compare_precision ? std::vector<std::string>{"fp32", "bf16"} : std::vector<std::string>{spec.precision()}) {
    const auto compute = core::precision::parse_precision(p);
    if (compute && o.weight_cast == "both") {
      runs.push_back(Run{p, p, compute, CastMode::kPerStep, {}, 0, {}});
      runs.push_back(Run{p, p + "-per-use", compute, CastMode::kPerUse, {}, 0, {}});
    } else {
      runs.push_back(Run{p, p, compute, o.weight_cast == "use" ? CastMode::kPerUse : CastMode::kPerStep, {}, 0, {}});
    }
  }
  auto gemm_rates = [&](double weight) {
    for (auto& r : runs) {
      ModelLayout at = spec;
      at.precision(r.precision);
      r.gemm += weight * sum_over_ranks(model_gemm_gflops(base, at, 3, r.paths.empty() ? &r.paths : nullptr));
    }
  };
  gemm_rates(0.5);

  // What the process holds before the model (libraries, the GEMM measurements' buffers freed).
  const uint64_t base_rss = status_bytes("VmRSS");
  const auto engine_options = pipe::EngineOptions()
                                  .micro_batches(o.grad_accum)
                                  .lr(1e-4)
                                  .clip_grad(1.0)
                                  .grad_reduce_dtype(model::llama::dtype_from_name(spec.grad_reduce_dtype()))
                                  .zero(o.zero);
  auto model = build_model(spec, base);
  int64_t lora_parameters = -1;
  if (o.lora_rank > 0) {
    const auto lora = train::LoraAdapters::attach(
        *model, train::LoraConfig().rank(o.lora_rank).alpha(2.0 * static_cast<double>(o.lora_rank)), spec.seed());
    lora_parameters = train::adapter_parameters(lora->config(), base);
    say0(str_cat("lora r=", o.lora_rank, " on every projection: ", lora_parameters, " adapter parameters train, ",
                 matmul_parameters(base), " base parameters in matrix products are frozen"));
  }
  pipe::PipelineEngine engine(model, engine_options);
  // --compare-full: the whole model of the same preset trains beside the adapters.
  std::shared_ptr<model::llama::LlamaForCausalLMPipe> full_model;
  std::optional<pipe::PipelineEngine> full_engine;
  for (auto& r : runs) {
    r.engine = &engine;
    r.per_token = flop_per_token(base, spec.seq_len(), lora_parameters);
    if (o.lora_rank > 0) r.label += str_cat("-lora", o.lora_rank);
  }
  if (o.compare_full) {
    full_model = build_model(spec, base);
    full_engine.emplace(full_model, engine_options);
    Run full = runs.front();
    full.label = full.precision;
    full.engine = &*full_engine;
    full.per_token = flop_per_token(base, spec.seq_len());
    runs.insert(runs.begin(), full);
  }
  for (auto& r : runs) {
    for (const auto& p : r.engine->module().parameters()) r.resident += static_cast<int64_t>(p.nbytes());
    for (const auto& m : r.engine->optimizer().exp_avg()) r.resident += 2 * static_cast<int64_t>(m.nbytes());
  }
  const int64_t B = spec.micro_batch(), S = spec.seq_len(), D = ps::get_data_parallel_world_size();
  at::Generator gen = at::detail::createCPUGenerator(1234 + ps::get_data_parallel_rank());
  auto inputs = [&](int) {
    at::Tensor tokens = at::randint(0, base.vocab_size(), {B, S + 1}, gen, at::kLong);
    return stage_inputs(spec, tokens.narrow(1, 0, S).contiguous(), tokens.narrow(1, 1, S).contiguous());
  };
  auto select = [](const Run& r) {
    core::precision::set_compute_dtype(r.compute);
    core::precision::set_cast_mode(r.cast);
  };
  for (int i = 0; i < o.warmup_steps; ++i)
    for (auto& r : runs) {
      select(r);
      r.engine->train_batch(inputs);
    }
  if (!o.profile.empty()) {
    // One step under LibTorch's profiler: a Chrome trace of every operator, per rank.
    select(runs.back());
    const std::string path = o.profile + ".rank" + std::to_string(ps::get_rank()) + ".json";
    {
      torch::autograd::profiler::RecordProfile guard(path);
      engine.train_batch(inputs);
    }
    say0("profile written to " + o.profile + ".rank<R>.json (precision " + runs.back().precision + ")");
  }
  for (int i = 0; i < o.steps; ++i) {
    for (auto& r : runs) {
      select(r);
      const auto products = core::matmul::product_totals();
      reset_tensor_memory_peak();
      const int64_t live = tensor_memory_bytes();
      const auto t0 = std::chrono::steady_clock::now();
      r.engine->train_batch(inputs);
      TimedStep step;
      step.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      r.step_peak = std::max(r.step_peak, tensor_memory_peak_bytes() - live);
      step.parts = r.engine->last_timings();
      const auto after = core::matmul::product_totals();
      step.products = {after.flop - products.flop, after.seconds - products.seconds};
      r.steps.push_back(step);
    }
  }
  gemm_rates(0.5);

  const double tokens_per_step = static_cast<double>(B * o.grad_accum * D * S);
  const double per_token = runs.back().per_token;
  say0(str_cat("model preset=", o.preset, " N=", matmul_parameters(base),
               " (parameters in matrix products: all but the input embedding and the norm weights)"
               " mflop_per_token=",
               num(per_token / 1e6), lora_parameters < 0 ? " (6 N + 6 L H S)" : " (4 N + 6 N_lora + 6 L H S)"));
  say0(str_cat("peak threads=", static_cast<int64_t>(total_threads), " core_gflops=", num(peak / total_threads), " (",
               core.isa, " FMA loop; avx2 ", num(core.avx2_gflops), ", avx512 ", num(core.avx512_gflops),
               " on rank 0) peak_gflops=", num(peak), " core_bf16_gflops=", num(peak_bf16 / total_threads),
               core.bf16_gflops > 0 ? " (vdpbf16ps loop)" : " (no bf16 dot products: the fp32 peak)",
               " bf16_peak_gflops=", num(peak_bf16)));
  std::vector<double> rates;
  for (const auto& r : runs) {
    // Rank 0's median step, and the same step on every rank.
    const size_t chosen = static_cast<size_t>(sum_over_ranks(ps::get_rank() == 0 ? median_step(r.steps) : 0) + 0.5);
    const TimedStep& m = r.steps[chosen];
    const double step = m.wall;
    const double model_gflops = r.per_token * tokens_per_step / step / 1e9;
    const bool bf16 = r.compute == at::kBFloat16 || spec.dtype() == "bfloat16";
    const double p = bf16 ? peak_bf16 : peak;
    const double step_gemm = sum_over_ranks(m.products.seconds > 0 ? m.products.flop / m.products.seconds / 1e9 : 0);
    rates.push_back(tokens_per_step / step);
    say0("train precision=" + r.label + " tokens_per_s=" + num(rates.back()) + " step_s=" + num(step, "%.3f") +
         " (median of " + std::to_string(o.steps) + ") model_gflops=" + num(model_gflops) + " peak_gflops=" + num(p) +
         (bf16 ? " (bf16)" : " (fp32)") + " mfu=" + num(model_gflops / p, "%.3f") +
         " step_gemm_gflops=" + num(step_gemm) + " model_gemm_gflops=" + num(r.gemm) +
         " (back to back) gemm_fraction=" + num(m.products.seconds / step, "%.3f") +
         " (of the step, in matrix products)");
    say0("paths precision=" + r.label + " " + r.paths);
    // Where rank 0's median step went: its parts, the rest the time outside them.
    const auto& t = m.parts;
    auto part = [&](const char* name, double s) {
      say0("part precision=" + r.label + " " + name + " s_per_step=" + num(s, "%.4f") +
           " share=" + num(s / step, "%.3f"));
    };
    const double communication = t.p2p_wait + t.data_parallel + t.reductions;
    part("forward", t.forward);
    part("backward", t.backward);
    part("optimizer", t.optimizer);
    part("communication", communication);
    part("other", step - t.forward - t.backward - t.optimizer - communication);
  }
  for (size_t i = 1; i < runs.size(); ++i)
    say0("compare " + runs[i].label + "/" + runs[0].label + " tokens_per_s=" + num(rates[i] / rates[0], "%.3f") +
         " model_gemm_gflops=" + num(runs[i].gemm / runs[0].gemm, "%.3f") + " (steps alternating in one process)");
  // Memory: every rank's peak resident size and the AdamW moments it holds.
  {
    int64_t moments = 0;
    for (const auto& m : engine.optimizer().exp_avg()) moments += 2 * static_cast<int64_t>(m.nbytes());
    // The most the model, its gradients, moments and activations held at once.
    const int64_t tensor_peak = runs.back().resident + runs.back().step_peak;
    at::Tensor mine = at::tensor(
        {static_cast<int64_t>(status_bytes("VmHWM")), moments, static_cast<int64_t>(base_rss), tensor_peak}, at::kLong);
    const auto all = ps::get_world_group()->all_gather(mine);
    std::string line = str_cat("memory zero=", o.zero, " lora_rank=", o.lora_rank);
    auto mb = [](const at::Tensor& t, int i) { return num(static_cast<double>(t[i].item<int64_t>()) / 1e6); };
    for (size_t r = 0; r < all.size(); ++r)
      line += str_cat(" rank", r, "_peak_tensor_mb=", mb(all[r], 3), " rank", r, "_peak_rss_mb=", mb(all[r], 0),
                      " rank", r, "_before_model_rss_mb=", mb(all[r], 2), " rank", r, "_moments_mb=", mb(all[r], 1));
    say0(line);
    if (o.compare_full) {
      // Each model's own: its parameters and moments, and the most one of its steps added.
      const auto& f = runs.front();
      const auto& l = runs.back();
      const double full_mb = static_cast<double>(f.resident + f.step_peak) / 1e6;
      const double lora_mb = static_cast<double>(l.resident + l.step_peak) / 1e6;
      say0(str_cat("compare memory rank0 ", f.label, "_peak_tensor_mb=", num(full_mb), " ", l.label,
                   "_peak_tensor_mb=", num(lora_mb), " ratio=", num(lora_mb / full_mb, "%.3f")));
    }
  }
  // The pipeline bubble of every stage (its first data and tensor rank): the share of the
  // schedule spent neither in forward nor in backward, against the interleaved 1F1B ideal
  // (p - 1) / (V M + p - 1) of equal stages with free transfers.
  const int P = spec.pp();
  if (P > 1) {
    pipe::StepTimings sum;
    for (const auto& step : runs.front().steps) {
      const auto& t = step.parts;
      sum.schedule += t.schedule, sum.forward += t.forward, sum.backward += t.backward, sum.p2p_wait += t.p2p_wait;
    }
    at::Tensor mine = at::tensor({sum.schedule, sum.forward, sum.backward, sum.p2p_wait}, at::kDouble);
    const auto all = ps::get_world_group()->all_gather(mine);
    const double ideal = static_cast<double>(P - 1) / (spec.virtual_stages() * o.grad_accum + P - 1);
    std::string line = str_cat("bubble pp=", P, " virtual_stages=", spec.virtual_stages(),
                               " micro_batches=", o.grad_accum, " ideal=", num(ideal, "%.3f"));
    for (int stage = 0; stage < P; ++stage) {
      const double* t = all[static_cast<size_t>(ps::global_rank_of(stage, 0, 0))].data_ptr<double>();
      line += str_cat(" stage", stage, "=", num(t[0] > 0 ? (t[0] - t[1] - t[2]) / t[0] : 0, "%.3f"), " (p2p_wait ",
                      num(t[0] > 0 ? t[3] / t[0] : 0, "%.3f"), ")");
    }
    say0(line);
  }
  return 0;
}

const OptionTable<BenchTrainOptions>& bench_train_options() {
  static const OptionTable<BenchTrainOptions> table = [] {
    using O = BenchTrainOptions;
    OptionTable<O> t("vorlen bench train [options]",
                     "Training throughput of a preset model on random tokens: tokens/s, model FLOP\n"
                     "utilisation against the measured peak of the cores used, and the fraction of\n"
                     "GEMM throughput at the model's shapes.");
    t.include(&O::launch, launch_options());
    t.section("benchmark");
    t.value("preset", &O::preset, "tiny|small", "the model").choices({{"tiny", ""}, {"small", ""}});
    t.value("grad-accum", &O::grad_accum, "M", "micro-batches per step").min(1).max(1 << 20);
    t.value("steps", &O::steps, "N", "timed steps; the median one is reported").min(1).max(1 << 20);
    t.value("warmup-steps", &O::warmup_steps, "N", "untimed steps first").min(0).max(1 << 20);
    t.value("zero", &O::zero, "0|1", "1: shard the AdamW moments over the data-parallel replicas (ZeRO stage 1)")
        .min(0)
        .max(1);
    t.value("profile", &O::profile, "PREFIX", "write a Chrome trace of one extra step to PREFIX.rank<R>.json")
        .default_text("none");
    t.on("compare-precision", &O::compare_precision,
         "time fp32 and bf16 precision in one run: one model, a step of each in turn");
    t.value("lora-rank", &O::lora_rank, "R",
            "train LoRA adapters of rank R on every projection (alpha 2 R) with the base frozen; 0 trains every "
            "weight")
        .min(0)
        .max(1 << 16);
    t.on("compare-full", &O::compare_full,
         "with --lora-rank: train the whole model too, a step of each in turn, and compare speed and tensor "
         "memory");
    t.value("weight-cast", &O::weight_cast, "step|use|both", "with bf16 precision, cast each weight")
        .choices({{"step", "once per step, shared by every micro-batch"},
                  {"use", "at every use"},
                  {"both", "time both, a step of each in turn"}});
    t.include(&O::job, layout_options(LayoutUse::kBenchmark));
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
  return run_distributed(
      {"bench train", table.without(args, launcher_only_options()), o.launch,
       [&](int world) {
         if (o.compare_full && o.lora_rank == 0) throw UsageError("--compare-full compares with --lora-rank R");
         if (o.compare_full && o.compare_precision)
           throw UsageError("give --compare-full or --compare-precision, not both");
         if (o.compare_precision && o.job.dtype() != "float32")
           throw UsageError("--compare-precision trains float32 parameters; it does not take --dtype " + o.job.dtype());
         validate_job(o.job, preset_config(o.preset), world, o.grad_accum);
         check_memory(o.job, preset_config(o.preset), world, o.grad_accum, true, o.lora_rank > 0);
       },
       [&] { return bench(o); }});
}

}  // namespace vorlen::tools
