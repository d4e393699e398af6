// The inner solve of the ordered categorical family.
//
// For one vector ρ of log smoothing parameters, ocat_newton_solve finds β
// minimising Σᵢ aᵢ·Dᵢ(ηᵢ) + βᵀSβ (η = Xβ, Dᵢ = −2·ln P̃ᵢ, S = Σⱼ exp(ρⱼ)·Sⱼ)
// by Newton's method: each iteration solves H·Δ = r − Sβ, H = XᵀWX + S with
// the Newton weights of the family (family/ocat.hpp) and r = Xᵀ(−½a∘∂D/∂η),
// and halves the step as PIRLS does; the first step, from a starting η that
// is not X·β, is the working-response solve H·β = XᵀWz.  No ridge enters
// the objective: the fixed point is the exact stationary point, in any units
// of the columns of X.  Convergence: the largest change of η over an accepted
// step is below `tol` (absolute: η is in the units the cut points fix), from
// the second iteration on.
#pragma once

#include "core/error.hpp"
#include "family/ocat.hpp"
#include "inner/pirls.hpp"

namespace quarn {

// The lower Cholesky factor of the symmetric h, or, where h is not
// numerically positive definite, that of h + δ·diag(h) with the smallest δ of
// 1e-13, 1e-11, … 1e-3 that factors: a jitter relative to each diagonal
// entry (a diagonal entry that is not positive takes the largest one), so it
// belongs to no units of the data.  Failure: the SingularSystem of the plain
// factorisation when none factors.
Result<Matrix> factor_with_relative_jitter(const Matrix& h);

// Σᵢ aᵢ·Dᵢ at η for the problem's response and Ocat value.
double ocat_deviance(const PirlsProblem<Ocat>& problem, const Eigen::Ref<const Vector>& eta,
                     const Eigen::Ref<const Vector>& a);
// d1, d2 of every observation at η (no prior weights).
OcatNewtonDerivatives ocat_newton_derivatives(const PirlsProblem<Ocat>& problem, const Eigen::Ref<const Vector>& eta);

// ocat_newton_solve(problem, ρ) → InnerFit, or the unchanged SingularSystem
// "Cholesky failed: {}" of a factorisation that fails (inside the loop or
// after it).  Reads the problem's penalties, x, y, family, prior_weights,
// eta_start, max_iter and tol (absolute, on η); ρ has one entry per penalty.
// The result: `mu` a copy of `eta`; working weights, working response and
// pearson at the final η; `factor` the Cholesky factor of H = XᵀWX + S at the
// final η (factor_with_relative_jitter: jittered only where H is singular,
// a design whose unpenalised columns are not identifiable); `dw_deta` and
// `x` absent.  Reaching max_iter is not an
// error (converged = false).  An interruption seen between iterations
// (core/interrupt.hpp) ends the solve with QuarnError::interrupted().
Result<InnerFit> ocat_newton_solve(const PirlsProblem<Ocat>& problem, const Vector& rho);

}  // namespace quarn
