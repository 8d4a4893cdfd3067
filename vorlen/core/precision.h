// Mixed precision: float32 parameters (the master copy the optimiser updates) with the matrix
// products of forward and backward in a lower compute dtype (bfloat16).
//
// Layers ask for their weights through compute_weight(): with a compute dtype different from
// the weight's, it returns an autograd cast, so the gradient flows back through the cast and
// accumulates in the float32 parameter's .grad. Activations enter the compute dtype once, at
// the embedding (to_compute()); norms, attention softmax and the loss keep their float32
// arithmetic inside the kernels.
//
//   precision::set_compute_dtype(at::kBFloat16);     // whole process
//   { precision::WeightCastScope once;               // one training step
//     ... forward / backward of every micro-batch ... } // each weight cast once in the scope
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>
#include <c10/util/Optional.h>

#include <string>

namespace vorlen::core::precision {

/// The dtype of the matrix products and of the activations; nullopt: each weight's own.
c10::optional<c10::ScalarType> compute_dtype();
void set_compute_dtype(c10::optional<c10::ScalarType> dtype);

/// "fp32" -> nullopt, "bf16" -> bfloat16; throws ValueError naming the value otherwise.
c10::optional<c10::ScalarType> parse_precision(const std::string& precision);

/// How weights are cast while a WeightCastScope is open: "step" (the default) keeps one cast
/// per parameter for the scope, reused by every micro-batch; "use" casts at every use.
/// Outside a scope weights are cast at every use.
enum class CastMode { kPerStep, kPerUse };
CastMode cast_mode();
void set_cast_mode(CastMode mode);

/// `weight` in the compute dtype (itself when it already has it, or when none is set). A
/// floating weight of another dtype comes back as an autograd cast.
at::Tensor compute_weight(const at::Tensor& weight);
/// A floating activation in the compute dtype (integers and undefined tensors pass as they are).
at::Tensor to_compute(const at::Tensor& x);

/// How products of bfloat16 operands run. kNative: LibTorch's bfloat16 kernels (oneDNN), fast
/// on cores with avx512_bf16 or AMX and emulated slowly elsewhere. kWiden: the operands are
/// widened to float32 and multiplied by the float32 BLAS; a product of two bfloat16 values is
/// exact in float32 and the sums accumulate in float32, rounded to bfloat16 once, as the native
/// kernels do, so only the summation order differs. The default (kAuto) is native where the
/// CPU has bfloat16 instructions, widened otherwise; VORLEN_BF16_MATMUL=native|widen overrides.
enum class MatmulMode { kAuto, kNative, kWiden };
MatmulMode matmul_mode();  // the resolved mode (never kAuto)
void set_matmul_mode(MatmulMode mode);
/// True when /proc/cpuinfo lists avx512_bf16 or amx_bf16.
bool cpu_has_bf16_instructions();

/// x W^T (+ b) in the compute dtype of its operands: bfloat16 operands run as matmul_mode()
/// says, autograd through either form; other dtypes are at::linear itself.
at::Tensor linear(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b = {});

/// While alive, compute_weight() with CastMode::kPerStep casts each parameter once and hands
/// out that cast again: its backward sums the gradients of every use into the parameter in
/// float32. A parameter changed in place (its version counter moved) is cast anew. Scopes do
/// not nest; the casts are dropped when the scope closes.
class WeightCastScope {
 public:
  WeightCastScope();
  ~WeightCastScope();
  WeightCastScope(const WeightCastScope&) = delete;
  WeightCastScope& operator=(const WeightCastScope&) = delete;

 private:
  bool active_ = false;
};

/// Sets the compute dtype for its lifetime and restores the previous one (tests, benchmarks).
class ComputeDtypeGuard {
 public:
  explicit ComputeDtypeGuard(c10::optional<c10::ScalarType> dtype) : previous_(compute_dtype()) {
    set_compute_dtype(dtype);
  }
  ~ComputeDtypeGuard() { set_compute_dtype(previous_); }
  ComputeDtypeGuard(const ComputeDtypeGuard&) = delete;
  ComputeDtypeGuard& operator=(const ComputeDtypeGuard&) = delete;

 private:
  c10::optional<c10::ScalarType> previous_;
};

}  // namespace vorlen::core::precision
