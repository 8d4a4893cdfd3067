// Subcommands of the vorlen command. Each takes the arguments after its name and returns
// the process exit status.
#pragma once

#include <c10/core/ScalarType.h>
#include <c10/util/Optional.h>

#include <cstdint>

#include <string>
#include <vector>

#include "vorlen/kernels/gemm.h"

namespace vorlen::model::llama {
class LlamaConfig;
}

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
int cmd_bench_pack(const Args& args);       // vorlen bench pack
int cmd_selftest_ranks(const Args& args);   // hidden: launcher and world-group check

/// The --help texts of the benchmarks (vorlen bench --help shows them all).
std::string bench_attention_help();
std::string bench_train_help();
std::string bench_generate_help();
std::string bench_pack_help();

/// One matrix product of a model's step: row-major C[m×n] = op(A)·op(B), op a transpose when
/// trans_a / trans_b; `count` times per step.
struct GemmShape {
  std::string name;  // "qkv.forward", "down.dw", ...
  int64_t m, n, k;
  bool trans_a, trans_b;
  int64_t count;
};

/// The products of a training step of model `c` on `rows` tokens per micro-batch with the
/// widths cut by tp: y = x W^T, dx = dy W and dW = dy^T x of every projection and the head.
std::vector<GemmShape> model_gemm_shapes(const model::llama::LlamaConfig& c, int64_t rows, int64_t tp);

/// GFLOP/s of product `g` with operands and result in `dtype` on `path` (nullopt: the path
/// vorlen chooses for it), the median of `runs` after a warm-up.
double time_gemm(const GemmShape& g, c10::ScalarType dtype, c10::optional<kernels::GemmPath> path, int runs);

/// n x n x n on the chosen path: time_gemm of the square.
double measure_gemm_gflops(int n, int runs, c10::ScalarType dtype = c10::ScalarType::Float);

/// A benchmark figure for the report: printf `format` when given ("%.3f"); otherwise in fixed
/// notation with at least three significant digits and one decimal (0.00302, 92.8, 1610.3),
/// so a small rate never prints as 0.0.
std::string num(double x, const char* format = nullptr);

}  // namespace vorlen::tools
