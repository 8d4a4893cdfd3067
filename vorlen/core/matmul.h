// Matrix products of tensors on the path measured fastest for their shape on this machine
// (vorlen/kernels/gemm.h: oneDNN, OpenBLAS, or bfloat16 widened to float32), float32 and
// bfloat16 alike, with float32 accumulation and one rounding of a bfloat16 result.
//
//   at::Tensor y = matmul::linear(x, w, b);   // x W^T + b, autograd through the same paths
//   at::Tensor c = matmul::mm(a, b);          // a [m, k] · b [k, n]
//
// Other dtypes (float64, half) and tensors off the CPU go to LibTorch's own at::linear/at::mm.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>
#include <c10/util/Optional.h>

#include "vorlen/kernels/gemm.h"

namespace vorlen::core::matmul {

using kernels::GemmMode;
using kernels::GemmPath;

/// a [m, k] · b [k, n] -> [m, n] of dtype `out` (default: the operands'). Operands may be
/// row- or column-major (a transpose view costs nothing).
at::Tensor mm(const at::Tensor& a, const at::Tensor& b, c10::optional<c10::ScalarType> out = c10::nullopt);

/// x [..., K] · w [N, K]ᵀ (+ b [N]) -> [..., N] in the dtype of x. `w` may hold float32 master
/// weights while x is bfloat16: the product then reads `w_compute` (w in x's dtype, e.g. the
/// step's cached cast; cast here when undefined) and w's gradient comes out of the backward
/// product in float32 directly, with no bfloat16 rounding. Differentiable in x, w and b: dx = dy
/// W and dW = dyᵀ x run on the paths chosen for their own shapes.
at::Tensor linear(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b = {}, const at::Tensor& w_compute = {});

/// Work and time of every product mm() and linear() have run on their own paths in this
/// process, forward and backward (not those handed to LibTorch): a benchmark takes the
/// difference around a step to see how much of it went into matrix products.
struct ProductTotals {
  double flop = 0;     // 2 m n k per product
  double seconds = 0;  // wall time inside the products
};
ProductTotals product_totals();

/// The path a product of these operands takes (the one mm() and linear() use).
GemmPath path_for(c10::ScalarType ab, int64_t m, int64_t n, int64_t k, bool trans_a = false, bool trans_b = false);

/// Forces a path (kAuto: measured; see kernels::gemm_mode()) for its lifetime: tests.
class ModeGuard {
 public:
  explicit ModeGuard(GemmMode mode) : previous_(kernels::gemm_mode()) { kernels::set_gemm_mode(mode); }
  ~ModeGuard() { kernels::set_gemm_mode(previous_); }
  ModeGuard(const ModeGuard&) = delete;
  ModeGuard& operator=(const ModeGuard&) = delete;

 private:
  GemmMode previous_;
};

}  // namespace vorlen::core::matmul
