// Saturating conversion of a double to a signed 64-bit integer.
//
// A plain static_cast of a double outside the range of int64_t (or of a NaN)
// is undefined behaviour; every place that turns a computed real into an
// index or a count goes through this helper instead.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace quarn {

// x truncated toward zero; NaN gives 0, values at or beyond ±2⁶³ give the
// largest / smallest int64_t.
inline std::int64_t saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;  // 2⁶³, exactly representable
  if (x >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (x <= -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

}  // namespace quarn
