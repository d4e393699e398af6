// Negative binomial family, log link, overdispersion θ > 0 (V = μ + μ²/θ).
//
// With μ′ = fl(μ, 1e-300):
//   link      ln μ′                    linkinv  exp(η), no clamp
//   g′(μ)     1/μ′                     g″(μ)    −1/fl(μ′·μ′, 1e-300)
//   V(μ)      fl(μ²/θ + μ, 1e-300)     V′(μ)    1 + 2μ/θ
//   d(y, μ)   y > 0:  2·(y·ln(y/μ′) − (y + θ)·ln((y + θ)/(μ′ + θ))), formed
//                     without the cancellation of its two terms (unit_deviance)
//             y ≤ 0 or NaN:  2θ·ln((μ′ + θ)/θ)
//   initial   fl(yᵢ, 0.1)
// Newton working weights (family.hpp): α = 1 + (y − μ)·(V′/V + g″/g′)
// = (θ + y)/(θ + μ), positive for every y ≥ 0, so the observed information
// w = a·θμ(θ + y)/(θ + μ)² and z = η + (y − μ)(θ + μ)/(μ(θ + y)) apply to
// every non-negative response.  dw/dη (reported as dw_deta) is that of the
// expected weight θμ/(θ + μ): θ²μ/(θ + μ)².
// Shape vector [log θ]: θ = exp(v₀), no clamp.
// The inner solve takes ρ and assembles S_λ itself; it takes no starting
// coefficients.
#pragma once

#include <cmath>
#include <string_view>

#include "core/fault.hpp"
#include "family/family.hpp"

namespace quarn {

struct NegBin : FlooredLogLink {
  static constexpr WorkingWeights working_weights = WorkingWeights::Newton;
  static constexpr bool has_shape_params = true;
  static constexpr bool has_ift_shape_grad = false;
  static constexpr bool has_analytic_shape_grad = false;
  static constexpr bool pirls_takes_beta_start = false;
  static constexpr bool pirls_takes_rho = true;
  // The criterion's H is the observed information of the inner solve's
  // Newton steps, at the fit.
  static constexpr bool criterion_takes_newton_weights = true;

  double theta = 2.0;  // θ > 0

  double variance(double mu) const { return fl((mu * mu) / theta + mu, 1e-300); }
  double variance_deriv(double mu) const { return 1.0 + 2.0 * mu / theta; }
  double unit_deviance(double y, double mu) const {
    const double mp = fl(mu, 1e-300);
    if (y > 0.0) {
      // The same as y·ln(y/μ′) − (y + θ)·ln((y + θ)/(μ′ + θ)) with r = y − μ′:
      // y·ln(1 + θr/(μ′(y + θ))) − θ·ln(1 + r/(μ′ + θ)), whose two terms are of
      // the size of θ where the first form's are of the size of y, so that a
      // large response does not leave the deviance to rounding.
      const double r = y - mp;
      const double first = y * std::log1p((theta * r) / (mp * (y + theta)));
      const double d = 2.0 * (first - theta * std::log1p(r / (mp + theta)));
      if (std::isfinite(d)) return d;
      return 2.0 * (y * std::log(y / mp) - (y + theta) * std::log((y + theta) / (mp + theta)));
    }
    return (theta + theta) * std::log((mp + theta) / theta);
  }
  double total_deviance(const Eigen::Ref<const Vector>& y, const Eigen::Ref<const Vector>& mu,
                        const Eigen::Ref<const Vector>& w) const {
    return sum_unit_deviance(*this, y, mu, w);
  }
  Vector initial_mu(const Eigen::Ref<const Vector>& y) const {
    return y.unaryExpr([](double v) { return fl(v, 0.1); });
  }
  std::string_view label() const { return "NegBin"; }

  // α = 1 + (y − μ)·newton_slope(μ).  V′/V + g″/g′ = (θ + 2μ)/(μ(θ + μ)) − 1/μ
  // = 1/(θ + μ); the closed form avoids the cancellation of the two terms.
  double newton_slope(double mu) const { return 1.0 / (theta + fl(mu, 0.0)); }
  double working_weight_deriv(double mu) const {
    if (!(mu > 1e-300)) return 0.0;
    const double t = theta + mu;
    return theta * theta * mu / (t * t);
  }

  u64 shape_size() const { return 1; }
  // θ = exp(v₀).
  void set_shape_params(const Vector& v) {
    QUARN_CHECK(v.size() >= 1, "src/family/negbin: shape vector needs [log theta]");
    theta = std::exp(v[0]);
  }
};

// How a row's unit deviance and its Newton weight per unit prior weight,
// θμ(θ + y)/(θ + μ)², move with t = ln θ at a fixed mean μ:
//   ∂d/∂θ  = −2·(ln r + 1 − r), r = (y + θ)/(μ + θ)  (formed as log1p(q) − q,
//            q = (y − μ)/(μ + θ))
//   ∂²d/∂θ² = −2·(μ − y)²/((y + θ)(μ + θ)²)
//   ∂w/∂θ  = μ·(2θμ + yμ − θy)/(θ + μ)³
//   ∂²w/∂θ² = 2μ·(μ² − 2θμ + θy − 2yμ)/(θ + μ)⁴
// and ∂/∂t = θ·∂/∂θ, ∂²/∂t² = θ·∂/∂θ + θ²·∂²/∂θ².
struct NegBinThetaJets {
  double deviance_t = 0.0;
  double deviance_tt = 0.0;
  double weight_t = 0.0;
  double weight_tt = 0.0;
};
inline NegBinThetaJets negbin_theta_jets(double y, double mu, double theta) {
  const double s = mu + theta;
  const double q = (y - mu) / s;
  const double d1 = -2.0 * (std::log1p(q) - q);
  const double d2 = -2.0 * ((mu - y) * (mu - y)) / ((y + theta) * s * s);
  const double s3 = s * s * s;
  const double w1 = mu * (2.0 * theta * mu + y * mu - theta * y) / s3;
  const double w2 = 2.0 * mu * (mu * mu - 2.0 * theta * mu + theta * y - 2.0 * y * mu) / (s3 * s);
  return {theta * d1, theta * d1 + theta * theta * d2, theta * w1, theta * w1 + theta * theta * w2};
}

// The negative binomial family value with overdispersion θ.
inline NegBin negbin_log(double theta) {
  NegBin f;
  f.theta = theta;
  return f;
}

}  // namespace quarn
