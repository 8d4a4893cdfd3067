// vorlen bench: throughput figures, each compared with the machine's own measured limit.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <iostream>

#include "tools/commands.h"

namespace vorlen::tools {

double measure_gemm_gflops(int n, int runs) {
  at::Tensor a = at::randn({n, n}), b = at::randn({n, n}), c = at::empty({n, n});
  at::mm_out(c, a, b);  // warm-up: thread pool and BLAS buffers
  std::vector<double> rates;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    at::mm_out(c, a, b);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rates.push_back(2.0 * n * n * static_cast<double>(n) / s / 1e9);
  }
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

int cmd_bench(const Args& args) {
  if (args.empty()) {
    std::cerr << "usage: vorlen bench gemm|attention|train [options]\n";
    return 2;
  }
  if (args[0] == "gemm") {
    const int n = 2048;
    double g = measure_gemm_gflops(n, 9);
    std::cout << "gemm fp32 n=" << n << " threads=" << at::get_num_threads() << " gflops=" << std::fixed
              << std::setprecision(1) << g << "\n";
    return 0;
  }
  if (args[0] == "attention") return cmd_bench_attention(Args(args.begin() + 1, args.end()));
  if (args[0] == "train") return cmd_bench_train(Args(args.begin() + 1, args.end()));
  std::cerr << "vorlen bench: unknown benchmark '" << args[0] << "'\n";
  return 2;
}

}  // namespace vorlen::tools
