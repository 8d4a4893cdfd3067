/*
 * Computes silu(gate)·up for tensors whose last dimension holds the gate half followed by the up
 * half, with a hand-written gradient. swiglu() checks the width, then picks plain ATen operations,
 * the bare forward, or the autograd node that saves its input for backward. The row loops split
 * rows over threads and cut each row into chunks, which are read as float32, run through the AVX2
 * or scalar routine, and rounded back to the tensor's type. These loops index raw pointers, so
 * their tensors must be contiguous and float32 or bfloat16.
 */
#include "vorlen/kernels/swiglu.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/util/BFloat16.h>
#include <torch/csrc/autograd/custom_function.h>

#include <cmath>
#include <type_traits>

#include "vorlen/common/errors.h"
#include "vorlen/kernels/bf16.h"
#include "vorlen/kernels/exp_avx2.h"
#include "vorlen/kernels/gemm.h"

namespace vorlen::kernels {
namespace {

// Rows are processed in float32 chunks of this many features.
constexpr int64_t kChunk = 512;

// One chunk of n features: g (gate) and u (up) in, h = silu(g)·u out; with dh given, the
// gradients dg and du instead (all float32).
void forward_ref(const float* g, const float* u, float* h, int64_t n) {
  // Dividing by 1 + exp(-g) keeps very negative gates finite: at g = -100 the exponential
  // overflows to infinity and the quotient is -0, not NaN.
  for (int64_t i = 0; i < n; ++i) h[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
}

// The outputs must not overlap the inputs, because du[i] is stored before g[i] and u[i] are read
// again for dg[i].
void backward_ref(const float* g, const float* u, const float* dh, float* dg, float* du, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    const float s = 1.0f / (1.0f + std::exp(-g[i]));
    du[i] = dh[i] * g[i] * s;
    // silu'(g) = s·(1 + g·(1 - s)); at g = 0, s is 0.5 and so is the slope.
    dg[i] = dh[i] * u[i] * s * (1.0f + g[i] * (1.0f - s));
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2,fma"))) inline __m256 sigmoid_avx2(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  return _mm256_div_ps(one, _mm256_add_ps(one, exp_avx2(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

// The target attribute enables AVX2 and FMA for this function alone, so a caller must check the
// CPU first, as forward_chunk does.
__attribute__((target("avx2,fma"))) void forward_avx2(const float* g, const float* u, float* h, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(g + i);
    _mm256_storeu_ps(h + i, _mm256_mul_ps(_mm256_mul_ps(x, sigmoid_avx2(x)), _mm256_loadu_ps(u + i)));
  }
  // The scalar routine finishes the last n % 8 features: n = 13 leaves 5, and a full chunk of 512
  // leaves none.
  forward_ref(g + i, u + i, h + i, n - i);
}

__attribute__((target("avx2,fma"))) void backward_avx2(const float* g, const float* u, const float* dh, float* dg,
                                                       float* du, int64_t n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(g + i), d = _mm256_loadu_ps(dh + i), s = sigmoid_avx2(x);
    _mm256_storeu_ps(du + i, _mm256_mul_ps(d, _mm256_mul_ps(x, s)));
    const __m256 ds = _mm256_mul_ps(s, _mm256_fmadd_ps(x, _mm256_sub_ps(one, s), one));  // silu'(x)
    _mm256_storeu_ps(dg + i, _mm256_mul_ps(_mm256_mul_ps(d, _mm256_loadu_ps(u + i)), ds));
  }
  backward_ref(g + i, u + i, dh + i, dg + i, du + i, n - i);
}
#endif

void forward_chunk(const float* g, const float* u, float* h, int64_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (cpu_features().avx2) return forward_avx2(g, u, h, n);
#endif
  forward_ref(g, u, h, n);
}

void backward_chunk(const float* g, const float* u, const float* dh, float* dg, float* du, int64_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (cpu_features().avx2) return backward_avx2(g, u, dh, dg, du, n);
#endif
  backward_ref(g, u, dh, dg, du, n);
}

// Reads n elements of type E at x as float32: x itself for float32, else widened into buf.
template <class E>
const float* load(const E* x, float* buf, int64_t n) {
  if constexpr (std::is_same_v<E, float>) {
    // No copy is made and buf stays untouched, so the chunk routine reads the tensor's own memory.
    return x;
  } else {
    widen_bf16(x, buf, n);
    return buf;
  }
}

// Writes n float32 values into y of type E (rounding once for bfloat16); src may be y itself.
template <class E>
float* out_buffer(E* y, float* buf) {
  // Gives the chunk routine its destination: y directly for float32, else buf, which store() must
  // then narrow into the same y.
  if constexpr (std::is_same_v<E, float>)
    return y;
  else
    return buf;
}
template <class E>
void store(const float* x, E* y, int64_t n) {
  // Nothing is left to do for float32, since out_buffer() had the results written into y already.
  if constexpr (!std::is_same_v<E, float>) narrow_bf16(x, y, n);
}

template <class E>
void swiglu_forward(const at::Tensor& gu, const at::Tensor& h) {
  const int64_t I = h.size(-1), rows = h.numel() / std::max<int64_t>(I, 1);
  const E* in = gu.data_ptr<E>();
  E* out = h.data_ptr<E>();
  // The grain is about 16384 output features: 4 rows at I = 4096, and never below one row for
  // wider ones.
  at::parallel_for(0, rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(I, 1)), [&](int64_t r0, int64_t r1) {
    float gb[kChunk], ub[kChunk], hb[kChunk];
    for (int64_t r = r0; r < r1; ++r)
      for (int64_t c = 0; c < I; c += kChunk) {
        const int64_t n = std::min(kChunk, I - c);
        const E *g = in + r * 2 * I + c, *u = g + I;
        E* y = out + r * I + c;
        float* hf = out_buffer(y, hb);
        forward_chunk(load(g, gb, n), load(u, ub, n), hf, n);
        store(hf, y, n);
      }
  });
}

template <class E>
void swiglu_backward(const at::Tensor& gu, const at::Tensor& dh, const at::Tensor& dgu) {
  const int64_t I = dh.size(-1), rows = dh.numel() / std::max<int64_t>(I, 1);
  const E *in = gu.data_ptr<E>(), *grad = dh.data_ptr<E>();
  E* out = dgu.data_ptr<E>();
  // Half the forward grain, so I = 4096 gives 2 rows per task.
  at::parallel_for(0, rows, std::max<int64_t>(1, 8192 / std::max<int64_t>(I, 1)), [&](int64_t r0, int64_t r1) {
    float gb[kChunk], ub[kChunk], db[kChunk], dgb[kChunk], dub[kChunk];
    for (int64_t r = r0; r < r1; ++r)
      for (int64_t c = 0; c < I; c += kChunk) {
        const int64_t n = std::min(kChunk, I - c);
        const E *g = in + r * 2 * I + c, *u = g + I, *d = grad + r * I + c;
        E *yg = out + r * 2 * I + c, *yu = yg + I;
        float *dg = out_buffer(yg, dgb), *du = out_buffer(yu, dub);
        backward_chunk(load(g, gb, n), load(u, ub, n), load(d, db, n), dg, du, n);
        store(dg, yg, n);
        store(du, yu, n);
      }
  });
}

bool fused(const at::Tensor& t) {
  return t.device().is_cpu() && (t.scalar_type() == at::kFloat || t.scalar_type() == at::kBFloat16) && t.dim() >= 1 &&
         t.size(-1) % 2 == 0;
}

at::Tensor composite(const at::Tensor& gate_up) {
  const auto parts = gate_up.chunk(2, -1);
  return at::silu(parts[0]) * parts[1];
}

at::Tensor forward_now(const at::Tensor& gu) {
  auto shape = gu.sizes().vec();
  shape.back() /= 2;
  at::Tensor h = at::empty(shape, gu.options().memory_format(at::MemoryFormat::Contiguous));
  // The else branch takes everything that isn't bfloat16 as float32, which holds because swiglu()
  // lets only fused() types get here.
  if (gu.scalar_type() == at::kBFloat16)
    swiglu_forward<c10::BFloat16>(gu, h);
  else
    swiglu_forward<float>(gu, h);
  return h;
}

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

struct SwigluFunction : torch::autograd::Function<SwigluFunction> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& gate_up) {
    const at::Tensor gu = gate_up.contiguous();
    // Only the input is kept; backward recomputes the sigmoid from it.
    ctx->save_for_backward({gu});
    return forward_now(gu);
  }
  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    const at::Tensor gu = ctx->get_saved_variables()[0];
    if (!grads[0].defined()) return {at::Tensor()};
    // The gradient must match the input's type and be dense, as the kernel reads both through
    // pointers of one element type.
    const at::Tensor dh = grads[0].to(gu.scalar_type()).contiguous();
    at::Tensor dgu = at::empty_like(gu, at::MemoryFormat::Contiguous);
    if (gu.scalar_type() == at::kBFloat16)
      swiglu_backward<c10::BFloat16>(gu, dh, dgu);
    else
      swiglu_backward<float>(gu, dh, dgu);
    return {dgu};
  }
};

}  // namespace

at::Tensor swiglu(const at::Tensor& gate_up) {
  // Testing dim() first matters, as size(-1) itself throws on a zero-dimensional tensor.
  if (gate_up.dim() < 1 || gate_up.size(-1) % 2 != 0)
    throw ValueError(str_cat("swiglu: the last dimension of gate_up ", gate_up.sizes(),
                             " must hold the gate and up halves (an even size)"));
  if (!fused(gate_up)) return composite(gate_up);
  // When no gradient can be asked for, this skips the autograd node and doesn't hold on to the
  // input.
  if (!(torch::autograd::GradMode::is_enabled() && gate_up.requires_grad())) return forward_now(gate_up.contiguous());
  return SwigluFunction::apply(gate_up);
}

}  // namespace vorlen::kernels
