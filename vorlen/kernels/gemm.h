// Matrix products on raw row-major buffers through one of three paths, the path of each shape
// chosen by measurement on this machine.
//
//   onednn  oneDNN's matmul primitive (the libdnnl.so.2 LibTorch itself loads): float32, and
//           bfloat16 operands with float32 accumulation where the CPU has AVX-512.
//           Primitives are created once per shape and reused.
//   blas    the float32 BLAS LibTorch links (OpenBLAS): sgemm_.
//   widen   bfloat16 operands widened to float32 (exact), multiplied by the float32 BLAS.
// Every path accumulates in float32 and rounds a bfloat16 result once, so a bfloat16 product
// errs by at most one bfloat16 unit of |A|.|B| per element on any of them; float32 paths
// differ only in summation order.
//
// Which paths exist follows from the CPU (cpuid, lowered by DNNL_MAX_CPU_ISA and
// ATEN_CPU_CAPABILITY); which one runs a shape is measured the first time the shape (rounded
// to a ladder of sizes) is seen and kept in a small per-machine record, so every process on
// the machine makes the same choice. VORLEN_MATMUL=onednn|blas|widen|auto overrides it.
#pragma once

#include <c10/core/ScalarType.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorlen::kernels {

/// What this CPU offers the products, capped by DNNL_MAX_CPU_ISA (as oneDNN reads it) and
/// ATEN_CPU_CAPABILITY (default|avx2|avx512).
struct CpuFeatures {
  bool avx2 = false;         // AVX2 and FMA
  bool avx512 = false;       // AVX-512 F, BW, VL, DQ
  bool avx512_bf16 = false;  // bfloat16 dot products (vdpbf16ps)
  bool amx_bf16 = false;
  /// "avx512_bf16", "avx512", "avx2" or "baseline": the widest of the above.
  std::string isa() const;
};
const CpuFeatures& cpu_features();
/// Parses a cap (DNNL_MAX_CPU_ISA or ATEN_CPU_CAPABILITY value, case-insensitive) and lowers
/// `f` to it; an unknown value leaves `f` as it is. Exposed for tests.
CpuFeatures cap_features(CpuFeatures f, const std::string& dnnl_max_cpu_isa, const std::string& aten_capability);

enum class GemmPath { kOneDnn, kBlas, kWiden };
const char* path_name(GemmPath p);

/// How paths are chosen: kAuto measures; the others force a path (kBlas and kWiden name the
/// same BLAS engine: float32 products run it directly, bfloat16 ones widened; kOneDnn runs
/// oneDNN for both).
enum class GemmMode { kAuto, kOneDnn, kBlas, kWiden };
/// The mode in force: set_gemm_mode()'s, else VORLEN_MATMUL (VORLEN_BF16_MATMUL=native|widen,
/// the older name, still forces bfloat16 products when VORLEN_MATMUL is unset), else kAuto.
/// Throws ValueError naming the variable and its value when it is not one of the names.
GemmMode gemm_mode();
void set_gemm_mode(GemmMode mode);  // kAuto also drops an earlier set_gemm_mode()
GemmMode parse_gemm_mode(const std::string& name, const char* what);

/// Row-major C[m×n] = alpha·op(A)·op(B) + beta·C + bias. op(A) is A [m×k], or Aᵀ of A [k×m]
/// when trans_a; op(B) is B [k×n], or Bᵀ of B [n×k] when trans_b; rows of A, B, C are
/// lda, ldb, ldc elements apart. A and B share one element type (float32 or bfloat16); C is
/// float32, or bfloat16 (then beta is 0 or 1). bias, when given, holds n values of `bias_type`
/// added to every row before the one rounding.
struct GemmSpec {
  c10::ScalarType ab = c10::ScalarType::Float;
  c10::ScalarType c = c10::ScalarType::Float;
  int64_t m = 0, n = 0, k = 0;
  int64_t lda = 0, ldb = 0, ldc = 0;
  bool trans_a = false, trans_b = false;
  float alpha = 1, beta = 0;
  c10::ScalarType bias_type = c10::ScalarType::Float;
  bool has_bias = false;
  /// The threads the product runs on: 0 for the intra-op count (1 inside a parallel region).
  int threads = 0;

  /// A compact spec: lda, ldb, ldc as tight as the shape allows.
  static GemmSpec compact(c10::ScalarType ab, c10::ScalarType c, int64_t m, int64_t n, int64_t k, bool trans_a,
                          bool trans_b);
};

/// The paths that exist for operands of type `ab` on this CPU, the preferred one first.
std::vector<GemmPath> available_paths(c10::ScalarType ab);

/// The path that runs `spec`: forced by the mode, else measured (once per machine and shape
/// class) and remembered.
GemmPath choose_path(const GemmSpec& spec);

/// Runs the product on `path` (any path runs any spec: blas on bfloat16 operands widens).
void gemm(GemmPath path, const GemmSpec& spec, const void* a, const void* b, void* c, const void* bias = nullptr);
/// gemm() on the chosen path.
inline void gemm(const GemmSpec& spec, const void* a, const void* b, void* c, const void* bias = nullptr) {
  gemm(choose_path(spec), spec, a, b, c, bias);
}

/// One shape's measurement: the GFLOP/s of each path on this process's threads (0 where the
/// path does not exist), the best of `runs` after a warm-up of three.
struct PathRates {
  double onednn = 0, blas = 0, widen = 0;
};
PathRates measure_paths(const GemmSpec& spec, int runs = 3);

/// The record of choices: VORLEN_MATMUL_RECORD, else $XDG_CACHE_HOME/vorlen/ (or
/// ~/.cache/vorlen/) matmul-<machine>.tsv; empty when there is no place for one (choices are
/// then kept in this process only).
std::string record_path();
/// Forgets the choices this process holds (the record stays): tests.
void forget_choices();

}  // namespace vorlen::kernels
