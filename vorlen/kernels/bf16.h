// bfloat16 <-> float32 over arrays: widening is exact (a bfloat16 is the upper half of a
// float32); narrowing rounds to nearest even and maps NaN to the quiet NaN 0x7fc0, as
// c10::BFloat16 does. Vector loops where the CPU has AVX2.
#pragma once

#include <c10/util/BFloat16.h>

#include <cstdint>

namespace vorlen::kernels {

void widen_bf16(const c10::BFloat16* x, float* y, int64_t n);
void narrow_bf16(const float* x, c10::BFloat16* y, int64_t n);

}  // namespace vorlen::kernels
