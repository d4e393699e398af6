/*
 * Makes a Newton matrix usable for a solve by rebuilding it from its eigenvectors with positive
 * eigenvalues held off zero. The input is symmetrised first, then decomposed. Without a finite
 * decomposition only the diagonal is lifted.
 */
#include "outer/pd_repair.hpp"

#include <cmath>

#include "core/fault.hpp"
#include "core/lapack.hpp"
#include "outer/nan_math.hpp"

namespace quarn {

using outer_math::nan_max;

std::optional<lapack::SymmetricEigen> finite_symmetric_eigen(const Matrix& a) {
  auto eig = lapack::syev(a);
  if (!eig.ok()) return std::nullopt;
  lapack::SymmetricEigen e = std::move(eig).value();
  if (!e.values.allFinite() || !e.vectors.allFinite()) return std::nullopt;
  return e;
}

Matrix make_positive_definite(const Matrix& a, double floor) {
  QUARN_CHECK(a.rows() == a.cols(), "make_positive_definite: matrix is not square");
  const Index n = a.rows();
  if (n == 0) return a;
  if (n == 1) {
    Matrix out(1, 1);
    out(0, 0) = nan_max(std::abs(a(0, 0)), floor);
    return out;
  }

  Matrix s = a;
  for (Index i = 0; i < n; ++i)
    for (Index j = i + 1; j < n; ++j) {
      const double avg = 0.5 * (a(i, j) + a(j, i));
      s(i, j) = avg;
      s(j, i) = avg;
    }

  const auto eig = finite_symmetric_eigen(s);
  if (!eig) {
    // The off-diagonal averages stay as they are here; only the diagonal is made positive.
    for (Index i = 0; i < n; ++i) s(i, i) = nan_max(std::abs(s(i, i)), floor);
    return s;
  }
  const lapack::SymmetricEigen& e = *eig;
  QUARN_CHECK(e.values.size() == n && e.vectors.rows() == n && e.vectors.cols() == n,
              "make_positive_definite: eigendecomposition has the wrong size");

  double largest = 0.0;
  for (Index k = 0; k < n; ++k) {
    const double mag = std::abs(e.values[k]);
    if (mag > largest) largest = mag;
  }
  // With eigenvalues -4 and 1e-20 and floor 1e-8, the relative part is about 4.4e-11, so lower is
  // 1e-8 and the rebuilt eigenvalues are 4 and 1e-8. For a zero matrix, largest stays 0 and floor
  // decides.
  const double lower = nan_max(kRelativeEigenFloor * largest, floor);

  Matrix r = Matrix::Zero(n, n);
  // Adds d · v vᵀ for each eigenvector v, a column of e.vectors.
  for (Index k = 0; k < n; ++k) {
    const double d = nan_max(std::abs(e.values[k]), lower);
    for (Index i = 0; i < n; ++i) {
      const double vid = e.vectors(i, k) * d;
      for (Index j = 0; j < n; ++j) r(i, j) += vid * e.vectors(j, k);
    }
  }
  return r;
}

}  // namespace quarn
