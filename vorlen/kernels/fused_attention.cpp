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
#include "vorlen/kernels/fused_attention.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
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

// A [B, S, H, D] tensor addressed as per-(batch, head) matrices of S rows.
template <class T>
struct Heads {
  T* p;
  int64_t sb, ss, sh;
  explicit Heads(const at::Tensor& t) : p(t.data_ptr<T>()), sb(t.stride(0)), ss(t.stride(1)), sh(t.stride(2)) {}
  T* row(int64_t b, int64_t s, int64_t h) const { return p + b * sb + s * ss + h * sh; }
};

// The intra-op thread team. LibTorch's OpenMP build runs at::parallel_for through
// `#pragma omp parallel` expanded in the caller's translation unit, so without -fopenmp it
// is silently serial. Then we enter the same libgomp team through its entry point (the call
// the compiler would emit). Inside the team BLAS sees an active parallel region and stays
// single-threaded, as it does under at::parallel_for.
using gomp_parallel_t = void (*)(void (*)(void*), void*, unsigned, unsigned);

template <class W>
void run_on_team(const W& worker) {
#ifdef _OPENMP
  at::parallel_for(0, at::get_num_threads(), 1, [&](int64_t, int64_t) { worker(); });
#else
  static const auto gomp_parallel = reinterpret_cast<gomp_parallel_t>(dlsym(RTLD_DEFAULT, "GOMP_parallel"));
  const int threads = at::get_num_threads();
  if (gomp_parallel == nullptr || threads <= 1 || at::in_parallel_region()) return worker();
  gomp_parallel([](void* w) { (*static_cast<const W*>(w))(); }, const_cast<void*>(static_cast<const void*>(&worker)),
                static_cast<unsigned>(threads), 0);
#endif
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

// out [B, S, Hq, D] (contiguous) and lse [B, Hq, S] are written completely.
template <class T>
void attention_forward(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& out,
                       const at::Tensor& lse, T scale) {
  const Dims d = dims_of(q, k);
  const Heads<T> Q(q), K(k), V(v), O(out);
  T* L = lse.data_ptr<T>();
  const int64_t nqb = ceil_div(d.S, kBlockQ), bh = d.B * d.Hq;
  // Task t: query block nqb−1−t/bh (latest, i.e. most key blocks, first) of head t % bh.
  run_tasks(nqb * bh, [&](int64_t t) {
    const int64_t qb = nqb - 1 - t / bh, b = (t % bh) / d.Hq, h = t % d.Hq, g = h / d.G;
    const int64_t i0 = qb * kBlockQ, nr = std::min(kBlockQ, d.S - i0);
    Scratch<T> scratch(kBlockQ * kBlockK + 2 * nr);
    T* s = scratch.data();
    T *m = s + kBlockQ * kBlockK, *l = m + nr;
    std::fill(m, m + nr, -std::numeric_limits<T>::infinity());
    std::fill(l, l + nr, T(0));
    T* o = O.row(b, i0, h);
    const int64_t ldo = O.ss;
    for (int64_t r = 0; r < nr; ++r) std::fill(o + r * ldo, o + r * ldo + d.D, T(0));
    for (int64_t j0 = 0; j0 < i0 + nr; j0 += kBlockK) {
      const int64_t nc = std::min({kBlockK, d.S - j0, i0 + nr - j0});
      gemm_rm<T>(false, true, nr, nc, d.D, scale, Q.row(b, i0, h), Q.ss, K.row(b, j0, g), K.ss, T(0), s, nc);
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
      for (int64_t c = 0; c < d.D; ++c) o[r * ldo + c] *= inv;
      lr[r] = m[r] + std::log(l[r]);
    }
  });
}

// Gradients for q, k, v of the attention whose forward gave out and lse.
template <class T>
std::array<at::Tensor, 3> attention_backward(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                             const at::Tensor& out, const at::Tensor& lse, const at::Tensor& grad,
                                             T scale) {
  const Dims d = dims_of(q, k);
  const auto opts = q.options().memory_format(at::MemoryFormat::Contiguous);
  const int64_t nqb = ceil_div(d.S, kBlockQ), nkb = ceil_div(d.S, kBlockK), bh = d.B * d.Hq;

  // Di = dOi · Oi, one value per (batch, head, query row): [B, Hq, S].
  at::Tensor delta = at::empty({d.B, d.Hq, d.S}, opts);
  {
    const Heads<T> dO(grad), O(out);
    T* dl = delta.data_ptr<T>();
    const int64_t rows = 64, tasks = ceil_div(d.B * d.S, rows);
    run_tasks(tasks, [&](int64_t t) {
      for (int64_t bs = t * rows; bs < std::min((t + 1) * rows, d.B * d.S); ++bs) {
        const int64_t b = bs / d.S, i = bs % d.S;
        for (int64_t h = 0; h < d.Hq; ++h) {
          const T *x = dO.row(b, i, h), *y = O.row(b, i, h);
          T acc = 0;
          for (int64_t c = 0; c < d.D; ++c) acc += x[c] * y[c];
          dl[(b * d.Hq + h) * d.S + i] = acc;
        }
      }
    });
  }

  // Each (batch, head) is split into `chunks` sets of key blocks when there are fewer heads
  // than threads; every chunk adds into its own dQ copy, summed at the end.
  const int64_t chunks =
      std::clamp<int64_t>(ceil_div(at::get_num_threads(), std::max<int64_t>(bh, 1)), 1, std::max<int64_t>(nkb, 1));
  at::Tensor dq_parts = at::zeros({chunks, d.B, d.S, d.Hq, d.D}, opts);
  // dK, dV per query head; summed over the G heads of each kv head below.
  at::Tensor dk_heads = at::empty({d.B, d.S, d.Hq, d.D}, opts);
  at::Tensor dv_heads = at::empty({d.B, d.S, d.Hq, d.D}, opts);
  {
    const Heads<T> Q(q), K(k), V(v), dO(grad), dKh(dk_heads), dVh(dv_heads);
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
        std::fill(dk, dk + nc * d.D, T(0));
        std::fill(dv, dv + nc * d.D, T(0));
        for (int64_t qb = j0 / kBlockQ; qb < nqb; ++qb) {
          const int64_t i0 = qb * kBlockQ, nr = std::min(kBlockQ, d.S - i0);
          const T* qp = Q.row(b, i0, h);
          const T* dop = dO.row(b, i0, h);
          // P = exp(scale·Q·Kᵀ − lse), zero above the diagonal.
          gemm_rm<T>(false, true, nr, nc, d.D, scale, qp, Q.ss, K.row(b, j0, g), K.ss, T(0), p, nc);
          for (int64_t r = 0; r < nr; ++r) {
            T* pr = p + r * nc;
            const int64_t valid = std::clamp<int64_t>(i0 + r - j0 + 1, 0, nc);
            exp_shift_sum(pr, valid, lh[i0 + r]);
            std::fill(pr + valid, pr + nc, T(0));
          }
          // dV += Pᵀ·dO
          gemm_rm<T>(true, false, nc, d.D, nr, T(1), p, nc, dop, dO.ss, T(1), dv, d.D);
          // dS = P∘(dO·Vᵀ − D)
          gemm_rm<T>(false, true, nr, nc, d.D, T(1), dop, dO.ss, V.row(b, j0, g), V.ss, T(0), dp, nc);
          for (int64_t r = 0; r < nr; ++r) softmax_grad(p + r * nc, dp + r * nc, nc, dh[i0 + r]);
          // dQ += scale·dS·K;  dK += scale·dSᵀ·Q
          gemm_rm<T>(false, false, nr, d.D, nc, scale, dp, nc, K.row(b, j0, g), K.ss, T(1), dQ.row(b, i0, h), dQ.ss);
          gemm_rm<T>(true, false, nc, d.D, nr, scale, dp, nc, qp, Q.ss, T(1), dk, d.D);
        }
        for (int64_t r = 0; r < nc; ++r) {
          std::copy(dk + r * d.D, dk + (r + 1) * d.D, dKh.row(b, j0 + r, h));
          std::copy(dv + r * d.D, dv + (r + 1) * d.D, dVh.row(b, j0 + r, h));
        }
      }
    });
  }
  at::Tensor dq = chunks == 1 ? dq_parts[0] : dq_parts.sum(0);
  if (d.G == 1) return {dq, dk_heads, dv_heads};
  return {dq, dk_heads.view({d.B, d.S, d.Hkv, d.G, d.D}).sum(3), dv_heads.view({d.B, d.S, d.Hkv, d.G, d.D}).sum(3)};
}

// The dtype the kernel computes in for inputs of dtype t.
at::ScalarType compute_type(at::ScalarType t) { return t == at::kDouble ? at::kDouble : at::kFloat; }

// The tensor in compute type, with unit stride along D and rows at least D apart (BLAS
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
    const at::ScalarType type = compute_type(q_in.scalar_type());
    at::Tensor q = prepare(q_in, type), k = prepare(k_in, type), v = prepare(v_in, type);
    at::Tensor out = at::empty({q.size(0), q.size(1), q.size(2), q.size(3)}, q.options());
    at::Tensor lse = at::empty({q.size(0), q.size(2), q.size(1)}, q.options());
    if (type == at::kDouble)
      attention_forward<double>(q, k, v, out, lse, scale);
    else
      attention_forward<float>(q, k, v, out, lse, static_cast<float>(scale));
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
    std::array<at::Tensor, 3> g = q.scalar_type() == at::kDouble
                                      ? attention_backward<double>(q, k, v, out, lse, grad, scale)
                                      : attention_backward<float>(q, k, v, out, lse, grad, static_cast<float>(scale));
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
