// What the smoothing-parameter criterion needs to know about each plain family
// (the exponential families without shape parameters), and about the inner
// problem record each family is fitted from.
//
// The criterion is written once over these traits.  A family's traits say
//   scale       how the scale φ is found: estimated from the penalised
//               deviance, known (φ = 1), or solved for by Newton (Gamma);
//   curvature   how the matrix H whose log-determinant enters the score
//               relates to the coefficients β: see CurvatureRule;
//   and give the per-observation working-weight derivatives in the linear
//   predictor and the φ-free saturated log-likelihood terms.
//
// All weight functions are per unit prior weight, evaluated at the response y
// and the fitted mean μ, and exact derivatives in η wherever the family's own
// floors and clamps are inactive (inside them the weight is constant and its
// derivatives are 0).
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <optional>

#include "core/types.hpp"
#include "family/families.hpp"
#include "family/vector_math.hpp"
#include "inner/gaussian_solve.hpp"
#include "inner/pirls.hpp"

namespace quarn {

enum class ScaleRule {
  // φ = Dp/(n − Mp), the minimiser of the score over φ (Gaussian, quasi, inverse Gaussian).
  Estimated,
  // φ = 1 (Poisson, Bernoulli).
  Known,
  // φ solves the score's stationarity equation in φ by scalar Newton (Gamma).
  GammaSolved,
};

enum class CurvatureRule {
  // H = XᵀWX + S(ρ) with W fixed: H is also the Hessian of half the
  // penalised deviance in β (Gaussian).
  Constant,
  // H has fixed weights, but the Hessian of half the penalised deviance has
  // the observed weights `observed_weight` (non-canonical link with constant
  // expected weights: gamma with log link).  Only ∂β̂/∂ρ needs the latter.
  ConstantObservedDiffers,
  // H's weights depend on η, and H is the penalised-deviance Hessian
  // (canonical links: Poisson, quasi-Poisson, Bernoulli, quasi-binomial,
  // Gamma with inverse link).
  Canonical,
  // The score's H is the observed-information matrix XᵀW_obsX + S(ρ), built
  // by the criterion from `observed_jet`, which is the penalised-deviance
  // Hessian; the fit's own factor is the fallback (inverse Gaussian).
  Observed,
};

// A working weight and its first two derivatives in η, per unit prior weight.
struct WeightJet {
  double w;
  double d1;
  double d2;
};

template <class F>
struct CriterionFamilyTraits;  // specialised for each plain family below

// ---- Gaussian ---------------------------------------------------------------

template <>
struct CriterionFamilyTraits<Gaussian> {
  static constexpr ScaleRule scale = ScaleRule::Estimated;
  static constexpr CurvatureRule curvature = CurvatureRule::Constant;
  static double saturated_term(double) { return 0.0; }
};

// ---- Poisson and quasi-Poisson (log link, w = μ) ------------------------------

struct PoissonCurvature {
  static constexpr CurvatureRule curvature = CurvatureRule::Canonical;
  static WeightJet weight_jet(double, double mu) {
    if (mu > 1e-300) return {mu, mu, mu};
    return {1e-300, 0.0, 0.0};
  }
};

template <>
struct CriterionFamilyTraits<Poisson> : PoissonCurvature {
  static constexpr ScaleRule scale = ScaleRule::Known;
  // y·log y − y of the Poisson log-likelihood at μ = y (without −log y!).
  static double saturated_term(double y) { return y > 0.0 ? y * std::log(y) - y : 0.0; }
  // The same over n responses, on the vector log.
  static void saturated_terms_n(const double* y, double* out, Index n) {
    for (Index i = 0; i < n; ++i) out[i] = y[i] > 0.0 ? y[i] : 1.0;
    log_n(out, out, n);
    for (Index i = 0; i < n; ++i) out[i] = y[i] > 0.0 ? y[i] * out[i] - y[i] : 0.0;
  }
};

template <>
struct CriterionFamilyTraits<QuasiPoisson> : PoissonCurvature {
  static constexpr ScaleRule scale = ScaleRule::Estimated;
  static double saturated_term(double) { return 0.0; }
};

// ---- Bernoulli and quasi-binomial (logit link, w = μ(1 − μ)) ------------------

struct LogitCurvature {
  static constexpr CurvatureRule curvature = CurvatureRule::Canonical;
  static WeightJet weight_jet(double, double mu) {
    if (!LogitOps::clamp_inactive(mu)) {
      const double m = LogitOps::clamp_mean(mu);
      return {m * (1.0 - m), 0.0, 0.0};
    }
    // dμ/dη = v, so dw/dη = (1 − 2μ)·v and d²w/dη² = v·((1 − 2μ)² − 2v).
    const double v = mu * (1.0 - mu);
    const double s = 1.0 - 2.0 * mu;
    return {v, s * v, v * (s * s - 2.0 * v)};
  }
};

template <>
struct CriterionFamilyTraits<Bernoulli> : LogitCurvature {
  static constexpr ScaleRule scale = ScaleRule::Known;
  // y·log y + (1 − y)·log(1 − y), the Bernoulli log-likelihood at μ = y, for
  // proportions strictly inside (0, 1); 0 at the ends and outside.
  static double saturated_term(double y) {
    if (!(y > 0.0 && y < 1.0)) return 0.0;
    const double c = std::min(std::max(y, 1e-15), 0.999999999999999);
    return std::log(1.0 - c) * (1.0 - c) + c * std::log(c);
  }
};

template <>
struct CriterionFamilyTraits<QuasiBinomial> : LogitCurvature {
  static constexpr ScaleRule scale = ScaleRule::Estimated;
  static double saturated_term(double) { return 0.0; }
};

// ---- Gamma --------------------------------------------------------------------

template <>
struct CriterionFamilyTraits<GammaInverse> {
  static constexpr ScaleRule scale = ScaleRule::GammaSolved;
  static constexpr CurvatureRule curvature = CurvatureRule::Canonical;
  // w = μ² with dμ/dη = −μ².
  static WeightJet weight_jet(double, double mu) {
    if (mu * mu > 1e-300) return {mu * mu, -2.0 * mu * mu * mu, 6.0 * (mu * mu) * (mu * mu)};
    return {1e-300, 0.0, 0.0};
  }
  // The φ-free part of the Gamma saturated log-likelihood: −log y.
  static double saturated_term(double y) { return -std::log(fl(y, 1e-300)); }
};

template <>
struct CriterionFamilyTraits<GammaLog> {
  static constexpr ScaleRule scale = ScaleRule::GammaSolved;
  static constexpr CurvatureRule curvature = CurvatureRule::ConstantObservedDiffers;
  // Half the second η-derivative of the unit deviance 2(log(μ/y) + (y − μ)/μ): y/μ.
  static double observed_weight(double y, double mu) { return mu > 1e-300 ? fl(y, 1e-300) / mu : 0.0; }
  static double saturated_term(double y) { return -std::log(fl(y, 1e-300)); }
};

// ---- Inverse Gaussian (log link) ------------------------------------------------

template <>
struct CriterionFamilyTraits<InverseGaussian> {
  static constexpr ScaleRule scale = ScaleRule::Estimated;
  static constexpr CurvatureRule curvature = CurvatureRule::Observed;
  // Observed information: half the second η-derivative of the unit deviance
  // (y − μ)²/(yμ²), which is α/μ = (2y − μ)/μ² with α = 1 + 2(y − μ)/μ; negative
  // where y < μ/2.  The weight itself is formed from the family's own floored
  // variance and link derivative, so that it matches the inner solve's Newton
  // weight where α > 0.
  static WeightJet observed_jet(const InverseGaussian& f, double y, double mu) {
    const double v = f.variance(mu);
    const double g1 = f.link_deriv(mu);
    const double alpha = (y - mu) * f.newton_slope(mu) + 1.0;
    const double w = (1.0 / ((v * g1) * g1)) * alpha;
    const double m = fl(mu, 1e-300);
    const double r = y / (m * m);
    return {w, 1.0 / m - 4.0 * r, 8.0 * r - 1.0 / m};
  }
  // dw/dη of the inner solve's Newton weight: observed where α is finite and
  // positive, expected (1/μ) elsewhere.  Used only when the observed matrix
  // cannot be factorised and the score falls back to the fit's own factor.
  static double newton_weight_deriv(const InverseGaussian& f, double y, double mu) {
    const double alpha = (y - mu) * f.newton_slope(mu) + 1.0;
    if (std::isfinite(alpha) && alpha > 0.0) return observed_jet(f, y, mu).d1;
    return f.working_weight_deriv(mu);
  }
  // −1.5·log y of the saturated inverse-Gaussian log-density (φ-free part).
  static double saturated_term(double y) { return -1.5 * std::log(fl(y, 1e-300)); }
};

template <class F>
concept PlainCriterionFamily = Family<F> && requires(double y) {
  { CriterionFamilyTraits<F>::scale } -> std::convertible_to<ScaleRule>;
  { CriterionFamilyTraits<F>::curvature } -> std::convertible_to<CurvatureRule>;
  { CriterionFamilyTraits<F>::saturated_term(y) } -> std::same_as<double>;
};

// ---- the inner problem of each family ------------------------------------------------

template <class P>
struct CriterionProblemTraits;

template <class F>
struct CriterionProblemTraits<PirlsProblem<F>> {
  using family_type = F;
  static constexpr bool closed_form = false;
  static const F& family(const PirlsProblem<F>& p) { return p.family; }
};

template <>
struct CriterionProblemTraits<GaussianProblem> {
  using family_type = Gaussian;
  static constexpr bool closed_form = true;
  static Gaussian family(const GaussianProblem&) { return {}; }
};

// An inner problem record the criterion can evaluate: a PirlsProblem of a
// plain PIRLS family, or the GaussianProblem.
template <class P>
concept CriterionProblem =
    requires { typename CriterionProblemTraits<P>::family_type; } &&
    PlainCriterionFamily<typename CriterionProblemTraits<P>::family_type> &&
    (CriterionProblemTraits<P>::closed_form ||
     PirlsFamily<typename CriterionProblemTraits<P>::family_type>);

template <class P>
using criterion_family_t = typename CriterionProblemTraits<P>::family_type;

// Whether the family's criterion driver starts its inner fit from the
// warm-start prediction and stores its evaluations (Gamma with either link,
// Poisson, Bernoulli: the families whose PIRLS instance takes start coefficients).
template <class P>
inline constexpr bool criterion_uses_warm_start = [] {
  if constexpr (CriterionProblemTraits<P>::closed_form) {
    return false;
  } else {
    return static_cast<bool>(criterion_family_t<P>::pirls_takes_beta_start);
  }
}();

}  // namespace quarn
