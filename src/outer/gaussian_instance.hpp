// The fit path of the Gaussian family with identity link, whose inner fit is
// the closed-form penalised least-squares solve.
//
// XᵀWX and XᵀWy are formed once at entry (W = diag(prior weights)); the
// search's solves work in p-space (falling back to one pass over the rows
// for the deviance of a response far from zero), the final solve adds one
// pass over the rows for its deviance.  With no penalty
// (a parametric-only design) the path fits once, without a search and
// without reading the thread's overrides: n_iters 0, converged = the
// criterion's score is finite and not the infeasible-point placeholder, the
// counters (0, 0, 0, 0, 1, 1).  Otherwise it reads the thread's overrides
// once (a Fellner-Schall choice is refused: this path runs Newton only),
// searches ρ from 0 within ±30 with the damped Newton search on the Gaussian
// REML criterion (tolerances 5e-7 / 1e-7 unless overridden) and its second
// look (outer/second_look.hpp), and refits at
// the chosen ρ.
//   scale  max(0, (RSS + Σⱼ λⱼβ̂ᵀSⱼβ̂) / (n₊ − Mp)), n₊ the rows of positive
//          prior weight; NaN when n₊ ≤ Mp
//   vcov   H⁻¹·scale (all NaN with a NaN scale)
//   converged  the search's verdict (the closed-form solve always converges)
//          and a scale that could be estimated
//
// Preconditions (checked by the fit entry; internal faults here): y and the
// prior weights have n entries, n is the number of rows of the design.
// Errors: the refusal, the first full evaluation's error, NotConverged, a
// failed final solve (SingularSystem "Cholesky failed: {…}").
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "core/types.hpp"
#include "design/design.hpp"
#include "inner/gaussian_solve.hpp"
#include "outer/fitted_gam.hpp"
#include "outer/options.hpp"
#include "score/envelope/envelope_score.hpp"

namespace quarn {

// The family name the Fellner-Schall refusal of this path gives.
inline constexpr const char* kGaussianFitPathLabel = "gaussian";

// The search policy of the Gaussian path.  Full evaluation: the Gaussian
// envelope_score_grad_hess.  Trial: the criterion's closed-form solve in
// p-space (gaussian_criterion_fit; counted as one inner call of one iteration
// when it succeeds), then the criterion's score; a failing solve or score
// rejects the trial.  No warm start.
class GaussianPolicy {
 public:
  GaussianPolicy(GaussianProblem& problem, OuterOptions options, std::vector<Bound> bounds)
      : problem_(problem), options_(options), bounds_(std::move(bounds)) {}

  Result<ScoreGradHess> evaluate(const Vector& rho) { return envelope_score_grad_hess(problem_, rho); }
  Result<double> trial_score(const Vector& rho);

  FitStatsSnapshot& stats() { return problem_.stats; }
  const OuterOptions& options() const { return options_; }
  std::span<const Bound> bounds() const { return bounds_; }
  const std::optional<Vector>& step_caps() const { return no_caps_; }

 private:
  GaussianProblem& problem_;
  OuterOptions options_;
  std::vector<Bound> bounds_;
  std::optional<Vector> no_caps_;
};

Result<FittedGam> fit_gaussian_path(Design design, u64 n, Vector y, std::optional<Vector> prior_weights);

}  // namespace quarn
