// vorlen bench generate: prefill and decode throughput of a preset model (random weights,
// random prompt ids, no eos) with the key/value cache, against
//   - the alternative without a cache: every new token costs the full forward over the whole
//     sequence; its rate is measured as one forward at the mean sequence length of decoding;
//   - the machine: prefill's matrix-product GFLOP/s against GEMM throughput measured on the
//     same ranks, and decode's weight traffic (every step reads every matrix weight once)
//     against the memory bandwidth of a large copy.
#include <ATen/Parallel.h>
#include <torch/csrc/autograd/profiler_legacy.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "tools/commands.h"
#include "tools/generate.h"
#include "tools/launcher.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/model/llama/generation/generation.h"
#include "vorlen/model/llama/init.h"

namespace vorlen::tools {

namespace ps = core::parallel_state;
namespace gen = model::llama::generation;
using model::llama::LlamaConfig;

namespace {

struct BenchGenerateOptions {
  LaunchOptions launch;
  std::string preset = "small";
  int64_t batch = 1;
  int64_t prompt_len = 128;
  int64_t new_tokens = 128;
  ModelLayout job;
  std::string profile;  // path prefix of a Chrome trace of one extra run; empty: none
};

// Weights that enter matrix products, over the whole model: attention and MLP projections of
// every layer and the head (the embedding is a lookup).
int64_t matmul_parameters(const LlamaConfig& c) {
  const int64_t H = c.hidden_size(), I = c.intermediate_size(), V = c.vocab_size(), L = c.num_hidden_layers();
  const int64_t D = c.head_dim(), Q = c.num_attention_heads() * D, KV = c.num_key_value_heads() * D;
  return L * ((Q + 2 * KV) * H + Q * H + 3 * I * H) + V * H;
}

double sum_over_ranks(double x) {
  at::Tensor t = at::full({1}, x, at::kDouble);
  ps::get_world_group()->all_reduce(t);
  return t.item<double>();
}

// GB/s of a copy of 256 MB (read + write counted), the median of 5.
double copy_bandwidth_gbps() {
  const int64_t n = 32 << 20;  // doubles
  at::Tensor a = at::rand({n}, at::kDouble), b = at::empty({n}, at::kDouble);
  b.copy_(a);
  std::vector<double> rates;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    b.copy_(a);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rates.push_back(2.0 * 8 * static_cast<double>(n) / s / 1e9);
  }
  std::sort(rates.begin(), rates.end());
  return rates[2];
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

gen::TokenRows random_prompts(int64_t rows, int64_t len, int64_t vocab, uint64_t seed) {
  at::Generator g = at::detail::createCPUGenerator(seed);
  at::Tensor ids = at::randint(0, vocab, {rows, len}, g, at::kLong);
  gen::TokenRows out(rows);
  for (int64_t b = 0; b < rows; ++b) {
    const int64_t* p = ids[b].data_ptr<int64_t>();
    out[b].assign(p, p + len);
  }
  return out;
}

int bench(const BenchGenerateOptions& o) {
  ModelLayout spec = o.job;
  const auto base = preset_config(o.preset, spec.dtype());
  const int64_t B = o.batch, P = o.prompt_len, N = o.new_tokens;
  spec.seq_len(P + N);
  spec.micro_batch(B);

  ps::barrier();
  const double gemm = sum_over_ranks(measure_gemm_gflops(1024, 5));
  const double bandwidth = sum_over_ranks(copy_bandwidth_gbps());

  auto model = build_model(spec, base);
  gen::CachedDecoder decoder(*model);
  gen::GenerationOptions g;
  g.sampling.temperature = 0;
  // Warm-up: thread pools, allocator and the rotary tables.
  g.max_new_tokens = std::min<int64_t>(N, 4);
  decoder.generate(random_prompts(B, P, base.vocab_size(), 1), g);

  // Three timed runs: prefill by its median run, decode by its median step over all runs.
  g.max_new_tokens = N;
  gen::GenerationResult r;
  std::vector<double> prefills, steps;
  for (int run = 0; run < 3; ++run) {
    r = decoder.generate(random_prompts(B, P, base.vocab_size(), 2 + run), g);
    prefills.push_back(r.prefill_seconds);
    steps.insert(steps.end(), r.step_seconds.begin(), r.step_seconds.end());
  }
  // Without a cache each decode step is a full forward at the sequence's length: measured at
  // the mean length decoding runs through, as a prefill of that length for the same rows.
  g.max_new_tokens = 1;
  const int64_t mean_len = P + N / 2;
  std::vector<double> fulls;
  for (int run = 0; run < 3; ++run)
    fulls.push_back(decoder.generate(random_prompts(B, mean_len, base.vocab_size(), 8 + run), g).prefill_seconds);

  if (!o.profile.empty()) {
    const std::string path = o.profile + ".rank" + std::to_string(ps::get_rank()) + ".json";
    {
      torch::autograd::profiler::RecordProfile guard(path);
      g.max_new_tokens = std::min<int64_t>(N, 8);
      decoder.generate(random_prompts(B, P, base.vocab_size(), 4), g);
    }
    say0("profile written to " + o.profile + ".rank<R>.json");
  }

  const double prefill_s = median(prefills);
  const double prefill_tps = static_cast<double>(r.prompt_tokens) / prefill_s;
  const double decode_tps_mean = static_cast<double>(r.decode_tokens) / r.decode_seconds;
  const double recompute_tps = static_cast<double>(B) / median(fulls);
  const double weights = static_cast<double>(matmul_parameters(base));
  const double prefill_gflops = 2.0 * weights * prefill_tps / 1e9;
  const double bytes = spec.dtype() == "bfloat16" ? 2.0 : 4.0;
  // Decode steps by their median: one step is short enough for a busy neighbour to stretch.
  const double step_s = median(steps);
  const double steps_per_s = 1.0 / step_s;
  const double weight_gbps = weights * bytes * steps_per_s / 1e9;
  const double decode_tps = static_cast<double>(B) * steps_per_s;

  say0(str_cat("model preset=", o.preset, " dtype=", spec.dtype(), " matmul_parameters=", matmul_parameters(base),
               " tp=", spec.tp(), " pp=", spec.pp(), " threads_rank0=", at::get_num_threads()));
  say0(str_cat("shape batch=", B, " prompt_len=", P, " new_tokens=", N));
  say0("prefill tokens_per_s=" + num(prefill_tps) + " seconds=" + num(prefill_s, "%.4f") + " (median of 3)" +
       " gflops=" + num(prefill_gflops) + " gemm_gflops=" + num(gemm) +
       " gemm_fraction=" + num(prefill_gflops / gemm, "%.3f"));
  say0("decode tokens_per_s=" + num(decode_tps) + " (median step) mean_tokens_per_s=" + num(decode_tps_mean) +
       " ms_per_step=" + num(1e3 * step_s, "%.2f") + " weight_gbps=" + num(weight_gbps) +
       " copy_gbps=" + num(bandwidth) + " bandwidth_fraction=" + num(weight_gbps / bandwidth, "%.3f"));
  say0("recompute tokens_per_s=" + num(recompute_tps) + " (full forward over " + std::to_string(mean_len) +
       " positions per new token, no cache) cache_speedup=" + num(decode_tps / recompute_tps, "%.2f"));
  return 0;
}

const OptionTable<BenchGenerateOptions>& bench_generate_options() {
  static const OptionTable<BenchGenerateOptions> table = [] {
    using O = BenchGenerateOptions;
    OptionTable<O> t("vorlen bench generate [options]",
                     "Generation throughput of a preset model (random weights and prompts) with the key/value\n"
                     "cache: prefill and decode tokens/s, against GEMM throughput, memory bandwidth and decoding\n"
                     "without the cache.");
    t.include(&O::launch, launch_options());
    t.section("benchmark");
    t.value("preset", &O::preset, "tiny|small", "the model").choices({{"tiny", ""}, {"small", ""}});
    t.value("batch", &O::batch, "B", "prompts generated together").min(1).max(1 << 20);
    t.value("prompt-len", &O::prompt_len, "P", "tokens per prompt").min(1).max(1 << 20);
    t.value("new-tokens", &O::new_tokens, "N", "new tokens per prompt (no eos stops them)").min(2).max(1 << 20);
    t.value("profile", &O::profile, "PREFIX",
            "write a Chrome trace of one extra run (8 new tokens) to PREFIX.rank<R>.json")
        .default_text("none");
    t.include(&O::job, generate_layout_options());
    return t;
  }();
  return table;
}

}  // namespace

std::string bench_generate_help() { return bench_generate_options().help(); }

int cmd_bench_generate(const Args& args) {
  const auto& table = bench_generate_options();
  if (wants_help(args)) {
    std::cout << table.help();
    return 0;
  }
  const BenchGenerateOptions o = table.parse(args);
  return run_distributed({"bench generate", table.without(args, launcher_only_options()), o.launch,
                          [&](int world) {
                            const auto base = preset_config(o.preset);
                            validate_job(o.job, base, world);
                            if (o.prompt_len + o.new_tokens > base.max_position_embeddings())
                              throw UsageError(str_cat("--prompt-len + --new-tokens (", o.prompt_len + o.new_tokens,
                                                       ") exceeds the preset's ", base.max_position_embeddings(),
                                                       " positions"));
                          },
                          [&] { return bench(o); }});
}

}  // namespace vorlen::tools
