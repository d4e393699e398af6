// The sinh-arcsinh inner solve: the coefficients that maximise ℓ_p at fixed
// log smoothing parameters ρ, by damped Newton ascent over the joint vector,
// and the Laplace-approximate marginal likelihood (LAML) at the solution.
#pragma once

#include <optional>

#include "core/error.hpp"
#include "core/types.hpp"
#include "gamlss/shash_likelihood.hpp"

namespace quarn {

// Settings of the inner and outer searches (fit_shash fills the defaults; the
// caller cannot change them).
struct ShashFitOptions {
  u64 inner_max_iter = 100;      // cap on inner Newton iterations
  double inner_grad_tol = 1e-8;  // inner stop: max |∂ℓ_p/∂β| below it
  double inner_step_tol = 1e-11; // inner stop: accepted step's max |Δβ_i| below it
  u64 inner_max_halvings = 40;   // inner line search: lengths 1, 1/2, …, 2⁻⁴⁰
  u64 outer_max_iter = 50;       // cap on outer iterations
  double outer_grad_tol = 1e-4;  // outer stop: max |∂V/∂ρ_j| below it
  double fd_step = 1e-3;         // difference step in ρ for the outer Hessian
  double outer_step_tol = 1e-6;  // outer stop: accepted step's max |t·d_j| below it
  u64 outer_max_halvings = 30;   // outer line search: t = 1, 1/2, …, 2⁻³⁰
};

// One inner solve.  Hp denotes the negative penalised Hessian −∂²ℓ_p/∂β².
struct ShashInnerFit {
  Vector beta;            // β̂, P entries
  double laml = 0.0;      // V(ρ) at β̂ (see shash_inner_newton)
  double edf = 0.0;       // P − tr((Hp + cI)⁻¹ S_λ)
  double log_lik = 0.0;   // Σ_i l_i at β̂, the η_φ ridge included
  double log_det_hp = 0.0;  // log |Hp + cI|
  // False when the Newton loop hit its iteration cap, when the final Hp
  // needed a diagonal shift c > 0, or when the gradient, the value or a
  // coefficient at the end is not finite.
  bool converged = false;
  double shift = 0.0;     // c, the shift of the final repair
  // Whether Hp − ½S_λ is positive definite at β̂: the maximum would survive
  // halving every smoothing parameter (see shash_inner_newton).
  bool firm = false;
  u64 iterations = 0;     // Newton iterations made (derivative passes of the loop)
  bool screened_out = false;  // ended early by the screen (see shash_inner_newton)
  Matrix factor;          // lower Cholesky factor of Hp + cI at β̂
};

// Lower Cholesky factor of A + cI for the first shift c of 0, f, 10f, … that
// factors (40 attempts), f = 1e-8·max(1, max_i |A_ii|) (NaN entries ignored;
// f = 1e-8 for an empty A).  Returns (L, c), or SingularSystem
// "shash REML: −Hess (Hp) could not be stabilised to SPD even with a large
// diagonal perturbation" after the 40th failure.
struct ShiftedFactor {
  Matrix factor;
  double shift = 0.0;
};
Result<ShiftedFactor> shash_spd_repair(Matrix a);

// Maximises ℓ_p at ρ (one entry per penalised block) from `start` (P entries,
// copied) by Newton steps with step halving:
//   - stop (converged) when max |g| < inner_grad_tol, when the Newton
//     decrement ½gᵀ(−H)⁻¹g of an unshifted system is at most 1e-15·max(1, |ℓ_p|)
//     (the gain is below what ℓ_p resolves), when no halving
//     (lengths 2⁰ … 2^−inner_max_halvings) strictly improves ℓ_p, or when an
//     accepted step's largest component is below inner_step_tol; stop (not
//     converged) after inner_max_iter iterations (0: no iteration at all);
//   - each Newton system −H is factored with the shift ladder 0, f, 10f, …
//     (32 attempts, f as in shash_spd_repair); after the 32nd failure the
//     solve fails with SingularSystem "shash inner Newton: Hessian could not
//     be stabilised to SPD".
// Then, at β̂: Hp is repaired by shash_spd_repair (its error is returned) and
//   V = ℓ_p(β̂) + ½ Σ_j rank_j ρ_j − ½ log |Hp + cI| + ½ (P − Σ rank) log 2π,
// which differs from the full LAML by the ρ-free constant ½ Σ log |S_k|₊.
// `firm` tells whether Hp − ½S_λ factors as well: in terms of the curvature
// of the data alone, H_d = Hp − S_λ, no direction v has vᵀH_d v ≤ −vᵀHp v,
// i.e. each generalised eigenvalue κ of (H_d, Hp) — the per-direction shares
// of edf = Σκ — exceeds −1.  The observed information of this likelihood is
// not positive semidefinite; where the penalty alone holds a maximum up
// against a stronger downward data curvature, the maximum is close to a fold
// where it meets a saddle and Hp turns singular, and V, whose −½ log |Hp|
// grows without bound there, is no longer a usable approximation.
// A NaN gradient or a non-finite value is never taken for convergence.  An
// interruption (core/interrupt.hpp), checked before each Newton iteration,
// ends the solve with QuarnError::interrupted().
//
// With `screen_below` given (a line-search trial whose V only matters when it
// exceeds that value), the solve gives up early once the quadratic model
// shows that it cannot get there: at an iterate β_k whose −H is positive
// definite without a shift, with D = ½gᵀ(−H)⁻¹g the gain the model still
// promises and V_k the value the solve would report if it stopped at β_k,
// V_k + 4D + 1 < screen_below ends the solve with `screened_out` set (β_k,
// V_k in laml; nothing else filled).  The margin allows for a model that
// underestimates the remaining gain fourfold and for the change of log |Hp|
// on the way (both in log-likelihood units).
Result<ShashInnerFit> shash_inner_newton(const ShashProblem& problem, const Vector& rho, const Vector& start,
                                         const ShashFitOptions& options,
                                         std::optional<double> screen_below = std::nullopt);

}  // namespace quarn
