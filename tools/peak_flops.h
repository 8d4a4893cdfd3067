// The floating-point peak of this machine's cores, measured: what `vorlen bench` divides by.
#pragma once

#include <string>

namespace vorlen::tools {

struct CorePeak {
  /// fp32 FLOP/s of one core in GFLOP/s (the best of the instruction sets below).
  double gflops = 0;
  /// The instruction set that gave it: "avx512", "avx2" or "generic" (plain C++).
  std::string isa;
  /// Each set measured; 0 when the CPU lacks it.
  double avx2_gflops = 0;
  double avx512_gflops = 0;
  /// bfloat16 dot products (vdpbf16ps: 2 multiply-adds per float32 lane) of one core in
  /// GFLOP/s; 0 without avx512_bf16.
  double bf16_gflops = 0;
  /// The peak of products in `dtype`: bf16_gflops for bfloat16 where measured, else gflops
  /// (bfloat16 products run widened to float32 there).
  double peak_for(bool bf16) const { return bf16 && bf16_gflops > 0 ? bf16_gflops : gflops; }
};

/// The fp32 rate one core sustains in fused multiply-adds: a loop of independent FMA chains
/// held in registers, enough of them to keep every FMA pipe busy (12 chains of 8 floats with
/// AVX2+FMA, 16 of 16 with AVX-512), each set the CPU has measured on the calling thread and
/// the widest taken, since BLAS uses the widest. Each figure is the best of several runs of
/// about 15 ms after a warm-up (other work on the machine only slows a run). With
/// avx512_bf16 also the rate of bfloat16 dot products (16 chains of vdpbf16ps). About 0.3 s.
CorePeak measure_core_peak();

}  // namespace vorlen::tools
