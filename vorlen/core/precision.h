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

/// x W^T (+ b) in the dtype of x, on the product paths of core/matmul.h. `w` and `b` may be
/// the float32 parameters while x is in the compute dtype: the product then reads the step's
/// cast of w (compute_weight(), kept for the WeightCastScope) and the backward writes w's and
/// b's gradients in float32 directly, one rounding fewer than a bfloat16 gradient cast back.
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
