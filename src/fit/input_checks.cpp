#include "fit/input_checks.hpp"

#include <cmath>
#include <limits>

#include "core/format.hpp"
#include "design/design.hpp"

namespace quarn {
namespace {

// Comparisons with NaN are false, so NaN passes the two sign rules (and is
// then caught by the finiteness test) and breaks the unit-interval rule.
std::optional<std::string_view> broken_rule(ResponseRule rule, double y) {
  switch (rule) {
    case ResponseRule::Any:
      return std::nullopt;
    case ResponseRule::Positive:
      if (y <= 0.0) return "y > 0";
      return std::nullopt;
    case ResponseRule::NonNegative:
      if (y < 0.0) return "y ≥ 0";
      return std::nullopt;
    case ResponseRule::UnitInterval:
      if (!(0.0 <= y && y <= 1.0)) return "y in [0, 1]";
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string row_message(std::string_view label, std::string_view requirement, std::string_view what, double value,
                        Index row) {
  std::string msg(label);
  msg += " requires ";
  msg += requirement;
  msg += "; got ";
  msg += what;
  msg += '=';
  msg += format_real(value);
  msg += " at row ";
  msg += std::to_string(row);
  return msg;
}

Status check_lengths(u64 n, const Vector& y, const std::optional<Vector>& prior_weights) {
  if (static_cast<u64>(y.size()) != n) {
    return QuarnError::invalid_parameter("x and y must have the same number of rows; got x.nrows()=" +
                                         std::to_string(n) + ", y.len()=" + std::to_string(y.size()));
  }
  if (prior_weights && static_cast<u64>(prior_weights->size()) != n) {
    return QuarnError::invalid_parameter("prior_weights length must match x rows; got weights.len()=" +
                                         std::to_string(prior_weights->size()) + ", x.nrows()=" + std::to_string(n));
  }
  return ok_status();
}

Status check_values(std::string_view label, ResponseRule rule, const Vector& y,
                    const std::optional<Vector>& prior_weights) {
  for (Index i = 0; i < y.size(); ++i) {
    if (const auto broken = broken_rule(rule, y[i])) {
      return QuarnError::invalid_parameter(row_message(label, *broken, "y", y[i], i));
    }
    if (!std::isfinite(y[i])) return QuarnError::invalid_parameter(row_message(label, "finite y", "y", y[i], i));
  }
  if (prior_weights) {
    const Vector& w = *prior_weights;
    for (Index i = 0; i < w.size(); ++i) {
      if (!std::isfinite(w[i]) || w[i] < 0.0) {
        return QuarnError::invalid_parameter(row_message(label, "finite prior weights ≥ 0", "weight", w[i], i));
      }
    }
  }
  // Nothing to fit: refused here rather than left to fail as a singular
  // system (or to pass as a converged fit of nothing) further on.
  if (y.size() == 0) {
    return QuarnError::invalid_parameter(std::string(label) + " needs at least one observation; got n=0");
  }
  if (prior_weights && !(prior_weights->array() > 0.0).any()) {
    return QuarnError::invalid_parameter(std::string(label) + " needs a positive prior weight; all " +
                                         std::to_string(prior_weights->size()) + " prior weights are 0");
  }
  return ok_status();
}

Status check_some_positive_response(std::string_view label, std::string_view estimated, const Vector& y,
                                    const std::optional<Vector>& prior_weights) {
  for (Index i = 0; i < y.size(); ++i) {
    if (y[i] > 0.0 && (!prior_weights || (*prior_weights)[i] > 0.0)) return ok_status();
  }
  return QuarnError::invalid_parameter(std::string(label) + " needs a positive response to estimate " +
                                       std::string(estimated) + "; every y of positive weight is 0");
}

Status check_fit_memory(std::string_view what, u64 n, u64 p, u64 penalties, u64 shape_count, bool with_hessian) {
  // Doubles held at once by a criterion evaluation: the n x K and p x K
  // derivative arrays (K outer parameters), the design copies, the penalties
  // and the penalised Hessian with its factor and inverse; with the Hessian also the per-observation second shape
  // derivatives (three n x k(k+1)/2 arrays), two p x p matrices per outer
  // parameter and the outer Hessian with the search's copies.  Long double:
  // no product overflows for any u64 inputs.
  using LD = long double;
  const LD nn = static_cast<LD>(n), pp = static_cast<LD>(p), m = static_cast<LD>(penalties);
  const LD k = static_cast<LD>(shape_count);
  const LD kk = m + k;
  LD doubles = 8.0L * nn * kk + 4.0L * pp * kk + 4.0L * nn * pp + 3.0L * m * pp * pp + 4.0L * pp * pp;
  if (with_hessian) doubles += 1.5L * nn * k * (k + 1.0L) + 2.0L * kk * pp * pp + 4.0L * kk * kk;
  const LD bytes = doubles * static_cast<LD>(sizeof(double));
  const u64 limit = memory_limit_bytes();
  if (bytes <= static_cast<LD>(limit)) return ok_status();
  const LD max_u64 = static_cast<LD>(std::numeric_limits<u64>::max());
  const std::string need = bytes >= max_u64 ? "more than " + std::to_string(std::numeric_limits<u64>::max())
                                             : std::to_string(static_cast<u64>(bytes));
  return QuarnError::invalid_parameter(std::string(what) + " needs about " + need +
                                       " bytes of working memory (n=" + std::to_string(n) +
                                       ", p=" + std::to_string(p) + "); only " + std::to_string(limit) +
                                       " bytes can be allocated");
}

Status check_prior_weight_size(std::string_view label, const std::optional<Vector>& prior_weights) {
  if (!prior_weights || prior_weights->size() == 0) return ok_status();
  const Vector& w = *prior_weights;
  const double largest = w.maxCoeff();
  if (!(largest > 0.0)) return ok_status();  // check_values' to report
  // The mean in units of the largest weight: no overflow for any weights.
  const Index positive = (w.array() > 0.0).count();
  const double mean = (w / largest).sum() / static_cast<double>(positive) * largest;
  constexpr double kRounding = std::numeric_limits<double>::epsilon();
  if (mean >= kRounding) return ok_status();
  return QuarnError::invalid_parameter(std::string(label) + " prior weights average " + format_shortest(mean) +
                                       " over the rows of positive weight, below the rounding unit 2.2e-16: the "
                                       "data's information, which they scale, is lost to rounding against the "
                                       "penalty the fit starts from; scale the weights up");
}

}  // namespace quarn
