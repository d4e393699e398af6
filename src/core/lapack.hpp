// The thin layer over the LAPACK of the core's OpenBLAS (core/blas.hpp).
//
// Each routine turns LAPACK's status code into a QuarnError::Linalg whose
// message is the layer's own text:
//   info > 0  "Computational failure in LAPACK subroutine: return_code = {info}"
//   info < 0  "Invalid value for LAPACK subroutine {-info}-th argument"
//   non-square input  "Not square: rows({}) != cols({})"
// Callers rewrap that text with their own words (QuarnError::rewrap), e.g.
// SingularSystem "Cholesky failed: {}".
#pragma once

#include "core/error.hpp"
#include "core/types.hpp"

namespace quarn::lapack {

// In-place lower Cholesky factorisation (DPOTRF) of a square row-major
// matrix.  Reads only the lower triangle; on success the lower triangle holds
// L (A = L Lᵀ) and the strict upper triangle is left as it was.
Status potrf_lower(Matrix& a);

struct SymmetricEigen {
  Vector values;   // ascending
  Matrix vectors;  // column j is the unit eigenvector of values[j]
};

// Symmetric eigendecomposition (DSYEV, eigenvalues ascending, with vectors).
// Reads only the lower triangle of `a`.
Result<SymmetricEigen> syev(const Matrix& a);

// Solves A x = b for a general square A (DGETRF then DGETRS, one right-hand side).
Result<Vector> lu_solve(const Matrix& a, const Vector& b);

}  // namespace quarn::lapack
