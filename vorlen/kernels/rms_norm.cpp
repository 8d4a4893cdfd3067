// The RMS norm kernels. The composite formula follows Hugging Face's Llama code operation by
// operation (same ATen ops, same order, float32), so it agrees with it to the last bit on the
// same machine; the fused kernel rounds at the same points.
#include "vorlen/kernels/rms_norm.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <torch/csrc/autograd/custom_function.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "vorlen/common/errors.h"

namespace vorlen::kernels {

at::Tensor composite_rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps) {
  const auto input_dtype = x.scalar_type();
  at::Tensor h = x.to(at::kFloat);
  at::Tensor variance = h.pow(2).mean(-1, /*keepdim=*/true);
  h = h * at::rsqrt(variance + eps);
  at::Tensor y = weight * h.to(input_dtype);
  // A weight of another dtype than the activations (e.g. float32 norm weights in a bfloat16
  // model) would promote the result; the residual stream keeps the activations' dtype.
  return y.scalar_type() == input_dtype ? y : y.to(input_dtype);
}

namespace {

// Single-pass CPU kernels for the norm over rows of width H. They round exactly where the
// composite formula does (h.to(T) before the weight product, the weight product in the
// promoted dtype of T and W); only the order of summation in the row reductions differs.
//   forward:  r = rsqrt(mean(x^2) + eps);  hn = x r;  y = T(w * T(hn))
//   backward: g = float(T(dy w));  dx = r (g - hn mean(g hn));  dw = sum_rows dy T(hn)
template <class T, class W>
void rms_forward_kernel(const T* x, const W* w, T* y, float* rstd, int64_t rows, int64_t H, double eps) {
  at::parallel_for(0, rows, std::max<int64_t>(1, 16384 / H), [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const T* xr = x + r * H;
      T* yr = y + r * H;
      double sum = 0;
      for (int64_t j = 0; j < H; ++j) {
        const double v = static_cast<float>(xr[j]);
        sum += v * v;
      }
      const float variance = static_cast<float>(sum / static_cast<double>(H));
      const float rs = 1.0f / std::sqrt(variance + static_cast<float>(eps));
      rstd[r] = rs;
      for (int64_t j = 0; j < H; ++j) {
        const T hc = static_cast<T>(static_cast<float>(xr[j]) * rs);
        yr[j] = static_cast<T>(static_cast<float>(w[j]) * static_cast<float>(hc));
      }
    }
  });
}

// P is the promoted dtype of T and W, in which the composite formula forms dy * w and dy * hn.
template <class T, class W, class P>
void rms_backward_kernel(const T* dy, const T* x, const W* w, const float* rstd, T* dx, float* dw, int64_t rows,
                         int64_t H) {
  const int64_t chunks = std::max<int64_t>(1, std::min<int64_t>(rows, at::get_num_threads()));
  std::vector<double> partial(static_cast<size_t>(chunks * H), 0.0);
  at::parallel_for(0, chunks, 1, [&](int64_t c0, int64_t c1) {
    std::vector<float> g(static_cast<size_t>(H));
    for (int64_t c = c0; c < c1; ++c) {
      double* dwc = partial.data() + c * H;
      for (int64_t r = c * rows / chunks; r < (c + 1) * rows / chunks; ++r) {
        const T* xr = x + r * H;
        const T* dyr = dy + r * H;
        const float rs = rstd[r];
        double dot = 0;
        for (int64_t j = 0; j < H; ++j) {
          const float hn = static_cast<float>(xr[j]) * rs;
          const float d = static_cast<float>(dyr[j]);
          g[j] = static_cast<float>(static_cast<T>(static_cast<P>(d * static_cast<float>(w[j]))));
          dot += g[j] * hn;
          dwc[j] += static_cast<double>(static_cast<P>(d * static_cast<float>(static_cast<T>(hn))));
        }
        const float mean_dot = static_cast<float>(dot / static_cast<double>(H));
        T* dxr = dx + r * H;
        for (int64_t j = 0; j < H; ++j) {
          const float hn = static_cast<float>(xr[j]) * rs;
          dxr[j] = static_cast<T>(rs * (g[j] - hn * mean_dot));
        }
      }
    }
  });
  for (int64_t j = 0; j < H; ++j) {
    double sum = 0;
    for (int64_t c = 0; c < chunks; ++c) sum += partial[c * H + j];
    dw[j] = static_cast<float>(sum);
  }
}

template <class F>
void dispatch_norm_types(c10::ScalarType t, c10::ScalarType w, F&& f) {
  const auto with_w = [&](auto t_tag) {
    using T = decltype(t_tag);
    switch (w) {
      case at::kFloat:
        return f(T{}, float{});
      case at::kBFloat16:
        return f(T{}, c10::BFloat16{});
      case at::kHalf:
        return f(T{}, c10::Half{});
      default:
        throw ValueError(str_cat("rms_norm: unsupported weight dtype ", w));
    }
  };
  switch (t) {
    case at::kFloat:
      return with_w(float{});
    case at::kBFloat16:
      return with_w(c10::BFloat16{});
    case at::kHalf:
      return with_w(c10::Half{});
    default:
      throw ValueError(str_cat("rms_norm: unsupported input dtype ", t));
  }
}

template <class T, class W>
using promoted_t = std::conditional_t<std::is_same_v<T, W>, T, float>;

class FusedRMSNorm : public torch::autograd::Function<FusedRMSNorm> {
 public:
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& x_in, const at::Tensor& weight,
                            double eps) {
    const at::Tensor x = x_in.contiguous();
    const at::Tensor w = weight.contiguous();
    const int64_t H = x.size(-1), rows = H == 0 ? 0 : x.numel() / H;
    at::Tensor y = at::empty_like(x);
    at::Tensor rstd = at::empty({rows}, x.options().dtype(at::kFloat));
    dispatch_norm_types(x.scalar_type(), w.scalar_type(), [&](auto t, auto wt) {
      using T = decltype(t);
      using W = decltype(wt);
      rms_forward_kernel<T, W>(x.data_ptr<T>(), w.data_ptr<W>(), y.data_ptr<T>(), rstd.data_ptr<float>(), rows, H, eps);
    });
    ctx->save_for_backward({x, w, rstd});
    return y;
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    const auto saved = ctx->get_saved_variables();
    const at::Tensor &x = saved[0], &w = saved[1], &rstd = saved[2];
    if (!grads[0].defined()) return {at::Tensor(), at::Tensor(), at::Tensor()};
    const at::Tensor dy = grads[0].to(x.scalar_type()).contiguous();
    const int64_t H = x.size(-1), rows = H == 0 ? 0 : x.numel() / H;
    at::Tensor dx = at::empty_like(x);
    at::Tensor dw = at::zeros({H}, w.options().dtype(at::kFloat));
    dispatch_norm_types(x.scalar_type(), w.scalar_type(), [&](auto t, auto wt) {
      using T = decltype(t);
      using W = decltype(wt);
      rms_backward_kernel<T, W, promoted_t<T, W>>(dy.data_ptr<T>(), x.data_ptr<T>(), w.data_ptr<W>(),
                                                  rstd.data_ptr<float>(), dx.data_ptr<T>(), dw.data_ptr<float>(), rows,
                                                  H);
    });
    return {dx, dw.to(w.scalar_type()), at::Tensor()};
  }
};

bool fused_norm_supported(const at::Tensor& x, const at::Tensor& w) {
  const auto ok = [](c10::ScalarType t) { return t == at::kFloat || t == at::kBFloat16 || t == at::kHalf; };
  return x.device().is_cpu() && w.device().is_cpu() && ok(x.scalar_type()) && ok(w.scalar_type()) && x.dim() >= 1 &&
         w.dim() == 1 && w.size(0) == x.size(-1);
}

}  // namespace

at::Tensor fused_rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps) {
  if (!fused_norm_supported(x, weight)) return composite_rms_norm(x, weight, eps);
  return FusedRMSNorm::apply(x, weight, eps);
}

}  // namespace vorlen::kernels
