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

// (L of A, x solving (A + δI) x = b) with δ = 1e-12 · max|Aᵢᵢ| (NaN
// entries skipped): relative to A's own scale, never to the units of the data.
// The factor returned is that of the unjittered A; only the solve is jittered.
Result<std::pair<Matrix, Vector>> factor_with_jitter(const Matrix& a, const Vector& b);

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
