// Subcommands of the vorlen command. Each takes the arguments after its name and returns
// the process exit status.
#pragma once

#include <c10/core/ScalarType.h>

#include <string>
#include <vector>

namespace vorlen::tools {

using Args = std::vector<std::string>;

int dispatch(const Args& args);
int cmd_init(const Args& args);
int cmd_train(const Args& args);
int cmd_eval(const Args& args);
int cmd_merge(const Args& args);
int cmd_tokenize(const Args& args);
int cmd_generate(const Args& args);
int cmd_plot(const Args& args);
int cmd_bench(const Args& args);
int cmd_bench_attention(const Args& args);  // vorlen bench attention
int cmd_bench_train(const Args& args);      // vorlen bench train
int cmd_bench_generate(const Args& args);   // vorlen bench generate
int cmd_selftest_ranks(const Args& args);   // hidden: launcher and world-group check

/// The --help texts of the benchmarks (vorlen bench --help shows them all).
std::string bench_attention_help();
std::string bench_train_help();
std::string bench_generate_help();

/// Measured GEMM throughput (n x n x n, LibTorch matmul) in `dtype` (float32 or bfloat16:
/// operands and result of that dtype), median of `runs`.
/// widened: bfloat16 operands converted to float32 for a float32 product, rounded back.
double measure_gemm_gflops(int n, int runs, c10::ScalarType dtype = c10::ScalarType::Float, bool widened = false);

/// A benchmark figure for the report: printf `format` when given ("%.3f"); otherwise in fixed
/// notation with at least three significant digits and one decimal (0.00302, 92.8, 1610.3),
/// so a small rate never prints as 0.0.
std::string num(double x, const char* format = nullptr);

}  // namespace vorlen::tools
