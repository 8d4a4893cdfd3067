// Integer arithmetic that refuses to wrap: sizes and counts computed from outside input
// (config.json, flags) go through these, so an absurd value is an error naming what was
// being computed instead of a negative count or a wrapped allocation size.
#pragma once

#include <cstdint>

#include "vorlen/common/errors.h"

namespace vorlen {

/// a * b; ValueError "WHAT overflows 64-bit integers (A x B)" when it leaves int64.
inline int64_t checked_mul(int64_t a, int64_t b, const char* what) {
  int64_t out;
  if (__builtin_mul_overflow(a, b, &out))
    throw ValueError(str_cat(what, " overflows 64-bit integers (", a, " x ", b, ")"));
  return out;
}

/// a + b; ValueError naming `what` when it leaves int64.
inline int64_t checked_add(int64_t a, int64_t b, const char* what) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out))
    throw ValueError(str_cat(what, " overflows 64-bit integers (", a, " + ", b, ")"));
  return out;
}

}  // namespace vorlen
