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
// range", naming the row farthest from the mean (y in shortest round-trip
// form, format_short).  Computed without overflow
// for any finite y.
Status check_squared_spread(std::string_view prefix, const Vector& y);

// The mean of y and its spread (the root mean squared deviation from that
// mean), summed in the units of y, must be finite: for values near the top of
// the double range the sum of y, or of the squares of its deviations from the
// rounded mean, overflows even when the values barely differ.  Otherwise
// InvalidParameter "{prefix}: the mean or spread of y overflows: y={y} at row
// {i} is among values so large that their sum, or the sum of their squared
// deviations from the mean, exceeds the double range; rescale y", naming the
// largest |y| in shortest round-trip form (e.g. 1e+307).
Status check_moments_finite(std::string_view prefix, const Vector& y, double mean, double spread);

// A predictor with more coefficients than rows: InvalidParameter
// "{prefix}: the {block} predictor has {p} coefficients but there are only
// {n} rows; it needs at least as many rows as coefficients".
Status check_block_rows(std::string_view prefix, std::string_view block, Index coefficients, Index n);

}  // namespace quarn
