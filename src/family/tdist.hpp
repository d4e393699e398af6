// Scaled t family, identity link: yᵢ = μᵢ + σ·tᵢ with tᵢ Student-t on ν
// degrees of freedom (ν > 3, σ² > 0).
//
// With r = y − μ, s = ν·σ²:
//   link / linkinv  identity           g′ = 1       V = variance_value (= σ²)
//   d(y, μ)   (1 + ν)·ln(r²/s + 1)     (−2 log-likelihood up to a μ-free constant)
//   initial   yᵢ, except a zero yᵢ (±0) becomes 0.1; NaN and ±∞ pass through;
//             within 1e3 robust standard deviations of the median of y (initial_mu)
//   working   observed information where it is positive, o = (1 + ν)(s − r²)/(s + r²)²:
//             w = a·o, z = η − d′/d″ (Newton step) when o > 1e-12·m and finite;
//             otherwise the weight of the quadratic that majorises ½d at r,
//             m = (1 + ν)/(s + r²): w = a·m, z = η + r = y (a descent step
//             whatever the scale; the Fisher weight (1 + ν)/((ν + 3)·σ²) is
//             some r²/s times larger in the tails, and its steps crawl when
//             σ² is far below the residuals).  d′ = −2(1 + ν)r/(s + r²),
//             d″ = 2(1 + ν)(s − r²)/(s + r²)²
//   dw/dη     reported 0: the shape criterion takes its H and the weight
//             derivatives from its own rule (observed, else Fisher weights)
// Shape vector [log σ², log(ν − 3)]: σ² = exp(v₀), ν = 3 + exp(v₁).
// The family provides level1_shape_derivatives (has_ift_shape_grad).
#pragma once

#include <cmath>
#include <optional>
#include <string_view>

#include "core/fault.hpp"
#include "family/family.hpp"

namespace quarn {

struct TDist : IdentityLink {
  static constexpr WorkingWeights working_weights = WorkingWeights::Custom;
  static constexpr bool has_shape_params = true;
  static constexpr bool has_ift_shape_grad = true;
  static constexpr bool has_analytic_shape_grad = false;
  static constexpr bool pirls_takes_beta_start = false;
  static constexpr bool pirls_takes_rho = false;

  double nu = 5.0;              // degrees of freedom ν > 3
  double sigma2 = 1.0;          // scale σ² > 0
  double variance_value = 1.0;  // the constant `variance` returns; always equal to sigma2
  // The share of the majorising weight m above which the observed weight
  // takes a Newton step (relative: the same rule in any units of y).
  static constexpr double kNewtonShare = 1e-12;
  // The iteration cap of the inner solves: their tail observations take
  // majorising steps, which converge linearly, and from a start far below the
  // residuals' scale a solve walks some observations into the fit one by one
  // (every step a descent).  A solve that converges sooner stops sooner.
  static constexpr u64 kInnerIterations = 200;

  double variance(double) const { return variance_value; }
  double unit_deviance(double y, double mu) const {
    const double r = y - mu;
    return (1.0 + nu) * std::log((r * r) / (nu * sigma2) + 1.0);
  }
  double total_deviance(const Eigen::Ref<const Vector>& y, const Eigen::Ref<const Vector>& mu,
                        const Eigen::Ref<const Vector>& w) const {
    return sum_unit_deviance(*this, y, mu, w);
  }
  // yᵢ (a zero yᵢ becomes 0.1; NaN and ±∞ pass through), drawn in to within
  // kStartReach·1.4826·MAD of the median of the finite yᵢ (MAD their median
  // absolute deviation: the data's own scale, whatever σ² the search is
  // at; nothing is drawn in when MAD is 0 or not finite).  At μ = y every
  // residual is zero and every row takes the same weight, so the first step
  // of the inner solve is a least-squares fit that one value far out (1e12
  // beside data of size 1) drags everywhere, down to working weights so far
  // below the penalty that the next system has no Cholesky factor.  Drawn
  // in, such a value starts with a residual of at least kStartReach scale
  // units and a weight far below the others'; the rest of the data, within
  // that reach, starts at y as before.
  Vector initial_mu(const Eigen::Ref<const Vector>& y) const;
  static constexpr double kStartReach = 1e3;
  std::string_view label() const { return "scat/TDist"; }

  double variance_deriv(double) const { return 0.0; }
  double working_weight_deriv(double) const { return 0.0; }

  // The observed information ½·∂²d/∂μ² = (1 + ν)(s − r²)/(s + r²)² of one
  // observation (no prior weight): negative for r² > s = ν·σ².
  double observed_weight(double y, double mu) const {
    const double s = nu * sigma2;
    const double r = y - mu;
    const double g = s + r * r;
    return (1.0 + nu) * (s - r * r) / (g * g);
  }

  // The observed information of one observation, of either sign (negative
  // beyond r² = s), with its prior weight: w and w·z, z the Newton working
  // response η − d′/d″.  Near the optimum the inner solve takes Newton steps
  // on the penalised Hessian formed from it, positive definite there, which
  // settle quadratically; the majorising steps of the tail rows converge
  // only linearly, slowest where ν is small and many rows lie in the tails.
  ObservedPoint observed_point(double y, double mu, double eta, double a) const {
    const double s = nu * sigma2;
    const double r = y - mu;
    const double g = s + r * r;
    const double w = a * ((1.0 + nu) * (s - r * r) / (g * g));
    return {w, w * eta + a * ((1.0 + nu) * r / g)};
  }

  // Whether an observation takes its Newton step (observed weight positive
  // beyond rounding, relative to the majorising weight).
  bool newton_point(double y, double mu) const {
    const double r = y - mu;
    const double o = observed_weight(y, mu);
    return o > kNewtonShare * (1.0 + nu) / (nu * sigma2 + r * r) && std::isfinite(o);
  }
  // The weight of the criterion's H where the penalised observed information
  // has no factor: the observed weight at a Newton point, the Fisher weight
  // (1 + ν)/((ν + 3)σ²) elsewhere (no prior weight).
  double fallback_weight(double y, double mu) const {
    return newton_point(y, mu) ? observed_weight(y, mu) : (1.0 + nu) / ((nu + 3.0) * sigma2);
  }

  // Working weight and response of one observation (rule in the header comment).
  WorkingPoint custom_working_point(double y, double mu, double eta, double a) const {
    const double s = nu * sigma2;
    const double r = y - mu;
    const double g = s + r * r;
    const double d1 = -2.0 * (1.0 + nu) * r / g;
    const double d2 = 2.0 * (1.0 + nu) * (s - r * r) / (g * g);
    const double observed = 0.5 * d2;
    // The weight of the quadratic that majorises ½d at r (tangent to the
    // concave ln(s + r²) in r²): at least the observed information, and far
    // below the Fisher weight in the tails.
    const double majorant = (1.0 + nu) / g;
    if (observed > kNewtonShare * majorant && std::isfinite(observed)) return {observed * a, eta - d1 / d2};
    // r rather than −½d′/m: the same step without the rounding of the quotient.
    return {a * majorant, eta + r};
  }

  u64 shape_size() const { return 2; }
  // σ² = exp(v₀) (also variance_value), ν = 3 + exp(v₁).
  void set_shape_params(const Vector& v) {
    QUARN_CHECK(v.size() >= 2, "src/family/tdist: shape vector needs [log sigma2, log(nu - 3)]");
    sigma2 = std::exp(v[0]);
    variance_value = sigma2;
    nu = 3.0 + std::exp(v[1]);
  }

  // The derivatives of the unit deviance at the family's ν and σ² (the free
  // function below); always present.
  std::optional<Level1ShapeDerivatives> level1_shape_derivatives(const Eigen::Ref<const Vector>& y,
                                                                 const Eigen::Ref<const Vector>& mu,
                                                                 const std::optional<Vector>& a) const;
};

// The scaled t family value with ν degrees of freedom and scale σ².
inline TDist tdist_identity(double nu, double sigma2) {
  TDist f;
  f.nu = nu;
  f.sigma2 = sigma2;
  f.variance_value = sigma2;
  return f;
}

// Working weights and working responses of every observation (two new
// contiguous n-vectors), by TDist::custom_working_point at ν, σ²; a holds the
// prior weights.  y, μ, η and a have n = y.size() entries.
struct TDistWorking {
  Vector w;
  Vector z;
};
TDistWorking tdist_working_weights(const Eigen::Ref<const Vector>& y, const Eigen::Ref<const Vector>& mu,
                                   const Eigen::Ref<const Vector>& eta, const Eigen::Ref<const Vector>& a, double nu,
                                   double sigma2);

// The per-observation derivatives of dᵢ = (1 + ν)·ln(1 + rᵢ²/s) with respect
// to μ and the shape vector θ = [log σ², log(ν − 3)], times the prior weight
// (1 when absent).  With t = ν − 3, u = 1 + ν, v = σ²·t·u, G = s + r²,
// I = ln(r²/s + 1) (0 when s ≤ 0):
//   d3_mu            4·u·r·(3s − r²)/G³
//   d_theta          [−u·r²/G,                t·(I − u·r²/(ν·G))]
//   d2_theta_mu      [2·u·r·s/G²,             −2r·(t·G − v)/G²]
//   d3_theta_mu2     [2·u·s·(3r² − s)/G³,     2·((3r² − s)·v + (s − r²)·t·G)/G³]
// μ must have at least n = y.size() entries (and a, when given).  Always present.
std::optional<Level1ShapeDerivatives> level1_shape_derivatives(const Eigen::Ref<const Vector>& y,
                                                               const Eigen::Ref<const Vector>& mu,
                                                               const std::optional<Vector>& a, double nu,
                                                               double sigma2);

// Gradient of Σᵢ aᵢ·[ln Γ((ν+1)/2) − ln Γ(ν/2) − ½ ln(π·ν·σ²)] with respect to
// [log σ², log(ν − 3)]: with b = Σᵢ aᵢ (n without weights),
//   [−b/2,  b·(−½·(ν − 3)/ν + ½·(ν − 3)·(ψ((ν+1)/2) − ψ(ν/2)))].
Vector tdist_nu_terms(u64 n, const std::optional<Vector>& a, double nu);

}  // namespace quarn
