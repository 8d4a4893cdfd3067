/*
 * Converts arrays between bfloat16 and float32, picking the eight-lane loop at run time and
 * otherwise going element by element through c10::BFloat16.
 */
#include "vorlen/kernels/bf16.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VORLEN_HAVE_AVX2_PATH 1
#endif

#include "vorlen/kernels/gemm.h"

namespace vorlen::kernels {
namespace {

#ifdef VORLEN_HAVE_AVX2_PATH
__attribute__((target("avx2,fma"))) void widen_avx2(const c10::BFloat16* x, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i h = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)));
    // Zero-extended bits move to the upper half: 0x3f80 becomes 0x3f800000, which is 1.0f.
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
    // Adding 0x7fff plus the kept half's low bit settles ties: 0x3f808000 gives 0x3f80, 0x3f818000
    // gives 0x3f82.
    __m256i r = _mm256_srli_epi32(_mm256_add_epi32(u, _mm256_add_epi32(bias, odd)), 16);
    // Without this, the carry could turn a NaN into a number: 0x7fffffff would become 0x8000,
    // negative zero.
    r = _mm256_blendv_epi8(r, qnan, _mm256_castps_si256(_mm256_cmp_ps(f, f, _CMP_UNORD_Q)));
    // Lanes hold at most 0xffff after the logical shift, so the unsigned saturation changes
    // nothing.
    const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i), packed);
  }
  for (; i < n; ++i) y[i] = c10::BFloat16(x[i]);
}
#endif

}  // namespace

void widen_bf16(const c10::BFloat16* x, float* y, int64_t n) {
#ifdef VORLEN_HAVE_AVX2_PATH
  // The helper is compiled for AVX2 whatever the build flags, so it must run only behind this
  // check.
  if (cpu_features().avx2) return widen_avx2(x, y, n);
#endif
  for (int64_t i = 0; i < n; ++i) y[i] = static_cast<float>(x[i]);
}

void narrow_bf16(const float* x, c10::BFloat16* y, int64_t n) {
#ifdef VORLEN_HAVE_AVX2_PATH
  if (cpu_features().avx2) return narrow_avx2(x, y, n);
#endif
  for (int64_t i = 0; i < n; ++i) y[i] = c10::BFloat16(x[i]);
}

}  // namespace vorlen::kernels
