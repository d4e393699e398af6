// The rows whose values shape a design's bases, and the weight each carries.
// A prior weight of 0 removes its row from a fit, so such a row must not
// move a term's knots, its centring or the scale of its penalty either; a
// weight of 2 is the row twice, so the centring constraint counts it twice.
// A fit with weights is then the fit of the rows they stand for, the
// reported criterion included.  The design's rows are still written for
// every row of x (predictions, the fit's row count).
#pragma once

#include <optional>

#include "core/error.hpp"
#include "core/types.hpp"

namespace quarn {

struct BasisRows {
  // The rows of positive weight, in order, when some weight is 0.
  std::optional<Matrix> kept;
  // One weight per row of rows(x), with mean 1; empty when they are all
  // equal (every row counts once, as without weights).
  Vector weights;

  const Matrix& rows(const Matrix& x) const { return kept ? *kept : x; }
  const Vector* row_weights() const { return weights.size() > 0 ? &weights : nullptr; }
};

// What the prior weights ask of the bases: nullopt when no weights are given,
// when they are not one per row, all finite and ≥ 0 with one positive (the
// fit's own checks refuse them later, in their order), or when they are all
// equal (the bases are then those of the rows unweighted).  An
// InvalidParameter when the copy of the kept rows cannot be allocated.
Result<std::optional<BasisRows>> basis_rows(const Matrix& x, const std::optional<Vector>& weights);

}  // namespace quarn
