// Dense linear-algebra helpers on which the solvers and criteria stand.
//
// All are pure: they read their arguments and return new row-major results.
// A Cholesky factor is a lower-triangular n x n matrix L with an exactly zero
// strict upper triangle and A = L Lᵀ.  Size mismatches between arguments are
// caller bugs and end in an internal fault.
#pragma once

#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"

namespace quarn {

// Lower Cholesky factor of a symmetric matrix (only its lower triangle is
// read).  Failure: SingularSystem "Cholesky failed: {LAPACK text}".
Result<Matrix> cholesky_factor(Matrix a);

// (L of A, x solving A x = b).  The solve runs on the factor of the jittered
// A + δ·diag(A), δ = 1e-12 (a jitter relative to each diagonal entry, so
// that a coefficient in other units, or a column with an offset, gets the
// same relative jitter as in its own units), and is then refined against A
// itself (refined_solve): where A is well conditioned, x is A's own solution
// to rounding; only along directions whose curvature is below ~δ of the
// diagonal (nearly dependent columns) does the jitter keep x bounded.  The
// factor returned is that of the unjittered A.  A that cannot be factored
// fails at the first factorisation, with cholesky_factor's error.
Result<std::pair<Matrix, Vector>> factor_with_jitter(const Matrix& a, const Vector& b);

// The same for a penalised system A = XᵀWX + S (s: S, p x p): the jitter is
// δ of each diagonal entry of the data's part XᵀWX, whose size is recovered
// as |Aᵢᵢ − Sᵢᵢ|.  A jitter relative to the whole diagonal would grow with a
// heavy penalty until it rivalled the data's curvature along the directions
// the penalty leaves free (the linear part of a smooth at a large λ) and
// held the solution short there; relative to the data alone it stays below
// the data's curvature in every direction but those along which the columns
// themselves nearly coincide.
Result<std::pair<Matrix, Vector>> factor_with_jitter(const Matrix& a, const Vector& b, const Matrix& s);

// x solving A x = b from the factor `lj` of a jittered A + J (J a
// non-negative diagonal): x₀ = (A + J)⁻¹b, then steps of iterative
// refinement x += c, c = (A + J)⁻¹(b − A x), each of which shrinks the error
// along a direction of curvature a by J/(a + J).  A step is taken while it
// shrinks the energy cᵀ(b − A x) of the correction at least fourfold from
// the step before (beyond that it is rounding, or a direction the jitter
// holds); the loop ends once that energy is below 1e-30 of xᵀb (the fitted
// values settled to 1e-15), after at most 8 steps.  Both measures are those
// of A's own quadratic form, the same in any units or parameterisation.
// Only A's lower triangle is read.
Vector refined_solve(const Matrix& a, const Matrix& lj, const Vector& b);

// y with L y = b (forward substitution); b may be longer than n.
Vector solve_lower_triangular(const Matrix& l, const Vector& b);
// x with Lᵀ x = y (back substitution reading L column-wise); y may be longer than n.
Vector solve_upper_triangular(const Matrix& l, const Vector& y);

// A⁻¹ = L⁻ᵀ L⁻¹, exactly symmetric.  At orders of 256 and above it checks
// for an interruption (core/interrupt.hpp) between rows and, once one is
// seen, returns an n x n matrix of NaN at once.
Matrix cholesky_inverse(const Matrix& l);
// tr(A⁻¹ B) for the factor L of A; only the leading n x n block of B is read.
double trace_inv_product(const Matrix& l, const Matrix& b);
// log det A = 2 Σ log Lᵢᵢ (0 for an empty factor).
double cholesky_logdet(const Matrix& l);

// S(ρ) = Σⱼ exp(ρⱼ) Sⱼ over the leading p x p blocks.
Matrix assemble_penalty(const std::vector<Matrix>& penalties, const Vector& rho, Index p);

// Xᵀ diag(w), p x n.
Matrix weighted_transpose(const Matrix& x, const Vector& w);
// Xᵀ diag(v) X, p x p, exactly symmetric, for the leading n = rows of X
// entries of v: one blocked pass of weighted_system (core/weighted_gram.hpp),
// level-3 products on cache-sized row blocks and no n x p temporary.
Matrix weighted_crossprod(const Matrix& x, const Vector& v);

}  // namespace quarn
