#include "fit/units.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/fault.hpp"
#include "core/format.hpp"

namespace quarn {
ResponseScaling response_scaling(const Gaussian&) { return {true, true, 2, 1, 0.0}; }
ResponseScaling response_scaling(const GammaInverse&) { return {true, false, 0, -1, 1.0}; }
ResponseScaling response_scaling(const GammaLog&) { return {true, false, 0, 0, 1.0}; }
ResponseScaling response_scaling(const InverseGaussian&) { return {true, false, -1, 0, 1.5}; }

namespace {

// Mean and root-mean-square deviation of the values v[i] of the counted rows
// (all rows without prior weights, else those of positive weight).  The sums
// run on the values scaled by a power of two that brings the largest below
// 1 (applied as two factors, each within the range of doubles, so the scaling
// is exact for any finite values, subnormal ones included), so that neither
// the sums nor the squares overflow or underflow at any scale of the data;
// four interleaved running sums keep the loop from being one long chain of
// dependent additions.
struct Moments {
  double mean = 0.0;
  double spread = 0.0;
};

template <class Counted, class Term>
double counted_sum(Index n, Counted counted, Term term) {
  double acc[4] = {0.0, 0.0, 0.0, 0.0};
  Index i = 0;
  for (; i + 4 <= n; i += 4)
    for (int l = 0; l < 4; ++l) acc[l] += counted(i + l) ? term(i + l) : 0.0;
  for (; i < n; ++i) acc[0] += counted(i) ? term(i) : 0.0;
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

template <class Counted>
Moments counted_moments(const Vector& v, Index rows, Counted counted, bool spread) {
  const Index n = v.size();
  Moments out;
  double largest = 0.0;
  for (Index i = 0; i < n; ++i)
    if (counted(i)) largest = std::max(largest, std::abs(v[i]));
  if (!(largest > 0.0) || !std::isfinite(largest)) return out;
  int e = 0;
  std::frexp(largest, &e);  // largest < 2^e, −1073 ≤ e ≤ 1024
  const int half = -e / 2;
  const double s1 = std::ldexp(1.0, half);
  const double s2 = std::ldexp(1.0, -e - half);
  const double count = static_cast<double>(rows);
  const double mean = counted_sum(n, counted, [&](Index i) { return v[i] * s1 * s2; }) / count;
  out.mean = mean / s2 / s1;
  if (spread) {
    const double ss = counted_sum(n, counted, [&](Index i) {
      const double d = v[i] * s1 * s2 - mean;
      return d * d;
    });
    out.spread = std::sqrt(ss / count) / s2 / s1;
  }
  return out;
}

}  // namespace

FitUnits normalise_units(Vector& y, std::optional<Vector>& prior_weights, bool weights_scalable,
                         const ResponseScaling& response, u64 null_space_dim) {
  const Index n = y.size();
  QUARN_CHECK(!prior_weights || prior_weights->size() == n, "normalise_units: weights length differs from y");
  Index rows = n;
  if (prior_weights) rows = static_cast<Index>((prior_weights->array() > 0.0).count());
  FitUnits units;
  if (rows == 0) return units;
  const auto all = [](Index) { return true; };
  const auto positive = [&](Index i) { return (*prior_weights)[i] > 0.0; };
  const bool by_spread = response.allowed && response.by_spread;
  Moments ym;
  if (response.allowed)
    ym = prior_weights ? counted_moments(y, rows, positive, by_spread) : counted_moments(y, rows, all, by_spread);
  const double weight_mean = prior_weights ? counted_moments(*prior_weights, rows, positive, false).mean : 0.0;

  // The weights by their own mean: weights c·w and w then give the same
  // normalised problem up to rounding, so the fits agree to far below the
  // search's tolerance.
  if (weights_scalable && prior_weights && weight_mean > 0.0 && std::isfinite(weight_mean))
    units.weight = weight_mean;
  if (response.allowed) {
    const double size = response.by_spread ? ym.spread : ym.mean;
    if (size > 0.0 && std::isfinite(size)) units.response = size;
  }
  units.weight_log = std::log(units.weight);
  units.response_log = std::log(units.response);
  units.deviance_power = response.deviance_power;
  units.coefficient_power = response.coefficient_power;
  if (units.weight != 1.0) *prior_weights /= units.weight;
  if (units.response != 1.0) y /= units.response;

  const double rows_d = static_cast<double>(rows);
  const double mp = static_cast<double>(null_space_dim);
  const double kd = response.deviance_power;
  const double kb = response.coefficient_power;
  units.reml_shift = 0.5 * rows_d * units.weight_log +
                     (0.5 * mp * (kd - 2.0 * kb) + 0.5 * (rows_d - mp) * kd + response.saturated_per_row * rows_d) *
                         units.response_log;
  return units;
}

Status check_restored_scale(std::string_view label, const FitUnits& units, double fitted_scale,
                            bool fitted_vcov_finite, const FittedGam& restored) {
  if (units.deviance_power != 2 || units.response == 1.0) return ok_status();
  // The response's share of the dispersion's move alone, factor by factor as
  // restore_units applies it: the weights' share is not the response's fault.
  const double by_response = fitted_scale * units.response * units.response;
  const bool scale_out = std::isnormal(fitted_scale) && !std::isnormal(restored.scale) && !std::isnormal(by_response);
  // The covariance moves by c_y² alone.
  const bool vcov_out = fitted_vcov_finite && !restored.vcov.allFinite();
  if (!scale_out && !vcov_out) return ok_status();
  const bool over = vcov_out || std::abs(by_response) > 1.0 || std::isnan(by_response);
  return QuarnError::invalid_parameter(
      std::string(label) + " fit: the squares of y " + (over ? "overflow" : "underflow") +
      " the double range: y's spread is " + format_exp3(units.response) +
      ", and the dispersion (scale) and the covariance of the coefficients move with its square, " +
      (over ? "beyond the largest double; rescale y (divide it by a power of ten)"
            : "below the smallest normal double; rescale y (multiply it by a power of ten)"));
}

void restore_units(FittedGam& model, const FitUnits& units, bool fellner_schall, double skip_reml) {
  if (units.weight == 1.0 && units.response == 1.0) return;
  const double kd = units.deviance_power;
  const double kb = units.coefficient_power;
  const double rho_shift = units.weight_log + (kd - 2.0 * kb) * units.response_log;
  for (Index j = 0; j < model.rho.size(); ++j) {
    model.rho[j] += rho_shift;
    model.lambda[j] = std::exp(model.rho[j]);
  }
  // Factor by factor: c² alone may leave the range where the product does not.
  model.scale *= units.weight;
  for (int i = 0; i < std::abs(units.deviance_power); ++i)
    model.scale = units.deviance_power > 0 ? model.scale * units.response : model.scale / units.response;
  if (units.response != 1.0) {
    const double c = units.response;
    switch (model.link_kind) {
      case LinkKind::Log:
        if (model.beta.size() > 0) model.beta[0] += units.response_log;
        break;
      case LinkKind::Identity:
        model.beta *= c;
        model.vcov *= c;
        model.vcov *= c;
        break;
      case LinkKind::Inverse:
        model.beta /= c;
        model.vcov /= c;
        model.vcov /= c;
        break;
      case LinkKind::Logit:
        internal_fault("restore_units: a logit model's response is never rescaled");
    }
  }
  if (!fellner_schall && model.reml_value != skip_reml) model.reml_value += units.reml_shift;
}

}  // namespace quarn
