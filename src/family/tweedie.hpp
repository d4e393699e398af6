// Tweedie family, log link: variance φ·μᵖ with 1 < p < 2, a point mass at zero
// and a density above it (the density series is in family/tweedie_series.hpp).
//
// With m = fl(μ, 1e-300):
//   link      ln m                          linkinv  exp(η), no clamp
//   g′(μ)     1/m    g″(μ)  −1/fl(m·m, 1e-300)   V(μ)  fl(m^variance_power, 1e-300)
//   d(y, μ)   y > 0:  2·(y^(2−p)/((1−p)(2−p)) − y·m^(1−p)/(1−p) + m^(2−p)/(2−p))
//             y ≤ 0 or NaN:  2·m^(2−p)/(2−p)
//   initial   fl(yᵢ, 0.1)
//   working   expected information: w = a·m^(2−variance_power), z = η + (y − μ)/m
//   dw/dη     (2 − variance_power)·m^(2−variance_power)
// φ never enters the inner solve, only p does.
//
// Two modes, fixed at construction: fixed-p (shape vector [log φ]) and
// profile-p (shape vector [log φ, p_transform]).  Decoding: φ = fl(exp(v₀),
// 1e-6); in profile-p mode p = 1 + 1/(exp(−v₁) + 1) clamped to [1.05, 1.95]
// (a NaN v₁ gives NaN); `p_clamped` records that v₁ lies beyond the ends of
// tweedie_p_transform_range (or is NaN), where p does not move with v₁.  `variance_power` / `variance_profile_p` are a second
// copy of `p` / `profile_p` that the variance reads; every constructor and
// set_shape_params keep the two pairs equal.
// The family provides analytic_shape_score_gradient (has_analytic_shape_grad).
// The inner solve takes ρ and assembles S_λ itself; it takes no starting
// coefficients.
#pragma once

#include <cmath>
#include <optional>
#include <string_view>

#include "core/fault.hpp"
#include "family/family.hpp"

namespace quarn {

struct Tweedie : FlooredLogLink {
  static constexpr WorkingWeights working_weights = WorkingWeights::ExpectedInformation;
  static constexpr bool has_shape_params = true;
  static constexpr bool has_ift_shape_grad = false;
  static constexpr bool has_analytic_shape_grad = true;
  static constexpr bool pirls_takes_beta_start = false;
  static constexpr bool pirls_takes_rho = true;

  double p = 1.5;                   // variance power of the deviance, 1 < p < 2
  double phi = 1.0;                 // dispersion φ (not read by the inner solve)
  bool profile_p = false;           // p is decoded from the second shape entry
  double variance_power = 1.5;      // the power the variance operation uses (= p)
  bool variance_profile_p = false;  // variance_power is decoded too (= profile_p)
  bool p_clamped = false;           // profile-p: the decoding's clamp binds (dp/dv₁ = 0)

  double variance(double mu) const { return fl(std::exp(variance_power * std::log(fl(mu, 1e-300))), 1e-300); }
  // One power of m and one of y (m^(2−p) = m·m^(1−p), y^(2−p) = y·y^(1−p)),
  // each as exp(a·ln x): relative error about |a·ln x|·2⁻⁵³ (below 1e-13 for
  // every double) at about half the cost of pow in the inner solve's loops;
  // y and m take the same rounding path, so d(y, y) still cancels.
  double unit_deviance(double y, double mu) const {
    const double m = fl(mu, 1e-300);
    return deviance_at(y, m, std::exp((1.0 - p) * std::log(m)));
  }
  // d(y, μ) from m = fl(μ, 1e-300) and m1 = m^(1−p).
  double deviance_at(double y, double m, double m1) const {
    const double m2 = m * m1;
    if (y > 0.0) {
      const double y2 = y * std::exp((1.0 - p) * std::log(y));
      return 2.0 * ((y2 / ((1.0 - p) * (2.0 - p)) - (m1 * y) / (1.0 - p)) + m2 / (2.0 - p));
    }
    return (m2 + m2) / (2.0 - p);
  }
  double total_deviance(const Eigen::Ref<const Vector>& y, const Eigen::Ref<const Vector>& mu,
                        const Eigen::Ref<const Vector>& w) const {
    return sum_unit_deviance(*this, y, mu, w);
  }
  // μ, d(y, μ) and the working point in one evaluation: m^(1−p) serves the
  // deviance and, when the two powers agree (always, outside a hand-built
  // value), the weight m^(2−p) = m·m^(1−p).
  FusedPoint fused_point(double y, double eta, double a) const {
    const double mu = std::exp(eta);
    const double m = fl(mu, 1e-300);
    const double m1 = std::exp((1.0 - p) * std::log(m));
    const double g1 = 1.0 / m;
    const double v = variance_power == p ? fl(m / m1, 1e-300) : variance(mu);
    return {mu, deviance_at(y, m, m1), (1.0 / ((v * g1) * g1)) * a, g1 * (y - mu) + eta};
  }
  // The working point of the observed information, ½∂²d/∂η² = (2 − p)·m^(2−p)
  // + (p − 1)·y·m^(1−p), never below (2 − p) times the expected one for
  // y ≥ 0: w = a·that, z = η + (y − μ)·m^(1−p)/that.  Where a response lies
  // far above its mean the expected weight understates the curvature by the
  // factor (2 − p) + (p − 1)·y/μ, and scoring steps overshoot by as much
  // (the inner solve's fallback, inner/pirls_impl.hpp).  Where the curvature
  // underflows (m^(2−p) below the smallest double) the expected point stands.
  WorkingPoint newton_point(double y, double mu, double eta, double a) const {
    const double m = fl(mu, 1e-300);
    const double m1 = std::exp((1.0 - variance_power) * std::log(m));
    const double yy = y > 0.0 ? y : 0.0;
    const double curvature = (2.0 - variance_power) * (m * m1) + (variance_power - 1.0) * (yy * m1);
    if (!(curvature > 0.0)) return working_point(*this, y, mu, eta, a);
    return {a * curvature, eta + ((y - mu) * m1) / curvature};
  }
  Vector initial_mu(const Eigen::Ref<const Vector>& y) const {
    return y.unaryExpr([](double v) { return fl(v, 0.1); });
  }
  std::string_view label() const { return "Tweedie"; }

  double variance_deriv(double mu) const {
    if (!(mu > 1e-300)) return 0.0;
    const double v = std::pow(mu, variance_power);
    return v > 1e-300 ? variance_power * v / mu : 0.0;
  }
  double working_weight_deriv(double mu) const {
    const double m = fl(mu, 1e-300);
    const double v = std::pow(m, variance_power);
    if (!(mu > 1e-300)) return 0.0;
    if (!(v > 1e-300)) return 2.0 * m * m / 1e-300;  // w = m²/1e-300 under the variance floor
    return (2.0 - variance_power) * (m * m / v);
  }

  u64 shape_size() const { return profile_p ? 2 : 1; }
  void set_shape_params(const Vector& v);

  // Gradient of the score's φ- and p-dependent terms over the shape vector at
  // fixed means, at this value's p, φ and mode:
  // analytic_shape_score_gradient(profile_p, y, μ, p, Dp, r, φ, prior weights)
  // of family/tweedie_series.hpp.
  Vector analytic_shape_score_gradient(const Eigen::Ref<const Vector>& y, const Eigen::Ref<const Vector>& mu,
                                       double dp, double r,
                                       const std::optional<Vector>& prior_weights = std::nullopt) const;
};

// The Tweedie family value with power p and dispersion φ; `profile_p` selects
// the profile-p mode (p estimated with φ; the caller starts it at 1.5).
inline Tweedie tweedie_log(double p, double phi, bool profile_p = false) {
  Tweedie f;
  f.p = p;
  f.phi = phi;
  f.profile_p = profile_p;
  f.variance_power = p;
  f.variance_profile_p = profile_p;
  return f;
}

// The decoding of p from p_transform: 1 + 1/(exp(−v) + 1), then clamped to
// [1.05, 1.95]; NaN stays NaN.
double tweedie_decode_p(double v);

// The p transforms at which the decoded power reaches the ends of its clamp:
// `lower` decodes to exactly 1.05 and `upper` to exactly 1.95 (about ∓ln 19;
// each a few ulps past the innermost transform that does, so that the end is
// decoded whatever the rounding of exp).  Between them the power moves with
// the transform (at the two ends themselves by the derivative from inside);
// beyond them it is constant.
struct TweedieTransformRange {
  double lower;
  double upper;
};
TweedieTransformRange tweedie_p_transform_range();

}  // namespace quarn
