// Inverse Gaussian family, log link, fitted with Newton working weights.
//
// With μ′ = fl(μ, 1e-300), y′ = fl(y, 1e-300):
//   link ln μ′; linkinv exp(η), no clamp; g′(μ) = 1/μ′;
//   g″(μ) = −1/fl(μ′·μ′, 1e-300);  V(μ) = fl(μ·μ·μ, 1e-300);  V′(μ) = (μ·3)·μ
//   (unfloored; both derivatives are exact wherever μ³ > 1e-300)
//   d(y, μ) = ((y′ − μ′)²) / ((μ′·μ′)·y′)   (no factor 2)
//   initial fl(yᵢ, 0.001)
// Newton working weights: α = 1 + (y − μ)·(V′/V + g″/g′), which is
// (2y − μ)/μ away from the floors; the observed-information form applies
// where α is finite and positive (y > μ/2), the expected form 1/μ elsewhere.
// dw_deta is the derivative of the expected weight 1/μ: −1/μ.
// observed_point gives the observed information in every row, of either sign.
#pragma once

#include <cmath>
#include <string_view>

#include "family/family.hpp"

namespace quarn {

struct InverseGaussian : FlooredLogLink {
  static constexpr WorkingWeights working_weights = WorkingWeights::Newton;
  static constexpr bool has_shape_params = false;
  static constexpr bool has_ift_shape_grad = false;
  static constexpr bool has_analytic_shape_grad = false;
  static constexpr bool pirls_takes_beta_start = false;
  static constexpr bool pirls_takes_rho = false;

  double variance(double mu) const { return fl(mu * mu * mu, 1e-300); }
  double variance_deriv(double mu) const { return (mu * 3.0) * mu; }
  double unit_deviance(double y, double mu) const {
    const double yp = fl(y, 1e-300);
    const double mp = fl(mu, 1e-300);
    return ((yp - mp) * (yp - mp)) / ((mp * mp) * yp);
  }
  double total_deviance(const Eigen::Ref<const Vector>& y, const Eigen::Ref<const Vector>& mu,
                        const Eigen::Ref<const Vector>& w) const {
    return sum_unit_deviance(*this, y, mu, w);
  }
  Vector initial_mu(const Eigen::Ref<const Vector>& y) const {
    return y.unaryExpr([](double v) { return fl(v, 0.001); });
  }
  std::string_view label() const { return "InverseGaussian"; }

  // α = 1 + (y − μ)·newton_slope(μ).
  double newton_slope(double mu) const {
    return variance_deriv(mu) / variance(mu) + link_deriv2(mu) / link_deriv(mu);
  }
  // The observed information itself, negative where y < μ/2: the weight
  // w_F·a·α and w·z = w_F·a·(g′·(y − μ) + α·η), where α is finite; the
  // expected form elsewhere (under the floors).  The inner solve takes it
  // near the optimum, where the penalised Hessian it forms is positive
  // definite, for steps that settle quadratically.
  ObservedPoint observed_point(double y, double mu, double eta, double a) const {
    const double v = variance(mu);
    const double g1 = link_deriv(mu);
    const double wa = (1.0 / ((g1 * v) * g1)) * a;
    const double alpha = 1.0 + (y - mu) * newton_slope(mu);
    if (!std::isfinite(alpha)) return {wa, wa * (g1 * (y - mu) + eta)};
    return {wa * alpha, wa * (g1 * (y - mu) + alpha * eta)};
  }
  double working_weight_deriv(double mu) const {
    if (mu * mu * mu > 1e-300) return -1.0 / mu;  // w = 1/μ
    if (mu > 1e-300) return 2.0 * (mu * mu / 1e-300);  // w = μ²/1e-300 under the variance floor
    return 0.0;
  }
};

inline InverseGaussian inverse_gaussian_log() { return {}; }

}  // namespace quarn
