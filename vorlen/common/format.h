// Numbers as reports print them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vorlen {

/// 1234567 -> "1,234,567".
inline std::string grouped(int64_t v) {
  const std::string digits = std::to_string(v);
  const size_t lead = digits[0] == '-' ? 1 : 0;
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > lead && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

/// `x` with `digits` decimals: fixed(2.345, 1) -> "2.3".
inline std::string fixed(double x, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return buf;
}

}  // namespace vorlen
