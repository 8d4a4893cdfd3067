// float32 against bfloat16 for the work of one training step of the small preset (hidden 512,
// 8 query and 4 kv heads of width 64, intermediate 1376, vocabulary 8192; micro batch 4 ×
// sequence 512 = 2048 tokens): the figures that decide how mixed precision computes.
//
//   Gemm/<weight>/<product>/<mode>   the three products of a linear layer y = x·Wᵀ:
//        forward y = x·Wᵀ, data gradient dx = dy·W, weight gradient dW = dyᵀ·x, in
//        mode f32 (all float32), bf16 (bfloat16 tensors, LibTorch's bfloat16 matmul) or
//        bf16_via_f32 (bfloat16 activations widened, float32 weights and product, result
//        rounded to bfloat16).
//   CastWeight/<weight>              float32 master weight -> bfloat16 copy, once.
//   Attention/<pass>/<mode>          the fused kernel, B 4, S 512, 8 heads over 4, D 64;
//        bf16_by_cast widens q, k, v to float32 around the float32 kernel.
//   Element-wise work of a step:     RMS norm, rotary multiply, SiLU(gate)·up (from the fused
//        gate|up output), each forward + backward; the residual add.
//
// Run every case side by side, interleaved, so that a change in the machine's load hits
// both dtypes alike (each case then reports its mean, median, spread and fastest run):
//   build/bf16_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
//       --benchmark_report_aggregates_only=true
// The intra-op thread count is LibTorch's (8 on a 16-vCPU machine); the context lines show
// it, the CPU's bfloat16 instructions and the load average when the run started.
#include <benchmark/benchmark.h>
#include <torch/torch.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "vorlen/core/memory.h"
#include "vorlen/kernels/backends.h"
#include "vorlen/kernels/fused_attention.h"
#include "vorlen/model/llama/layers/split.h"
#include "vorlen/model/llama/pipeline_llama.h"

namespace {

constexpr int64_t kTokens = 2048, kHidden = 512;

struct Weight {
  const char* name;
  int64_t out, in;  // W is [out, in]
};
const Weight kWeights[] = {{"o_proj", 512, 512},
                           {"qkv_proj", 1024, 512},
                           {"gate_up_proj", 2752, 512},
                           {"down_proj", 512, 1376},
                           {"lm_head", 8192, 512}};
const char* const kProducts[] = {"forward", "data_grad", "weight_grad"};
enum Mode { kF32, kBf16, kBf16ViaF32 };
const char* const kModes[] = {"f32", "bf16", "bf16_via_f32"};

at::Tensor normal(std::vector<int64_t> shape, at::ScalarType dtype) { return torch::randn(shape).to(dtype); }

void BM_Gemm(benchmark::State& state, Weight w, int product, Mode mode) {
  torch::NoGradGuard no_grad;
  torch::manual_seed(0);
  const auto act = mode == kF32 ? at::kFloat : at::kBFloat16;
  const auto wt = mode == kBf16 ? at::kBFloat16 : at::kFloat;
  at::Tensor weight = normal({w.out, w.in}, wt);
  at::Tensor x = normal({kTokens, w.in}, act), dy = normal({kTokens, w.out}, act);
  // The product in float32 when the mode widens, in the activations' dtype otherwise.
  auto wide = [&](const at::Tensor& t) { return mode == kBf16ViaF32 ? t.to(at::kFloat) : t; };
  auto narrow = [&](const at::Tensor& t) { return mode == kBf16ViaF32 ? t.to(at::kBFloat16) : t; };
  for (auto _ : state) {
    at::Tensor r;
    if (product == 0) r = narrow(at::linear(wide(x), weight));  // [T, out]
    if (product == 1) r = narrow(at::mm(wide(dy), weight));     // [T, in]
    if (product == 2) r = at::mm(wide(dy).t(), wide(x));        // [out, in], kept in the weight's dtype
    benchmark::DoNotOptimize(r.data_ptr());
  }
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * kTokens * w.out * w.in / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CastWeight(benchmark::State& state, Weight w) {
  at::Tensor master = torch::randn({w.out, w.in});
  for (auto _ : state) {
    at::Tensor copy = master.to(at::kBFloat16);
    benchmark::DoNotOptimize(copy.data_ptr());
  }
  state.SetBytesProcessed(state.iterations() * w.out * w.in * 6);
}

// mode 0 f32, 1 bf16, 2 bf16 widened around the f32 kernel.
void BM_Attention(benchmark::State& state, bool backward, int mode) {
  const int64_t B = 4, S = 512, Hq = 8, Hkv = 4, D = 64;
  torch::manual_seed(0);
  const auto dtype = mode == 0 ? at::kFloat : at::kBFloat16;
  // q, k, v as slices of one fused projection output, as the attention layer hands them over.
  at::Tensor qkv = normal({B, S, (Hq + 2 * Hkv) * D}, dtype).requires_grad_(backward);
  at::Tensor grad = normal({B, S, Hq, D}, dtype);
  const double scale = 1.0 / std::sqrt(static_cast<double>(D));
  torch::AutoGradMode grad_mode(backward);
  for (auto _ : state) {
    at::Tensor q = qkv.narrow(2, 0, Hq * D).view({B, S, Hq, D});
    at::Tensor k = qkv.narrow(2, Hq * D, Hkv * D).view({B, S, Hkv, D});
    at::Tensor v = qkv.narrow(2, (Hq + Hkv) * D, Hkv * D).view({B, S, Hkv, D});
    if (mode == 2) {
      q = q.to(at::kFloat);
      k = k.to(at::kFloat);
      v = v.to(at::kFloat);
    }
    at::Tensor out = vorlen::kernels::fused_attention(q, k, v, scale);
    if (mode == 2) out = out.to(at::kBFloat16);
    if (backward) {
      out.backward(grad);
      benchmark::DoNotOptimize(qkv.grad().data_ptr());
      qkv.mutable_grad().reset();
    }
    benchmark::DoNotOptimize(out.data_ptr());
  }
  // Causal: 2 products of S·S/2·D per head forward, 5 backward (with the recomputed scores).
  const double products = backward ? 7 : 2;
  state.counters["GFLOP/s"] =
      benchmark::Counter(products * 2 * B * Hq * D * S * S / 2 / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RMSNorm(benchmark::State& state, at::ScalarType dtype, at::ScalarType weight_dtype) {
  vorlen::model::llama::LlamaRMSNorm norm(kHidden, 1e-5, weight_dtype);
  at::Tensor x = normal({kTokens, kHidden}, dtype).requires_grad_();
  at::Tensor grad = normal({kTokens, kHidden}, dtype);
  for (auto _ : state) {
    at::Tensor y = norm.forward(x);
    y.backward(grad);
    benchmark::DoNotOptimize(x.grad().data_ptr());
    x.mutable_grad().reset();
    norm.weight.mutable_grad().reset();
  }
  state.SetBytesProcessed(state.iterations() * kTokens * kHidden * at::elementSize(dtype) * 4);
}

// SiLU(gate)·up on the [T, 2·1376] gate|up projection output, forward and backward.
void BM_SiluMul(benchmark::State& state, at::ScalarType dtype) {
  const int64_t I = 1376;
  at::Tensor gate_up = normal({kTokens, 2 * I}, dtype).requires_grad_();
  at::Tensor grad = normal({kTokens, I}, dtype);
  for (auto _ : state) {
    auto pieces = vorlen::model::llama::split_with_sizes_fused_grad(gate_up, {I, I}, -1);
    at::Tensor y = at::silu(pieces[0]) * pieces[1];
    y.backward(grad);
    benchmark::DoNotOptimize(gate_up.grad().data_ptr());
    gate_up.mutable_grad().reset();
  }
  state.SetBytesProcessed(state.iterations() * kTokens * I * at::elementSize(dtype) * 8);
}

// The residual stream's h = x + f(x), [T, 512].
void BM_ResidualAdd(benchmark::State& state, at::ScalarType dtype) {
  at::Tensor x = normal({kTokens, kHidden}, dtype), f = normal({kTokens, kHidden}, dtype);
  for (auto _ : state) {
    at::Tensor h = x + f;
    benchmark::DoNotOptimize(h.data_ptr());
  }
  state.SetBytesProcessed(state.iterations() * kTokens * kHidden * at::elementSize(dtype) * 3);
}

// The NPU-form rotary multiply of the queries [B 4, H 8, S 512, D 64], forward and backward,
// with tables [1, 1, S, D] of dtype table_dtype.
void BM_Rotary(benchmark::State& state, at::ScalarType dtype, at::ScalarType table_dtype) {
  const int64_t S = 512, D = 64;
  at::Tensor x = normal({4, 8, S, D}, dtype).requires_grad_();
  at::Tensor grad = normal({4, 8, S, D}, dtype);
  at::Tensor angle = at::outer(at::arange(S, at::kFloat), at::rand({D / 2})).repeat({1, 2}).view({1, 1, S, D});
  at::Tensor cos = angle.cos().to(table_dtype), sin = angle.sin().to(table_dtype);
  for (auto _ : state) {
    at::Tensor y = vorlen::kernels::npu_rotary_mul(x, cos, sin);
    y.backward(grad);
    benchmark::DoNotOptimize(x.grad().data_ptr());
    x.mutable_grad().reset();
  }
  state.SetBytesProcessed(state.iterations() * x.numel() * at::elementSize(dtype) * 4);
}

const char* dtype_name(at::ScalarType t) { return t == at::kFloat ? "f32" : "bf16"; }

// Registers one case, timed in wall-clock time; with repetitions it also reports the
// fastest repetition ("min"), the least disturbed by other work on a shared machine.
template <class... Args>
void add(const std::string& name, benchmark::TimeUnit unit, Args&&... args) {
  benchmark::RegisterBenchmark(name.c_str(), std::forward<Args>(args)...)
      ->UseRealTime()
      ->Unit(unit)
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

void register_all() {
  const auto us = benchmark::kMicrosecond;
  for (const Weight& w : kWeights)
    for (int p = 0; p < 3; ++p)
      for (Mode m : {kF32, kBf16, kBf16ViaF32})
        add(std::string("Gemm/") + w.name + "/" + kProducts[p] + "/" + kModes[m], us, BM_Gemm, w, p, m);
  for (const Weight& w : kWeights) add(std::string("CastWeight/") + w.name, us, BM_CastWeight, w);
  const char* const attention_modes[] = {"f32", "bf16", "bf16_by_cast"};
  for (bool backward : {false, true})
    for (int m = 0; m < 3; ++m)
      add(std::string("Attention/") + (backward ? "forward_backward/" : "forward/") + attention_modes[m],
          benchmark::kMillisecond, BM_Attention, backward, m);
  const std::pair<at::ScalarType, at::ScalarType> pairs[] = {
      {at::kFloat, at::kFloat}, {at::kBFloat16, at::kFloat}, {at::kBFloat16, at::kBFloat16}};
  for (auto [x, w] : pairs)
    add(std::string("RMSNorm/x_") + dtype_name(x) + "/w_" + dtype_name(w), us, BM_RMSNorm, x, w);
  for (auto [x, t] : pairs)
    add(std::string("Rotary/x_") + dtype_name(x) + "/tables_" + dtype_name(t), us, BM_Rotary, x, t);
  for (auto t : {at::kFloat, at::kBFloat16}) {
    add(std::string("SiluMul/") + dtype_name(t), us, BM_SiluMul, t);
    add(std::string("ResidualAdd/") + dtype_name(t), us, BM_ResidualAdd, t);
  }
}

std::string cpu_flags_of_interest() {
  std::ifstream in("/proc/cpuinfo");
  std::string line, found;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    for (const char* f : {" avx512f", " avx512_bf16", " amx_bf16", " amx_tile"})
      if ((line + " ").find(std::string(f) + " ") != std::string::npos) found += f;
    break;
  }
  return found.empty() ? "none" : found.substr(1);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  vorlen::core::retain_freed_memory();
  benchmark::AddCustomContext("intra-op threads", std::to_string(at::get_num_threads()));
  benchmark::AddCustomContext("cpu features", cpu_flags_of_interest());
  benchmark::AddCustomContext("oneDNN", at::hasMKLDNN() ? "yes" : "no");
  benchmark::AddCustomContext("load average at start", load_average());
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
