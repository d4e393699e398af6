#include "gamlss/data_checks.hpp"

#include <cmath>
#include <string>

#include "core/format.hpp"

namespace quarn {

Status check_finite_data(std::string_view prefix, const Matrix& x, const Vector& y) {
  for (Index i = 0; i < y.size(); ++i) {
    if (!std::isfinite(y[i])) {
      return QuarnError::invalid_parameter(std::string(prefix) + ": y must be finite; got y=" + format_real(y[i]) +
                                           " at row " + std::to_string(i));
    }
  }
  for (Index i = 0; i < x.rows(); ++i) {
    for (Index j = 0; j < x.cols(); ++j) {
      if (!std::isfinite(x(i, j))) {
        return QuarnError::invalid_parameter(std::string(prefix) + ": x must be finite; got x=" +
                                             format_real(x(i, j)) + " at row " + std::to_string(i) + ", column " +
                                             std::to_string(j));
      }
    }
  }
  return ok_status();
}

}  // namespace quarn
