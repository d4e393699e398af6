// The response-family interface and the pieces every family shares.
//
// A family is a small value type (most have no fields; the shape families
// carry their shape parameters) that says how the mean μ depends on the
// linear predictor η and how far an observation lies from its mean.  The
// inner solvers, the smoothing-parameter criteria and the outer optimiser are
// templates over a type satisfying `Family`; each is instantiated once per
// family, so dispatch is static and nothing inside a fit is virtual.
//
// Operations every family provides (scalars are doubles; each operation
// applies the family's own floors and clamps, documented with the family):
//
//   link(μ)                 η = g(μ); used to turn initial means into a start
//   linkinv(η)              μ = g⁻¹(η)
//   link_deriv(μ)           g′(μ) = dη/dμ
//   variance(μ)             V(μ)
//   unit_deviance(y, μ)     d(y, μ) of one observation, no weight
//   total_deviance(y, μ, w) Σᵢ wᵢ·d(yᵢ, μᵢ) over the n entries of y, added in
//                           increasing i to a RowSum (core/row_sum.hpp, whose
//                           rounding does not grow with n); μ and w must have at least n
//                           entries (shorter is an internal fault).  Always
//                           exactly this sum: PIRLS forms it from
//                           unit_deviance (unit_deviance_n for the families
//                           with array operations, whose total_deviance sums
//                           those) in the same pass as its step check
//   initial_mu(y)           starting means, a new vector of length n
//   label()                 the family's name in messages
//
// Analytic derivatives every family provides.  Each is the exact derivative
// of the operation it differentiates wherever no floor or clamp is active
// (inside a floor region the differentiated quantity is constant and the
// derivative is 0, except where the family's own documentation says
// otherwise):
//
//   mu_eta(η)                dμ/dη of linkinv
//   variance_deriv(μ)        V′(μ) = dV/dμ
//   link_deriv2(μ)           g″(μ) = d²η/dμ²
//   working_weight_deriv(μ)  d/dη of the expected-information working weight
//                            1/(V(μ)·g′(μ)²) (per unit prior weight), with
//                            μ = linkinv(η); the inner solves report
//                            prior weight × this as `dw_deta`
//
// Compile-time properties:
//
//   working_weights          which working weights the family's inner solve
//                            uses (WorkingWeights below)
//   has_shape_params         the family carries a shape vector that the
//                            shape-aware criterion moves with set_shape_params
//   has_ift_shape_grad       the family provides level1_shape_derivatives
//   has_analytic_shape_grad  the family provides analytic_shape_score_gradient
//
// Operations of the shape families (has_shape_params):
//
//   shape_size()             number of entries of the family's shape vector
//                            (the unconstrained parameters the outer search
//                            moves: NegBin [log θ]; TDist [log σ², log(ν − 3)];
//                            Tweedie [log φ] or [log φ, p transform]; Ocat the
//                            R − 2 thresholds)
//   set_shape_params(v)      decode v into the family's parameters; rejects
//                            nothing; fewer than shape_size() entries is an
//                            internal fault (extra entries are not read)
//
// Family values are immutable during an inner solve; a shape family's
// parameters change only through set_shape_params, between solves, by the
// code that owns the value.  All operations are pure.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <optional>
#include <string_view>

#include <Eigen/Core>

#include "core/fault.hpp"
#include "core/row_sum.hpp"
#include "core/types.hpp"

namespace quarn {

// The working weights a family's inner solve forms for observation i with
// prior weight aᵢ (see `working_point`).
enum class WorkingWeights {
  // wᵢ = aᵢ / (V(μᵢ)·g′(μᵢ)²), zᵢ = ηᵢ + g′(μᵢ)·(yᵢ − μᵢ).
  ExpectedInformation,
  // Observed information where it is positive: with the expected weight w_F,
  // α = 1 + (yᵢ − μᵢ)·newton_slope(μᵢ); when α is finite and > 0,
  // wᵢ = w_F·aᵢ·α and zᵢ = g′·(yᵢ − μᵢ)/α + ηᵢ, otherwise the expected form.
  // The family provides newton_slope(μ) (for the inverse Gaussian family
  // V′/V + g″/g′).
  Newton,
  // The family forms both itself: custom_working_point(y, μ, η, a).
  Custom,
};

// One observation's working weight (prior weight included) and working response.
struct WorkingPoint {
  double w;
  double z;
};

// The observed information of one observation where it may be of either
// sign (prior weight included): its weight w and w·z, z the working
// response, given as a product so that a weight of zero stays finite.
struct ObservedPoint {
  double w;
  double wz;
};

// What a family with the optional operation fused_point(y, η, a) gives for
// one observation: μ = linkinv(η), the unit deviance d(y, μ) (no weight),
// and the working weight (prior weight included) and response; equal up to
// rounding to what linkinv, unit_deviance and working_point give
// separately.  The inner solve's row passes use it where a family shares
// most of the work between the two (one power or exponential instead of two).
struct FusedPoint {
  double mu;
  double deviance;
  double w;
  double z;
};

// Per-observation derivatives of the unit deviance dᵢ = d(yᵢ, μᵢ) with respect
// to the mean and the k shape parameters θ (in the order of the shape
// vector), each entry already multiplied by the prior weight aᵢ (1 when
// absent).  Filled by the families with has_ift_shape_grad (and by the
// ordered categorical family, whose linear predictor stands for μ), for the
// shape-aware criterion.  Matrices are n × k, row i for observation i.
struct Level1ShapeDerivatives {
  Vector d3_mu;         // aᵢ·∂³dᵢ/∂μ³
  Matrix d_theta;       // aᵢ·∂dᵢ/∂θⱼ
  Matrix d2_theta_mu;   // aᵢ·∂²dᵢ/∂θⱼ∂μ
  Matrix d3_theta_mu2;  // aᵢ·∂³dᵢ/∂θⱼ∂μ²
};

template <class F>
concept Family =
    std::copyable<F> &&
    requires(const F& f, double s, const Vector& v) {
      { f.link(s) } -> std::same_as<double>;
      { f.linkinv(s) } -> std::same_as<double>;
      { f.link_deriv(s) } -> std::same_as<double>;
      { f.variance(s) } -> std::same_as<double>;
      { f.unit_deviance(s, s) } -> std::same_as<double>;
      { f.total_deviance(v, v, v) } -> std::same_as<double>;
      { f.initial_mu(v) } -> std::same_as<Vector>;
      { f.label() } -> std::convertible_to<std::string_view>;
      { f.mu_eta(s) } -> std::same_as<double>;
      { f.variance_deriv(s) } -> std::same_as<double>;
      { f.link_deriv2(s) } -> std::same_as<double>;
      { f.working_weight_deriv(s) } -> std::same_as<double>;
      { F::working_weights } -> std::convertible_to<WorkingWeights>;
      { F::has_shape_params } -> std::convertible_to<bool>;
      { F::has_ift_shape_grad } -> std::convertible_to<bool>;
      { F::has_analytic_shape_grad } -> std::convertible_to<bool>;
    } &&
    (F::working_weights != WorkingWeights::Newton ||
     requires(const F& f, double s) {
       { f.newton_slope(s) } -> std::same_as<double>;
     }) &&
    (F::working_weights != WorkingWeights::Custom ||
     requires(const F& f, double s) {
       { f.custom_working_point(s, s, s, s) } -> std::same_as<WorkingPoint>;
     }) &&
    // set_shape_params(v): decode the unconstrained shape vector v into the
    // family's parameters; rejects nothing (a too-short v is an internal fault).
    (!F::has_shape_params || requires(F& f, const F& cf, const Vector& v) {
      f.set_shape_params(v);
      { cf.shape_size() } -> std::convertible_to<u64>;
    }) &&
    // level1_shape_derivatives(y, μ, prior weights): the record above.
    (!F::has_ift_shape_grad ||
     requires(const F& f, const Vector& v, const std::optional<Vector>& a) {
       { f.level1_shape_derivatives(v, v, a) } -> std::same_as<std::optional<Level1ShapeDerivatives>>;
     }) &&
    // analytic_shape_score_gradient(y, μ̂, penalised deviance, n − Mp): the
    // gradient of the score over the shape vector at fixed means, using the
    // family's own current shape parameters.
    (!F::has_analytic_shape_grad ||
     requires(const F& f, const Vector& v, double s) {
       { f.analytic_shape_score_gradient(v, v, s, s) } -> std::same_as<Vector>;
     });

// Families whose link maps the means onto part of the real line only offer
// valid_eta(η): whether η lies in that part (the inverse link of the Gamma
// family, whose means are positive only for η > 0).  The inner solve keeps
// every iterate inside it; for the other families every finite η is valid and
// the test is not made at all.
template <class F>
concept HasEtaDomain = requires(const F& f, double v) {
  { f.valid_eta(v) } -> std::same_as<bool>;
};

template <class F>
inline bool eta_in_domain(const F& f, double eta) {
  if constexpr (HasEtaDomain<F>) {
    return f.valid_eta(eta);
  } else {
    return true;
  }
}

// Floor fl(a, c): a when a > c, else c.  A NaN argument yields c.
inline double fl(double a, double c) { return a > c ? a : c; }

// The link operations shared by the families with a log link whose mean is
// floored at 1e-300 (μ′ = fl(μ, 1e-300)): η = ln μ′, μ = exp(η) without clamp,
// g′ = 1/μ′, g″ = −1/fl(μ′·μ′, 1e-300), dμ/dη = exp(η).
struct FlooredLogLink {
  double link(double mu) const { return std::log(fl(mu, 1e-300)); }
  double linkinv(double eta) const { return std::exp(eta); }
  double link_deriv(double mu) const { return 1.0 / fl(mu, 1e-300); }
  double link_deriv2(double mu) const {
    const double mp = fl(mu, 1e-300);
    return -1.0 / fl(mp * mp, 1e-300);
  }
  double mu_eta(double eta) const { return std::exp(eta); }
};

// The link operations of the identity link: η = μ, g′ = 1, g″ = 0, dμ/dη = 1.
struct IdentityLink {
  double link(double mu) const { return mu; }
  double linkinv(double eta) const { return eta; }
  double link_deriv(double) const { return 1.0; }
  double link_deriv2(double) const { return 0.0; }
  double mu_eta(double) const { return 1.0; }
};

// Families whose link, inverse link and unit deviance also come in array
// form, over n observations at once (on the vector exp and log of
// family/vector_math.hpp): the same formulas, floors and clamps as the
// scalar operations, with results that may differ from them in the last
// bits only.  The inner solve's passes over X use them when present.
//   link_n(μ, η, n)          ηᵢ = link(μᵢ)
//   linkinv_n(η, μ, n)       μᵢ = linkinv(ηᵢ)
//   unit_deviance_n(y, μ, d, n)  dᵢ = unit_deviance(yᵢ, μᵢ)
// Output arrays do not overlap the inputs.
template <class F>
concept ArrayFamilyOps = requires(const F& f, const double* in, double* out, Index n) {
  f.link_n(in, out, n);
  f.linkinv_n(in, out, n);
  f.unit_deviance_n(in, in, out, n);
};

// Families with expected-information weights whose working point has a
// closed form cheaper than the general 1/(V·g′²) and g′·(y − μ) (one
// division instead of three), in scalar and array form:
//   fisher_point(y, μ, η, a)              the WorkingPoint of one observation
//   fisher_point_n(y, μ, η, a, w, z, n)   wᵢ and zᵢ of n observations; a null
//                                         `a` means every prior weight is 1
//   fisher_weight_n(μ, a, w, n)           the same wᵢ alone, for passes that
//                                         need no working response
// The three give the same bits (the same operations in the same order), and
// equal the general form up to rounding.  Output arrays do not overlap the
// inputs.
template <class F>
concept ArrayFisherPoint = requires(const F& f, double s, const double* in, double* out, Index n) {
  { f.fisher_point(s, s, s, s) } -> std::same_as<WorkingPoint>;
  f.fisher_point_n(in, in, in, in, out, out, n);
  f.fisher_weight_n(in, in, out, n);
};

// Working weight and working response of one observation under the family's
// rule (WorkingWeights).  `a` is the prior weight; y − μ uses the unfloored μ.
template <Family F>
inline WorkingPoint working_point(const F& f, double y, double mu, double eta, double a) {
  if constexpr (ArrayFisherPoint<F>) {
    return f.fisher_point(y, mu, eta, a);
  } else if constexpr (F::working_weights == WorkingWeights::ExpectedInformation) {
    const double g1 = f.link_deriv(mu);
    const double v = f.variance(mu);
    return {(1.0 / (v * g1 * g1)) * a, eta + g1 * (y - mu)};
  } else if constexpr (F::working_weights == WorkingWeights::Newton) {
    const double v = f.variance(mu);
    const double g1 = f.link_deriv(mu);
    const double w_fisher = 1.0 / ((g1 * v) * g1);
    const double alpha = 1.0 + (y - mu) * f.newton_slope(mu);
    // Observed information only where it is a usable (positive) curvature.
    if (std::isfinite(alpha) && alpha > 0.0) return {(w_fisher * a) * alpha, (g1 * (y - mu)) / alpha + eta};
    return {w_fisher * a, g1 * (y - mu) + eta};
  } else {
    return f.custom_working_point(y, mu, eta, a);
  }
}

// Σᵢ wᵢ·d(yᵢ, μᵢ) over the n entries of y, added in increasing i to a RowSum;
// the shared body of every family's total_deviance.
template <class F>
inline double sum_unit_deviance(const F& f, const Eigen::Ref<const Vector>& y,
                                const Eigen::Ref<const Vector>& mu, const Eigen::Ref<const Vector>& w) {
  const Index n = y.size();
  QUARN_CHECK(mu.size() >= n, "total_deviance: mean vector shorter than the response");
  QUARN_CHECK(w.size() >= n, "total_deviance: weight vector shorter than the response");
  RowSum total;
  for (Index i = 0; i < n; ++i) total.add(w[i] * f.unit_deviance(y[i], mu[i]));
  return total.value();
}

// The same sum from the family's array unit deviances (ArrayFamilyOps), in
// chunks, so that it is exactly the deviance the inner solve forms from them.
template <class F>
inline double sum_unit_deviance_n(const F& f, const Eigen::Ref<const Vector>& y,
                                  const Eigen::Ref<const Vector>& mu, const Eigen::Ref<const Vector>& w) {
  const Index n = y.size();
  QUARN_CHECK(mu.size() >= n, "total_deviance: mean vector shorter than the response");
  QUARN_CHECK(w.size() >= n, "total_deviance: weight vector shorter than the response");
  constexpr Index kChunk = 512;
  double yc[kChunk], mc[kChunk], d[kChunk];
  RowSum total;
  for (Index start = 0; start < n; start += kChunk) {
    const Index len = std::min(kChunk, n - start);
    // Copies: the references may be strided.
    for (Index i = 0; i < len; ++i) {
      yc[i] = y[start + i];
      mc[i] = mu[start + i];
    }
    f.unit_deviance_n(yc, mc, d, len);
    for (Index i = 0; i < len; ++i) total.add(w[start + i] * d[i]);
  }
  return total.value();
}

// ln Γ(x) by the Lanczos approximation (g = 7, nine coefficients), with the
// reflection ln(π / sin(πx)) − ln Γ(1 − x) below 0.5.  The reflection does not
// track the sign of Γ: where sin(πx) < 0 the result is NaN; nothing guards
// arguments at or below 0.  Accurate to about 1e-15 absolute near 1 and 2 and
// about 1e-15 relative elsewhere on (0, ∞).
double ln_gamma(double x);

// ψ(x), the digamma function: the upward recurrence ψ(x) = ψ(x + 1) − 1/x
// while x < 6, then ln x − 1/(2x) − 1/(12x²) + 1/(120x⁴) − 1/(252x⁶) +
// 1/(240x⁸).  About 1e-10 absolute for x ≥ 1 (the recurrence makes at most
// five steps there).  Below 0 the reflection ψ(x) = ψ(1 − x) − π·cot(πx)
// (the families never pass such arguments); poles give ±∞ or NaN, NaN in
// gives NaN.
double digamma(double x);

// ψ′(x), the trigamma function: the upward recurrence ψ′(x) = ψ′(x + 1) + 1/x²
// while x < 6, then 1/x + 1/(2x²) + 1/(6x³) − 1/(30x⁵) + 1/(42x⁷) − 1/(30x⁹).
// About 2e-10 absolute at x = 6, far less above; for x > 0.
double trigamma(double x);

}  // namespace quarn
