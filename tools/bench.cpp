// vorlen bench: throughput figures, each compared with the machine's own measured limit.
// This file holds the dispatcher and the GEMM benchmark; attention and train have their own.
#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "tools/commands.h"
#include "tools/error_report.h"
#include "tools/options.h"
#include "tools/peak_flops.h"
#include "vorlen/common/errors.h"
#include "vorlen/common/utf8.h"
#include "vorlen/core/threads.h"
#include "vorlen/kernels/gemm.h"
#include "vorlen/model/llama/init.h"

namespace vorlen::tools {

// The widths come from the config: KV is the key/value width, so with H=512, 8 heads and 4
// key/value heads it is 4 * 64 = 256, and "qkv" maps 512 inputs to 1024 outputs, or 512 per rank
// at tp=2. Integer division drops a remainder, so a tp that doesn't divide a width gives a
// slightly smaller product.
std::vector<GemmShape> model_gemm_shapes(const model::llama::LlamaConfig& c, int64_t rows, int64_t tp) {
  const int64_t H = c.hidden_size(), I = c.intermediate_size(), V = c.vocab_size(), L = c.num_hidden_layers();
  const int64_t KV = c.num_key_value_heads() * (H / c.num_attention_heads());
  struct Linear {
    const char* name;
    int64_t in, out, count;
  };
  // One side of each layer is divided by tp: the output for "qkv", "gate_up" and "head", the input
  // for "o" and "down". The last field is how often a step runs the layer, once per hidden layer
  // but once in all for "head".
  const Linear linears[] = {{"qkv", H, (H + 2 * KV) / tp, L},
                            {"o", H / tp, H, L},
                            {"gate_up", H, 2 * I / tp, L},
                            {"down", I / tp, H, L},
                            {"head", H, V / tp, 1}};
  std::vector<GemmShape> shapes;
  for (const Linear& l : linears) {
    // y = x W^T, dx = dy W, dW = dy^T x
    shapes.push_back({str_cat(l.name, ".forward"), rows, l.out, l.in, false, true, l.count});
    // W is stored as out x in, so going back from dy (rows x out) to dx (rows x in) needs no
    // transpose, while the forward product above transposes W.
    shapes.push_back({str_cat(l.name, ".dx"), rows, l.in, l.out, false, false, l.count});
    // Here the token count is the inner dimension k: dy^T is out x rows and x is rows x in, so the
    // result has the shape of W.
    shapes.push_back({str_cat(l.name, ".dw"), l.out, l.in, rows, true, false, l.count});
  }
  return shapes;
}

// Returns the median rate in GFLOP/s. An empty path means the one choose_path picks for this spec;
// it is resolved before the timing starts, so the choice itself is not counted.
double time_gemm(const GemmShape& g, c10::ScalarType dtype, c10::optional<kernels::GemmPath> path, int runs) {
  const auto spec = kernels::GemmSpec::compact(dtype, dtype, g.m, g.n, g.k, g.trans_a, g.trans_b);
  at::Generator gen = at::detail::createCPUGenerator(7);  // the process's own stream stays as it is
  // The operands are allocated as they lie in memory, before transposition: with trans_a set, a is
  // k x m. The fixed seed gives repeated calls for one shape and dtype the same inputs, so paths
  // are compared on equal data.
  at::Tensor a = at::randn({g.trans_a ? g.k : g.m, g.trans_a ? g.m : g.k}, gen).to(dtype);
  at::Tensor b = at::randn({g.trans_b ? g.n : g.k, g.trans_b ? g.k : g.n}, gen).to(dtype);
  at::Tensor c = at::empty({g.m, g.n}, dtype);
  const kernels::GemmPath p = path ? *path : kernels::choose_path(spec);
  auto product = [&] { kernels::gemm(p, spec, a.data_ptr(), b.data_ptr(), c.data_ptr()); };
  for (int i = 0; i < 3; ++i) product();  // warm-up: thread pool, buffers, oneDNN's kernels
  std::vector<double> rates;
  // At least one run is made even if runs is 0 or negative, so the median below has an element to
  // read.
  for (int i = 0; i < std::max(1, runs); ++i) {
    auto t0 = std::chrono::steady_clock::now();
    product();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A product costs one multiply and one add per (m, n, k) triple. For n=512 that is 2 * 512^3 =
    // 268,435,456 operations, so 1 ms gives about 268 GFLOP/s. The factors are converted to double
    // first so that large shapes can't overflow int64, and the floor on s avoids dividing by zero.
    rates.push_back(2.0 * static_cast<double>(g.m) * static_cast<double>(g.n) * static_cast<double>(g.k) /
                    std::max(s, 1e-9) / 1e9);
  }
  std::sort(rates.begin(), rates.end());
  // For an even count this is the upper of the two middle rates: with 4 runs, index 2, the third
  // slowest.
  return rates[rates.size() / 2];
}

double measure_gemm_gflops(int n, int runs, c10::ScalarType dtype) {
  return time_gemm({"square", n, n, n, false, false, 1}, dtype, c10::nullopt, runs);
}

// A given format must consume exactly one double. Without one the value gets about three
// significant digits but at least one decimal: 0.01234 becomes "0.0123", 45.678 becomes "45.7" and
// 1234.5 stays "1234.5".
std::string num(double x, const char* format) {
  char buf[64];
  if (format) {
    std::snprintf(buf, sizeof(buf), format, x);
    return buf;
  }
  const double magnitude = std::abs(x);
  // Zero, infinity and NaN have no usable logarithm, so they count as magnitude 0 and print with
  // two decimals.
  const int digits =
      magnitude > 0 && std::isfinite(magnitude) ? static_cast<int>(std::floor(std::log10(magnitude))) : 0;
  std::snprintf(buf, sizeof(buf), "%.*f", std::clamp(2 - digits, 1, 12), x);
  return buf;
}

namespace {

struct BenchGemmOptions {
  std::vector<int64_t> sizes = {64, 512, 2048};
  std::string shapes;  // square|model|all; empty: all, or square when --size is given
  std::string preset = "small";
  int64_t rows = 2048;
  int tp = 1;
  int runs = 5;
  int threads = 0;  // 0: OMP_NUM_THREADS, else the cores this process may use
  std::string dtype = "both";
};

// The table is built on the first call and then shared, so parsing and both help outputs describe
// the same options.
const OptionTable<BenchGemmOptions>& bench_gemm_options() {
  static const OptionTable<BenchGemmOptions> table = [] {
    using O = BenchGemmOptions;
    OptionTable<O> t("vorlen bench gemm [options]",
                     "Matrix product throughput of every product path (oneDNN, OpenBLAS, bfloat16 widened\n"
                     "to float32) on this process's intra-op threads, the median of the runs, each against\n"
                     "the measured peak of the cores used: the float32 FMA peak, and for bfloat16 the\n"
                     "bfloat16 dot-product peak where the cores have avx512_bf16. Square products n x n x n\n"
                     "and the products of a preset model's training step (forward, dx and dW of each\n"
                     "projection); the path vorlen takes for each shape is named.");
    t.section("benchmark");
    t.value("size", &O::sizes, "N1,N2,...", "square sides (giving it alone skips the model's shapes)")
        .min(1)
        .max(1 << 15);
    t.value("shapes", &O::shapes, "square|model|all", "which products")
        .choices({{"square", "n x n x n"}, {"model", "the preset's training products"}, {"all", "both"}})
        .default_text("all (square with --size)");
    t.value("preset", &O::preset, "tiny|small", "the model whose shapes are timed")
        .choices({{"tiny", ""}, {"small", ""}});
    t.value("rows", &O::rows, "M", "tokens per product (micro-batch x sequence length)").min(1).max(1 << 24);
    t.value("tp", &O::tp, "N", "tensor-parallel size: the widths each rank multiplies").min(1).max(1024);
    t.value("runs", &O::runs, "N", "timed products").min(1).max(1 << 20);
    t.value("threads", &O::threads, "N", "intra-op threads; without it OMP_NUM_THREADS when set")
        .min(1)
        .max(4096)
        .default_text("the cores this process may use");
    t.value("dtype", &O::dtype, "float32|bfloat16|both", "operand and result dtype")
        .choices({{"float32", ""}, {"bfloat16", ""}, {"both", "float32, then bfloat16, and their ratios"}});
    return t;
  }();
  return table;
}

std::string path_list(c10::ScalarType t) {
  std::string s;
  for (auto p : kernels::available_paths(t)) s += str_cat(s.empty() ? "" : ",", kernels::path_name(p));
  return s;
}

int cmd_bench_gemm(const Args& args) {
  const auto& table = bench_gemm_options();
  if (wants_help(args)) {
    std::cout << table.help();
    return 0;
  }
  const BenchGemmOptions o = table.parse(args);
  // After parsing, the default sizes look the same as sizes typed by the user, so the raw
  // arguments are searched for both spellings, "--size N" and "--size=N".
  const bool sizes_given = std::any_of(
      args.begin(), args.end(), [](const std::string& a) { return a == "--size" || a.rfind("--size=", 0) == 0; });
  // An explicit --shapes wins: "--size 512" alone times squares, while "--size 512 --shapes all"
  // times the model's products too.
  const std::string shapes = !o.shapes.empty() ? o.shapes : sizes_given ? "square" : "all";
  core::configure_threads(o.threads, 1, 0);
  // Read back after configuring, because o.threads may be 0; the peaks below are scaled by this
  // count.
  const int threads = at::get_num_threads();
  std::vector<c10::ScalarType> dtypes;
  // Testing for the other dtype lets "both" pass both conditions, with float32 first.
  if (o.dtype != "bfloat16") dtypes.push_back(at::kFloat);
  if (o.dtype != "float32") dtypes.push_back(at::kBFloat16);

  // The peak of the cores used: one core's rate measured, times the threads.
  const CorePeak core = measure_core_peak();
  const auto& f = kernels::cpu_features();
  std::cout << "cpu " << f.isa() << " (avx2 " << f.avx2 << ", avx512 " << f.avx512 << ", avx512_bf16 " << f.avx512_bf16
            << ") paths fp32=" << path_list(at::kFloat) << " bf16=" << path_list(at::kBFloat16)
            << " matmul_record=" << (kernels::record_path().empty() ? "none" : kernels::record_path()) << "\n";
  std::cout << "bf16 instructions (avx512_bf16 or amx_bf16): " << (f.avx512_bf16 || f.amx_bf16 ? "yes" : "no") << "\n";
  std::cout << "peak threads=" << threads << " core_fp32_gflops=" << num(core.gflops) << " (" << core.isa
            << " FMA loop) core_bf16_gflops=" << num(core.peak_for(true))
            << (core.bf16_gflops > 0 ? " (vdpbf16ps loop)" : " (no bf16 dot products: the fp32 peak)")
            << " fp32_peak_gflops=" << num(core.gflops * threads)
            << " bf16_peak_gflops=" << num(core.peak_for(true) * threads) << "\n";
  auto name = [](c10::ScalarType t) { return t == at::kBFloat16 ? "bf16" : "fp32"; };
  // This assumes linear scaling: a core measured at 100 GFLOP/s on 8 threads gives a peak of 800.
  auto peak = [&](c10::ScalarType t) { return core.peak_for(t == at::kBFloat16) * threads; };

  if (shapes != "model") {
    for (const int64_t n : o.sizes) {
      // Zero means not measured. With a single dtype one of fp32 and bf16 stays 0, which
      // suppresses the ratio line after the loop.
      double fp32 = 0, bf16 = 0, widened = 0;
      const GemmShape g{"square", n, n, n, false, false, 1};
      for (auto t : dtypes) {
        const auto chosen = kernels::choose_path(kernels::GemmSpec::compact(t, t, n, n, n, false, false));
        const double rate = time_gemm(g, t, chosen, o.runs);
        (t == at::kFloat ? fp32 : bf16) = rate;
        std::cout << "gemm " << name(t) << " n=" << n << " threads=" << threads << " gflops=" << num(rate)
                  << " path=" << kernels::path_name(chosen) << " of_peak=" << num(rate / peak(t), "%.3f") << "\n";
        for (auto p : kernels::available_paths(t)) {
          // The chosen path was timed just above; reusing its rate saves a measurement and keeps
          // the two printed lines consistent.
          const double r = p == chosen ? rate : time_gemm(g, t, p, o.runs);
          if (p == kernels::GemmPath::kWiden) widened = r;
          std::cout << "gemm " << name(t) << "/" << kernels::path_name(p) << " n=" << n << " threads=" << threads
                    << " gflops=" << num(r) << " peak_gflops=" << num(peak(t))
                    << " of_peak=" << num(r / peak(t), "%.3f") << "\n";
        }
        if (t == at::kBFloat16) {
          // The widened rate is needed for the ratio even when kWiden is not among the available
          // paths, so it is timed here if the loop above did not meet it.
          if (widened == 0) widened = time_gemm(g, t, kernels::GemmPath::kWiden, o.runs);
          std::cout << "gemm bf16-widened n=" << n << " threads=" << threads << " gflops=" << num(widened) << "\n";
        }
      }
      if (fp32 > 0 && bf16 > 0)
        std::cout << "gemm bf16/fp32=" << num(bf16 / fp32) << " bf16-widened/fp32=" << num(widened / fp32) << "\n";
    }
  }
  if (shapes != "square") {
    const auto config = model::llama::preset_config(o.preset);
    std::cout << "model preset=" << o.preset << " rows=" << o.rows << " tp=" << o.tp
              << " (forward y = x W^T, dx = dy W, dW = dy^T x of each projection)\n";
    for (auto t : dtypes) {
      double flop = 0, seconds = 0;
      for (const GemmShape& g : model_gemm_shapes(config, o.rows, o.tp)) {
        const auto chosen = kernels::choose_path(kernels::GemmSpec::compact(t, t, g.m, g.n, g.k, g.trans_a, g.trans_b));
        std::string line = str_cat("shape ", name(t), " ", g.name, " m=", g.m, " n=", g.n, " k=", g.k);
        double chosen_rate = 0;
        for (auto p : kernels::available_paths(t)) {
          const double r = time_gemm(g, t, p, o.runs);
          // The totals below depend on the chosen path being one of those listed by
          // available_paths, since chosen_rate is set nowhere else.
          if (p == chosen) chosen_rate = r;
          line += str_cat(" ", kernels::path_name(p), "=", num(r));
        }
        const double f2 =
            2.0 * static_cast<double>(g.m * g.n) * static_cast<double>(g.k) * static_cast<double>(g.count);
        // Adding up time rather than averaging rates gives slow products their real weight: two
        // shapes of 100 GFLOP each at 100 and 300 GFLOP/s take 1.33 s together, which is 150
        // GFLOP/s and not 200.
        flop += f2, seconds += f2 / (chosen_rate * 1e9);
        std::cout << line << " gflops path=" << kernels::path_name(chosen)
                  << " of_peak=" << num(chosen_rate / peak(t), "%.3f") << "\n";
      }
      std::cout << "model " << name(t) << " step_products_gflops=" << num(flop / seconds / 1e9)
                << " peak_gflops=" << num(peak(t)) << " of_peak=" << num(flop / seconds / 1e9 / peak(t), "%.3f")
                << " (chosen paths, weighted as a step runs them)\n";
    }
  }
  return 0;
}

// run receives the arguments after the benchmark's name and returns the process-style status; help
// returns the text that "bench --help" prints for it.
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
    {"pack", "instruction data padded against packed: filled share of each step, tokens/s", cmd_bench_pack,
     bench_pack_help},
};

std::string bench_usage() {
  std::string s = "usage: vorlen bench <benchmark> [options]\nbenchmarks:\n";
  // Names are padded to a 12-character column. The subtraction is unsigned, so a name in the table
  // must not exceed 12 characters.
  for (const auto& b : kBenchmarks)
    s += str_cat("  ", b.name, std::string(12 - std::string(b.name).size(), ' '), b.summary, "\n");
  s += "Run 'vorlen bench <benchmark> --help' for its options.\n";
  return s;
}

}  // namespace

// Returns 2 with the usage on stderr when the benchmark is absent or unknown, 0 after printing
// help to stdout, and otherwise the benchmark's own result.
int cmd_bench(const Args& args) {
  if (args.empty()) {
    std::cerr << bench_usage();
    return 2;
  }
  // Just the first argument is tested, so "bench gemm --help" goes on to the gemm benchmark, which
  // prints its own options.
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
    } catch (...) {
      // Called inside the handler, while the exception is still current. Option parsing happens
      // within run, so its errors are also reported under a name such as "bench gemm".
      return report_error(name);
    }
  }
  std::cerr << "vorlen bench: unknown benchmark '" << args[0] << "'\n" << bench_usage();
  return 2;
}

}  // namespace vorlen::tools
