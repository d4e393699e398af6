// The rows whose values shape a design's bases.  A prior weight of 0
// removes its row from a fit, so such a row must not move a term's knots,
// its centring or the scale of its penalty either: a fit with some weights
// 0 and the fit of the other rows alone are one fit.  The design's rows are
// still written for every row of x (predictions, the fit's row count).
#pragma once

#include <optional>

#include "core/error.hpp"
#include "core/types.hpp"

namespace quarn {

// The rows of x whose prior weight is positive, in their order, when the
// weights are given, one per row, all finite and ≥ 0, and some but not all
// of them 0; nullopt otherwise (every row shapes the bases; weights that
// are not valid are refused later by the fit's own checks, in their order).
// An InvalidParameter when the copy cannot be allocated.
Result<std::optional<Matrix>> rows_with_positive_weight(const Matrix& x, const std::optional<Vector>& weights);

}  // namespace quarn
