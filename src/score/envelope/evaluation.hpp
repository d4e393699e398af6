// The body of the plain-family criterion (not a public header: use
// score/envelope/envelope_score.hpp).
//
// With H the matrix whose log-determinant the score holds (the fit's
// XᵀWX + S(ρ), or for the inverse Gaussian the observed-information matrix),
// the score of every plain family is
//   V(ρ) = Dp/(2φ) + ½·log|H| − ½·log|S(ρ)|₊ − (Mp/2)·log(2πφ) − ls(φ),
// Dp = D + Σⱼ λⱼ·β̂ᵀSⱼβ̂, with the family's scale φ and saturated
// log-likelihood ls.  β̂ minimises Dp and φ makes V stationary in φ, so
// neither moves the gradient through themselves; H moves through S(ρ) and,
// when its weights depend on η, through η̂ = Xβ̂:
//   ∂V/∂ρⱼ = λⱼ·bsbⱼ/(2φ) + ½·λⱼ·tr(H⁻¹Sⱼ) + ½·Σᵢ w′ᵢ·ηⱼ,ᵢ·hᵢ − ½·∂log|S|₊/∂ρⱼ,
// with ηⱼ = X·βⱼ, βⱼ = ∂β̂/∂ρⱼ = −λⱼ·H_D⁻¹Sⱼβ̂ (H_D the Hessian of Dp/2 in β,
// which is H itself except for the gamma family with log link) and the
// leverages hᵢ = xᵢᵀH⁻¹xᵢ.  The Hessian is the exact derivative of that
// gradient (see analytic_hessian).
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/constants.hpp"
#include "core/fault.hpp"
#include "core/interrupt.hpp"
#include "core/lapack.hpp"
#include "core/linalg.hpp"
#include "core/penalty_root.hpp"
#include "core/types.hpp"
#include "family/family.hpp"
#include "inner/pirls.hpp"
#include "score/envelope/criterion_family.hpp"
#include "score/envelope/criterion_numerics.hpp"
#include "score/envelope/gamma_scale.hpp"
#include "score/envelope/penalty_log_det.hpp"
#include "score/envelope/span_products.hpp"
#include "score/score_records.hpp"

namespace quarn {

// The score of an infeasible point of the estimated-scale and Gamma families
// (no residual degrees of freedom, or nothing left to estimate a scale from);
// it comes with a zero gradient.
inline constexpr double kEnvelopeInfeasibleScore = 1e12;

namespace envelope_detail {

// How much of an evaluation to form.
enum class Depth {
  Score,     // the score alone
  Gradient,  // the EnvelopeScore record
  Full,      // the record and everything the exact analytic Hessian reads
  Working,   // the record and everything the working Hessian reads (see analytic_hessian)
};

struct Evaluation {
  EnvelopeScore es;
  bool feasible = false;
  // The score's H is the observed-information matrix, with inverse obs_inv
  // (inverse Gaussian); otherwise it is the fit's, with inverse es.hinv.
  bool use_obs = false;
  Matrix obs_inv;
  // Inverse of the Hessian of Dp/2 in β where it differs from the score's H
  // (gamma with log link; Full depth only).
  bool separate_dev_hessian = false;
  Matrix dev_hess_inv;
  Matrix u;         // p x M, column j = Sⱼβ̂
  Vector t_score;   // M, tr(H⁻¹Sⱼ) with the score's H
  Vector w1;        // n, ∂w/∂η of the score's weights, prior weight included (empty: constant weights)
  Vector w2;        // n, ∂²w/∂η²
  Vector lev;       // n, leverages xᵢᵀH⁻¹xᵢ (with w1)
  Matrix dbeta;     // p x M, ∂β̂/∂ρ
  Matrix deta;      // n x M, ∂η̂/∂ρ (with w1)
  Vector c;                   // p, Xᵀ(w1 ⊙ lev) (with w1)
  // With w1, Full depth only (see LeveragePass):
  std::vector<Matrix> grams;  // M, Gⱼ = Xᵀdiag(w1 ⊙ ηⱼ)X
  Matrix pairs;               // p x M(M+1)/2, Xᵀ(w1 ⊙ ηⱼ ⊙ ηₖ)
  // With w1, Working depth only, in place of the pairs:
  Vector xe;                  // n, X·H⁻¹c
  PenaltyLogDet slog;
  // The evaluation stopped at an interruption (core/interrupt.hpp) inside
  // its pass over the penalties (nothing is then usable) or one of its
  // passes over X (nothing past the score is).
  bool interrupted = false;

  const Matrix& score_h_inv() const { return use_obs ? obs_inv : es.hinv; }
  const Matrix& dev_h_inv() const { return separate_dev_hessian ? dev_hess_inv : score_h_inv(); }
};

// "REML criterion: non-finite {what} at rho = [..]", a Linalg error.
QuarnError non_finite_error(const char* what, const Vector& rho);
// "{criterion}: non-finite {what} at {point} = [..]", a Linalg error.
QuarnError non_finite_error_in(const char* criterion, const char* what, const char* point, const Vector& at);

inline double prior_weight(const std::optional<Vector>& a, Index i) { return a ? (*a)[i] : 1.0; }

// Σᵢ T::saturated_term(yᵢ), added in increasing i; in array form (chunks of
// T::saturated_terms_n) where the family's traits have one.
template <class T>
double saturated_sum(const Vector& y) {
  const Index n = y.size();
  double ls = 0.0;
  if constexpr (requires(const double* in, double* out, Index k) { T::saturated_terms_n(in, out, k); }) {
    constexpr Index kChunk = 512;
    double terms[kChunk];
    for (Index start = 0; start < n; start += kChunk) {
      const Index len = std::min(kChunk, n - start);
      T::saturated_terms_n(y.data() + start, terms, len);
      for (Index i = 0; i < len; ++i) ls += terms[i];
    }
  } else {
    for (Index i = 0; i < n; ++i) ls += T::saturated_term(y[i]);
  }
  return ls;
}

// The part of the score that does not move with ρ: the rows of positive
// prior weight (rows of zero weight carry no information: they count neither
// as observations nor in the saturated likelihood) and the sum of
// T::saturated_term(yᵢ) over them.  The families of known scale read their
// prior weights as frequency weights (a weight of 2 is the row twice), so
// there each term counts aᵢ times, as the row does in the deviance; the
// families that estimate a dispersion normalise their weights, and each of
// their rows counts once.  `y` and `weights` record the response
// and prior weights it was summed from, so that a memo of it handed to an
// evaluation of another record (or of a record whose vectors were replaced)
// is caught.
struct SaturatedPart {
  u64 observed = 0;
  double ls = 0.0;
  const double* y = nullptr;
  Index n = 0;
  const double* weights = nullptr;

  template <CriterionProblem P>
  bool belongs_to(const P& problem) const {
    return y == problem.y.data() && n == problem.y.size() &&
           weights == (problem.prior_weights ? problem.prior_weights->data() : nullptr);
  }
};

template <CriterionProblem P>
SaturatedPart saturated_part(const P& problem) {
  using T = CriterionFamilyTraits<criterion_family_t<P>>;
  SaturatedPart part;
  part.y = problem.y.data();
  part.n = problem.y.size();
  if (!problem.prior_weights) {
    part.observed = static_cast<u64>(part.n);
    part.ls = saturated_sum<T>(problem.y);
  } else {
    const Vector& a = *problem.prior_weights;
    QUARN_CHECK(a.size() == part.n, "envelope_score: prior weights not of length n");
    part.weights = a.data();
    for (Index i = 0; i < part.n; ++i) {
      if (!(a[i] > 0.0)) continue;
      ++part.observed;
      const double term = T::saturated_term(problem.y[i]);
      part.ls += T::scale == ScaleRule::Known ? a[i] * term : term;
    }
  }
  return part;
}

// Inverse of a symmetric S(ρ) + Xᵀdiag(w)X and half its log |determinant|:
// by Cholesky when it is positive definite with usable pivots, else (when
// `allow_indefinite`) by the eigendecomposition with the signed eigenvalues.
// False when neither gives a finite, invertible result.
bool invert_weighted_system(const Matrix& x, const Vector& w, const std::vector<Matrix>& penalties,
                            const Vector& rho, bool allow_indefinite, Matrix& inverse, double& half_log_det);

// The same for a given symmetric S (p x p, taken over): Xᵀdiag(w)X + S, its
// half log |determinant| and, when `inverse` is not null, its inverse.
bool invert_weighted_matrix(const Matrix& x, const Vector& w, Matrix s, bool allow_indefinite, Matrix* inverse,
                            double& half_log_det);

// The same for a given matrix H (p x p, taken over and symmetrised first).
bool invert_symmetric(Matrix h, bool allow_indefinite, Matrix* inverse, double& half_log_det);

// The infeasible-point record: score 1e12, zero gradient, no dφ/dρ, no H⁻¹, φ = 1.
void make_infeasible(Evaluation& ev, Index m);

// Score pass of the inverse Gaussian: the observed-information matrix and its
// log-determinant replace the fit's when they can be formed.
template <class P>
void observed_information(const P& problem, const Vector& rho, const InnerFit& fit, Evaluation& ev,
                          double& half_log_det) {
  using T = CriterionFamilyTraits<criterion_family_t<P>>;
  const auto& family = CriterionProblemTraits<P>::family(problem);
  const Index n = static_cast<Index>(fit.n);
  Vector w(n);
  for (Index i = 0; i < n; ++i)
    w[i] = prior_weight(problem.prior_weights, i) * T::observed_jet(family, problem.y[i], fit.mu[i]).w;
  double half_ld = 0.0;
  if (w.allFinite() &&
      invert_weighted_system(problem.x, w, problem.penalties, rho, /*allow_indefinite=*/true, ev.obs_inv, half_ld)) {
    ev.use_obs = true;
    half_log_det = half_ld;
  }
}

// Score (and, by depth, gradient and Hessian ingredients) at ρ from the
// inner fit at ρ.  Contract violations are internal faults.  `spare`
// (optional): an earlier evaluation whose n-row vectors lend their memory to
// this one's (no fresh pages to fault in at every evaluation); it is left
// without them.  `saturated` (optional): saturated_part(problem), computed
// once by a caller that evaluates the same record again and again (a memo
// of another record is an internal fault); the score is the same bit for bit.
template <CriterionProblem P>
Evaluation evaluate(const P& problem, const Vector& rho, const InnerFit& fit, Depth depth,
                    Evaluation* spare = nullptr, const SaturatedPart* saturated = nullptr) {
  using F = criterion_family_t<P>;
  using T = CriterionFamilyTraits<F>;
  constexpr CurvatureRule curvature = T::curvature;

  const std::vector<Matrix>& penalties = problem.penalties;
  const Index m = static_cast<Index>(penalties.size());
  const Index p = static_cast<Index>(fit.p);
  const Index n = static_cast<Index>(fit.n);
  const Matrix& x = problem.x;
  QUARN_CHECK(rho.size() >= m, "envelope_score: fewer log smoothing parameters than penalties");
  QUARN_CHECK(static_cast<Index>(problem.penalty_ranks.size()) >= m &&
                  static_cast<Index>(problem.penalty_log_dets.size()) >= m,
              "envelope_score: fewer penalty ranks or log-determinants than penalties");
  QUARN_CHECK(fit.beta.size() == p && fit.factor.rows() == p && fit.factor.cols() == p,
              "envelope_score: fit coefficients or factor do not match p");
  // A Gaussian design may be streamed (x is then 0 x p; its rows come on demand).
  Index x_rows = x.rows();
  if constexpr (CriterionProblemTraits<P>::closed_form) x_rows = design_rows(problem);
  QUARN_CHECK(x_rows == n && x.cols() == p, "envelope_score: design is not n x p of the fit");
  // The Gaussian criterion reads no per-row values of the fit (its fits may carry none).
  QUARN_CHECK(problem.y.size() == n && (CriterionProblemTraits<P>::closed_form || fit.mu.size() == n),
              "envelope_score: response or means not of length n");
  QUARN_CHECK(!problem.prior_weights || problem.prior_weights->size() == n,
              "envelope_score: prior weights not of length n");

  Evaluation ev;
  EnvelopeScore& es = ev.es;
  es.lambda = rho.array().exp().matrix();
  // The score of a family of known scale reads neither H⁻¹ nor the traces
  // tr(H⁻¹Sⱼ) (they enter the gradient, and for the other families the
  // scale's degrees of freedom): the score alone (a line-search trial) then
  // skips the inversion.
  const bool traces = depth != Depth::Score || T::scale != ScaleRule::Known;
  if (traces) es.hinv = cholesky_inverse(fit.factor);

  // The per-penalty pass shared by every family.
  ev.u.resize(p, m);
  const std::vector<PenaltyRoot>& roots = penalty_roots(problem.roots, penalties, problem.penalty_ranks, p);
  Vector s_beta;
  Vector bsb(m);
  Vector trace = Vector::Zero(m);
  double pen = 0.0;
  double tsum = 0.0;
  for (Index j = 0; j < m; ++j) {
    // O(p²) per penalty: a long loop when the penalties are many.  The score
    // alone (a line-search trial) is left to finish: a trial is never cut short.
    if (depth != Depth::Score && check_interrupt()) {
      ev.interrupted = true;
      return ev;
    }
    const Matrix& s = penalties[static_cast<std::size_t>(j)];
    QUARN_CHECK(s.rows() >= p && s.cols() >= p, "envelope_score: penalty smaller than p x p");
    bsb[j] = penalty_products(roots[static_cast<std::size_t>(j)], s, fit.beta, s_beta);
    ev.u.col(j) = s_beta;
    if (traces) trace[j] = trace_of_product(es.hinv, s.topLeftCorner(p, p));
    pen += bsb[j] * es.lambda[j];
    tsum += trace[j] * es.lambda[j];
  }
  double half_log_det = 0.0;
  for (Index i = 0; i < p; ++i) half_log_det += std::log(fit.factor(i, i));
  ev.slog = penalty_log_det(penalties, problem.penalty_ranks, problem.penalty_log_dets, problem.null_space_dim,
                            rho, p);

  QUARN_CHECK(saturated == nullptr || saturated->belongs_to(problem),
              "envelope_score: saturated-part memo of another response or prior weights");
  const SaturatedPart part = saturated != nullptr ? *saturated : saturated_part(problem);
  const u64 observed = part.observed;
  double ls = part.ls;
  const double nn = static_cast<double>(observed);
  const double mp = static_cast<double>(problem.null_space_dim);
  const double dev = fit.deviance;
  const double dp = dev + pen;
  const double edf = static_cast<double>(p) - tsum;

  if constexpr (curvature == CurvatureRule::Observed) observed_information(problem, rho, fit, ev, half_log_det);

  if constexpr (T::scale != ScaleRule::Known) {
    // Plain comparisons: a NaN passes them and propagates into the score.
    if (dev <= 0.0 || dp <= 0.0 || edf >= nn || nn - mp <= 0.0) {
      make_infeasible(ev, m);
      return ev;
    }
  }

  double phi = 1.0;
  Vector dphi = Vector::Zero(m);
  if constexpr (T::scale == ScaleRule::Estimated) {
    phi = fl(dp / std::max(nn - mp, 1.0), 1e-8);
    // On the floor φ no longer follows Dp.
    if (phi > 1e-8)
      for (Index j = 0; j < m; ++j) dphi[j] = es.lambda[j] * bsb[j] / (nn - mp);
    ls += -0.5 * nn * std::log(kTwoPi * phi);
  } else if constexpr (T::scale == ScaleRule::GammaSolved) {
    const ScaleSolve solved = solve_scale_newton(observed, problem.null_space_dim, dev, pen, edf);
    if (!solved.found) {
      make_infeasible(ev, m);
      return ev;
    }
    phi = solved.phi;
    const double xs = 1.0 / phi;
    const double k0 = (-ln_gamma(xs) - std::log(phi) * xs) - xs;
    ls += nn * k0;
    if (phi > 1e-8) {
      auto d = scale_derivative(observed, bsb, es.lambda.head(m), phi, problem.null_space_dim);
      if (!d) {
        make_infeasible(ev, m);
        return ev;
      }
      dphi = std::move(*d);
    }
  }
  const double ell = std::log(kTwoPi * phi);
  if constexpr (T::scale == ScaleRule::Known) {
    (void)ell;
    es.score = dp * 0.5 + half_log_det - 0.5 * mp * kLog2Pi - 0.5 * ev.slog.value - ls;
  } else {
    es.score = dp / (2.0 * phi) + half_log_det - 0.5 * mp * ell - 0.5 * ev.slog.value - ls;
  }
  es.bsb_per_term = std::move(bsb);
  es.trace = std::move(trace);
  es.dphi_drho = std::move(dphi);
  es.phi = phi;
  ev.feasible = true;
  // The inverse Gaussian without a usable observed matrix has no exact
  // derivative of its β̂ (the observed matrix is singular there).
  if constexpr (curvature == CurvatureRule::Observed) es.hessian_by_differences = !ev.use_obs;
  if (depth == Depth::Score) return ev;
  const bool hessian = depth == Depth::Full || depth == Depth::Working;

  // ---- gradient ----
  const Matrix& h_inv = ev.score_h_inv();
  if (ev.use_obs) {
    ev.t_score.resize(m);
    for (Index j = 0; j < m; ++j)
      ev.t_score[j] = trace_of_product(h_inv, penalties[static_cast<std::size_t>(j)].topLeftCorner(p, p));
  } else {
    ev.t_score = es.trace;
  }
  es.gradient.resize(m);
  for (Index j = 0; j < m; ++j) {
    const double lam = es.lambda[j];
    es.gradient[j] = 0.5 * lam * ev.t_score[j] + lam * es.bsb_per_term[j] / (2.0 * phi) - 0.5 * ev.slog.gradient[j];
  }

  if constexpr (curvature == CurvatureRule::Canonical || curvature == CurvatureRule::Observed) {
    const auto& family = CriterionProblemTraits<P>::family(problem);
    LeveragePass storage;
    if (spare != nullptr) {
      ev.w1 = std::move(spare->w1);
      ev.w2 = std::move(spare->w2);
      ev.xe = std::move(spare->xe);
      storage.h = std::move(spare->lev);
      storage.xb = std::move(spare->deta);
    }
    ev.w1.resize(n);
    ev.w2.resize(n);
    for (Index i = 0; i < n; ++i) {
      const double a = prior_weight(problem.prior_weights, i);
      WeightJet jet{};
      if constexpr (curvature == CurvatureRule::Canonical) {
        (void)family;
        jet = T::weight_jet(problem.y[i], fit.mu[i]);
      } else if (ev.use_obs) {
        jet = T::observed_jet(family, problem.y[i], fit.mu[i]);
      } else {
        jet = {0.0, T::newton_weight_deriv(family, problem.y[i], fit.mu[i]), 0.0};
      }
      ev.w1[i] = a * jet.d1;
      ev.w2[i] = a * jet.d2;
    }
    // H is the Hessian of Dp/2 here (away from the inverse-Gaussian fallback,
    // where the fit's factor stands in for a singular observed matrix).
    ev.dbeta.resize(p, m);
    for (Index j = 0; j < m; ++j) ev.dbeta.col(j).noalias() = (h_inv * ev.u.col(j)) * (-es.lambda[j]);
    // Leverages, ∂η̂/∂ρ, c = Xᵀ(w′⊙h) and, for the exact Hessian, the
    // weighted products Gⱼ and pair vectors, in one pass over X.  The weight
    // term of the gradient is Σᵢ w′ᵢ·ηⱼ,ᵢ·hᵢ = cᵀ·∂β̂/∂ρⱼ.
    // The design's row structure, where the record carries one, shortens the
    // products with X (the same values up to rounding).
    const LocalSpanDesign* span = nullptr;
    if constexpr (requires { problem.local_span.get(); }) span = problem.local_span.get();
    LeveragePass pass = leverage_pass(x, h_inv, ev.dbeta, &ev.w1, depth == Depth::Full, &storage, span);
    if (pass.interrupted) {
      ev.interrupted = true;
      return ev;
    }
    ev.lev = std::move(pass.h);
    ev.deta = std::move(pass.xb);
    ev.c = std::move(pass.c);
    ev.grams = std::move(pass.grams);
    ev.pairs = std::move(pass.pairs);
    // The working Hessian reads X·H⁻¹c from one more stream over X (a
    // matrix-vector product) instead of the M(M+1)/2 pair vectors.
    if (depth == Depth::Working) {
      const Vector e = h_inv * ev.c;
      if (span_route(span) != SpanRoute::Dense) {
        span_times_vector(*span, e, ev.xe);
      } else {
        ev.xe.resize(n);
        ev.xe.noalias() = x * e;
      }
    } else {
      ev.xe.resize(0);
    }
    for (Index j = 0; j < m; ++j) es.gradient[j] += 0.5 * ev.c.dot(ev.dbeta.col(j));
  } else if (hessian) {
    if constexpr (curvature == CurvatureRule::ConstantObservedDiffers) {
      Vector wo(n);
      for (Index i = 0; i < n; ++i)
        wo[i] = prior_weight(problem.prior_weights, i) * T::observed_weight(problem.y[i], fit.mu[i]);
      double unused = 0.0;
      if (wo.allFinite() &&
          invert_weighted_system(x, wo, penalties, rho, /*allow_indefinite=*/true, ev.dev_hess_inv, unused)) {
        ev.separate_dev_hessian = true;
      } else {
        es.hessian_by_differences = true;
      }
    }
    const Matrix& hd_inv = ev.dev_h_inv();
    ev.dbeta.resize(p, m);
    for (Index j = 0; j < m; ++j) ev.dbeta.col(j).noalias() = (hd_inv * ev.u.col(j)) * (-es.lambda[j]);
  }
  return ev;
}

// The Hessian of the score over ρ at a feasible point, from a Full
// evaluation (exact) or a Working one (the working Hessian below).  With
// Hⱼ = ∂H/∂ρⱼ = λⱼSⱼ + Gⱼ, Gⱼ = Xᵀdiag(w′⊙ηⱼ)X, and
// Hⱼₖ = δⱼₖλⱼSⱼ + Xᵀdiag(w″⊙ηⱼ⊙ηₖ + w′⊙ηⱼₖ)X:
//   ∂²V/∂ρⱼ∂ρₖ = Rⱼₖ/(2φ) − λⱼbsbⱼ·∂φ/∂ρₖ/(2φ²) + ½tr(H⁻¹Hⱼₖ) − ½tr(H⁻¹HⱼH⁻¹Hₖ)
//               − ½·∂²log|S|₊/∂ρⱼ∂ρₖ,
// Rⱼₖ = ∂²Dp/∂ρⱼ∂ρₖ = δⱼₖλⱼbsbⱼ + 2λⱼ(Sⱼβ̂)ᵀβₖ, and the second derivative of β̂
//   βⱼₖ = δⱼₖβⱼ − H⁻¹(λⱼSⱼβₖ + λₖSₖβⱼ + Xᵀ(w′⊙ηⱼ⊙ηₖ)),
// entering only as cᵀβⱼₖ with c = Xᵀ(w′⊙h).  In the product trace
//   tr(H⁻¹HⱼH⁻¹Hₖ) = λⱼλₖtr(H⁻¹SⱼH⁻¹Sₖ) + λⱼtr(H⁻¹SⱼH⁻¹Gₖ) + λₖtr(H⁻¹SₖH⁻¹Gⱼ)
//                    + tr(H⁻¹GⱼH⁻¹Gₖ)
// every term with a Gⱼ needs, per row, a quadratic form of H⁻¹xᵢ: the cross
// traces tr(H⁻¹SⱼH⁻¹Gₖ) = Σᵢ (w′⊙ηₖ)ᵢ·xᵢᵀH⁻¹SⱼH⁻¹xᵢ the M products H⁻¹xᵢ
// with each Sⱼ (O(n·p²) once), and tr(H⁻¹GⱼH⁻¹Gₖ) each Gⱼ (O(n·p²) per
// penalty).
//
// The working Hessian takes that product trace as if H moved through S(ρ)
// alone, λⱼλₖtr(H⁻¹SⱼH⁻¹Sₖ): it leaves out the three terms in which the
// weights' change meets the change of H⁻¹, and everything else is exact.
// Its pass over X then needs only the leverages, ∂η̂/∂ρ and c, which the
// gradient needs too, and no product H⁻¹xᵢ: with a row structure
// (core/local_span.hpp) of B blocks that is O(n·B²) per evaluation instead
// of O(n·p²).  The
// left-out part is the difference of two Gram matrices (of the Hⱼ and of the
// λⱼSⱼ under the inner product tr(H⁻¹·A·H⁻¹·B)), of no fixed sign; the
// search repairs its Hessian to positive definiteness before each step
// either way (outer/pd_repair.hpp), and its line search keeps each step a
// descent step.  Without weights that depend on η (Gaussian, gamma with log
// link) the two Hessians are the same.
template <CriterionProblem P>
Matrix analytic_hessian(const P& problem, const Evaluation& ev) {
  const EnvelopeScore& es = ev.es;
  const std::vector<Matrix>& penalties = problem.penalties;
  const Index m = static_cast<Index>(penalties.size());
  const Index p = ev.u.rows();
  QUARN_CHECK(es.dphi_drho && es.dphi_drho->size() >= m, "analytic_hessian: no scale derivative");
  QUARN_CHECK(ev.dbeta.rows() == p && ev.dbeta.cols() == m, "analytic_hessian: evaluation lacks dbeta");
  const Vector& dphi = *es.dphi_drho;
  const double phi = es.phi;
  const Matrix& h_inv = ev.score_h_inv();

  // H⁻¹Sⱼ is zero outside the columns of the smallest block holding Sⱼ: only
  // that panel of it is formed (p x sⱼ, O(p·sⱼ²) instead of O(p³)).
  std::vector<PenaltyBlock> blocks(static_cast<std::size_t>(m));
  std::vector<Matrix> a(static_cast<std::size_t>(m));
  for (Index j = 0; j < m; ++j) {
    const auto sj = static_cast<std::size_t>(j);
    blocks[sj] = penalty_block(penalties[sj].topLeftCorner(p, p));
    const Matrix& b = blocks[sj].block;
    const auto panel = h_inv.middleCols(blocks[sj].start, b.rows());
    // A random effect's block is diagonal (its ridge): scaling the columns is
    // O(p·sⱼ) where the product would be O(p·sⱼ²).
    if (is_diagonal(b)) {
      a[sj] = panel * b.diagonal().asDiagonal();
    } else {
      a[sj].noalias() = panel * b;
    }
  }

  const bool weights = ev.w1.size() > 0;
  // Exact: the grams Gⱼ are there; working: they are not needed.
  const bool exact = static_cast<Index>(ev.grams.size()) == m;
  std::vector<Matrix> bg;
  Matrix eta_pairs;  // M x M: Σᵢ ηⱼ,ᵢηₖ,ᵢ(w″ᵢhᵢ − (Xe)ᵢw′ᵢ)
  Vector c;
  std::vector<Vector> se;
  if (weights) {
    QUARN_CHECK(ev.c.size() == p &&
                    (exact ? ev.pairs.rows() == p && ev.pairs.cols() == m * (m + 1) / 2
                           : ev.xe.size() == ev.w1.size()),
                "analytic_hessian: evaluation lacks the weighted products with X");
    c = ev.c;
    const Vector e = h_inv * c;
    if (exact) {
      bg.resize(static_cast<std::size_t>(m));
      for (Index j = 0; j < m; ++j)
        bg[static_cast<std::size_t>(j)].noalias() = h_inv * ev.grams[static_cast<std::size_t>(j)];
    }
    if (exact) {
      // Σᵢ ηⱼ,ᵢηₖ,ᵢw′ᵢ(Xe)ᵢ = eᵀXᵀ(w′⊙ηⱼ⊙ηₖ): the pair vectors of the pass stand
      // in for a product X·e over all n rows.
      eta_pairs.resize(m, m);
      for (Index j = 0; j < m; ++j)
        for (Index k = j; k < m; ++k) {
          const double d = (ev.deta.col(j).array() * ev.deta.col(k).array() * ev.w2.array() * ev.lev.array()).sum();
          eta_pairs(j, k) = eta_pairs(k, j) = d - e.dot(ev.pairs.col(pair_column(j, k, m)));
        }
    } else {
      // The same from the evaluation's X·e, (∂η̂/∂ρ)ᵀ·diag(w″⊙h − w′⊙Xe)·(∂η̂/∂ρ).
      eta_pairs = working_row_sums(ev.deta, ev.w1, ev.w2, ev.lev, ev.xe);
    }
    se.resize(static_cast<std::size_t>(m));
    for (Index j = 0; j < m; ++j)
      se[static_cast<std::size_t>(j)].noalias() = penalties[static_cast<std::size_t>(j)].topLeftCorner(p, p) * e;
  }

  Matrix hess(m, m);
  for (Index j = 0; j < m; ++j) {
    const double lj = es.lambda[j];
    const auto& aj = a[static_cast<std::size_t>(j)];
    for (Index k = j; k < m; ++k) {
      const double lk = es.lambda[k];
      const auto& ak = a[static_cast<std::size_t>(k)];
      const Index start_j = blocks[static_cast<std::size_t>(j)].start;
      const Index start_k = blocks[static_cast<std::size_t>(k)].start;
      double r = 2.0 * lj * ev.u.col(j).dot(ev.dbeta.col(k));
      double t = -lj * lk * trace_of_panels(aj, start_j, ak, start_k);
      if (j == k) {
        r += lj * es.bsb_per_term[j];
        t += lj * ev.t_score[j];
      }
      double w = 0.0;
      if (weights) {
        w = eta_pairs(j, k) - lj * se[static_cast<std::size_t>(j)].dot(ev.dbeta.col(k)) -
            lk * se[static_cast<std::size_t>(k)].dot(ev.dbeta.col(j));
        if (exact) {
          const auto& bj = bg[static_cast<std::size_t>(j)];
          const auto& bk = bg[static_cast<std::size_t>(k)];
          w = w - lj * trace_of_panel_product(aj, start_j, bk) - lk * trace_of_panel_product(ak, start_k, bj) -
              trace_of_product(bj, bk);
        }
        if (j == k) w += c.dot(ev.dbeta.col(j));
      }
      const double h = r / (2.0 * phi) - lj * es.bsb_per_term[j] * dphi[k] / (2.0 * phi * phi) + 0.5 * t +
                       0.5 * w - 0.5 * ev.slog.hessian(j, k);
      hess(j, k) = h;
      hess(k, j) = h;
    }
  }
  return hess;
}

}  // namespace envelope_detail
}  // namespace quarn
