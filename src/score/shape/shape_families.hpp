// The criterion terms of each shape family (see ShapeCriterionTraits in
// score/shape/shape_criterion.hpp) and how each runs its inner solve.
//
//   family   inner solve               rank rule         ls                       H of the score
//   TDist    pirls_fit on S(ρ)         max(rank, 1)      Σaᵢ·c(ν, σ²)             observed information at μ̂
//   Tweedie  pirls_fit(ρ)              max(rank, 1)      Σaᵢ·series(p, φ, yᵢ)     fit's factor (φ = exp v₀ ≥ 1e-6)
//   Ocat     ocat_newton_solve(ρ)      max(rank, 1)      0                        fit's factor
//   NegBin   pirls_fit(ρ)              max(rank, 1)      Σaᵢ·NB log-lik at μ = y  observed information at μ̂
//
// c(ν, σ²) = lnΓ((ν+1)/2) − lnΓ(ν/2) − ½·log(πνσ²), aᵢ the prior weights (1
// when absent): the prior weights are frequency weights, and ls counts each
// observation with its weight, as the deviance does, in the score and in its
// derivatives alike (weight 2 is the row twice, weight 0 the row removed).
//
// The scaled-t H is the penalised observed information Xᵀdiag(aᵢoᵢ)X + S(ρ)
// with the signed oᵢ = ½∂²dᵢ/∂μ², the curvature of the inner objective: at a
// converged fit (a minimum) it is positive definite, and with it the score is
// a smooth function of θ.  The inner solve's own factor (the Fisher weight
// wherever oᵢ is not positive) would make the score jump whenever a residual
// crosses r² = νσ²; it stands in only where the observed matrix has no
// Cholesky factor.
#pragma once

#include <optional>
#include <vector>

#include "core/linalg.hpp"
#include "family/shape_families.hpp"
#include "inner/ocat_newton_solve.hpp"
#include "inner/pirls.hpp"
#include "score/shape/laml_engine.hpp"
#include "score/shape/shape_criterion.hpp"
#include "score/shape/shape_problem.hpp"

namespace quarn {

// ---- inner solves ----------------------------------------------------------------

template <>
struct ShapeInnerSolve<TDist> {
  static void decode(TDist& f, const Vector& v) { f.set_shape_params(v); }
  static Result<InnerFit> solve(const PirlsProblem<TDist>& pr, const Vector& rho) {
    return pirls_fit(pr, assemble_penalty(pr.penalties, rho, pr.x.cols()));
  }
};

template <>
struct ShapeInnerSolve<Tweedie> {
  static void decode(Tweedie& f, const Vector& v) { f.set_shape_params(v); }
  static Result<InnerFit> solve(const PirlsProblem<Tweedie>& pr, const Vector& rho) { return pirls_fit(pr, rho); }
};

template <>
struct ShapeInnerSolve<NegBin> {
  static void decode(NegBin& f, const Vector& v) { f.set_shape_params(v); }
  static Result<InnerFit> solve(const PirlsProblem<NegBin>& pr, const Vector& rho) { return pirls_fit(pr, rho); }
};

template <>
struct ShapeInnerSolve<Ocat> {
  static void decode(Ocat& f, const Vector& v) { f.set_shape_params(v); }
  static Result<InnerFit> solve(const PirlsProblem<Ocat>& pr, const Vector& rho) {
    return ocat_newton_solve(pr, rho);
  }
};

// ---- criterion terms ---------------------------------------------------------------

// The ranks after the rule max(rank − offset, 1).
std::vector<u64> shape_rank_rule(const std::vector<u64>& ranks, u64 offset);

// The penalised observed information of a scaled-t fit with linear predictor
// η: w = the signed weights aᵢ·oᵢ at μ = η (a the prior weights, 1 when
// absent) and the lower Cholesky factor of Xᵀdiag(w)X + S(ρ).  Nothing when
// a weight is not finite or the matrix is not positive definite with finite
// pivots.  y, η (and a) of n = X.rows() entries, ρ of at least M entries
// (internal faults otherwise).  O(n·p² + p³).
// With `fisher_tails` the weights are TDist::fallback_weight instead (the
// Fisher weight where the observed one takes no Newton step) and `observed`
// is false.
struct TDistObservedSystem {
  Vector w;
  Matrix factor;
  bool observed = true;
};
std::optional<TDistObservedSystem> tdist_observed_system(const Matrix& x, const std::vector<Matrix>& penalties,
                                                         const Vector& rho, const Vector& y, const Vector& eta,
                                                         const std::optional<Vector>& prior, const TDist& family,
                                                         bool fisher_tails = false);

// The H of the scaled-t criterion: the penalised observed information, or,
// where it has no factor, the system with Fisher weights in the tails (whose
// weight derivatives the criterion's jets describe).  Nothing when neither has
// a factor.
std::optional<TDistObservedSystem> tdist_score_system(const Matrix& x, const std::vector<Matrix>& penalties,
                                                      const Vector& rho, const Vector& y, const Vector& eta,
                                                      const std::optional<Vector>& prior, const TDist& family);

template <>
struct ShapeCriterionTraits<TDist> {
  static std::vector<u64> ranks(const ShapeAwareProblem<TDist>& pr) { return shape_rank_rule(pr.penalty_ranks, 0); }
  static LamlScalars scalars(const ShapeAwareProblem<TDist>& pr, const ShapeFit<TDist>& sf, LamlDepth depth);
  static ShapeJets jets(const ShapeAwareProblem<TDist>& pr, const ShapeFit<TDist>& sf, bool full,
                        const std::optional<ScoreCurvature>& curv);
  static std::optional<ScoreCurvature> curvature(const ShapeAwareProblem<TDist>& pr, const ShapeFit<TDist>& sf,
                                                 const Vector& rho, bool with_inverse);
};

template <>
struct ShapeCriterionTraits<Tweedie> {
  static std::vector<u64> ranks(const ShapeAwareProblem<Tweedie>& pr) {
    return shape_rank_rule(pr.penalty_ranks, 0);
  }
  static LamlScalars scalars(const ShapeAwareProblem<Tweedie>& pr, const ShapeFit<Tweedie>& sf, LamlDepth depth);
  static ShapeJets jets(const ShapeAwareProblem<Tweedie>& pr, const ShapeFit<Tweedie>& sf, bool full,
                        const std::optional<ScoreCurvature>& curv);
  static std::optional<ScoreCurvature> curvature(const ShapeAwareProblem<Tweedie>&, const ShapeFit<Tweedie>&,
                                                 const Vector&, bool) {
    return std::nullopt;
  }
};

template <>
struct ShapeCriterionTraits<Ocat> {
  static std::vector<u64> ranks(const ShapeAwareProblem<Ocat>& pr) { return shape_rank_rule(pr.penalty_ranks, 0); }
  static LamlScalars scalars(const ShapeAwareProblem<Ocat>& pr, const ShapeFit<Ocat>& sf, LamlDepth depth);
  static ShapeJets jets(const ShapeAwareProblem<Ocat>& pr, const ShapeFit<Ocat>& sf, bool full,
                        const std::optional<ScoreCurvature>& curv);
  static std::optional<ScoreCurvature> curvature(const ShapeAwareProblem<Ocat>&, const ShapeFit<Ocat>&,
                                                 const Vector&, bool) {
    return std::nullopt;
  }
};

template <>
struct ShapeCriterionTraits<NegBin> {
  static std::vector<u64> ranks(const ShapeAwareProblem<NegBin>& pr) { return shape_rank_rule(pr.penalty_ranks, 0); }
  static LamlScalars scalars(const ShapeAwareProblem<NegBin>& pr, const ShapeFit<NegBin>& sf, LamlDepth depth);
  static ShapeJets jets(const ShapeAwareProblem<NegBin>& pr, const ShapeFit<NegBin>& sf, bool full,
                        const std::optional<ScoreCurvature>& curv);
  static std::optional<ScoreCurvature> curvature(const ShapeAwareProblem<NegBin>& pr, const ShapeFit<NegBin>& sf,
                                                 const Vector& rho, bool with_inverse);
};

}  // namespace quarn
