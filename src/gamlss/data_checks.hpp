// The finiteness checks both GAMLSS fits make before any work.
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

}  // namespace quarn
