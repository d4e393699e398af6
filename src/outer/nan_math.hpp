// Small NaN-aware helpers of the outer search.
#pragma once

#include <cmath>

#include "core/types.hpp"

namespace quarn::outer_math {

// The larger of a and b; when exactly one of them is NaN, the other one.
inline double nan_max(double a, double b) noexcept {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

// Running maximum of |v_i| from 0.0 that passes over NaN entries: an empty or
// all-NaN vector gives 0.0.
inline double max_abs_ignoring_nan(const Vector& v) noexcept {
  double m = 0.0;
  for (Index i = 0; i < v.size(); ++i) {
    const double a = std::abs(v[i]);
    if (a > m) m = a;
  }
  return m;
}

// True when v has at least one entry and every entry is NaN.
inline bool all_nan(const Vector& v) noexcept {
  if (v.size() == 0) return false;
  for (Index i = 0; i < v.size(); ++i)
    if (!std::isnan(v[i])) return false;
  return true;
}

}  // namespace quarn::outer_math
