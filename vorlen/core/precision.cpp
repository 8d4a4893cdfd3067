/*
 * Keeps one process-wide, mutex-guarded record of the compute dtype, the cast mode and the stored
 * weight casts. compute_weight consults it on each request and returns the weight as it is, a
 * fresh conversion, or a stored cast; casts are stored only in per-step mode with a
 * WeightCastScope open. Changing the dtype or the mode empties the store, so a cast made under
 * earlier settings is not handed out again. linear gets its weight cast by the same path, with
 * gradients off.
 */
#include "vorlen/core/precision.h"

#include <torch/torch.h>

#include <mutex>
#include <unordered_map>

#include "vorlen/common/errors.h"
#include "vorlen/core/matmul.h"

namespace vorlen::core::precision {

namespace {

struct State {
  std::mutex mu;
  c10::optional<c10::ScalarType> dtype;
  CastMode mode = CastMode::kPerStep;
  bool scope_open = false;
  struct Cast {
    at::Tensor source;  // keeps the parameter alive while its address is the key
    uint32_t version = 0;
    bool with_grad = false;
    at::Tensor cast;
  };
  std::unordered_map<const void*, Cast> casts;
};

State& state() {
  static State s;
  return s;
}

at::Tensor cast_now(const at::Tensor& w, c10::ScalarType dtype) { return w.to(dtype); }

}  // namespace

c10::optional<c10::ScalarType> compute_dtype() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().dtype;
}

void set_compute_dtype(c10::optional<c10::ScalarType> dtype) {
  if (dtype && !at::isFloatingType(*dtype))
    throw ValueError(str_cat("compute dtype must be a floating type, got ", *dtype));
  std::lock_guard<std::mutex> lock(state().mu);
  state().dtype = dtype;
  state().casts.clear();
}

c10::optional<c10::ScalarType> parse_precision(const std::string& p) {
  if (p == "fp32") return c10::nullopt;
  if (p == "bf16") return at::kBFloat16;
  throw ValueError(str_cat("precision must be fp32 or bf16, got \"", p, "\""));
}

CastMode cast_mode() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().mode;
}

void set_cast_mode(CastMode mode) {
  std::lock_guard<std::mutex> lock(state().mu);
  state().mode = mode;
  state().casts.clear();
}

at::Tensor compute_weight(const at::Tensor& w) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  const auto dtype = s.dtype;
  if (!dtype || !w.defined() || !at::isFloatingType(w.scalar_type()) || w.scalar_type() == *dtype) return w;
  // Outside a scope no scope end would clear a stored cast, so the result goes straight to the
  // caller.
  if (!s.scope_open || s.mode != CastMode::kPerStep) {
    lock.unlock();
    return cast_now(w, *dtype);
  }
  // A cast made without grad cannot serve a forward that needs the parameter's gradient.
  const bool with_grad = torch::GradMode::is_enabled() && w.requires_grad();
  const void* key = w.unsafeGetTensorImpl();
  auto it = s.casts.find(key);
  // An in-place update raises the version counter: a cast stored at version 4 is passed over once
  // the weight is at 5, and the new one replaces it under the same key.
  if (it != s.casts.end() && it->second.version == w._version() && it->second.with_grad == with_grad)
    return it->second.cast;
  // The conversion runs unlocked, so other threads can read the settings meanwhile. Two threads
  // that miss on the same weight each convert it, and the later store stays.
  lock.unlock();
  at::Tensor cast = cast_now(w, *dtype);
  lock.lock();
  s.casts[key] = State::Cast{w, static_cast<uint32_t>(w._version()), with_grad, cast};
  return cast;
}

at::Tensor to_compute(const at::Tensor& x) {
  const auto dtype = compute_dtype();
  if (!dtype || !x.defined() || !at::isFloatingType(x.scalar_type()) || x.scalar_type() == *dtype) return x;
  return x.to(*dtype);
}

at::Tensor linear(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b) {
  at::Tensor wc;
  if (w.defined() && w.scalar_type() != x.scalar_type() && compute_dtype() == x.scalar_type()) {
    // The step's cast, without an autograd edge: the product's backward feeds w itself.
    torch::NoGradGuard no_grad;
    wc = compute_weight(w);
  }
  return matmul::linear(x, w, b, wc);
}

WeightCastScope::WeightCastScope() {
  std::lock_guard<std::mutex> lock(state().mu);
  if (state().scope_open) return;  // an enclosing scope owns the casts
  state().scope_open = true;
  active_ = true;
}

WeightCastScope::~WeightCastScope() {
  // An inner scope left active_ false, so its end keeps the outer scope's casts.
  if (!active_) return;
  std::lock_guard<std::mutex> lock(state().mu);
  state().scope_open = false;
  state().casts.clear();
}

}  // namespace vorlen::core::precision
