// The data checks of the two GAMLSS fits.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "core/types.hpp"

namespace quarn {

// The first non-finite y (scanned from row 0), then the first non-finite
// entry of x (row by row), as InvalidParameter
// "{prefix}: y must be finite; got y={y} at row {i}" or
// "{prefix}: x must be finite; got x={v} at row {i}, column {j}".
Status check_finite_data(std::string_view prefix, const Matrix& x, const Vector& y);

// The fits square the deviations of y from its mean (and from the fitted
// means): when n of the largest deviation squared exceed the double range,
// InvalidParameter "{prefix}: y={y} at row {i} lies too far from the other
// responses: the squares of the deviations from their mean exceed the double
// range", naming the row farthest from the mean.  Computed without overflow
// for any finite y.
Status check_squared_spread(std::string_view prefix, const Vector& y);

// A predictor with more coefficients than rows: InvalidParameter
// "{prefix}: the {block} predictor has {p} coefficients but there are only
// {n} rows; it needs at least as many rows as coefficients".
Status check_block_rows(std::string_view prefix, std::string_view block, Index coefficients, Index n);

}  // namespace quarn
