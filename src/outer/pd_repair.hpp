// Positive-definite repair of a Newton system's Hessian block.
#pragma once

#include <optional>

#include "core/lapack.hpp"
#include "core/types.hpp"

namespace quarn {

// ε^0.7 with ε = 2^−52: eigenvalues smaller than this fraction of the largest
// magnitude count as zero, so a repaired matrix has condition number ≤ 1/this.
inline constexpr double kRelativeEigenFloor = 1.1028289493045307e-11;

// The symmetric eigendecomposition of `a` (lower triangle read), or nullopt
// when LAPACK reports a failure or returns any non-finite eigenvalue or
// eigenvector entry: LAPACK can "succeed" on non-finite input with NaN
// output, which is of no use to either caller.
std::optional<lapack::SymmetricEigen> finite_symmetric_eigen(const Matrix& a);

// A symmetric positive-definite matrix close to the square matrix `a`, so that
// a Newton solve with it always gives a descent direction.  Never fails and
// never modifies `a`.
//   - 0 x 0: an empty matrix;
//   - 1 x 1: [max(|a₀₀|, floor)] (a NaN entry gives the floor);
//   - otherwise the symmetrised a, S = (a + aᵀ)/2, rebuilt from its
//     eigenvectors with each eigenvalue λ replaced by
//     max(|λ|, floor, kRelativeEigenFloor · max_k |λ_k|): negative curvature
//     is reflected, not clipped, and tiny eigenvalues are lifted.  When the
//     eigendecomposition fails or is not finite (non-finite entries) S is
//     returned with each diagonal entry
//     replaced by max(|S_ii|, floor).
// Here max(a, b) with exactly one NaN argument is the other one.
Matrix make_positive_definite(const Matrix& a, double floor);

}  // namespace quarn
