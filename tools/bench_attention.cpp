// vorlen bench attention: the fused causal attention kernel against the composite formula
// (matmul, mask, softmax, matmul), forward and forward+backward, time and peak memory.
//
// Peak memory is the largest number of bytes held through LibTorch's CPU allocator during one
// call above what was held when it started (inputs and output gradient already allocated).
// It is measured by a counting wrapper around the default CPU allocator, installed for the
// run and removed afterwards; BLAS-internal buffers are not included.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/CPUAllocator.h>
#include <torch/torch.h>
#include <torch/version.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/commands.h"
#include "tools/options.h"
#include "vorlen/core/threads.h"
#include "vorlen/kernels/fused_attention.h"

namespace vorlen::tools {
namespace {

#if TORCH_VERSION_MAJOR > 2 || (TORCH_VERSION_MAJOR == 2 && TORCH_VERSION_MINOR >= 3)
#define VORLEN_ALLOCATOR_CONST
#else
#define VORLEN_ALLOCATOR_CONST const
#endif

// Forwards to another CPU allocator and keeps the current and peak number of bytes held.
// Each block's context is its own address (LibTorch's raw allocations, which its oneDNN
// matmul uses, require that); the inner allocation is found again by that address.
class CountingAllocator final : public c10::Allocator {
 public:
  explicit CountingAllocator(c10::Allocator* inner) : inner_(inner) {}

  c10::DataPtr allocate(size_t n) VORLEN_ALLOCATOR_CONST override {
    c10::DataPtr inner = inner_->allocate(n);
    void* data = inner.get();
    {
      std::lock_guard<std::mutex> lock(registry().mu);
      registry().held[data] = Held{std::move(inner), n, &current_};
    }
    const int64_t now = current_.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
    for (int64_t p = peak_.load(); now > p && !peak_.compare_exchange_weak(p, now);) {
    }
    return {data, data, &release, c10::Device(c10::DeviceType::CPU)};
  }
  c10::DeleterFnPtr raw_deleter() const override { return &release; }

#if TORCH_VERSION_MAJOR > 2 || (TORCH_VERSION_MAJOR == 2 && TORCH_VERSION_MINOR >= 3)
  void copy_data(void* dest, const void* src, std::size_t count) const override { default_copy_data(dest, src, count); }
#endif

  /// Starts a new measurement: the peak becomes the current level.
  int64_t reset_peak() {
    const int64_t now = current_.load();
    peak_.store(now);
    return now;
  }
  int64_t peak() const { return peak_.load(); }

 private:
  struct Held {
    c10::DataPtr ptr;
    size_t bytes = 0;
    std::atomic<int64_t>* current = nullptr;
  };
  struct Registry {
    std::mutex mu;
    std::unordered_map<void*, Held> held;
  };
  static Registry& registry() {
    static Registry* r = new Registry;  // outlives every tensor
    return *r;
  }
  static void release(void* data) {
    Held h;
    {
      std::lock_guard<std::mutex> lock(registry().mu);
      auto it = registry().held.find(data);
      if (it == registry().held.end()) return;
      h = std::move(it->second);
      registry().held.erase(it);
    }
    h.current->fetch_sub(static_cast<int64_t>(h.bytes));
  }  // h.ptr frees through the inner allocator's deleter

  c10::Allocator* inner_;
  mutable std::atomic<int64_t> current_{0};
  mutable std::atomic<int64_t> peak_{0};
};

// Installs a CountingAllocator for its lifetime. Tensors allocated while it is installed
// keep their own deleters, so they may outlive it; the wrapper object itself is leaked for
// that reason (one per run).
class AllocatorScope {
 public:
  AllocatorScope() : previous_(c10::GetCPUAllocator()), counting_(new CountingAllocator(previous_)) {
    c10::SetCPUAllocator(counting_, kPriority);
  }
  ~AllocatorScope() { c10::SetCPUAllocator(previous_, kPriority); }
  CountingAllocator& counter() { return *counting_; }

 private:
  static constexpr uint8_t kPriority = 255;
  c10::Allocator* previous_;
  CountingAllocator* counting_;
};

struct Case {
  double ms = 0;
  double peak_mb = 0;
};

using Attention = at::Tensor (*)(const at::Tensor&, const at::Tensor&, const at::Tensor&, double);

at::Tensor composite(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double s) {
  return kernels::composite_attention(q, k, v, s);
}
at::Tensor fused_causal(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double s) {
  return kernels::fused_attention(q, k, v, s);
}

// Median time and the largest peak over `iters` timed calls after `warmup` untimed ones.
Case measure(Attention attention, bool backward, int64_t seq, int warmup, int iters, CountingAllocator& counter,
             c10::ScalarType dtype) {
  const int64_t B = 1, Hq = 8, Hkv = 4, D = 64;
  const double scale = 1.0 / std::sqrt(static_cast<double>(D));
  at::Tensor q = at::randn({B, seq, Hq, D}).to(dtype), k = at::randn({B, seq, Hkv, D}).to(dtype),
             v = at::randn({B, seq, Hkv, D}).to(dtype), grad = at::randn({B, seq, Hq, D}).to(dtype);
  if (backward) {
    q.requires_grad_();
    k.requires_grad_();
    v.requires_grad_();
  }
  auto call = [&] {
    if (backward) {
      for (at::Tensor* t : {&q, &k, &v}) t->mutable_grad() = at::Tensor();
      attention(q, k, v, scale).backward(grad);
    } else {
      at::NoGradGuard no_grad;
      attention(q, k, v, scale);
    }
  };
  for (int i = 0; i < warmup; ++i) call();
  std::vector<double> times;
  int64_t peak = 0;
  for (int i = 0; i < iters; ++i) {
    const int64_t base = counter.reset_peak();
    const auto t0 = std::chrono::steady_clock::now();
    call();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    peak = std::max(peak, counter.peak() - base);
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], static_cast<double>(peak) / (1024.0 * 1024.0)};
}

struct BenchAttentionOptions {
  std::vector<int64_t> seq{512, 1024, 2048};
  int iters = 7;
  int warmup = 2;
  int threads = 0;  // 0: OMP_NUM_THREADS, else the cores this process may use
  std::string dtype = "float32";
};

const OptionTable<BenchAttentionOptions>& bench_attention_options() {
  static const OptionTable<BenchAttentionOptions> table = [] {
    using O = BenchAttentionOptions;
    OptionTable<O> t("vorlen bench attention [options]",
                     "The fused causal attention kernel against the composite formula (matmul, mask,\n"
                     "softmax, matmul), forward and forward+backward: B=1, 8 query heads, 4 key/value\n"
                     "heads, head dim 64. Median time of the calls; peak = extra bytes held\n"
                     "through LibTorch's CPU allocator during a call.");
    t.section("benchmark");
    t.value("seq", &O::seq, "S1,S2,...", "sequence lengths").min(1).max(1 << 20);
    t.value("iters", &O::iters, "N", "timed calls per case").min(1).max(1 << 20);
    t.value("warmup", &O::warmup, "N", "untimed calls first").min(1).max(1 << 20);
    t.value("threads", &O::threads, "N", "intra-op threads; without it OMP_NUM_THREADS when set")
        .min(1)
        .max(4096)
        .default_text("the cores this process may use");
    t.value("dtype", &O::dtype, "float32|bfloat16|both", "q, k, v and gradients")
        .choices({{"float32", ""},
                  {"bfloat16", "the bfloat16 kernel (its block products as bench gemm chooses)"},
                  {"both", "each, and the bfloat16 time against the float32 one"}});
    return t;
  }();
  return table;
}

}  // namespace

std::string bench_attention_help() { return bench_attention_options().help(); }

int cmd_bench_attention(const Args& args) {
  const auto& table = bench_attention_options();
  if (wants_help(args)) {
    std::cout << table.help();
    return 0;
  }
  const BenchAttentionOptions o = table.parse(args);
  core::configure_threads(o.threads, 1, 0);
  const auto& seqs = o.seq;
  const int iters = o.iters, warmup = o.warmup;

  // The command keeps freed memory in the process (main), as training needs, so neither side
  // pays for handing large blocks back and faulting them in again on every call.

  std::cerr << "# threads=" << at::get_num_threads() << " iters=" << iters << " warmup=" << warmup << "\n";
  AllocatorScope scope;
  std::vector<c10::ScalarType> dtypes;
  if (o.dtype != "bfloat16") dtypes.push_back(at::kFloat);
  if (o.dtype != "float32") dtypes.push_back(at::kBFloat16);
  for (int64_t seq : seqs) {
    for (bool backward : {false, true}) {
      std::vector<double> fused_ms;
      for (const auto dtype : dtypes) {
        const Case fused = measure(&fused_causal, backward, seq, warmup, iters, scope.counter(), dtype);
        const Case comp = measure(&composite, backward, seq, warmup, iters, scope.counter(), dtype);
        fused_ms.push_back(fused.ms);
        char line[320];
        std::snprintf(line, sizeof line,
                      "attention seq=%lld pass=%s dtype=%s fused_ms=%.2f composite_ms=%.2f speedup=%.2f "
                      "fused_peak_mb=%.1f composite_peak_mb=%.1f",
                      static_cast<long long>(seq), backward ? "fwdbwd" : "fwd",
                      dtype == at::kBFloat16 ? "bf16" : "fp32", fused.ms, comp.ms, comp.ms / fused.ms, fused.peak_mb,
                      comp.peak_mb);
        std::cout << line << std::endl;
      }
      if (fused_ms.size() == 2)
        std::cout << "attention seq=" << seq << " pass=" << (backward ? "fwdbwd" : "fwd")
                  << " bf16/fp32_time=" << num(fused_ms[1] / fused_ms[0], "%.3f") << std::endl;
    }
  }
  return 0;
}

}  // namespace vorlen::tools
