/*
 * Screens the response and covariates before either model is fitted, turning bad input into an
 * InvalidParameter that starts with the caller's prefix and, for a bad value, names its row. Each
 * check is stateless and returns at its first failure. The order matters: finiteness comes first,
 * since the later checks compare and scale values assuming they are finite.
 */
#include "gamlss/data_checks.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "core/format.hpp"

namespace quarn {

Status check_finite_data(std::string_view prefix, const Matrix& x, const Vector& y) {
  // Each loop is bounded by its own argument's size, so this can run before the row counts of x
  // and y are compared, as fit_gaulss_model does.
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

Status check_squared_spread(std::string_view prefix, const Vector& y) {
  const Index n = y.size();
  if (n == 0) return ok_status();
  // In units of c = max |y| every value lies in [−1, 1], so the mean and the
  // deviations below cannot overflow whatever the caller's units.
  const double c = y.cwiseAbs().maxCoeff();
  // An all-zero y would divide by zero below and has no spread to check; a non-finite y is left to
  // check_finite_data.
  if (!(c > 0.0 && std::isfinite(c))) return ok_status();
  const double mean = (y / c).mean();
  Index worst = 0;
  // Starting below zero makes row 0 the first candidate even when its deviation is 0; ties keep
  // the earliest row.
  double worst_dev = -1.0;
  for (Index i = 0; i < n; ++i) {
    const double dev = std::fabs(y[i] / c - mean);
    if (dev > worst_dev) {
      worst_dev = dev;
      worst = i;
    }
  }
  // n squared deviations of that size must sum to a double.
  const double room = std::sqrt(std::numeric_limits<double>::max() / static_cast<double>(n)) / c;
  // With y = {0, 0, 0, 1e200}, worst_dev is 0.75 but room is about 6.7e-47, so row 3 is refused.
  if (worst_dev <= room) return ok_status();
  return QuarnError::invalid_parameter(std::string(prefix) + ": y=" + format_short(y[worst]) + " at row " +
                                       std::to_string(worst) +
                                       " lies too far from the other responses: the squares of the deviations "
                                       "from their mean exceed the double range");
}

Status check_moments_finite(std::string_view prefix, const Vector& y, double mean, double spread) {
  // Twenty values of 1e307 pass check_squared_spread with zero deviations, yet their sum of 2e308
  // makes the mean infinite here.
  if (std::isfinite(mean) && std::isfinite(spread)) return ok_status();
  // Reads y[0] on failure, so y must not be empty.
  Index row = 0;
  for (Index i = 1; i < y.size(); ++i)
    if (std::fabs(y[i]) > std::fabs(y[row])) row = i;
  return QuarnError::invalid_parameter(std::string(prefix) + ": the mean or spread of y overflows: y=" +
                                       format_shortest(y[row]) + " at row " + std::to_string(row) +
                                       " is among values so large that their sum, or the sum of their squared "
                                       "deviations from the mean, exceeds the double range; rescale y");
}

Status check_block_rows(std::string_view prefix, std::string_view block, Index coefficients, Index n) {
  // Equality passes: 10 coefficients on 10 rows are accepted, 11 are not.
  if (coefficients <= n) return ok_status();
  return QuarnError::invalid_parameter(std::string(prefix) + ": the " + std::string(block) + " predictor has " +
                                       std::to_string(coefficients) + " coefficients but there are only " +
                                       std::to_string(n) + " rows; it needs at least as many rows as coefficients");
}

}  // namespace quarn
