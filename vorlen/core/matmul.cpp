#include "vorlen/core/matmul.h"

#include <torch/csrc/autograd/custom_function.h>
#include <torch/torch.h>

#include <atomic>
#include <chrono>

#include "vorlen/common/errors.h"

namespace vorlen::core::matmul {

namespace {

using kernels::GemmSpec;

// product_totals(), in whole FLOP and nanoseconds: atomics, as autograd may run products on
// threads of its own.
std::atomic<int64_t> total_flop{0}, total_ns{0};

bool gemm_type(c10::ScalarType t) { return t == at::kFloat || t == at::kBFloat16; }

// A 2-D tensor read as the matrix it holds, [rows × cols]: row-major with rows ld apart, or
// (trans) the transpose of a row-major [cols × rows]. Other layouts are copied.
struct Operand {
  at::Tensor t;
  bool trans = false;
  int64_t ld = 0;
};

Operand operand(const at::Tensor& x) {
  const int64_t r = x.size(0), c = x.size(1);
  if (x.stride(1) == 1 && (r <= 1 || x.stride(0) >= c))
    return {x, false, std::max<int64_t>({1, c, r <= 1 ? c : x.stride(0)})};
  if (x.stride(0) == 1 && (c <= 1 || x.stride(1) >= r))
    return {x, true, std::max<int64_t>({1, r, c <= 1 ? r : x.stride(1)})};
  at::Tensor y = x.contiguous();
  return {y, false, std::max<int64_t>(1, c)};
}

// out [m × n] (contiguous, preallocated) = op(a) · op(b) (+ bias), on the chosen path.
void product(const Operand& a, const Operand& b, at::Tensor& out, int64_t m, int64_t n, int64_t k,
             const at::Tensor& bias = {}) {
  GemmSpec s;
  s.ab = a.t.scalar_type(), s.c = out.scalar_type();
  s.m = m, s.n = n, s.k = k;
  s.trans_a = a.trans, s.trans_b = b.trans;
  s.lda = a.ld, s.ldb = b.ld, s.ldc = std::max<int64_t>(1, n);
  at::Tensor bias_c;
  if (bias.defined()) {
    bias_c = bias.scalar_type() == at::kFloat || bias.scalar_type() == at::kBFloat16 ? bias.contiguous()
                                                                                     : bias.to(at::kFloat).contiguous();
    s.has_bias = true, s.bias_type = bias_c.scalar_type();
  }
  const auto t0 = std::chrono::steady_clock::now();
  kernels::gemm(s, a.t.data_ptr(), b.t.data_ptr(), out.data_ptr(), bias_c.defined() ? bias_c.data_ptr() : nullptr);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
  total_ns.fetch_add(ns.count(), std::memory_order_relaxed);
  total_flop.fetch_add(2 * m * n * k, std::memory_order_relaxed);
}

// x [..., K] · w [N, K]ᵀ (+ b) -> [..., N] of x's dtype, a tensor of its own (not a view: the
// caller may change it in place).
at::Tensor forward_product(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b) {
  const at::Tensor x2 = x.reshape({-1, x.size(-1)});
  auto shape = x.sizes().vec();
  shape.back() = w.size(0);
  at::Tensor y = at::empty(shape, x.options().memory_format(at::MemoryFormat::Contiguous));
  const Operand wo = operand(w);
  // op(B) = Wᵀ: the transpose of w's own layout.
  product(operand(x2), {wo.t, !wo.trans, wo.ld}, y, x2.size(0), w.size(0), x2.size(1), b);
  return y;
}

bool fast(const at::Tensor& x, const at::Tensor& w) {
  return x.device().is_cpu() && w.device().is_cpu() && gemm_type(x.scalar_type()) &&
         x.scalar_type() == w.scalar_type() && x.dim() >= 1 && w.dim() == 2 && x.size(-1) == w.size(1);
}

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

// Inputs: x [..., K], w [N, K] (the parameter, any floating dtype), b [N] or empty, wc
// (w in x's dtype, no grad). Saved: x as [M, K] and wc.
struct LinearFunction : torch::autograd::Function<LinearFunction> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& x, const at::Tensor& w, const at::Tensor& b,
                            const at::Tensor& wc) {
    at::Tensor x2 = x.reshape({-1, x.size(-1)});
    const bool bias = b.numel() > 0;
    at::Tensor y = forward_product(x, wc, bias ? b : at::Tensor());
    ctx->save_for_backward({x2, wc});
    ctx->saved_data["w_dtype"] = static_cast<int64_t>(w.scalar_type());
    ctx->saved_data["b_dtype"] = bias ? static_cast<int64_t>(b.scalar_type()) : int64_t{-1};
    ctx->saved_data["x_shape"] = c10::IValue(x.sizes().vec());
    return y;
  }

  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    const auto saved = ctx->get_saved_variables();
    const at::Tensor &x2 = saved[0], &wc = saved[1];
    const auto w_dtype = static_cast<at::ScalarType>(ctx->saved_data["w_dtype"].toInt());
    const int64_t b_dtype = ctx->saved_data["b_dtype"].toInt();
    const int64_t M = x2.size(0), K = x2.size(1), N = wc.size(0);
    at::Tensor dy = grads[0];
    if (!dy.defined()) return {at::Tensor(), at::Tensor(), at::Tensor(), at::Tensor()};
    dy = dy.reshape({M, N});
    if (dy.scalar_type() != x2.scalar_type()) dy = dy.to(x2.scalar_type());
    const Operand g = operand(dy);
    at::Tensor dx, dw, db;
    if (ctx->needs_input_grad(0)) {
      // dx [M, K] = dy [M, N] · W [N, K]
      dx = at::empty({M, K}, x2.options());
      product(g, operand(wc), dx, M, K, N);
      dx = dx.view(ctx->saved_data["x_shape"].toIntVector());
    }
    if (ctx->needs_input_grad(1)) {
      // dW [N, K] = dyᵀ [N, M] · x [M, K], straight into the parameter's dtype.
      dw = at::empty({N, K}, x2.options().dtype(gemm_type(w_dtype) ? w_dtype : at::kFloat));
      product({g.t, !g.trans, g.ld}, operand(x2), dw, N, K, M);
      if (dw.scalar_type() != w_dtype) dw = dw.to(w_dtype);
    }
    if (b_dtype >= 0 && ctx->needs_input_grad(2))
      db = dy.sum(0, false, at::kFloat).to(static_cast<at::ScalarType>(b_dtype));
    return {dx, dw, db, at::Tensor()};
  }
};

}  // namespace

at::Tensor mm(const at::Tensor& a, const at::Tensor& b, c10::optional<c10::ScalarType> out) {
  if (a.dim() != 2 || b.dim() != 2 || a.size(1) != b.size(0))
    throw ValueError(str_cat("matmul::mm: shapes ", a.sizes(), " and ", b.sizes(), " cannot be multiplied"));
  const auto out_type = out.value_or(a.scalar_type());
  if (!a.device().is_cpu() || !gemm_type(a.scalar_type()) || a.scalar_type() != b.scalar_type() ||
      !gemm_type(out_type) || (a.scalar_type() == at::kFloat && out_type != at::kFloat))
    return at::mm(a, b.to(a.scalar_type())).to(out_type);
  at::Tensor c = at::empty({a.size(0), b.size(1)}, a.options().dtype(out_type));
  product(operand(a), operand(b), c, a.size(0), b.size(1), a.size(1));
  return c;
}

at::Tensor linear(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b, const at::Tensor& w_compute) {
  at::Tensor wc = w_compute.defined() ? w_compute : w;
  if (wc.scalar_type() != x.scalar_type() && gemm_type(x.scalar_type()) && w.is_floating_point()) {
    torch::NoGradGuard no_grad;
    wc = w.to(x.scalar_type());
  }
  if (!fast(x, wc)) return b.defined() ? at::linear(x, wc, b.to(x.scalar_type())) : at::linear(x, wc);
  const bool grad =
      torch::GradMode::is_enabled() && (x.requires_grad() || w.requires_grad() || (b.defined() && b.requires_grad()));
  if (!grad) return forward_product(x, wc, b);
  // Autograd functions take defined tensors only: an empty one stands for "no bias".
  return LinearFunction::apply(x, w, b.defined() ? b : at::empty({0}, x.options()), wc.detach());
}

ProductTotals product_totals() {
  return {static_cast<double>(total_flop.load(std::memory_order_relaxed)),
          static_cast<double>(total_ns.load(std::memory_order_relaxed)) * 1e-9};
}

GemmPath path_for(c10::ScalarType ab, int64_t m, int64_t n, int64_t k, bool trans_a, bool trans_b) {
  return kernels::choose_path(GemmSpec::compact(ab, ab, m, n, k, trans_a, trans_b));
}

}  // namespace vorlen::core::matmul
