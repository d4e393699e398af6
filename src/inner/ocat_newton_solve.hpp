// The inner solve of the ordered categorical family.
//
// For one vector ρ of log smoothing parameters, ocat_newton_solve finds β
// minimising Σᵢ aᵢ·Dᵢ(ηᵢ) + βᵀSβ (η = Xβ, Dᵢ = −2·ln P̃ᵢ, S = Σⱼ exp(ρⱼ)·Sⱼ)
// by Newton's method on η: each iteration solves the penalised weighted
// least-squares system of the Newton weights and working responses of the
// family (family/ocat.hpp), with the ridge ε·max(1, max diag XᵀWX) on the
// diagonal, ε = (√M + 1)·1e-5 for M penalties, and halves the step as PIRLS
// does.  Convergence: the largest coefficient change of an accepted step is
// below `tol` (absolute), from the second iteration on.
#pragma once

#include "core/error.hpp"
#include "family/ocat.hpp"
#include "inner/pirls.hpp"

namespace quarn {

// The ridge factor ε = (√M + 1)·1e-5.
double ocat_ridge_factor(std::size_t n_penalties);

// Σᵢ aᵢ·Dᵢ at η for the problem's response and Ocat value.
double ocat_deviance(const PirlsProblem<Ocat>& problem, const Eigen::Ref<const Vector>& eta,
                     const Eigen::Ref<const Vector>& a);
// d1, d2 of every observation at η (no prior weights).
OcatNewtonDerivatives ocat_newton_derivatives(const PirlsProblem<Ocat>& problem, const Eigen::Ref<const Vector>& eta);

// ocat_newton_solve(problem, ρ) → InnerFit, or the unchanged SingularSystem
// "Cholesky failed: {}" of a factorisation that fails (inside the loop or
// after it).  Reads the problem's penalties, x, y, family, prior_weights,
// eta_start, max_iter and tol (absolute, on the coefficients); ρ has one
// entry per penalty.  The result: `mu` a copy of `eta`; working weights,
// working response and pearson at the final η; `factor` the Cholesky factor
// of the ridged H = XᵀWX + S at the final η (the ridge scaled by the diagonal
// of XᵀWX + S there); `dw_deta` and `x` absent.  Reaching max_iter is not an
// error (converged = false).  An interruption seen between iterations
// (core/interrupt.hpp) ends the solve with QuarnError::interrupted().
Result<InnerFit> ocat_newton_solve(const PirlsProblem<Ocat>& problem, const Vector& rho);

}  // namespace quarn
