// The criterion terms of each shape family (see ShapeCriterionTraits in
// score/shape/shape_criterion.hpp) and how each runs its inner solve.
//
//   family   inner solve               rank rule         ls                       H of the score
//   TDist    pirls_fit on S(ρ)         max(rank, 1)      Σaᵢ·c(ν, σ²)             fit's factor
//   Tweedie  pirls_fit(ρ)              max(rank, 1)      Σ series(p, φ, yᵢ)       fit's factor (φ = exp v₀ ≥ 1e-6)
//   Ocat     ocat_newton_solve(ρ)      max(rank − 1, 1)  0                        fit's factor (with its ridge)
//   NegBin   pirls_fit(ρ)              max(rank, 1)      Σ NB log-lik at μ = y    observed information at μ̂
//
// c(ν, σ²) = lnΓ((ν+1)/2) − lnΓ(ν/2) − ½·log(πνσ²), aᵢ the prior weights (1
// when absent): the scaled-t normalising term counts each observation with
// its prior weight, in the score and in its derivatives alike.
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

template <>
struct ShapeCriterionTraits<TDist> {
  static std::vector<u64> ranks(const ShapeAwareProblem<TDist>& pr) { return shape_rank_rule(pr.penalty_ranks, 0); }
  static LamlScalars scalars(const ShapeAwareProblem<TDist>& pr, const ShapeFit<TDist>& sf, LamlDepth depth);
  static ShapeJets jets(const ShapeAwareProblem<TDist>& pr, const ShapeFit<TDist>& sf, bool full);
  static std::optional<ScoreCurvature> curvature(const ShapeAwareProblem<TDist>&, const ShapeFit<TDist>&,
                                                 const Vector&, bool) {
    return std::nullopt;
  }
  static RidgeRule ridge(const ShapeAwareProblem<TDist>&) { return {}; }
};

template <>
struct ShapeCriterionTraits<Tweedie> {
  static std::vector<u64> ranks(const ShapeAwareProblem<Tweedie>& pr) {
    return shape_rank_rule(pr.penalty_ranks, 0);
  }
  static LamlScalars scalars(const ShapeAwareProblem<Tweedie>& pr, const ShapeFit<Tweedie>& sf, LamlDepth depth);
  static ShapeJets jets(const ShapeAwareProblem<Tweedie>& pr, const ShapeFit<Tweedie>& sf, bool full);
  static std::optional<ScoreCurvature> curvature(const ShapeAwareProblem<Tweedie>&, const ShapeFit<Tweedie>&,
                                                 const Vector&, bool) {
    return std::nullopt;
  }
  static RidgeRule ridge(const ShapeAwareProblem<Tweedie>&) { return {}; }
};

template <>
struct ShapeCriterionTraits<Ocat> {
  static std::vector<u64> ranks(const ShapeAwareProblem<Ocat>& pr) { return shape_rank_rule(pr.penalty_ranks, 1); }
  static LamlScalars scalars(const ShapeAwareProblem<Ocat>& pr, const ShapeFit<Ocat>& sf, LamlDepth depth);
  static ShapeJets jets(const ShapeAwareProblem<Ocat>& pr, const ShapeFit<Ocat>& sf, bool full);
  static std::optional<ScoreCurvature> curvature(const ShapeAwareProblem<Ocat>&, const ShapeFit<Ocat>&,
                                                 const Vector&, bool) {
    return std::nullopt;
  }
  static RidgeRule ridge(const ShapeAwareProblem<Ocat>& pr) {
    // The factor carries the ridge scaled by the diagonal of XᵀWX + S; the
    // iterations scale theirs by that of XᵀWX, and their working-response
    // step makes the ridge part of the objective the fit is stationary for.
    const double c = ocat_ridge_factor(pr.penalties.size());
    return {c, c, false};
  }
};

template <>
struct ShapeCriterionTraits<NegBin> {
  static std::vector<u64> ranks(const ShapeAwareProblem<NegBin>& pr) { return shape_rank_rule(pr.penalty_ranks, 0); }
  static LamlScalars scalars(const ShapeAwareProblem<NegBin>& pr, const ShapeFit<NegBin>& sf, LamlDepth depth);
  static ShapeJets jets(const ShapeAwareProblem<NegBin>& pr, const ShapeFit<NegBin>& sf, bool full);
  static std::optional<ScoreCurvature> curvature(const ShapeAwareProblem<NegBin>& pr, const ShapeFit<NegBin>& sf,
                                                 const Vector& rho, bool with_inverse);
  static RidgeRule ridge(const ShapeAwareProblem<NegBin>&) { return {}; }
};

}  // namespace quarn
