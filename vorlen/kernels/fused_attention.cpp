// The fused causal attention kernel (forward and backward) and the composite reference.
//
// Forward, per (batch, query head, query block of kBlockQ rows): walk the key blocks up to
// the diagonal, S = scale·Q·Kᵀ, keep a running row max m and row sum l of exp(S − m) and the
// unnormalised output O; at the end O /= l and lse = m + log l. Key blocks entirely above
// the diagonal are never touched.
// Backward (FlashAttention-2 order): Dᵢ = dOᵢ·Oᵢ, then per key block, over the query blocks
// at or below the diagonal: P = exp(S − lse), dV += Pᵀ·dO, dP = dO·Vᵀ, dS = P∘(dP − D),
// dQ += scale·dS·K, dK += scale·dSᵀ·Q. dK, dV are accumulated per query head and summed over
// the G heads that share a kv head afterwards.
// Block products go to BLAS (single-threaded inside our parallel region); the row
// operations (max, exp, sums) use AVX2 when the CPU has it.
//
// Element types: float32 and float64 tensors are computed in their own type. bfloat16
// tensors are read and written as bfloat16 and computed in float32: k and v (in the
// backward also q and dO) are widened once per call, since every block of them is read many
// times; forward q blocks are widened per task. Scores, softmax statistics (m, l, lse, D)
// and every accumulator (O, dQ, dK, dV) are float32, and results are rounded to bfloat16
// once, on the way out, so the bfloat16 forward is the float32 forward on the same values,
// rounded. Saved for backward: q, k, v and the output in their own type, and the float32
// lse. (This CPU generation has no bfloat16 arithmetic; oneDNN's bfloat16 GEMM emulates it
// at a fraction of the float32 rate, so widening and float32 BLAS is the fast form here.)
//
// Every sum is formed in an order fixed by the shapes alone, so the results do not depend
// on the number of threads.
#include "vorlen/kernels/attention.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/util/BFloat16.h>
#include <torch/csrc/autograd/custom_function.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VORLEN_HAVE_AVX2_PATH 1
#endif

#include "vorlen/common/errors.h"

namespace vorlen::kernels {
namespace {

constexpr int64_t kBlockQ = 64;   // query rows per block
constexpr int64_t kBlockK = 128;  // key rows per block

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// ---------------------------------------------------------------------------------------
// Row operations. Each has a portable version and, for float on x86-64, an AVX2 one.

template <class T>
T row_max_ref(const T* x, int64_t n) {
  T m = -std::numeric_limits<T>::infinity();
  for (int64_t i = 0; i < n; ++i) m = x[i] > m ? x[i] : m;
  return m;
}

// x[i] = exp(x[i] − shift) in place; returns the sum of the results.
template <class T>
T exp_shift_sum_ref(T* x, int64_t n, T shift) {
  T sum = 0;
  for (int64_t i = 0; i < n; ++i) {
    x[i] = std::exp(x[i] - shift);
    sum += x[i];
  }
  return sum;
}

#ifdef VORLEN_HAVE_AVX2_PATH
__attribute__((target("avx2,fma"))) inline __m256 exp_avx2(__m256 x) {
  // exp(x) = 2^n · exp(r), n = round(x / ln 2), r = x − n·ln 2 (ln 2 split in two parts),
  // exp(r) by a degree-7 polynomial (Cephes coefficients, ~1 ulp). Results that would be
  // below the smallest normal float are flushed to 0 (this also maps −inf to 0).
  const __m256 lo = _mm256_set1_ps(-87.33654f), hi = _mm256_set1_ps(88.3762626647949f);
  const __m256 tiny = _mm256_cmp_ps(x, lo, _CMP_LT_OQ);
  x = _mm256_min_ps(hi, _mm256_max_ps(lo, x));  // NaN passes through (second operand)
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  x = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  x = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), x);
  __m256 y = _mm256_set1_ps(1.9875691500e-4f);
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507e-3f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073e-3f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894e-2f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459e-1f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201e-1f));
  y = _mm256_fmadd_ps(y, _mm256_mul_ps(x, x), x);
  y = _mm256_add_ps(y, _mm256_set1_ps(1.0f));
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  y = _mm256_mul_ps(y, _mm256_castsi256_ps(e));
  return _mm256_andnot_ps(tiny, y);
}

__attribute__((target("avx2,fma"))) inline float hsum_avx2(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

__attribute__((target("avx2,fma"))) float row_max_avx2(const float* x, int64_t n) {
  __m256 m = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) m = _mm256_max_ps(m, _mm256_loadu_ps(x + i));
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  h = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
  float r = _mm_cvtss_f32(h);
  for (; i < n; ++i) r = x[i] > r ? x[i] : r;
  return r;
}

__attribute__((target("avx2,fma"))) float exp_shift_sum_avx2(float* x, int64_t n, float shift) {
  const __m256 s = _mm256_set1_ps(shift);
  __m256 acc = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 e = exp_avx2(_mm256_sub_ps(_mm256_loadu_ps(x + i), s));
    _mm256_storeu_ps(x + i, e);
    acc = _mm256_add_ps(acc, e);
  }
  if (i < n) {  // tail through a padded vector, so every element gets the same formula
    alignas(32) float buf[8];
    const int64_t r = n - i;
    for (int64_t j = 0; j < 8; ++j) buf[j] = j < r ? x[i + j] - shift : -INFINITY;
    const __m256 e = exp_avx2(_mm256_load_ps(buf));
    acc = _mm256_add_ps(acc, e);
    _mm256_store_ps(buf, e);
    for (int64_t j = 0; j < r; ++j) x[i + j] = buf[j];
  }
  return hsum_avx2(acc);
}

__attribute__((target("avx2,fma"))) void softmax_grad_avx2(const float* p, float* dp, int64_t n, float d) {
  const __m256 dv = _mm256_set1_ps(d);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(dp + i, _mm256_mul_ps(_mm256_loadu_ps(p + i), _mm256_sub_ps(_mm256_loadu_ps(dp + i), dv)));
  for (; i < n; ++i) dp[i] = p[i] * (dp[i] - d);
}

// bfloat16 is the upper half of a float32: widening is a shift; narrowing rounds to nearest
// even and maps NaN to the quiet NaN 0x7fc0, as c10::BFloat16 does.
__attribute__((target("avx2,fma"))) void widen_avx2(const c10::BFloat16* x, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i h = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)));
    _mm256_storeu_ps(y + i, _mm256_castsi256_ps(_mm256_slli_epi32(h, 16)));
  }
  for (; i < n; ++i) y[i] = static_cast<float>(x[i]);
}

__attribute__((target("avx2,fma"))) void narrow_avx2(const float* x, c10::BFloat16* y, int64_t n) {
  const __m256i bias = _mm256_set1_epi32(0x7fff), one = _mm256_set1_epi32(1), qnan = _mm256_set1_epi32(0x7fc0);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 f = _mm256_loadu_ps(x + i);
    const __m256i u = _mm256_castps_si256(f);
    const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(u, 16), one);
    __m256i r = _mm256_srli_epi32(_mm256_add_epi32(u, _mm256_add_epi32(bias, odd)), 16);
    r = _mm256_blendv_epi8(r, qnan, _mm256_castps_si256(_mm256_cmp_ps(f, f, _CMP_UNORD_Q)));
    const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i), packed);
  }
  for (; i < n; ++i) y[i] = c10::BFloat16(x[i]);
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif

template <class T>
T row_max(const T* x, int64_t n) {
#ifdef VORLEN_HAVE_AVX2_PATH
  if constexpr (std::is_same_v<T, float>)
    if (kHaveAvx2) return row_max_avx2(x, n);
#endif
  return row_max_ref(x, n);
}

template <class T>
T exp_shift_sum(T* x, int64_t n, T shift) {
#ifdef VORLEN_HAVE_AVX2_PATH
  if constexpr (std::is_same_v<T, float>)
    if (kHaveAvx2) return exp_shift_sum_avx2(x, n, shift);
#endif
  return exp_shift_sum_ref(x, n, shift);
}

// dp[i] = p[i]·(dp[i] − d): the softmax backward of one row, in place.
template <class T>
void softmax_grad(const T* p, T* dp, int64_t n, T d) {
#ifdef VORLEN_HAVE_AVX2_PATH
  if constexpr (std::is_same_v<T, float>)
    if (kHaveAvx2) return softmax_grad_avx2(p, dp, n, d);
#endif
  for (int64_t i = 0; i < n; ++i) dp[i] = p[i] * (dp[i] - d);
}

// y[i] = x[i] in another element type (float32 ↔ bfloat16 with the vector loops above).
template <class A, class B>
void convert(const A* x, B* y, int64_t n) {
#ifdef VORLEN_HAVE_AVX2_PATH
  if constexpr (std::is_same_v<A, c10::BFloat16> && std::is_same_v<B, float>)
    if (kHaveAvx2) return widen_avx2(x, y, n);
  if constexpr (std::is_same_v<A, float> && std::is_same_v<B, c10::BFloat16>)
    if (kHaveAvx2) return narrow_avx2(x, y, n);
#endif
  for (int64_t i = 0; i < n; ++i) y[i] = static_cast<B>(x[i]);
}

// ---------------------------------------------------------------------------------------
// Fortran BLAS, as LibTorch's own build links it (OpenBLAS here); looked up at run time so
// that nothing but LibTorch has to be on the link line. When the process has none, a plain
// loop stands in.
using sgemm_t = void (*)(const char*, const char*, const int*, const int*, const int*, const float*, const float*,
                         const int*, const float*, const int*, const float*, float*, const int*);
using dgemm_t = void (*)(const char*, const char*, const int*, const int*, const int*, const double*, const double*,
                         const int*, const double*, const int*, const double*, double*, const int*);

template <class T>
auto blas_gemm() {
  using fn_t = std::conditional_t<std::is_same_v<T, float>, sgemm_t, dgemm_t>;
  static const fn_t fn = reinterpret_cast<fn_t>(dlsym(RTLD_DEFAULT, std::is_same_v<T, float> ? "sgemm_" : "dgemm_"));
  return fn;
}

// Row-major C[m×n] = alpha·op(A)·op(B) + beta·C, on column-major BLAS as Cᵀ = op(B)ᵀ·op(A)ᵀ.
template <class T>
void gemm_rm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, T alpha, const T* a, int64_t lda, const T* b,
             int64_t ldb, T beta, T* c, int64_t ldc) {
  if (m == 0 || n == 0) return;
  if (auto fn = blas_gemm<T>()) {
    const char ta = trans_a ? 'T' : 'N', tb = trans_b ? 'T' : 'N';
    const int im = static_cast<int>(m), in = static_cast<int>(n), ik = static_cast<int>(k);
    const int ila = static_cast<int>(std::max<int64_t>(lda, trans_a ? m : k));
    const int ilb = static_cast<int>(std::max<int64_t>(ldb, trans_b ? k : n));
    const int ilc = static_cast<int>(std::max<int64_t>(ldc, n));
    fn(&tb, &ta, &in, &im, &ik, &alpha, b, &ilb, a, &ila, &beta, c, &ilc);
    return;
  }
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = 0; j < n; ++j) {
      T acc = 0;
      for (int64_t p = 0; p < k; ++p)
        acc += (trans_a ? a[p * lda + i] : a[i * lda + p]) * (trans_b ? b[j * ldb + p] : b[p * ldb + j]);
      c[i * ldc + j] = alpha * acc + (beta == T(0) ? T(0) : beta * c[i * ldc + j]);
    }
}

// A [B, S, H, D] tensor of element type E addressed as per-(batch, head) matrices of S rows.
template <class E>
struct Heads {
  E* p;
  int64_t sb, ss, sh;
  explicit Heads(const at::Tensor& t) : p(t.data_ptr<E>()), sb(t.stride(0)), ss(t.stride(1)), sh(t.stride(2)) {}
  E* row(int64_t b, int64_t s, int64_t h) const { return p + b * sb + s * ss + h * sh; }
};

// A row-major matrix of compute type T for BLAS: its first element and leading dimension.
template <class T>
struct Block {
  const T* p;
  int64_t ld;
};

// Rows s0 … s0 + n − 1 of head h as a matrix of compute type T: the tensor's own rows when it
// holds T, otherwise a copy converted into buf (n × D, leading dimension D).
template <class T, class E>
Block<T> rows_as(const Heads<E>& x, int64_t b, int64_t s0, int64_t h, int64_t n, int64_t D, T* buf) {
  if constexpr (std::is_same_v<E, T>) {
    return {x.row(b, s0, h), x.ss};
  } else {
    for (int64_t r = 0; r < n; ++r) convert(x.row(b, s0 + r, h), buf + r * D, D);
    return {buf, D};
  }
}

// The tensor in compute type T: itself, or a widened copy.
template <class T>
at::Tensor in_type(const at::Tensor& t) {
  constexpr auto type = c10::CppTypeToScalarType<T>::value;
  return t.scalar_type() == type ? t : t.to(type);
}

// Runs worker() once on each intra-op thread. Every target is built with OpenMP, so
// at::parallel_for opens the team here; inside it BLAS sees an active parallel region and
// stays single-threaded.
template <class W>
void run_on_team(const W& worker) {
  at::parallel_for(0, at::get_num_threads(), 1, [&](int64_t, int64_t) { worker(); });
}

// Runs fn(task) for task in [0, n) on the intra-op threads, handing out tasks in order from
// a shared counter, so callers list expensive tasks first and the load evens out. The first
// exception stops the hand-out and is rethrown on the calling thread.
template <class F>
void run_tasks(int64_t n, const F& fn) {
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  auto worker = [&]() noexcept {
    try {
      for (int64_t t; (t = next.fetch_add(1)) < n;) fn(t);
    } catch (...) {
      if (!failed.exchange(true)) error = std::current_exception();
      next.store(n);
    }
  };
  if (n > 0) run_on_team(worker);
  if (error) std::rethrow_exception(error);
}

// Per-task working memory, taken from LibTorch's CPU allocator (so memory accounting sees it).
template <class T>
class Scratch {
 public:
  explicit Scratch(int64_t n) : buf_(at::empty({n}, at::TensorOptions().dtype(c10::CppTypeToScalarType<T>::value))) {}
  T* data() { return buf_.data_ptr<T>(); }

 private:
  at::Tensor buf_;
};

struct Dims {
  int64_t B, S, Hq, Hkv, D, G;
};

Dims dims_of(const at::Tensor& q, const at::Tensor& k) {
  return {q.size(0), q.size(1), q.size(2), k.size(2), q.size(3), q.size(2) / k.size(2)};
}

// dst[r·L + c] = Σ_{t < terms} src[r·rs + t·ts + c], t in increasing order, converted to E,
// for rows r < rows and columns c < L.
template <class T, class E>
void sum_terms(const T* src, int64_t rows, int64_t rs, int64_t terms, int64_t ts, int64_t L, E* dst) {
  at::parallel_for(0, rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(L * terms, 1)), [&](int64_t r0, int64_t r1) {
    std::vector<T> acc(static_cast<size_t>(L));
    for (int64_t r = r0; r < r1; ++r) {
      const T* x = src + r * rs;
      if (terms == 1) {
        convert(x, dst + r * L, L);
        continue;
      }
      std::copy(x, x + L, acc.begin());
      for (int64_t t = 1; t < terms; ++t)
        for (int64_t c = 0; c < L; ++c) acc[c] += x[t * ts + c];
      convert(acc.data(), dst + r * L, L);
    }
  });
}

// out [B, S, Hq, D] (contiguous) and lse [B, Hq, S] are written completely. E is the element
// type of q, k, v and out, T the compute type (of lse).
template <class E, class T>
void attention_forward(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& out,
                       const at::Tensor& lse, T scale) {
  constexpr bool kWiden = !std::is_same_v<E, T>;
  const Dims d = dims_of(q, k);
  // Keys and values are read by every query block after them and by G heads: widened once.
  const at::Tensor kw = in_type<T>(k), vw = in_type<T>(v);
  const Heads<E> Q(q), O(out);
  const Heads<T> K(kw), V(vw);
  T* L = lse.data_ptr<T>();
  const int64_t nqb = ceil_div(d.S, kBlockQ), bh = d.B * d.Hq;
  // Task t: query block nqb−1−t/bh (latest, i.e. most key blocks, first) of head t % bh.
  run_tasks(nqb * bh, [&](int64_t t) {
    const int64_t qb = nqb - 1 - t / bh, b = (t % bh) / d.Hq, h = t % d.Hq, g = h / d.G;
    const int64_t i0 = qb * kBlockQ, nr = std::min(kBlockQ, d.S - i0);
    // Scores, then m and l; when widening also the q block and the output accumulator.
    Scratch<T> scratch(kBlockQ * kBlockK + 2 * nr + (kWiden ? 2 * nr * d.D : 0));
    T* s = scratch.data();
    T *m = s + kBlockQ * kBlockK, *l = m + nr;
    std::fill(m, m + nr, -std::numeric_limits<T>::infinity());
    std::fill(l, l + nr, T(0));
    T* qbuf = kWiden ? l + nr : nullptr;
    T* o;
    int64_t ldo;
    if constexpr (kWiden) {
      o = qbuf + nr * d.D;
      ldo = d.D;
    } else {
      o = O.row(b, i0, h);
      ldo = O.ss;
    }
    for (int64_t r = 0; r < nr; ++r) std::fill(o + r * ldo, o + r * ldo + d.D, T(0));
    const Block<T> qs = rows_as(Q, b, i0, h, nr, d.D, qbuf);
    for (int64_t j0 = 0; j0 < i0 + nr; j0 += kBlockK) {
      const int64_t nc = std::min({kBlockK, d.S - j0, i0 + nr - j0});
      gemm_rm<T>(false, true, nr, nc, d.D, scale, qs.p, qs.ld, K.row(b, j0, g), K.ss, T(0), s, nc);
      for (int64_t r = 0; r < nr; ++r) {
        T* sr = s + r * nc;
        const int64_t valid = std::clamp<int64_t>(i0 + r - j0 + 1, 0, nc);  // keys <= query
        std::fill(sr + valid, sr + nc, T(0));
        if (valid == 0) continue;
        const T m_new = std::max(m[r], row_max(sr, valid));
        const T alpha = std::exp(m[r] - m_new);  // 0 on the first block (m = −inf)
        l[r] = l[r] * alpha + exp_shift_sum(sr, valid, m_new);
        m[r] = m_new;
        if (alpha != T(1))
          for (int64_t c = 0; c < d.D; ++c) o[r * ldo + c] *= alpha;
      }
      gemm_rm<T>(false, false, nr, d.D, nc, T(1), s, nc, V.row(b, j0, g), V.ss, T(1), o, ldo);
    }
    T* lr = L + (b * d.Hq + h) * d.S + i0;
    for (int64_t r = 0; r < nr; ++r) {
      const T inv = T(1) / l[r];
      T* orow = o + r * ldo;
      for (int64_t c = 0; c < d.D; ++c) orow[c] *= inv;
      if constexpr (kWiden) convert(orow, O.row(b, i0 + r, h), d.D);
      lr[r] = m[r] + std::log(l[r]);
    }
  });
}

// Each (batch, head) of the backward pass is split into sets of key blocks ("chunks", each
// adding into its own dQ copy) when there are fewer than this many heads, so that the
// threads have work. It is a constant, not the thread count, so that the sum of the dQ
// copies, and with it the result, is the same on any number of threads.
constexpr int64_t kBackwardTasks = 16;

// Gradients for q, k, v (element type E, compute type T) of the attention whose forward gave
// out and lse.
template <class E, class T>
std::array<at::Tensor, 3> attention_backward(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                             const at::Tensor& out, const at::Tensor& lse, const at::Tensor& grad,
                                             T scale) {
  constexpr bool kWiden = !std::is_same_v<E, T>;
  const Dims d = dims_of(q, k);
  const auto opts = q.options().memory_format(at::MemoryFormat::Contiguous);
  const auto wide_opts = opts.dtype(c10::CppTypeToScalarType<T>::value);
  const int64_t nqb = ceil_div(d.S, kBlockQ), nkb = ceil_div(d.S, kBlockK), bh = d.B * d.Hq;

  // Every block of q and dO is read once per key block before it, k and v by G heads: all are
  // widened once. The output is only read here.
  const at::Tensor qw = in_type<T>(q), kw = in_type<T>(k), vw = in_type<T>(v), dow = in_type<T>(grad);

  // Di = dOi · Oi, one value per (batch, head, query row): [B, Hq, S].
  at::Tensor delta = at::empty({d.B, d.Hq, d.S}, wide_opts);
  {
    const Heads<T> dO(dow);
    const Heads<E> O(out);
    T* dl = delta.data_ptr<T>();
    const int64_t rows = 64, tasks = ceil_div(d.B * d.S, rows);
    run_tasks(tasks, [&](int64_t t) {
      for (int64_t bs = t * rows; bs < std::min((t + 1) * rows, d.B * d.S); ++bs) {
        const int64_t b = bs / d.S, i = bs % d.S;
        for (int64_t h = 0; h < d.Hq; ++h) {
          const T* x = dO.row(b, i, h);
          const E* y = O.row(b, i, h);
          T acc = 0;
          for (int64_t c = 0; c < d.D; ++c) acc += x[c] * static_cast<T>(y[c]);
          dl[(b * d.Hq + h) * d.S + i] = acc;
        }
      }
    });
  }

  const int64_t chunks =
      std::clamp<int64_t>(ceil_div(kBackwardTasks, std::max<int64_t>(bh, 1)), 1, std::max<int64_t>(nkb, 1));
  at::Tensor dq_parts = at::zeros({chunks, d.B, d.S, d.Hq, d.D}, wide_opts);
  // dK, dV per query head; summed over the G heads of each kv head below.
  at::Tensor dk_heads = at::empty({d.B, d.S, d.Hq, d.D}, wide_opts);
  at::Tensor dv_heads = at::empty({d.B, d.S, d.Hq, d.D}, wide_opts);
  {
    const Heads<T> Q(qw), K(kw), V(vw), dO(dow), dKh(dk_heads), dVh(dv_heads);
    const T* L = lse.data_ptr<T>();
    const T* dl = delta.data_ptr<T>();
    // Key blocks are dealt to chunks in snake order of their cost (block 0 sees most queries).
    auto chunk_of = [&](int64_t kb) {
      const int64_t round = kb / chunks, pos = kb % chunks;
      return round % 2 == 0 ? pos : chunks - 1 - pos;
    };
    run_tasks(bh * chunks, [&](int64_t t) {
      const int64_t chunk = t / bh, b = (t % bh) / d.Hq, h = t % d.Hq, g = h / d.G;
      const Heads<T> dQ(dq_parts[chunk]);
      const T* lh = L + (b * d.Hq + h) * d.S;
      const T* dh = dl + (b * d.Hq + h) * d.S;
      Scratch<T> scratch(2 * kBlockQ * kBlockK + 2 * kBlockK * d.D);
      T *p = scratch.data(), *dp = p + kBlockQ * kBlockK, *dk = dp + kBlockQ * kBlockK, *dv = dk + kBlockK * d.D;
      for (int64_t kb = 0; kb < nkb; ++kb) {
        if (chunk_of(kb) != chunk) continue;
        const int64_t j0 = kb * kBlockK, nc = std::min(kBlockK, d.S - j0);
        const T *kp = K.row(b, j0, g), *vp = V.row(b, j0, g);
        std::fill(dk, dk + nc * d.D, T(0));
        std::fill(dv, dv + nc * d.D, T(0));
        for (int64_t qb = j0 / kBlockQ; qb < nqb; ++qb) {
          const int64_t i0 = qb * kBlockQ, nr = std::min(kBlockQ, d.S - i0);
          const T* qp = Q.row(b, i0, h);
          const T* dop = dO.row(b, i0, h);
          // P = exp(scale·Q·Kᵀ − lse), zero above the diagonal.
          gemm_rm<T>(false, true, nr, nc, d.D, scale, qp, Q.ss, kp, K.ss, T(0), p, nc);
          for (int64_t r = 0; r < nr; ++r) {
            T* pr = p + r * nc;
            const int64_t valid = std::clamp<int64_t>(i0 + r - j0 + 1, 0, nc);
            exp_shift_sum(pr, valid, lh[i0 + r]);
            std::fill(pr + valid, pr + nc, T(0));
          }
          // dV += Pᵀ·dO
          gemm_rm<T>(true, false, nc, d.D, nr, T(1), p, nc, dop, dO.ss, T(1), dv, d.D);
          // dS = P∘(dO·Vᵀ − D)
          gemm_rm<T>(false, true, nr, nc, d.D, T(1), dop, dO.ss, vp, V.ss, T(0), dp, nc);
          for (int64_t r = 0; r < nr; ++r) softmax_grad(p + r * nc, dp + r * nc, nc, dh[i0 + r]);
          // dQ += scale·dS·K;  dK += scale·dSᵀ·Q
          gemm_rm<T>(false, false, nr, d.D, nc, scale, dp, nc, kp, K.ss, T(1), dQ.row(b, i0, h), dQ.ss);
          gemm_rm<T>(true, false, nc, d.D, nr, scale, dp, nc, qp, Q.ss, T(1), dk, d.D);
        }
        for (int64_t r = 0; r < nc; ++r) {
          std::copy(dk + r * d.D, dk + (r + 1) * d.D, dKh.row(b, j0 + r, h));
          std::copy(dv + r * d.D, dv + (r + 1) * d.D, dVh.row(b, j0 + r, h));
        }
      }
    });
  }
  // dQ: the chunks' copies summed; dK, dV: the G query heads of each kv head summed.
  at::Tensor dq, dk, dv;
  if (chunks == 1 && !kWiden) {
    dq = dq_parts[0];
  } else {
    dq = at::empty({d.B, d.S, d.Hq, d.D}, opts);
    const int64_t n = d.B * d.S * d.Hq;
    sum_terms(dq_parts.data_ptr<T>(), n, d.D, chunks, n * d.D, d.D, dq.data_ptr<E>());
  }
  if (d.G == 1 && !kWiden) {
    dk = dk_heads;
    dv = dv_heads;
  } else {
    dk = at::empty({d.B, d.S, d.Hkv, d.D}, opts);
    dv = at::empty({d.B, d.S, d.Hkv, d.D}, opts);
    const int64_t n = d.B * d.S * d.Hkv;
    sum_terms(dk_heads.data_ptr<T>(), n, d.G * d.D, d.G, d.D, d.D, dk.data_ptr<E>());
    sum_terms(dv_heads.data_ptr<T>(), n, d.G * d.D, d.G, d.D, d.D, dv.data_ptr<E>());
  }
  return {dq, dk, dv};
}

// The element type the kernel reads and writes for inputs of dtype t: float64 and bfloat16
// as they are, everything else as float32.
at::ScalarType storage_type(at::ScalarType t) { return t == at::kDouble || t == at::kBFloat16 ? t : at::kFloat; }

// Calls f(E{}, T{}) with the element and compute types of storage type t.
template <class F>
auto dispatch_types(at::ScalarType t, F&& f) {
  switch (t) {
    case at::kDouble:
      return f(double{}, double{});
    case at::kBFloat16:
      return f(c10::BFloat16{}, float{});
    default:
      return f(float{}, float{});
  }
}

// The tensor in storage type, with unit stride along D and rows at least D apart (BLAS
// leading dimensions); other strides are used as they are.
at::Tensor prepare(const at::Tensor& t, at::ScalarType type) {
  at::Tensor x = t.scalar_type() == type ? t : t.to(type);
  if (x.stride(3) != 1 || x.stride(1) < x.size(3)) x = x.contiguous();
  return x;
}

void check_shapes(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const char* who) {
  if (q.dim() != 4 || k.dim() != 4 || v.dim() != 4)
    throw ValueError(
        str_cat(who, ": q, k, v must be [B, S, H, D] (got q ", q.sizes(), ", k ", k.sizes(), ", v ", v.sizes(), ")"));
  if (k.sizes() != v.sizes() || q.size(0) != k.size(0) || q.size(1) != k.size(1) || q.size(3) != k.size(3))
    throw ValueError(str_cat(who, ": q ", q.sizes(), ", k ", k.sizes(), ", v ", v.sizes(),
                             " disagree in batch, sequence or head dimension"));
  if (k.size(2) == 0 || q.size(2) % k.size(2) != 0)
    throw ValueError(
        str_cat(who, ": ", q.size(2), " query heads cannot be grouped over ", k.size(2), " key/value heads"));
  if (q.device() != k.device() || q.device() != v.device())
    throw ValueError(
        str_cat(who, ": q, k, v on different devices (", q.device(), ", ", k.device(), ", ", v.device(), ")"));
}

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

struct FusedAttentionFunction : torch::autograd::Function<FusedAttentionFunction> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& q_in, const at::Tensor& k_in,
                            const at::Tensor& v_in, double scale) {
    const at::ScalarType type = storage_type(q_in.scalar_type());
    at::Tensor q = prepare(q_in, type), k = prepare(k_in, type), v = prepare(v_in, type);
    at::Tensor out = at::empty({q.size(0), q.size(1), q.size(2), q.size(3)}, q.options());
    at::Tensor lse;
    dispatch_types(type, [&](auto e, auto t) {
      using E = decltype(e);
      using T = decltype(t);
      lse = at::empty({q.size(0), q.size(2), q.size(1)}, q.options().dtype(c10::CppTypeToScalarType<T>::value));
      attention_forward<E, T>(q, k, v, out, lse, static_cast<T>(scale));
    });
    ctx->save_for_backward({q, k, v, out, lse});
    ctx->saved_data["scale"] = scale;
    ctx->saved_data["dtypes"] =
        std::vector<int64_t>{static_cast<int64_t>(q_in.scalar_type()), static_cast<int64_t>(k_in.scalar_type()),
                             static_cast<int64_t>(v_in.scalar_type())};
    return out.scalar_type() == q_in.scalar_type() ? out : out.to(q_in.scalar_type());
  }

  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    const auto saved = ctx->get_saved_variables();
    const at::Tensor &q = saved[0], &k = saved[1], &v = saved[2], &out = saved[3], &lse = saved[4];
    const double scale = ctx->saved_data["scale"].toDouble();
    const auto dtypes = ctx->saved_data["dtypes"].toIntVector();
    at::Tensor grad = grads[0];
    if (!grad.defined()) return {at::Tensor(), at::Tensor(), at::Tensor(), at::Tensor()};
    grad = grad.to(q.scalar_type()).contiguous();
    std::array<at::Tensor, 3> g = dispatch_types(q.scalar_type(), [&](auto e, auto t) {
      using E = decltype(e);
      using T = decltype(t);
      return attention_backward<E, T>(q, k, v, out, lse, grad, static_cast<T>(scale));
    });
    for (int i = 0; i < 3; ++i) g[i] = g[i].to(static_cast<at::ScalarType>(dtypes[i]));
    return {g[0], g[1], g[2], at::Tensor()};
  }
};

}  // namespace

at::Tensor fused_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale) {
  check_shapes(q, k, v, "fused_attention");
  if (!q.device().is_cpu()) return composite_attention(q, k, v, scale);
  return FusedAttentionFunction::apply(q, k, v, scale);
}

at::Tensor causal_mask(int64_t s, const at::TensorOptions& options) {
  return at::ones({s, s}, options.dtype(at::kBool)).triu(1);
}

namespace {

// True when the n bytes at p all equal v (0 or 1), read eight at a time.
bool all_bytes(const uint8_t* p, int64_t n, uint8_t v) {
  const uint64_t word = v * 0x0101010101010101ull;
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w != word) return false;
  }
  for (; i < n; ++i)
    if (p[i] != v) return false;
  return true;
}

}  // namespace

bool is_causal_mask(const at::Tensor& mask, int64_t s) {
  if (mask.dim() != 2 || mask.size(0) < s || mask.size(1) < s) return false;
  at::Tensor m = mask.slice(0, 0, s).slice(1, 0, s);
  if (!m.device().is_cpu()) return at::equal(m.to(at::kBool), causal_mask(s, m.options()));
  if (m.scalar_type() != at::kBool) m = m.to(at::kBool);
  if (s > 1 && m.stride(1) != 1) m = m.contiguous();
  // Row i: false in columns 0 … i, true after. Bool elements are single bytes 0 or 1.
  const auto* p = reinterpret_cast<const uint8_t*>(m.data_ptr<bool>());
  for (int64_t i = 0; i < s; ++i) {
    const uint8_t* row = p + i * m.stride(0);
    if (!all_bytes(row, i + 1, 0) || !all_bytes(row + i + 1, s - i - 1, 1)) return false;
  }
  return true;
}

at::Tensor composite_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale,
                               const c10::optional<at::Tensor>& mask) {
  check_shapes(q, k, v, "composite_attention");
  const int64_t S = q.size(1), G = q.size(2) / k.size(2);
  at::Tensor kr = G == 1 ? k : k.repeat_interleave(G, 2);
  at::Tensor vr = G == 1 ? v : v.repeat_interleave(G, 2);
  at::Tensor qt = q.transpose(1, 2), kt = kr.transpose(1, 2), vt = vr.transpose(1, 2);
  at::Tensor scores = at::matmul(qt, kt.transpose(-2, -1)) * scale;  // [B, Hq, S, S]
  at::Tensor hidden;
  if (mask.has_value() && mask->defined()) {
    if (mask->scalar_type() != at::kBool)
      throw ValueError(str_cat("composite_attention: mask must be bool (got ", mask->scalar_type(), ")"));
    hidden = *mask;
  } else {
    hidden = causal_mask(S, q.options().device(q.device()));
  }
  scores = scores.masked_fill(hidden, -std::numeric_limits<double>::infinity());
  at::Tensor probs = at::softmax(scores, -1);
  return at::matmul(probs, vt).transpose(1, 2).contiguous();
}

}  // namespace vorlen::kernels
