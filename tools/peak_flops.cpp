// The FMA loops are written with intrinsics in functions compiled for their instruction set
// (target attributes), so the rest of the binary keeps the baseline ISA and the loop runs
// only where the CPU reports the set. Each chain updates a = a * m + c with m slightly below
// 1: values stay near c / (1 - m), never denormal or infinite, and the chains are
// independent, so the loop is bound by FMA throughput, not latency (4 cycles x 2 pipes needs
// at least 8 chains).
#include "tools/peak_flops.h"

#include "vorlen/kernels/gemm.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VORLEN_X86 1
#endif

namespace vorlen::tools {
namespace {

using Clock = std::chrono::steady_clock;

// One pass of `iters` iterations; returns a value that depends on every chain, so the loop
// cannot be dropped. flops_per_iter: 2 x lanes x chains.
using Loop = float (*)(int64_t iters);

#ifdef VORLEN_X86
#define VORLEN_FMA4(F, a, b, c, d) \
  a = F(a, m, k);                  \
  b = F(b, m, k);                  \
  c = F(c, m, k);                  \
  d = F(d, m, k);

// 12 chains of 8 floats: 12 + 2 of the 16 ymm registers.
__attribute__((target("avx2,fma"))) float fma_avx2(int64_t iters) {
  const __m256 m = _mm256_set1_ps(0.9999999f), k = _mm256_set1_ps(1e-7f);
  __m256 a0 = _mm256_set1_ps(1.0f), a1 = _mm256_set1_ps(1.1f), a2 = _mm256_set1_ps(1.2f), a3 = _mm256_set1_ps(1.3f);
  __m256 a4 = _mm256_set1_ps(1.4f), a5 = _mm256_set1_ps(1.5f), a6 = _mm256_set1_ps(1.6f), a7 = _mm256_set1_ps(1.7f);
  __m256 a8 = _mm256_set1_ps(1.8f), a9 = _mm256_set1_ps(1.9f), a10 = _mm256_set1_ps(2.0f), a11 = _mm256_set1_ps(2.1f);
  for (int64_t i = 0; i < iters; ++i) {
    VORLEN_FMA4(_mm256_fmadd_ps, a0, a1, a2, a3)
    VORLEN_FMA4(_mm256_fmadd_ps, a4, a5, a6, a7)
    VORLEN_FMA4(_mm256_fmadd_ps, a8, a9, a10, a11)
  }
  __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                           _mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7)));
  s = _mm256_add_ps(s, _mm256_add_ps(_mm256_add_ps(a8, a9), _mm256_add_ps(a10, a11)));
  alignas(32) float out[8];
  _mm256_store_ps(out, s);
  return out[0] + out[7];
}

// Sixteen zmm chains a0 … a15 started at distinct values, and their sum folded to a float.
#define VORLEN_INIT16                                                                                                  \
  __m512 a0 = _mm512_set1_ps(1.0f), a1 = _mm512_set1_ps(1.1f), a2 = _mm512_set1_ps(1.2f), a3 = _mm512_set1_ps(1.3f),   \
         a4 = _mm512_set1_ps(1.4f), a5 = _mm512_set1_ps(1.5f), a6 = _mm512_set1_ps(1.6f), a7 = _mm512_set1_ps(1.7f),   \
         a8 = _mm512_set1_ps(1.8f), a9 = _mm512_set1_ps(1.9f), a10 = _mm512_set1_ps(2.0f), a11 = _mm512_set1_ps(2.1f), \
         a12 = _mm512_set1_ps(2.2f), a13 = _mm512_set1_ps(2.3f), a14 = _mm512_set1_ps(2.4f),                           \
         a15 = _mm512_set1_ps(2.5f);

__attribute__((target("avx512f"))) float sum16(__m512 a0, __m512 a1, __m512 a2, __m512 a3, __m512 a4, __m512 a5,
                                               __m512 a6, __m512 a7, __m512 a8, __m512 a9, __m512 a10, __m512 a11,
                                               __m512 a12, __m512 a13, __m512 a14, __m512 a15) {
  __m512 s = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)),
                           _mm512_add_ps(_mm512_add_ps(a4, a5), _mm512_add_ps(a6, a7)));
  s = _mm512_add_ps(s, _mm512_add_ps(_mm512_add_ps(a8, a9), _mm512_add_ps(a10, a11)));
  s = _mm512_add_ps(s, _mm512_add_ps(_mm512_add_ps(a12, a13), _mm512_add_ps(a14, a15)));
  alignas(64) float out[16];
  _mm512_store_ps(out, s);
  return out[0] + out[15];
}

// 16 chains of 16 floats: 16 + 2 of the 32 zmm registers.
__attribute__((target("avx512f"))) float fma_avx512(int64_t iters) {
  const __m512 m = _mm512_set1_ps(0.9999999f), k = _mm512_set1_ps(1e-7f);
  VORLEN_INIT16
  for (int64_t i = 0; i < iters; ++i) {
    VORLEN_FMA4(_mm512_fmadd_ps, a0, a1, a2, a3)
    VORLEN_FMA4(_mm512_fmadd_ps, a4, a5, a6, a7)
    VORLEN_FMA4(_mm512_fmadd_ps, a8, a9, a10, a11)
    VORLEN_FMA4(_mm512_fmadd_ps, a12, a13, a14, a15)
  }
  return sum16(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15);
}

// 16 chains of vdpbf16ps: each adds 16 lanes x 2 bfloat16 products into float32 (64 FLOP).
// Operands near 1 and an increment near 1e-7 keep the chains finite.
__attribute__((target("avx512f,avx512bf16"))) float dpbf16_avx512(int64_t iters) {
  const __m512bh m = (__m512bh)_mm512_set1_epi16(0x3f80), k = (__m512bh)_mm512_set1_epi16(0x33d6);
  VORLEN_INIT16
#define VORLEN_DP4(a, b, c, d)   \
  a = _mm512_dpbf16_ps(a, m, k); \
  b = _mm512_dpbf16_ps(b, m, k); \
  c = _mm512_dpbf16_ps(c, m, k); \
  d = _mm512_dpbf16_ps(d, m, k);
  for (int64_t i = 0; i < iters; ++i) {
    VORLEN_DP4(a0, a1, a2, a3)
    VORLEN_DP4(a4, a5, a6, a7)
    VORLEN_DP4(a8, a9, a10, a11)
    VORLEN_DP4(a12, a13, a14, a15)
  }
#undef VORLEN_DP4
  return sum16(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15);
}
#undef VORLEN_FMA4
#undef VORLEN_INIT16
#endif

// Without a known vector unit: plain multiply-adds the compiler may vectorise for the
// baseline instruction set; a lower bound of the peak.
float fma_generic(int64_t iters) {
  float a[32];
  for (int j = 0; j < 32; ++j) a[j] = 1.0f + 0.1f * static_cast<float>(j);
  for (int64_t i = 0; i < iters; ++i)
    for (int j = 0; j < 32; ++j) a[j] = a[j] * 0.9999999f + 1e-7f;
  float s = 0;
  for (float x : a) s += x;
  return s;
}

volatile float g_sink = 0;

// GFLOP/s of `loop`: the best of several runs of about 15 ms after a 30 ms warm-up (which
// also lets the core settle at the clock its vector width allows).
double rate_of(Loop loop, double flops_per_iter) {
  int64_t iters = 1 << 14;
  double seconds = 0;
  // Calibrate the pass length.
  for (;;) {
    const auto t0 = Clock::now();
    g_sink = g_sink + loop(iters);
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (seconds > 0.005 || iters > (int64_t{1} << 40)) break;
    iters *= 4;
  }
  iters = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(iters) * 0.015 / seconds));
  for (const auto until = Clock::now() + std::chrono::milliseconds(30); Clock::now() < until;)
    g_sink = g_sink + loop(iters);
  double best = 0;
  for (int run = 0; run < 7; ++run) {
    const auto t0 = Clock::now();
    g_sink = g_sink + loop(iters);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::max(best, flops_per_iter * static_cast<double>(iters) / s / 1e9);
  }
  return best;
}

}  // namespace

CorePeak measure_core_peak() {
  CorePeak peak;
#ifdef VORLEN_X86
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    peak.avx2_gflops = rate_of(&fma_avx2, 2.0 * 8 * 12);
  if (__builtin_cpu_supports("avx512f")) peak.avx512_gflops = rate_of(&fma_avx512, 2.0 * 16 * 16);
  if (kernels::cpu_features().avx512_bf16) peak.bf16_gflops = rate_of(&dpbf16_avx512, 4.0 * 16 * 16);
#endif
  if (peak.avx512_gflops > 0 && peak.avx512_gflops >= peak.avx2_gflops) {
    peak.gflops = peak.avx512_gflops;
    peak.isa = "avx512";
  } else if (peak.avx2_gflops > 0) {
    peak.gflops = peak.avx2_gflops;
    peak.isa = "avx2";
  } else {
    peak.gflops = rate_of(&fma_generic, 2.0 * 32);
    peak.isa = "generic";
  }
  return peak;
}

}  // namespace vorlen::tools
