// The inner solve of the extended log-F (quantile) family: Newton's method on
// the penalised loss F(β) = Σᵢ Lᵢ(ηᵢ) + βᵀSβ with a backtracking line search.
#pragma once

#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/penalty_root.hpp"
#include "core/records.hpp"
#include "core/types.hpp"
#include "family/elf.hpp"
#include "inner/pirls.hpp"

namespace quarn {

// The input of one quantile inner solve, built by the quantile fit path and
// read (never written) by the solve; the criterion fields after `beta_start`
// and the counters are for the quantile criterion.
struct ElfProblem {
  std::vector<Matrix> penalties;     // Sⱼ, p × p each, in the order of ρ
  Matrix x;                          // design X, n × p
  Vector y;                          // response, n
  double tau = 0.5;                  // quantile level τ
  double sigma = 1.0;                // loss scale σ
  double lambda = 1.0;               // softening width λ
  u64 max_iter = 50;                 // Newton iterations
  double tol = 1e-7;                 // on the largest change of the fitted values X·β in an iteration
  u64 max_halvings = 20;             // step lengths tried per iteration: 1, ½, …
  std::optional<Vector> beta_start;  // starting coefficients, p; absent means zeros
  std::optional<Matrix> gram;        // XᵀX, p × p, for the solve's jitter; absent: each solve forms it
  // Criterion context (not read by the solve).
  std::vector<u64> penalty_ranks;
  std::vector<double> penalty_log_dets;
  u64 null_space_dim = 0;
  FitStatsSnapshot stats;
  WarmStartCache warm_start;
  mutable PenaltyRootCache roots;  // the criterion's square roots of the penalties

  // The family value of these parameters.
  Elf family() const { return elf_identity(tau, sigma, lambda); }
};

// F(β) = Σᵢ Lᵢ + βᵀ(Sβ) with η = Xβ; +∞ as soon as one Lᵢ is not finite.
// With n = 0 the penalty alone.  S is p × p, β has p entries.
double elf_loss_sum(const ElfProblem& problem, const Matrix& s, const Vector& beta);

// elf_armijo_solve(problem, ρ) → InnerFit or QuarnError:
//   InvalidParameter "ELF τ must be in (0, 1); got {τ}" unless 0 < τ < 1;
//   InvalidParameter "ELF σ and λ must be > 0; got σ={σ} λ={λ}" unless both > 0;
//   SingularSystem "ELF Cholesky: {LAPACK text}" for a Newton system that
//   cannot be factorised, or the unchanged "Cholesky failed: {}" of the final
//   factor.
// Each iteration forms H = XᵀW₁X + S (W₁ the working weights) and the Newton
// direction d solving H·d = −½∇F, factored as H + δ·R with R = XᵀX/(4σλ),
// the largest XᵀW₁X can be, and δ = 1e-7, then refined against H
// (refined_solve, core/linalg.hpp).  The jitter changes with any change of
// variables of the columns (other units, offsets) and with 1/(σλ) exactly
// as H does, so that the same data in any units or parameterisation get the
// same fit; it stays negligible beside the data's curvature in every
// direction, also those a heavy penalty leaves free (a jitter relative to
// the penalty would all but stop the steps there) and those along which
// offset columns nearly coincide; and it is never negligible where every
// residual lies far outside the width and XᵀW₁X vanishes, which keeps the
// step bounded there.  Where that factor fails (rounding of a very heavy
// penalty beyond the jitter, coinciding columns) the jitter is δ·max(Rⱼⱼ,
// |Hⱼⱼ|) on the diagonal instead.  The solve tries the step lengths 1, ½, …
// (at most max_halvings) until F is finite and ≤ F_old + 1e-10.  Solving for
// the direction rather than for the new coefficients keeps the jitter out
// of the fixed point: a converged fit is a stationary point of F itself.
// An accepted step whose largest change of the fitted values X·β is below
// tol ends the solve converged (a change of the coefficients would depend
// on the units of their columns).  When no step length is accepted the
// solve ends there; it reports converged = true only when the Newton step
// itself is negligible there (the largest entry of X·d below tol, i.e. the
// point is stationary to the solve's own tolerance), converged = false
// otherwise.  The result holds the working weights, working responses, the
// deviance Σᵢ Lᵢ (also in `pearson`), dw_deta by central differences with
// step 1e-5·λ, a copy of X, and the factor of the Hessian of the last
// accepted step (or XᵀWX + S at the final β) plus 1e-12·R (so that the
// criterion sees H itself wherever it is not singular; where that fails,
// as above).  ρ has at least one entry
// per penalty.  An interruption seen between iterations (core/interrupt.hpp)
// ends the solve with QuarnError::interrupted().
Result<InnerFit> elf_armijo_solve(const ElfProblem& problem, const Vector& rho);

}  // namespace quarn
