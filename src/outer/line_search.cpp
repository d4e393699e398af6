/*
 * Stateless helpers of the backtracking search: one keeps trial points inside the box, the others
 * set how many trials it may spend.
 */
#include "outer/line_search.hpp"

#include <algorithm>
#include <cmath>

#include "core/fault.hpp"
#include "outer/nan_math.hpp"
#include "outer/score_scale.hpp"

namespace quarn {

void clamp_into_bounds(Vector& x, std::span<const Bound> bounds) {
  for (const Bound& b : bounds)
    QUARN_CHECK(!std::isnan(b.lower) && !std::isnan(b.upper) && b.lower <= b.upper,
                "outer search bound with lower > upper or a NaN end");
  const Index n = std::min<Index>(x.size(), static_cast<Index>(bounds.size()));
  for (Index i = 0; i < n; ++i) {
    // std::max(lower, NaN) returns lower, so without this skip a NaN would turn into the lower
    // bound.
    if (std::isnan(x[i])) continue;
    const Bound& b = bounds[static_cast<std::size_t>(i)];
    x[i] = std::min(b.upper, std::max(b.lower, x[i]));
  }
}

double relative_change(double v, double v_prev) noexcept { return capped_relative_change(v, v_prev); }

unsigned line_search_budget(double v, double v_prev, u64 k, double m) noexcept {
  // Tested before m, so at k = 3 a move from 1000 to 1000.05 (about 5e-5) allows one trial even
  // for large m.
  if (k >= 3 && relative_change(v, v_prev) < 1e-4) return 1;
  if (m < 0.1) return 10;
  if (m < 1.0) return 20;
  return 30;
}

}  // namespace quarn
