/*
 * Builds the errors with which the criterion's templates turn down a non-finite value or an inner
 * fit that has not converged.
 */
#include "score/shape/shape_criterion.hpp"

#include <limits>

#include "score/envelope/evaluation.hpp"

namespace quarn::shape_detail {

QuarnError non_finite(const char* what, const Vector& theta) {
  return envelope_detail::non_finite_error_in("shape criterion", what, "theta", theta);
}

QuarnError not_converged(const InnerFit& fit) {
  return QuarnError::not_converged(fit.iterations, std::numeric_limits<double>::quiet_NaN());
}

}  // namespace quarn::shape_detail
