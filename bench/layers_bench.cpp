// Google Benchmark programs for the hot kernels of a training step, each beside the plain
// composite it replaces: attention (forward + backward) and the RMS norm.
//   build/layers_bench --benchmark_filter=Attention
#include <benchmark/benchmark.h>
#include <torch/torch.h>

#include <cmath>

#include "vorlen/core/memory.h"
#include "vorlen/kernels/fused_attention.h"
#include "vorlen/kernels/rms_norm.h"

namespace {

// B 1, 8 query heads, 4 kv heads, head width 64; state.range(0) = sequence length.
template <bool Fused>
void BM_AttentionForwardBackward(benchmark::State& state) {
  const int64_t S = state.range(0);
  torch::manual_seed(0);
  auto q = torch::randn({1, S, 8, 64}, torch::requires_grad());
  auto k = torch::randn({1, S, 4, 64}, torch::requires_grad());
  auto v = torch::randn({1, S, 4, 64}, torch::requires_grad());
  const double scale = 1.0 / std::sqrt(64.0);
  for (auto _ : state) {
    auto out =
        Fused ? vorlen::kernels::fused_attention(q, k, v, scale) : vorlen::kernels::composite_attention(q, k, v, scale);
    out.sum().backward();
    benchmark::DoNotOptimize(q.grad().data_ptr());
  }
  // Causal attention: 2 products of S*S/2*D per head forward, twice that backward.
  state.counters["GFLOP"] =
      benchmark::Counter(6.0 * 8 * 64 * S * S / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK_TEMPLATE(BM_AttentionForwardBackward, true)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_AttentionForwardBackward, false)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

// Tokens x hidden 512 (the small preset), forward + backward; state.range(0) = tokens.
template <bool Fused>
void BM_RMSNormForwardBackward(benchmark::State& state) {
  const int64_t N = state.range(0), H = 512;
  auto x = torch::randn({N, H}, torch::requires_grad());
  auto w = torch::ones({H}, torch::requires_grad());
  for (auto _ : state) {
    auto y = Fused ? vorlen::kernels::fused_rms_norm(x, w, 1e-5) : vorlen::kernels::composite_rms_norm(x, w, 1e-5);
    y.sum().backward();
    benchmark::DoNotOptimize(x.grad().data_ptr());
  }
  state.SetBytesProcessed(state.iterations() * N * H * 4 * 4);  // read x, write y; read dy, write dx
}
BENCHMARK_TEMPLATE(BM_RMSNormForwardBackward, true)->Arg(2048)->Arg(8192)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_RMSNormForwardBackward, false)->Arg(2048)->Arg(8192)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  vorlen::core::retain_freed_memory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
