// Row-major products on the Fortran BLAS LibTorch links (OpenBLAS here), looked up at run
// time so that nothing but LibTorch has to be on the link line; a plain loop when the
// process has none.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace vorlen::kernels {

/// Row-major C[m×n] = alpha·op(A)·op(B) + beta·C with T = float (sgemm_) or double (dgemm_),
/// as the column-major Cᵀ = op(B)ᵀ·op(A)ᵀ. Leading dimensions below the shape's own are
/// raised to it (BLAS rejects them even where they are never used).
template <class T>
void blas_gemm_rm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, T alpha, const T* a, int64_t lda,
                  const T* b, int64_t ldb, T beta, T* c, int64_t ldc) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>, "float or double");
  using fn_t = void (*)(const char*, const char*, const int*, const int*, const int*, const T*, const T*, const int*,
                        const T*, const int*, const T*, T*, const int*);
  static const fn_t fn = reinterpret_cast<fn_t>(dlsym(RTLD_DEFAULT, std::is_same_v<T, float> ? "sgemm_" : "dgemm_"));
  if (m == 0 || n == 0) return;
  lda = std::max<int64_t>({1, lda, trans_a ? m : k});
  ldb = std::max<int64_t>({1, ldb, trans_b ? k : n});
  ldc = std::max<int64_t>({1, ldc, n});
  if (fn && k > 0) {
    const char ta = trans_a ? 'T' : 'N', tb = trans_b ? 'T' : 'N';
    const int im = static_cast<int>(m), in = static_cast<int>(n), ik = static_cast<int>(k);
    const int ila = static_cast<int>(lda), ilb = static_cast<int>(ldb), ilc = static_cast<int>(ldc);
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

}  // namespace vorlen::kernels
