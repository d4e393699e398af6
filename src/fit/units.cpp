#include "fit/units.hpp"

#include <cmath>

#include "core/fault.hpp"

namespace quarn {
ResponseScaling response_scaling(const Gaussian&) { return {true, true, 2, 1, 0.0}; }
ResponseScaling response_scaling(const GammaInverse&) { return {true, false, 0, -1, 1.0}; }
ResponseScaling response_scaling(const GammaLog&) { return {true, false, 0, 0, 1.0}; }
ResponseScaling response_scaling(const InverseGaussian&) { return {true, false, -1, 0, 1.5}; }

FitUnits normalise_units(Vector& y, std::optional<Vector>& prior_weights, bool weights_scalable,
                         const ResponseScaling& response, u64 null_space_dim) {
  const Index n = y.size();
  QUARN_CHECK(!prior_weights || prior_weights->size() == n, "normalise_units: weights length differs from y");
  auto counted = [&](Index i) { return !prior_weights || (*prior_weights)[i] > 0.0; };
  Index rows = 0;
  double weight_mean = 0.0;
  double y_mean = 0.0;
  for (Index i = 0; i < n; ++i) {
    if (!counted(i)) continue;
    ++rows;
    // Running means: no sum that could overflow for values near the top of the range.
    if (prior_weights) weight_mean += ((*prior_weights)[i] - weight_mean) / static_cast<double>(rows);
    y_mean += (y[i] - y_mean) / static_cast<double>(rows);
  }
  FitUnits units;
  if (rows == 0) return units;

  // The weights by their own mean: weights c·w and w then give the same
  // normalised problem up to rounding, so the fits agree to far below the
  // search's tolerance.
  if (weights_scalable && prior_weights && weight_mean > 0.0 && std::isfinite(weight_mean))
    units.weight = weight_mean;
  if (response.allowed) {
    double size = y_mean;
    if (response.by_spread) {
      double var = 0.0;
      Index k = 0;
      for (Index i = 0; i < n; ++i) {
        if (!counted(i)) continue;
        ++k;
        const double d = y[i] - y_mean;
        var += (d * d - var) / static_cast<double>(k);
      }
      size = std::sqrt(var);
    }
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
