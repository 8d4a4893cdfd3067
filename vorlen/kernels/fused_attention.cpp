// The fused causal attention kernel (forward and backward) and the composite reference.
//
// Work is done per group: one kv head and the G query heads that read it, whose rows are
// taken together (row r·G + j = position r of query head j of the group), so every block
// product covers all G heads and reads the kv block once.
// Forward, per (batch, group, query block): walk the key blocks up to the diagonal,
// S = scale·Q·Kᵀ, keep a running row max m and row sum l of exp(S − m) and the unnormalised
// output O; at the end O /= l and lse = m + log l. Key blocks entirely above the diagonal
// are never touched.
// Packed sequences (positions given): query t sees keys start(t) … t, start(t) = t − pos(t)
// the first position of its example. Starts never decrease along the sequence, so a query
// block's earliest visible key is its first row's start: key blocks before it, like those
// above the diagonal, are never touched, and the cost follows the examples' lengths, not S.
// Backward (FlashAttention-2 order): Dᵢ = dOᵢ·Oᵢ, then per key block, over the query blocks
// at or below the diagonal (and, packed, up to the first whose rows all start after the
// block): P = exp(S − lse), dV += Pᵀ·dO, dP = dO·Vᵀ, dS = P∘(dP − D),
// dQ += scale·dS·K, dK += scale·dSᵀ·Q (dK and dV thus summed over the group's heads).
// Block products run single-threaded inside our parallel region on the product path chosen
// for the block shape on this machine (kernels/gemm.h: oneDNN or OpenBLAS); the row
// operations (max, exp, sums) use AVX2 when the CPU has it.
//
// Element types: float32 and float64 tensors are computed in their own type. bfloat16
// tensors are read and written as bfloat16, with scores, softmax statistics (m, l, lse, D) and
// every accumulator (O, dQ, dK, dV) in float32 and results rounded to bfloat16 once, on the
// way out. Their block products take one of two forms, whichever the path chosen for the
// block shape gives:
//  - native (oneDNN's bfloat16 products, float32 accumulation): q, k, v and dO stay
//    bfloat16, and the probabilities P and score gradients dS are rounded to bfloat16 as the
//    operands of P·V, Pᵀ·dO, dS·K and dSᵀ·Q (one more rounding of each, as flash attention
//    does in bfloat16);
//  - widened: k and v (in the backward also q and dO) are widened to float32 once per call,
//    forward q blocks per task, and every product is a float32 one, so the bfloat16 forward
//    is the float32 forward on the same values, rounded.
// Saved for backward: q, k, v and the output in their own type, and the float32 lse.
//
// Every sum is formed in an order fixed by the shapes alone, so the results do not depend
// on the number of threads.
#include "vorlen/kernels/fused_attention.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/util/BFloat16.h>
#include <torch/csrc/autograd/custom_function.h>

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
#include "vorlen/kernels/bf16.h"
#include "vorlen/kernels/blas.h"
#include "vorlen/kernels/exp_avx2.h"
#include "vorlen/kernels/gemm.h"

namespace vorlen::kernels {
namespace {

using kernels::GemmPath;
using kernels::GemmSpec;

constexpr int64_t kBlockRows = 128;  // query rows (positions × heads of a group) per block, about
constexpr int64_t kBlockK = 128;     // key rows per block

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

const bool kHaveAvx2 = cpu_features().avx2;  // capped by ATEN_CPU_CAPABILITY and DNNL_MAX_CPU_ISA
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

// y[i] = x[i] in another element type (float32 <-> bfloat16 with the vector loops of bf16.h).
template <class A, class B>
void convert(const A* x, B* y, int64_t n) {
  if constexpr (std::is_same_v<A, B>)
    std::copy(x, x + n, y);
  else if constexpr (std::is_same_v<A, c10::BFloat16> && std::is_same_v<B, float>)
    widen_bf16(x, y, n);
  else if constexpr (std::is_same_v<A, float> && std::is_same_v<B, c10::BFloat16>)
    narrow_bf16(x, y, n);
  else
    for (int64_t i = 0; i < n; ++i) y[i] = static_cast<B>(x[i]);
}

// ---------------------------------------------------------------------------------------
// Block products: row-major C[m×n] = alpha·op(A)·op(B) + beta·C, single-threaded. float32 and
// bfloat16 operands (float32 C) go to the chosen product path, float64 to the BLAS dgemm_.
template <class O>
void block_gemm(GemmPath path, bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha, const O* a,
                int64_t lda, const O* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  if (m == 0 || n == 0) return;
  GemmSpec s;
  s.ab = c10::CppTypeToScalarType<O>::value;
  s.m = m, s.n = n, s.k = k, s.trans_a = trans_a, s.trans_b = trans_b, s.alpha = alpha, s.beta = beta;
  s.lda = std::max<int64_t>(lda, trans_a ? m : k);
  s.ldb = std::max<int64_t>(ldb, trans_b ? k : n);
  s.ldc = std::max<int64_t>(ldc, n);
  s.threads = 1;
  gemm(path, s, a, b, c);
}

void block_gemm(GemmPath, bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, double alpha, const double* a,
                int64_t lda, const double* b, int64_t ldb, double beta, double* c, int64_t ldc) {
  blas_gemm_rm<double>(trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

// The product path of the attention blocks: chosen for the score product of a query block
// (M rows) against a key block of head dimension D, on one thread.
GemmPath block_path(at::ScalarType operands, int64_t M, int64_t D) {
  GemmSpec s = GemmSpec::compact(operands, at::kFloat, M, kBlockK, D, false, true);
  s.threads = 1;
  return choose_path(s);
}

// A [B, S, H, D] tensor of element type E addressed as per-(batch, head) matrices of S rows.
template <class E>
struct Heads {
  E* p;
  int64_t sb, ss, sh;
  explicit Heads(const at::Tensor& t) : p(t.data_ptr<E>()), sb(t.stride(0)), ss(t.stride(1)), sh(t.stride(2)) {}
  E* row(int64_t b, int64_t s, int64_t h) const { return p + b * sb + s * ss + h * sh; }
};

// x [B, S, H, D] copied to compute type T with each head's rows adjacent (stored
// [B, H, S, D], returned as a [B, S, H, D] view): the kv blocks every query block reads are
// then contiguous, whatever the strides of x (rows 4 KiB apart, as in a fused qkv output of
// width 1024, would all fall into the same cache sets).
template <class T>
at::Tensor head_major(const at::Tensor& x) {
  at::Tensor y =
      at::empty({x.size(0), x.size(2), x.size(1), x.size(3)}, x.options().dtype(c10::CppTypeToScalarType<T>::value));
  y.copy_(x.permute({0, 2, 1, 3}));
  return y.permute({0, 2, 1, 3});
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

// Query blocks hold P consecutive positions of all G heads of a group: P·G rows, about
// kBlockRows, with 8 … 64 positions. lse and D are kept per group too: [B, Hkv, S, G].
int64_t positions_per_block(int64_t G) { return std::clamp<int64_t>(kBlockRows / G, 8, 64); }

// The keys position i sees within the key block [j0, j0 + nc): [lo, hi) of the block's
// columns. Causal: keys 0 … i; packed (starts of batch row b given): keys start(i) … i.
struct Visible {
  const int64_t* starts;  // of this batch row, or nullptr (causal)
  int64_t first(int64_t i) const { return starts ? starts[i] : 0; }
  std::pair<int64_t, int64_t> in_block(int64_t i, int64_t j0, int64_t nc) const {
    const int64_t hi = std::clamp<int64_t>(i - j0 + 1, 0, nc);
    return {std::clamp<int64_t>(first(i) - j0, 0, hi), hi};
  }
};

// out [B, S, Hq, D] (contiguous) and lse [B, Hkv, S, G] are written completely. E is the
// element type of q, k, v and out, T the compute type (of lse and the accumulators), O the
// operand type of the block products (T, or bfloat16 for native bfloat16 products).
template <class E, class T, class O>
void attention_forward(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& out,
                       const at::Tensor& lse, const at::Tensor& starts, T scale, GemmPath path) {
  constexpr bool kRound = !std::is_same_v<O, T>;  // P rounded to O for P·V
  const Dims d = dims_of(q, k);
  // Keys and values are read by every query block after them: laid out (and widened) once.
  const at::Tensor kw = head_major<O>(k), vw = head_major<O>(v);
  const Heads<E> Q(q), O_(out);
  const Heads<O> K(kw), V(vw);
  T* L = lse.data_ptr<T>();
  const int64_t P = positions_per_block(d.G), nqb = ceil_div(d.S, P), groups = d.B * d.Hkv;
  // Task t: query block nqb−1−t/groups (latest, i.e. most key blocks, first) of group t % groups.
  run_tasks(nqb * groups, [&](int64_t t) {
    const int64_t qb = nqb - 1 - t / groups, b = (t % groups) / d.Hkv, g = t % d.Hkv;
    const int64_t i0 = qb * P, np = std::min(P, d.S - i0), M = np * d.G;
    const Visible vis{starts.defined() ? starts.data_ptr<int64_t>() + b * d.S : nullptr};
    // Scores, m, l and the output accumulator; the query rows and (rounded) P in O.
    Scratch<T> scratch(M * kBlockK + 2 * M + M * d.D);
    Scratch<O> operands(M * d.D + (kRound ? M * kBlockK : 0));
    T* s = scratch.data();
    T *m = s + M * kBlockK, *l = m + M, *o = l + M;
    O *qs = operands.data(), *ps = kRound ? qs + M * d.D : nullptr;
    std::fill(m, m + M, -std::numeric_limits<T>::infinity());
    std::fill(l, l + M, T(0));
    std::fill(o, o + M * d.D, T(0));
    for (int64_t row = 0; row < M; ++row) convert(Q.row(b, i0 + row / d.G, g * d.G + row % d.G), qs + row * d.D, d.D);
    for (int64_t j0 = vis.first(i0) / kBlockK * kBlockK; j0 < i0 + np; j0 += kBlockK) {
      const int64_t nc = std::min({kBlockK, d.S - j0, i0 + np - j0});
      block_gemm(path, false, true, M, nc, d.D, scale, qs, d.D, K.row(b, j0, g), K.ss, T(0), s, nc);
      for (int64_t row = 0; row < M; ++row) {
        T* sr = s + row * nc;
        const auto [lo, hi] = vis.in_block(i0 + row / d.G, j0, nc);  // the keys the query sees
        std::fill(sr, sr + lo, T(0));
        std::fill(sr + hi, sr + nc, T(0));
        if (hi > lo) {
          const T m_new = std::max(m[row], row_max(sr + lo, hi - lo));
          const T alpha = std::exp(m[row] - m_new);  // 0 on the first block (m = −inf)
          l[row] = l[row] * alpha + exp_shift_sum(sr + lo, hi - lo, m_new);
          m[row] = m_new;
          if (alpha != T(1))
            for (int64_t c = 0; c < d.D; ++c) o[row * d.D + c] *= alpha;
        }
        if constexpr (kRound) convert(sr, ps + row * nc, nc);
      }
      const O* pv = kRound ? ps : reinterpret_cast<const O*>(s);
      block_gemm(path, false, false, M, d.D, nc, T(1), pv, nc, V.row(b, j0, g), V.ss, T(1), o, d.D);
    }
    T* lr = L + ((b * d.Hkv + g) * d.S + i0) * d.G;
    for (int64_t row = 0; row < M; ++row) {
      const T inv = T(1) / l[row];
      T* orow = o + row * d.D;
      for (int64_t c = 0; c < d.D; ++c) orow[c] *= inv;
      convert(orow, O_.row(b, i0 + row / d.G, g * d.G + row % d.G), d.D);
      lr[row] = m[row] + std::log(l[row]);
    }
  });
}

// The query rows of x [B, S, Hq, D] per group as matrices of compute type T: group (b, g)
// starts at p + b·sb + g·sg, row r·G + j (position r, head g·G + j) at + (r·G + j)·ld.
template <class T>
struct GroupRows {
  at::Tensor keep;  // the storage p points into
  const T* p;
  int64_t sb, sg, ld;
  const T* group(int64_t b, int64_t g) const { return p + b * sb + g * sg; }
};

// x itself when it is of type T and one head per group (rows S apart); else a copy laid out
// [B, Hkv, S, G, D].
template <class T>
GroupRows<T> group_rows(const at::Tensor& x, const Dims& d) {
  constexpr auto type = c10::CppTypeToScalarType<T>::value;
  if (x.scalar_type() == type && d.G == 1) return {x, x.data_ptr<T>(), x.stride(0), x.stride(2), x.stride(1)};
  at::Tensor g = at::empty({d.B, d.Hkv, d.S, d.G, d.D}, x.options().dtype(type));
  g.copy_(x.view({d.B, d.S, d.Hkv, d.G, d.D}).permute({0, 2, 1, 3, 4}));
  return {g, g.data_ptr<T>(), d.Hkv * d.S * d.G * d.D, d.S * d.G * d.D, d.D};
}

// Each group of the backward pass is split into sets of key blocks ("chunks", each adding
// into its own dQ copy) when there are fewer than this many groups, so that the threads
// have work. It is a constant, not the thread count, so that the sum of the dQ copies, and
// with it the result, is the same on any number of threads.
constexpr int64_t kBackwardTasks = 32;

// Gradients for q, k, v (element type E, compute type T, product operand type O) of the
// attention whose forward gave out and lse.
template <class E, class T, class O>
std::array<at::Tensor, 3> attention_backward(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                             const at::Tensor& out, const at::Tensor& lse, const at::Tensor& grad,
                                             const at::Tensor& starts, T scale, GemmPath path) {
  constexpr bool kRound = !std::is_same_v<O, T>;  // P and dS rounded to O as product operands
  const Dims d = dims_of(q, k);
  const auto opts = q.options().memory_format(at::MemoryFormat::Contiguous);
  const auto wide_opts = opts.dtype(c10::CppTypeToScalarType<T>::value);
  const int64_t P = positions_per_block(d.G), nqb = ceil_div(d.S, P), nkb = ceil_div(d.S, kBlockK);
  const int64_t groups = d.B * d.Hkv, R = d.S * d.G;  // R rows per group
  // Every block of q and dO is read once per key block before it, of k and v once per query
  // block after it: all are laid out (and widened) once.
  const GroupRows<O> Qg = group_rows<O>(q, d), dOg = group_rows<O>(grad, d);
  const at::Tensor kw = head_major<O>(k), vw = head_major<O>(v);

  // Di = dOi · Oi, one value per query row: [B, Hkv, S, G].
  at::Tensor delta = at::empty({d.B, d.Hkv, d.S, d.G}, wide_opts);
  {
    const Heads<E> Out(out);
    T* dl = delta.data_ptr<T>();
    at::parallel_for(0, groups * R, 1024, [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r) {
        const int64_t b = r / (d.Hkv * R), g = (r / R) % d.Hkv, i = (r % R) / d.G, j = r % d.G;
        const O* x = dOg.group(b, g) + (r % R) * dOg.ld;
        const E* y = Out.row(b, i, g * d.G + j);
        T acc = 0;
        for (int64_t c = 0; c < d.D; ++c) acc += static_cast<T>(x[c]) * static_cast<T>(y[c]);
        dl[r] = acc;
      }
    });
  }

  const int64_t chunks =
      std::clamp<int64_t>(ceil_div(kBackwardTasks, std::max<int64_t>(groups, 1)), 1, std::max<int64_t>(nkb, 1));
  at::Tensor dq_parts = at::zeros({chunks, d.B, d.Hkv, d.S, d.G, d.D}, wide_opts);
  at::Tensor dk = at::empty({d.B, d.S, d.Hkv, d.D}, opts), dv = at::empty({d.B, d.S, d.Hkv, d.D}, opts);
  {
    const Heads<O> K(kw), V(vw);
    const Heads<E> dK(dk), dV(dv);
    const T *L = lse.data_ptr<T>(), *dl = delta.data_ptr<T>();
    // Key blocks are dealt to chunks in snake order of their cost (block 0 sees most queries).
    auto chunk_of = [&](int64_t kb) {
      const int64_t round = kb / chunks, pos = kb % chunks;
      return round % 2 == 0 ? pos : chunks - 1 - pos;
    };
    run_tasks(groups * chunks, [&](int64_t t) {
      const int64_t chunk = t / groups, bg = t % groups, b = bg / d.Hkv, g = bg % d.Hkv;
      const Visible vis{starts.defined() ? starts.data_ptr<int64_t>() + b * d.S : nullptr};
      const O *qh = Qg.group(b, g), *doh = dOg.group(b, g);
      T* dqh = dq_parts.data_ptr<T>() + (chunk * groups + bg) * R * d.D;
      const T *lh = L + bg * R, *dh = dl + bg * R;
      const int64_t rows = P * d.G;
      Scratch<T> scratch(2 * rows * kBlockK + 2 * kBlockK * d.D);
      T *p = scratch.data(), *dp = p + rows * kBlockK, *dkb = dp + rows * kBlockK, *dvb = dkb + kBlockK * d.D;
      // P and dS as product operands: the float32 blocks themselves, or rounded copies.
      Scratch<O> rounded(kRound ? 2 * rows * kBlockK : 1);
      O* const pr_ = kRound ? rounded.data() : reinterpret_cast<O*>(p);
      O* const dsr = kRound ? rounded.data() + rows * kBlockK : reinterpret_cast<O*>(dp);
      for (int64_t kb = 0; kb < nkb; ++kb) {
        if (chunk_of(kb) != chunk) continue;
        const int64_t j0 = kb * kBlockK, nc = std::min(kBlockK, d.S - j0);
        const O *kp = K.row(b, j0, g), *vp = V.row(b, j0, g);
        std::fill(dkb, dkb + nc * d.D, T(0));
        std::fill(dvb, dvb + nc * d.D, T(0));
        // Query blocks from the diagonal on, while their first row (the earliest start) sees the block.
        for (int64_t qb = j0 / P; qb < nqb && vis.first(qb * P) < j0 + nc; ++qb) {
          const int64_t i0 = qb * P, M = std::min(P, d.S - i0) * d.G, row0 = i0 * d.G;
          const O *qp = qh + row0 * Qg.ld, *dop = doh + row0 * dOg.ld;
          // P = exp(scale·Q·Kᵀ − lse), zero where the query does not see the key.
          block_gemm(path, false, true, M, nc, d.D, scale, qp, Qg.ld, kp, K.ss, T(0), p, nc);
          for (int64_t row = 0; row < M; ++row) {
            T* pr = p + row * nc;
            const auto [lo, hi] = vis.in_block(i0 + row / d.G, j0, nc);
            exp_shift_sum(pr + lo, hi - lo, lh[row0 + row]);
            std::fill(pr, pr + lo, T(0));
            std::fill(pr + hi, pr + nc, T(0));
            if constexpr (kRound) convert(pr, pr_ + row * nc, nc);
          }
          // dV += Pᵀ·dO (over the G heads too)
          block_gemm(path, true, false, nc, d.D, M, T(1), pr_, nc, dop, dOg.ld, T(1), dvb, d.D);
          // dS = P∘(dO·Vᵀ − D)
          block_gemm(path, false, true, M, nc, d.D, T(1), dop, dOg.ld, vp, V.ss, T(0), dp, nc);
          for (int64_t row = 0; row < M; ++row) {
            softmax_grad(p + row * nc, dp + row * nc, nc, dh[row0 + row]);
            if constexpr (kRound) convert(dp + row * nc, dsr + row * nc, nc);
          }
          // dQ += scale·dS·K;  dK += scale·dSᵀ·Q
          block_gemm(path, false, false, M, d.D, nc, scale, dsr, nc, kp, K.ss, T(1), dqh + row0 * d.D, d.D);
          block_gemm(path, true, false, nc, d.D, M, scale, dsr, nc, qp, Qg.ld, T(1), dkb, d.D);
        }
        for (int64_t r = 0; r < nc; ++r) {
          convert(dkb + r * d.D, dK.row(b, j0 + r, g), d.D);
          convert(dvb + r * d.D, dV.row(b, j0 + r, g), d.D);
        }
      }
    });
  }

  // dQ: the chunks' copies summed in order, back in [B, S, Hq, D].
  at::Tensor dq = at::empty({d.B, d.S, d.Hq, d.D}, opts);
  {
    const T* parts = dq_parts.data_ptr<T>();
    const Heads<E> dQ(dq);
    const int64_t part = groups * R * d.D;
    at::parallel_for(0, groups * R, 1024, [&](int64_t r0, int64_t r1) {
      std::vector<T> acc(static_cast<size_t>(d.D));
      for (int64_t r = r0; r < r1; ++r) {
        const int64_t b = r / (d.Hkv * R), g = (r / R) % d.Hkv, i = (r % R) / d.G, j = r % d.G;
        const T* x = parts + r * d.D;
        std::copy(x, x + d.D, acc.begin());
        for (int64_t c = 1; c < chunks; ++c)
          for (int64_t e = 0; e < d.D; ++e) acc[e] += x[c * part + e];
        convert(acc.data(), dQ.row(b, i, g * d.G + j), d.D);
      }
    });
  }
  return {dq, dk, dv};
}

// The element type the kernel reads and writes for inputs of dtype t: float64 and bfloat16
// as they are, everything else as float32.
at::ScalarType storage_type(at::ScalarType t) { return t == at::kDouble || t == at::kBFloat16 ? t : at::kFloat; }

// Calls f(E{}, T{}, O{}, path) with the element, compute and product operand types of storage
// type t and the product path of blocks of M rows and head dimension D: bfloat16 products
// where the path chosen for them is oneDNN's, float32 products of widened values otherwise.
template <class F>
auto dispatch_types(at::ScalarType t, int64_t M, int64_t D, F&& f) {
  switch (t) {
    case at::kDouble:
      return f(double{}, double{}, double{}, GemmPath::kBlas);
    case at::kBFloat16: {
      const GemmPath p = block_path(at::kBFloat16, M, D);
      if (p == GemmPath::kOneDnn) return f(c10::BFloat16{}, float{}, c10::BFloat16{}, p);
      return f(c10::BFloat16{}, float{}, float{}, block_path(at::kFloat, M, D));
    }
    default:
      return f(float{}, float{}, float{}, block_path(at::kFloat, M, D));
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
  // starts_in: empty (causal), or int64 [B, S] contiguous, the first position of each token's
  // example. (Autograd functions take no undefined tensors; the kernels take undefined for causal.)
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& q_in, const at::Tensor& k_in,
                            const at::Tensor& v_in, const at::Tensor& starts_in, double scale) {
    const at::Tensor starts = starts_in.numel() > 0 ? starts_in : at::Tensor();
    const at::ScalarType type = storage_type(q_in.scalar_type());
    at::Tensor q = prepare(q_in, type), k = prepare(k_in, type), v = prepare(v_in, type);
    at::Tensor out = at::empty({q.size(0), q.size(1), q.size(2), q.size(3)}, q.options());
    at::Tensor lse;
    const int64_t G = q.size(2) / k.size(2), rows = positions_per_block(G) * G;
    dispatch_types(type, rows, q.size(3), [&](auto e, auto t, auto o, GemmPath path) {
      using E = decltype(e);
      using T = decltype(t);
      using O = decltype(o);
      lse = at::empty({q.size(0), k.size(2), q.size(1), G}, q.options().dtype(c10::CppTypeToScalarType<T>::value));
      attention_forward<E, T, O>(q, k, v, out, lse, starts, static_cast<T>(scale), path);
    });
    ctx->save_for_backward({q, k, v, out, lse, starts_in});
    ctx->saved_data["scale"] = scale;
    ctx->saved_data["dtypes"] =
        std::vector<int64_t>{static_cast<int64_t>(q_in.scalar_type()), static_cast<int64_t>(k_in.scalar_type()),
                             static_cast<int64_t>(v_in.scalar_type())};
    return out.scalar_type() == q_in.scalar_type() ? out : out.to(q_in.scalar_type());
  }

  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    const auto saved = ctx->get_saved_variables();
    const at::Tensor &q = saved[0], &k = saved[1], &v = saved[2], &out = saved[3], &lse = saved[4];
    const at::Tensor starts = saved[5].numel() > 0 ? saved[5] : at::Tensor();
    const double scale = ctx->saved_data["scale"].toDouble();
    const auto dtypes = ctx->saved_data["dtypes"].toIntVector();
    at::Tensor grad = grads[0];
    if (!grad.defined()) return {at::Tensor(), at::Tensor(), at::Tensor(), at::Tensor(), at::Tensor()};
    grad = grad.to(q.scalar_type()).contiguous();
    const int64_t G = q.size(2) / k.size(2), rows = positions_per_block(G) * G;
    std::array<at::Tensor, 3> g =
        dispatch_types(q.scalar_type(), rows, q.size(3), [&](auto e, auto t, auto o, GemmPath path) {
          using E = decltype(e);
          using T = decltype(t);
          using O = decltype(o);
          return attention_backward<E, T, O>(q, k, v, out, lse, grad, starts, static_cast<T>(scale), path);
        });
    for (int i = 0; i < 3; ++i) g[i] = g[i].to(static_cast<at::ScalarType>(dtypes[i]));
    return {g[0], g[1], g[2], at::Tensor(), at::Tensor()};
  }
};

}  // namespace

void check_positions(const at::Tensor& positions, int64_t B, int64_t S, const char* who) {
  if (positions.dim() != 2 || positions.size(0) != B || positions.size(1) != S)
    throw ValueError(str_cat(who, ": positions ", positions.sizes(), " must be [B, S] = [", B, ", ", S, "]"));
  if (positions.scalar_type() != at::kLong)
    throw ValueError(str_cat(who, ": positions must be int64 (got ", positions.scalar_type(), ")"));
  const at::Tensor p = positions.to(at::kCPU).contiguous();
  const int64_t* x = p.data_ptr<int64_t>();
  for (int64_t b = 0; b < B; ++b)
    for (int64_t t = 0; t < S; ++t) {
      const int64_t want = t == 0 ? 0 : x[b * S + t - 1] + 1, got = x[b * S + t];
      if (got != 0 && got != want)
        throw ValueError(str_cat(who, ": positions[", b, "][", t, "] is ", got,
                                 ": a token's position is 0 (an example ",
                                 "starts) or one more than the position before it (", want, ")"));
    }
}

namespace {

// The first position of each token's example, t − positions[b][t]: int64 [B, S] on the CPU.
at::Tensor example_starts(const at::Tensor& positions) {
  const at::Tensor p = positions.to(at::kCPU);
  return (at::arange(p.size(1), p.options()).unsqueeze(0) - p).contiguous();
}

}  // namespace

at::Tensor document_mask(const at::Tensor& positions) {
  if (positions.dim() != 2)
    throw ValueError(str_cat("document_mask: positions ", positions.sizes(), " must be [B, S]"));
  check_positions(positions, positions.size(0), positions.size(1), "document_mask");
  const at::Tensor starts = example_starts(positions).to(positions.device());
  const at::Tensor key = at::arange(positions.size(1), starts.options());
  // [B, S (query), S (key)]: hidden when key > query or key < the query's example start.
  at::Tensor hidden = key.view({1, 1, -1}).gt(key.view({1, -1, 1})) | key.view({1, 1, -1}).lt(starts.unsqueeze(2));
  return hidden.unsqueeze(1);
}

at::Tensor fused_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale,
                           const at::Tensor& positions) {
  check_shapes(q, k, v, "fused_attention");
  if (positions.defined()) check_positions(positions, q.size(0), q.size(1), "fused_attention");
  if (!q.device().is_cpu())
    return positions.defined() ? composite_attention(q, k, v, scale, document_mask(positions))
                               : composite_attention(q, k, v, scale);
  const at::Tensor starts = positions.defined() ? example_starts(positions) : at::empty({0}, at::kLong);
  return FusedAttentionFunction::apply(q, k, v, starts, scale);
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
