/*
 * Runs Fortran Cholesky, symmetric eigen and LU routines on row-major matrices. Each entry point
 * rejects a non-square input, narrows the order to int and returns early on order 0, then calls
 * blas::ensure_single_threaded() ahead of its first LAPACK call. potrf_lower factors in the
 * caller's buffer, while syev and lu_solve work on column-major copies, since LAPACK overwrites
 * its input. A nonzero info ends the routine through status_error.
 */
#include "core/lapack.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/blas.hpp"

// Fortran LAPACK prototypes of the core's prefixed OpenBLAS (core/blas.hpp;
// LP64, gfortran calling convention: the lengths of character arguments
// follow as hidden trailing arguments).
extern "C" {
void scipy_dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t uplo_len);
void scipy_dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
            double* work, const int* lwork, int* info, std::size_t jobz_len, std::size_t uplo_len);
void scipy_dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void scipy_dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda,
             const int* ipiv, double* b, const int* ldb, int* info, std::size_t trans_len);
}

namespace quarn::lapack {
namespace {

// Expects a nonzero info: 0 would fall through to the invalid-argument text.
QuarnError status_error(int info) {
  if (info > 0) {
    return QuarnError::linalg("Computational failure in LAPACK subroutine: return_code = " +
                              std::to_string(info));
  }
  return QuarnError::linalg("Invalid value for LAPACK subroutine " + std::to_string(-info) +
                            "-th argument");
}

std::optional<QuarnError> square_error(const Matrix& a) {
  if (a.rows() != a.cols()) {
    return QuarnError::linalg("Not square: rows(" + std::to_string(a.rows()) + ") != cols(" +
                              std::to_string(a.cols()) + ")");
  }
  return std::nullopt;
}

int lapack_int(Index n) {
  QUARN_CHECK(n <= std::numeric_limits<int>::max(), "matrix order exceeds the LAPACK integer range");
  return static_cast<int>(n);
}

}  // namespace

// A row-major buffer read as column-major is the transpose, so its upper
// triangle is our lower triangle: factoring it with uplo 'U' (A = UᵀU) leaves
// Uᵀ = L in our lower triangle without transposing the buffer.
Status potrf_lower(Matrix& a) {
  if (auto e = square_error(a)) return *e;
  const int n = lapack_int(a.rows());
  if (n == 0) return ok_status();
  const int lda = n;
  int info = 0;
  blas::ensure_single_threaded();
  // A failed factorisation may leave the lower triangle partly overwritten, so a caller that still
  // needs A must keep its own copy.
  scipy_dpotrf_("U", &n, a.data(), &lda, &info, 1);
  if (info != 0) return status_error(info);
  return ok_status();
}

Result<SymmetricEigen> syev(const Matrix& a) {
  if (auto e = square_error(a)) return *e;
  const int n = lapack_int(a.rows());
  SymmetricEigen out;
  out.values.resize(n);
  if (n == 0) {
    out.vectors.resize(0, 0);
    return out;
  }
  // Column-major copy of the symmetric matrix from its lower triangle.
  std::vector<double> buf(static_cast<std::size_t>(n) * n);
  // Entry (i, j) goes to buf[j·n + i], and for i < j its mirror a(j, i) is read instead. With n =
  // 3, entry (0, 2) lands at index 6 and takes a(2, 0).
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) buf[static_cast<std::size_t>(j) * n + i] = i >= j ? a(i, j) : a(j, i);
  const int lda = n;
  int info = 0;
  int lwork = -1;
  double query = 0.0;
  blas::ensure_single_threaded();
  // With lwork = -1 this call only reports the best workspace size, as a double in query; buf is
  // not factored yet.
  scipy_dsyev_("V", "L", &n, buf.data(), &lda, out.values.data(), &query, &lwork, &info, 1, 1);
  if (info != 0) return status_error(info);
  lwork = std::max(1, static_cast<int>(query));
  std::vector<double> work(static_cast<std::size_t>(lwork));
  // Replaces buf with the eigenvectors, each one a contiguous run of n doubles.
  scipy_dsyev_("V", "L", &n, buf.data(), &lda, out.values.data(), work.data(), &lwork, &info, 1, 1);
  if (info != 0) return status_error(info);
  out.vectors.resize(n, n);
  // Turns run j of buf into column j of the row-major result, matching values[j].
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) out.vectors(i, j) = buf[static_cast<std::size_t>(j) * n + i];
  return out;
}

Result<Vector> lu_solve(const Matrix& a, const Vector& b) {
  if (auto e = square_error(a)) return *e;
  const int n = lapack_int(a.rows());
  QUARN_CHECK(b.size() == a.rows(), "lu_solve: right-hand side length differs from the matrix order");
  if (n == 0) return Vector(0);
  // Column-major copy.
  std::vector<double> buf(static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) buf[static_cast<std::size_t>(j) * n + i] = a(i, j);
  std::vector<int> ipiv(static_cast<std::size_t>(n));
  int info = 0;
  blas::ensure_single_threaded();
  // A positive info means an exactly zero pivot; returning then keeps dgetrs from dividing by it.
  scipy_dgetrf_(&n, &n, buf.data(), &n, ipiv.data(), &info);
  if (info != 0) return status_error(info);
  // dgetrs overwrites the right-hand side with the solution, so x starts as a copy of b.
  Vector x = b;
  const int nrhs = 1;
  scipy_dgetrs_("N", &n, &nrhs, buf.data(), &n, ipiv.data(), x.data(), &n, &info, 1);
  if (info != 0) return status_error(info);
  return x;
}

}  // namespace quarn::lapack
