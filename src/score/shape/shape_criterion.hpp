// The LAML criterion of the shape families (scaled t, Tweedie, ordered
// categorical; the negative binomial over ρ alone in negbin_criterion.hpp)
// over the joint vector θ = [ρ₁ … ρ_M, v₁ … v_k].
//
//   laml_score                   the score of a fit at θ (pure)
//   score_at_theta               inner fit at θ, then its score (line-search trials)
//   shape_aware_score_gradient   inner fit at θ, score and gradient
//   shape_aware_score_grad_hess  inner fit at θ, score, gradient and Hessian
//
// The score is  Dp/(2φ) − ls + ½·log|H| − ½·log|S(ρ)|₊ − (Mp/2)·log(2πφ)
// (score/shape/laml_engine.hpp), with the family's H, scale and saturated
// term ls, and the log pseudo-determinant of the total penalty exact for
// penalties sharing columns (score/envelope/penalty_log_det.hpp), the rank of
// a penalty counted as max(rank, 1).  Gradient and
// Hessian are the exact derivatives of that score, through β̂(θ) by the
// implicit function theorem and through the working weights of H:
//
//   family   shape vector              Hessian     inner fits per evaluation
//   TDist    [log σ², log(ν − 3)]      analytic    1
//   Tweedie  [log φ] or [log φ, p̃]     analytic    1
//   Ocat     R − 2 thresholds          analytic    1
//
// Failure representation: errors of the inner solves pass unchanged; an inner
// fit that ends without converging is never scored as if it had: every entry
// returns NotConverged (its iterations; the gradient norm reported is NaN); a
// non-finite score, gradient or Hessian of the full evaluations is the Linalg
// error "shape criterion: non-finite {what} at theta = [..]".  score_at_theta
// passes a non-finite score through: its caller (a line search) rejects it.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/types.hpp"
#include "score/score_records.hpp"
#include "score/shape/laml_engine.hpp"
#include "score/shape/shape_problem.hpp"

namespace quarn {

// The criterion terms of each shape family: specialised beside the families
// in score/shape/shape_families.hpp.  Each provides
//   ranks(problem)                     the ranks after the family's rank rule
//   scalars(problem, fit, depth)       ls (and its derivatives), log φ
//   curvature(problem, fit, ρ, inv)    the score's H when it is not the fit's factor
//   jets(problem, fit, full, curv)     ShapeJets at the fit (Gradient/Full), with
//                                      the weights of the H that `curv` chose
template <class F>
struct ShapeCriterionTraits;

namespace shape_detail {

QuarnError non_finite(const char* what, const Vector& theta);
QuarnError not_converged(const InnerFit& fit);

template <Family F>
Result<LamlResult> evaluate(const ShapeAwareProblem<F>& problem, const ShapeFit<F>& sf, const Vector& rho,
                            LamlDepth depth) {
  using T = ShapeCriterionTraits<F>;
  const std::vector<u64> ranks = T::ranks(problem);
  const LamlInputs in = laml_inputs(problem, ranks, rho, sf.fit, /*grams_by_kernels=*/false);
  const LamlScalars sc = T::scalars(problem, sf, depth);
  const std::optional<ScoreCurvature> curv = T::curvature(problem, sf, rho, depth != LamlDepth::Score);
  if (depth == LamlDepth::Score) return laml_evaluate(in, nullptr, sc, curv, depth);
  const ShapeJets jets = T::jets(problem, sf, depth == LamlDepth::Full, curv);
  return laml_evaluate(in, &jets, sc, curv, depth);
}

}  // namespace shape_detail

// The LAML score of the fit `sf` (made at ρ and the shape of sf.family).
// Pure; never fails (non-finite values pass through).
template <Family F>
double laml_score(const ShapeAwareProblem<F>& problem, const ShapeFit<F>& sf, const Vector& rho) {
  Result<LamlResult> r = shape_detail::evaluate(problem, sf, rho, LamlDepth::Score);
  return r.ok() ? r.value().score : std::nan("");
}

// Inner fit at θ (fit_at_theta: counted, cached η updated), then its score;
// NotConverged when the fit did not converge.  With `keep`, a scored fit is
// moved there.
template <Family F>
Result<double> score_at_theta(ShapeAwareProblem<F>& problem, const Vector& theta,
                              std::optional<ShapeFit<F>>* keep = nullptr) {
  QUARN_TRY(ShapeFit<F> sf, fit_at_theta(problem, theta));
  if (!sf.fit.converged) return shape_detail::not_converged(sf.fit);
  const Vector rho = theta.head(static_cast<Index>(problem.penalties.size()));
  const double score = laml_score(problem, sf, rho);
  if (keep != nullptr) *keep = std::move(sf);
  return score;
}

struct ShapeScoreGradient {
  double score = 0.0;
  Vector gradient;  // M + k
};

// Inner fit at θ, then the score and its exact gradient over θ.
template <Family F>
Result<ShapeScoreGradient> shape_aware_score_gradient(ShapeAwareProblem<F>& problem, const Vector& theta) {
  QUARN_TRY(ShapeFit<F> sf, fit_at_theta(problem, theta));
  if (!sf.fit.converged) return shape_detail::not_converged(sf.fit);
  const Vector rho = theta.head(static_cast<Index>(problem.penalties.size()));
  QUARN_TRY(LamlResult r, shape_detail::evaluate(problem, sf, rho, LamlDepth::Gradient));
  if (!std::isfinite(r.score)) return shape_detail::non_finite("score", theta);
  if (!r.gradient.allFinite()) return shape_detail::non_finite("gradient", theta);
  return ShapeScoreGradient{r.score, std::move(r.gradient)};
}

// The full evaluation at θ on a converged inner fit `sf` made at θ (no inner
// fit of its own, nothing counted).
template <Family F>
Result<ScoreGradHess> shape_aware_score_grad_hess_at_fit(const ShapeAwareProblem<F>& problem, const ShapeFit<F>& sf,
                                                         const Vector& theta) {
  const Vector rho = theta.head(static_cast<Index>(problem.penalties.size()));
  QUARN_TRY(LamlResult r, shape_detail::evaluate(problem, sf, rho, LamlDepth::Full));
  if (!std::isfinite(r.score)) return shape_detail::non_finite("score", theta);
  if (!r.gradient.allFinite()) return shape_detail::non_finite("gradient", theta);
  if (!r.hessian.allFinite()) return shape_detail::non_finite("Hessian", theta);
  return ScoreGradHess{std::move(r.gradient), r.score, std::move(r.hessian)};
}

// One full evaluation at θ (M + k entries): one inner fit, then the score,
// gradient and Hessian over θ.
template <Family F>
Result<ScoreGradHess> shape_aware_score_grad_hess(ShapeAwareProblem<F>& problem, const Vector& theta) {
  QUARN_TRY(ShapeFit<F> sf, fit_at_theta(problem, theta));
  if (!sf.fit.converged) return shape_detail::not_converged(sf.fit);
  return shape_aware_score_grad_hess_at_fit(problem, sf, theta);
}

}  // namespace quarn
