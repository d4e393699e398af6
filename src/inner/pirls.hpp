// PIRLS: the inner solve at fixed smoothing (and shape) parameters.
//
// `pirls_fit` finds the coefficients β minimising the penalised deviance
// D(β) + βᵀS_λβ of a generalized linear model with design X, response y and
// prior weights a, by penalised iteratively re-weighted least squares with
// step halving.  It is written once over the `PirlsFamily` concept and
// instantiated per family; the family supplies its link, variance, deviance,
// initial means and working-weight rule (family/family.hpp).
//
// `InnerFit` is the result record of every inner solve (PIRLS, the Gaussian
// closed form and the family-specific Newton solves fill the same record).
#pragma once

#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/fault.hpp"
#include "core/linalg.hpp"
#include "core/local_span.hpp"
#include "core/penalty_root.hpp"
#include "core/records.hpp"
#include "core/types.hpp"
#include "core/weighted_gram.hpp"
#include "family/family.hpp"

namespace quarn {

// The input of one inner solve.  Built by the criteria, the outer optimiser
// and the fit paths; the solves only read it.
template <Family F>
struct PirlsProblem {
  // Penalty matrices Sⱼ (each p × p).  Read by the solves that assemble
  // S_λ = Σⱼ exp(ρⱼ)·Sⱼ themselves (families with pirls_takes_rho, and the
  // Gaussian/Newton solves); the criteria read them for their own terms.
  std::vector<Matrix> penalties;
  Matrix x;                              // design X, n × p (column 0 the intercept)
  // X's row structure when the design has one (the same rows up to rounding);
  // passes over X may read it instead of x.
  std::shared_ptr<const LocalSpanDesign> local_span;
  Vector y;                              // response, n
  std::optional<Vector> prior_weights;   // aᵢ, n; absent means every aᵢ = 1
  F family;                              // the family value with its current shape parameters
  std::optional<Vector> eta_start;       // starting linear predictor, n; overrides every other start
  u64 max_iter = 50;                     // iteration cap
  double tol = 1e-9;                     // relative deviance-change tolerance
  // Criterion context, copied from the design by the builder (not read by the
  // solves): the rank and log pseudo-determinant of each penalty, and the
  // penalty null-space dimension p − Σ ranks.
  std::vector<u64> penalty_ranks;
  std::vector<double> penalty_log_dets;
  u64 null_space_dim = 0;
  FitStatsSnapshot stats;                // the fit's counters; the solves never touch them
  WarmStartCache warm_start;             // the criterion's cache; the solves never touch it
  mutable PenaltyRootCache roots;        // the criterion's square roots of the penalties
};

// The result of an inner solve at fixed smoothing parameters.  Owns all its arrays.
struct InnerFit {
  Vector beta;              // coefficients, p
  Vector eta;               // X·β of the returned iterate, n
  Vector mu;                // linkinv(η), n
  Vector working_weights;   // wᵢ at the returned iterate (prior weight included), n
  Vector working_response;  // zᵢ at the returned iterate, n
  Matrix factor;            // lower Cholesky factor L of H = XᵀWX + S_λ, p × p (zero upper triangle)
  double deviance = 0.0;    // total_deviance(y, μ, a), without the penalty
  double pearson = 0.0;     // Σᵢ wᵢ·(zᵢ − ηᵢ)²
  u64 n = 0;
  u64 p = 0;
  u64 iterations = 0;
  std::optional<Vector> dw_deta;  // ∂wᵢ/∂ηᵢ of the expected-information weight, n
  // A copy of X.  The PIRLS solve leaves it absent: the design is the
  // problem's `x`, which outlives the fit in every caller, and an n × p copy
  // per inner solve would cost as much as an iteration.
  std::optional<Matrix> x;
  bool converged = false;
  // PIRLS: the deviance settled where the solve's jitter, not the data, held
  // the iterate (jitter_holds in inner/pirls_impl.hpp): `converged` says the
  // solve stopped by its test, not that the iterate is an optimum.
  bool held_by_jitter = false;
};

// Families fitted by `pirls_fit`: the family operations plus the properties
// of their solve instance:
//   pirls_takes_beta_start  the instance accepts optional starting coefficients
//   pirls_takes_rho         the instance takes ρ and assembles S_λ from the
//                           problem's penalties itself, instead of taking S_λ
template <class F>
concept PirlsFamily = Family<F> && requires {
  { F::pirls_takes_beta_start } -> std::convertible_to<bool>;
  { F::pirls_takes_rho } -> std::convertible_to<bool>;
};

// The step-check context of one PIRLS iteration, fixed for all its halvings.
struct StepCheckContext {
  bool first = false;        // the first iteration: only non-finite trials are rejected
  double pdev_old = 0.0;     // penalised deviance of the current iterate
  double div_thresh = 0.0;   // ((|pdev_old| + 0.1)·10)·2⁻²⁶: the allowed rise
};

// The step check of PIRLS: true rejects the trial (η, μ, pdev).  Rejects a
// non-finite pdev, then stops at the first i with ηᵢ, μᵢ or the unweighted
// unit deviance d(yᵢ, μᵢ) non-finite, or ηᵢ outside the family's domain
// (HasEtaDomain); then accepts in the first iteration;
// otherwise rejects exactly when pdev − pdev_old > div_thresh.
// Precondition: μ and y have at least as many entries as η.
namespace inner_detail {
// The rule of the step check once the trial has been scanned: `finite` says
// every ηᵢ, μᵢ and d(yᵢ, μᵢ) was finite.  The solve scans inside its
// deviance pass; halving_check scans on its own.
inline bool trial_rejected(double pdev, bool finite, const StepCheckContext& ctx) {
  if (!std::isfinite(pdev) || !finite) return true;
  if (ctx.first) return false;
  return pdev - ctx.pdev_old > ctx.div_thresh;
}
}  // namespace inner_detail

template <Family F>
bool halving_check(const F& family, const Vector& y, const Vector& eta, const Vector& mu, double pdev,
                   const StepCheckContext& ctx) {
  if (!std::isfinite(pdev)) return true;
  const Index n = eta.size();
  QUARN_CHECK(mu.size() >= n && y.size() >= n, "halving_check: μ or y shorter than η");
  for (Index i = 0; i < n; ++i) {
    if (!std::isfinite(eta[i]) || !std::isfinite(mu[i]) || !eta_in_domain(family, eta[i])) return true;
    if (!std::isfinite(family.unit_deviance(y[i], mu[i]))) return true;
  }
  return inner_detail::trial_rejected(pdev, true, ctx);
}

// βᵀSβ as Σᵢ βᵢ·(Σⱼ Sᵢⱼβⱼ), rows in increasing i.
inline double penalty_quadratic(const Matrix& s, const Vector& beta) {
  const Index p = beta.size();
  double total = 0.0;
  for (Index i = 0; i < p; ++i) {
    double row = 0.0;
    for (Index j = 0; j < p; ++j) row += s(i, j) * beta[j];
    total += beta[i] * row;
  }
  return total;
}

// maxⱼ |aⱼ − bⱼ| from 0, NaN differences skipped: the coefficient change of a step.
inline double max_abs_change(const Vector& a, const Vector& b) {
  double delta = 0.0;
  for (Index j = 0; j < a.size(); ++j) {
    const double d = std::abs(a[j] - b[j]);
    if (d > delta) delta = d;
  }
  return delta;
}

namespace inner_detail {
template <PirlsFamily F>
Result<InnerFit> pirls_solve(const PirlsProblem<F>& problem, Matrix s_lambda, const Vector* beta_start,
                             InnerFit* storage);
}  // namespace inner_detail

// pirls_fit(problem, S_λ[, β_start]) → InnerFit, or the error of a failed
// factorisation: SingularSystem "PIRLS factor: Cholesky failed: {LAPACK
// text}" inside the loop, or the unchanged "Cholesky failed: {}" of the
// fallback factor after it.
//
// The algorithm, in brief (the family supplies link, variance, deviance):
//   start     η = X·β_start, or link(initial_mu(y)); eta_start, when present,
//             replaces η; μ = linkinv(η); β = 0 (β_start only seeds η);
//             D = Σᵢ aᵢ·d(yᵢ, μᵢ) (the families' total_deviance).
//   iterate   weights and working response at the current iterate (for a
//             family whose observed information may be negative, the
//             inverse Gaussian, that information itself once the relative
//             deviance change fell below 0.1, and the family's working
//             weights again, until the change fell a hundredfold further,
//             where its system does not factor or its step is rejected);
//             H = XᵀWX + S_λ and r = XᵀWz (weighted_system's blocked pass);
//             (L, β_new) = factor_with_jitter(H, r, S_λ) (the solve of
//             H·β_new = r, jittered relative to XᵀWX's diagonal and
//             refined); a system that cannot be factored after a first
//             accepted step ends the solve with the current iterate
//             (converged = false), in the first iteration it is the
//             error above; the trial is halved
//             towards β (at most 100 times) while `halving_check` rejects
//             it; a trial still rejected ends the solve with the current
//             iterate (converged = false); from the second iteration,
//             |D_old − D|/(|D_old| + 1e-30) < tol ends it converged, except
//             for a family with clamped means (binomial) while a fitted mean
//             is held at a clamp: a settled deviance there is the clamp's,
//             not an estimate's (separated data), and the solve goes on (to
//             max_iter, converged = false); held_by_jitter reports a
//             converged solve whose iterate the jitter of the solve, not the
//             data, holds (along a direction in which the columns nearly
//             coincide, where the refined solve cannot reach the Newton
//             solution).
//   after     factor = L of the system that produced the returned β (when
//             that system was formed from the observed information, L of
//             the working weights' system at the returned β); with no
//             accepted step, the factor of Xᵀdiag(a)X + S_λ + 1e-12·
//             max|Hᵢᵢ|·I; weights, working response, pearson and dw_deta at
//             the returned iterate.
// Reaching max_iter (or max_iter = 0) is not an error: converged = false.
// An interruption seen between iterations (core/interrupt.hpp) ends the solve
// with QuarnError::interrupted().
// Cost per iteration: one blocked pass over X per trial point (level-3
// products on cache-sized row blocks, no n × p temporary), which forms the
// trial's X·β and deviance and, while each block is in cache, the next
// iteration's XᵀWX and XᵀWz at the trial (unless the step will probably end
// the solve; a separate pass forms them when that guess fails); O(n) family
// evaluations (one unit deviance per observation per trial) and O(p³) for the
// two factorisations.  With the design's row structure (problem.local_span)
// the pass forms X·β from it, and, where its tables pay (one smooth block,
// or a few against many columns), XᵀWX and XᵀWz from per-group and
// per-pair-of-groups sums too, without reading X (the same values up to
// rounding).
//
// Preconditions (internal faults otherwise): y, prior weights and eta_start
// of length n; S_λ p × p; β_start of length p.  S_λ is taken over (moved in).
//
// `storage`, when given, is a fit its caller no longer needs: the solve
// reuses the memory of its n-vectors for its own (their contents do not
// matter; it is left empty), which spares the page faults of fresh n-vectors
// on every inner fit of a search.
template <PirlsFamily F>
  requires(!F::pirls_takes_rho && F::pirls_takes_beta_start)
Result<InnerFit> pirls_fit(const PirlsProblem<F>& problem, Matrix s_lambda,
                           const std::optional<Vector>& beta_start = std::nullopt, InnerFit* storage = nullptr) {
  return inner_detail::pirls_solve(problem, std::move(s_lambda), beta_start ? &*beta_start : nullptr, storage);
}

// The instances without starting coefficients (their callers never have any).
template <PirlsFamily F>
  requires(!F::pirls_takes_rho && !F::pirls_takes_beta_start)
Result<InnerFit> pirls_fit(const PirlsProblem<F>& problem, Matrix s_lambda, InnerFit* storage = nullptr) {
  return inner_detail::pirls_solve(problem, std::move(s_lambda), nullptr, storage);
}

// The instances that take ρ (at least one entry per penalty; extra entries
// are ignored) and assemble S_λ = Σⱼ exp(ρⱼ)·Sⱼ from the problem's penalties.
template <PirlsFamily F>
  requires(F::pirls_takes_rho)
Result<InnerFit> pirls_fit(const PirlsProblem<F>& problem, const Vector& rho, InnerFit* storage = nullptr) {
  Matrix s_lambda = assemble_penalty(problem.penalties, rho, problem.x.cols());
  return inner_detail::pirls_solve(problem, std::move(s_lambda), nullptr, storage);
}

}  // namespace quarn

#include "inner/pirls_impl.hpp"
