#include "fit/input_checks.hpp"

#include <cmath>

#include "core/format.hpp"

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
  return ok_status();
}

}  // namespace quarn
