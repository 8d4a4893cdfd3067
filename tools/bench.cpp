// vorlen bench: throughput figures, each compared with the machine's own measured limit.
// This file holds the dispatcher and the GEMM benchmark; attention and train have their own.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "tools/commands.h"
#include "tools/options.h"
#include "vorlen/common/errors.h"
#include "vorlen/common/utf8.h"
#include "vorlen/core/precision.h"
#include "vorlen/core/threads.h"

namespace vorlen::tools {

double measure_gemm_gflops(int n, int runs, c10::ScalarType dtype, bool widened) {
  const auto options = at::TensorOptions().dtype(dtype);
  at::Tensor a = at::randn({n, n}).to(dtype), b = at::randn({n, n}).to(dtype), c = at::empty({n, n}, options);
  // Widened: the bfloat16 operands converted to float32, the float32 product, the result
  // rounded back (what bf16 precision runs on cores without bfloat16 instructions).
  auto product = [&] {
    if (widened)
      c.copy_(at::mm(a.to(at::kFloat), b.to(at::kFloat)));
    else
      at::mm_out(c, a, b);
  };
  product();  // warm-up: thread pool and BLAS buffers
  std::vector<double> rates;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    product();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rates.push_back(2.0 * n * n * static_cast<double>(n) / s / 1e9);
  }
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

std::string num(double x, const char* format) {
  char buf[64];
  if (format) {
    std::snprintf(buf, sizeof(buf), format, x);
    return buf;
  }
  const double magnitude = std::abs(x);
  const int digits =
      magnitude > 0 && std::isfinite(magnitude) ? static_cast<int>(std::floor(std::log10(magnitude))) : 0;
  std::snprintf(buf, sizeof(buf), "%.*f", std::clamp(2 - digits, 1, 12), x);
  return buf;
}

namespace {

struct BenchGemmOptions {
  int size = 2048;
  int runs = 9;
  int threads = 0;  // 0: OMP_NUM_THREADS, else the cores this process may use
  std::string dtype = "float32";
};

const OptionTable<BenchGemmOptions>& bench_gemm_options() {
  static const OptionTable<BenchGemmOptions> table = [] {
    OptionTable<BenchGemmOptions> t("vorlen bench gemm [options]",
                                    "Matrix product throughput (LibTorch matmul, n x n x n) on this process's\n"
                                    "intra-op threads: the median of the runs. bfloat16 products run oneDNN's\n"
                                    "bf16 kernels, fast only on cores with avx512_bf16 or AMX.");
    t.section("benchmark");
    t.value("size", &BenchGemmOptions::size, "N", "matrix side").min(1).max(1 << 15);
    t.value("runs", &BenchGemmOptions::runs, "N", "timed products").min(1).max(1 << 20);
    t.value("threads", &BenchGemmOptions::threads, "N", "intra-op threads; without it OMP_NUM_THREADS when set")
        .min(1)
        .max(4096)
        .default_text("the cores this process may use");
    t.value("dtype", &BenchGemmOptions::dtype, "float32|bfloat16|both", "operand and result dtype")
        .choices({{"float32", ""},
                  {"bfloat16", "LibTorch's bfloat16 product, then the widened one (operands converted to float32)"},
                  {"both", "float32, then both bfloat16 forms, and their ratios"}});
    return t;
  }();
  return table;
}

int cmd_bench_gemm(const Args& args) {
  const auto& table = bench_gemm_options();
  if (wants_help(args)) {
    std::cout << table.help();
    return 0;
  }
  const BenchGemmOptions o = table.parse(args);
  core::configure_threads(o.threads, 1, 0);
  struct Kind {
    std::string name;
    c10::ScalarType dtype;
    bool widened;
  };
  std::vector<Kind> kinds;
  if (o.dtype != "bfloat16") kinds.push_back({"fp32", at::kFloat, false});
  if (o.dtype != "float32") {
    kinds.push_back({"bf16", at::kBFloat16, false});
    kinds.push_back({"bf16-widened", at::kBFloat16, true});
  }
  std::vector<double> rates;
  for (const auto& k : kinds) {
    rates.push_back(measure_gemm_gflops(o.size, o.runs, k.dtype, k.widened));
    std::cout << "gemm " << k.name << " n=" << o.size << " threads=" << at::get_num_threads()
              << " gflops=" << num(rates.back()) << "\n";
  }
  std::cout << "bf16 instructions (avx512_bf16 or amx_bf16): "
            << (core::precision::cpu_has_bf16_instructions() ? "yes" : "no") << "; bf16 precision multiplies "
            << (core::precision::matmul_mode() == core::precision::MatmulMode::kNative ? "natively" : "widened")
            << "\n";
  if (kinds.size() == 3)
    std::cout << "gemm bf16/fp32=" << num(rates[1] / rates[0]) << " bf16-widened/fp32=" << num(rates[2] / rates[0])
              << "\n";
  return 0;
}

struct Benchmark {
  const char* name;
  const char* summary;
  int (*run)(const Args&);
  std::string (*help)();
};

const Benchmark kBenchmarks[] = {
    {"gemm", "fp32 / bf16 matrix product throughput", cmd_bench_gemm, [] { return bench_gemm_options().help(); }},
    {"attention", "the fused attention kernel against the composite formula", cmd_bench_attention,
     bench_attention_help},
    {"train", "training throughput and model FLOP utilisation of a preset model", cmd_bench_train, bench_train_help},
    {"generate", "prefill and decode tokens/s of a preset model with the key/value cache", cmd_bench_generate,
     bench_generate_help},
};

std::string bench_usage() {
  std::string s = "usage: vorlen bench <benchmark> [options]\nbenchmarks:\n";
  for (const auto& b : kBenchmarks)
    s += str_cat("  ", b.name, std::string(12 - std::string(b.name).size(), ' '), b.summary, "\n");
  s += "Run 'vorlen bench <benchmark> --help' for its options.\n";
  return s;
}

}  // namespace

int cmd_bench(const Args& args) {
  if (args.empty()) {
    std::cerr << bench_usage();
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::cout << bench_usage();
    for (const auto& b : kBenchmarks) std::cout << "\n" << b.help();
    return 0;
  }
  for (const auto& b : kBenchmarks) {
    if (args[0] != b.name) continue;
    const std::string name = std::string("bench ") + b.name;
    try {
      return b.run(Args(args.begin() + 1, args.end()));
    } catch (const UsageError& e) {
      std::cerr << "vorlen " << name << ": " << escape_invalid_utf8(e.what()) << " (see 'vorlen " << name
                << " --help')\n";
      return 2;
    } catch (const std::exception& e) {
      std::cerr << "vorlen " << name << ": error: " << escape_invalid_utf8(e.what()) << "\n";
      return 1;
    }
  }
  std::cerr << "vorlen bench: unknown benchmark '" << args[0] << "'\n" << bench_usage();
  return 2;
}

}  // namespace vorlen::tools
