/*
 * Forwards the double-precision BLAS calls Eigen makes inside quarn to the same routines under
 * their scipy_ names. A call to a symbol such as dgemm_ lands in the hidden definition here, which
 * first passes ensure_single_threaded and then hands on every argument pointer untouched, so
 * results go straight into the caller's arrays. The once flag is the only state kept here. The two
 * text queries take the same gate, while thread_count merely reads the setting.
 */
#include "core/blas.hpp"

#include <mutex>

// Prototypes of Eigen's BLAS back end (the unprefixed names below).
#include <Eigen/Core>

// The prefixed library's own entry points (LP64, OpenBLAS's C interface:
// no hidden string-length arguments).
extern "C" {
// C linkage records no parameter types, so a prototype that disagrees with the library would still
// link and then pass wrong arguments.
void scipy_openblas_set_num_threads(int num_threads);
int scipy_openblas_get_num_threads(void);
char* scipy_openblas_get_config(void);
char* scipy_openblas_get_corename(void);

// Fortran convention: scalars are passed by pointer too, and matrices are column-major with
// leading dimensions counted in doubles.
void scipy_dgemm_(const char*, const char*, const int*, const int*, const int*, const double*, const double*,
                  const int*, const double*, const int*, const double*, double*, const int*);
void scipy_dgemv_(const char*, const int*, const int*, const double*, const double*, const int*, const double*,
                  const int*, const double*, double*, const int*);
void scipy_dsymm_(const char*, const char*, const int*, const int*, const double*, const double*, const int*,
                  const double*, const int*, const double*, double*, const int*);
void scipy_dsymv_(const char*, const int*, const double*, const double*, const int*, const double*, const int*,
                  const double*, double*, const int*);
void scipy_dsyrk_(const char*, const char*, const int*, const int*, const double*, const double*, const int*,
                  const double*, double*, const int*);
void scipy_dtrmm_(const char*, const char*, const char*, const char*, const int*, const int*, const double*,
                  const double*, const int*, double*, const int*);
void scipy_dtrmv_(const char*, const char*, const char*, const int*, const double*, const int*, double*, const int*);
void scipy_dtrsm_(const char*, const char*, const char*, const char*, const int*, const int*, const double*,
                  const double*, const int*, double*, const int*);
void scipy_daxpy_(const int*, const double*, const double*, const int*, double*, const int*);
}

namespace quarn::blas {

void ensure_single_threaded() {
  static std::once_flag once;
  // Concurrent first callers wait here until the setting is made, so none of them can reach the
  // library ahead of it.
  std::call_once(once, [] { scipy_openblas_set_num_threads(1); });
}

std::string library_config() {
  ensure_single_threaded();
  const char* text = scipy_openblas_get_config();
  // Copies the text into an owned string; null becomes an empty one, because building a
  // std::string from a null pointer is undefined.
  return text != nullptr ? std::string(text) : std::string();
}

std::string kernel_family() {
  ensure_single_threaded();
  const char* text = scipy_openblas_get_corename();
  return text != nullptr ? std::string(text) : std::string();
}

// Skips the gate, so asking before any other call reports the setting as it stands and does not
// change it.
int thread_count() { return scipy_openblas_get_num_threads(); }

}  // namespace quarn::blas

// The double-precision routines of Eigen's BLAS back end (every name its
// *_BLAS.h product headers use for double), with the signatures of Eigen's
// own declarations.  Hidden: they resolve inside quarn only.
#define QUARN_BLAS_SHIM extern "C" __attribute__((visibility("hidden")))

// The int result matches Eigen's declaration and carries no status. With nothing transposed, m =
// 2, n = 3 and k = 4 mean a is 2 × 4, b is 4 × 3 and c is 2 × 3.
QUARN_BLAS_SHIM int dgemm_(const char* ta, const char* tb, const int* m, const int* n, const int* k,
                           const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
                           const double* beta, double* c, const int* ldc) {
  quarn::blas::ensure_single_threaded();
  scipy_dgemm_(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  return 0;
}

// m and n describe a as stored: with m = 5, n = 3 and a transposed product, x has 5 entries and y
// has 3.
QUARN_BLAS_SHIM int dgemv_(const char* t, const int* m, const int* n, const double* alpha, const double* a,
                           const int* lda, const double* x, const int* incx, const double* beta, double* y,
                           const int* incy) {
  quarn::blas::ensure_single_threaded();
  scipy_dgemv_(t, m, n, alpha, a, lda, x, incx, beta, y, incy);
  return 0;
}

QUARN_BLAS_SHIM int dsymm_(const char* side, const char* uplo, const int* m, const int* n, const double* alpha,
                           const double* a, const int* lda, const double* b, const int* ldb, const double* beta,
                           double* c, const int* ldc) {
  quarn::blas::ensure_single_threaded();
  scipy_dsymm_(side, uplo, m, n, alpha, a, lda, b, ldb, beta, c, ldc);
  return 0;
}

QUARN_BLAS_SHIM int dsymv_(const char* uplo, const int* n, const double* alpha, const double* a, const int* lda,
                           const double* x, const int* incx, const double* beta, double* y, const int* incy) {
  quarn::blas::ensure_single_threaded();
  scipy_dsymv_(uplo, n, alpha, a, lda, x, incx, beta, y, incy);
  return 0;
}

// Updates only the uplo triangle of c; the other one keeps its old contents, so a caller that
// needs the full matrix must mirror it.
QUARN_BLAS_SHIM int dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
                           const double* a, const int* lda, const double* beta, double* c, const int* ldc) {
  quarn::blas::ensure_single_threaded();
  scipy_dsyrk_(uplo, trans, n, k, alpha, a, lda, beta, c, ldc);
  return 0;
}

// b is both operand and result, so its old contents are lost.
QUARN_BLAS_SHIM int dtrmm_(const char* side, const char* uplo, const char* ta, const char* diag, const int* m,
                           const int* n, const double* alpha, const double* a, const int* lda, double* b,
                           const int* ldb) {
  quarn::blas::ensure_single_threaded();
  scipy_dtrmm_(side, uplo, ta, diag, m, n, alpha, a, lda, b, ldb);
  return 0;
}

QUARN_BLAS_SHIM int dtrmv_(const char* uplo, const char* ta, const char* diag, const int* n, const double* a,
                           const int* lda, double* x, const int* incx) {
  quarn::blas::ensure_single_threaded();
  scipy_dtrmv_(uplo, ta, diag, n, a, lda, x, incx);
  return 0;
}

// Overwrites b with the solution. There is no singularity test: a zero on a non-unit diagonal
// shows up as infinities or NaN, not as an error.
QUARN_BLAS_SHIM int dtrsm_(const char* side, const char* uplo, const char* ta, const char* diag, const int* m,
                           const int* n, const double* alpha, const double* a, const int* lda, double* b,
                           const int* ldb) {
  quarn::blas::ensure_single_threaded();
  scipy_dtrsm_(side, uplo, ta, diag, m, n, alpha, a, lda, b, ldb);
  return 0;
}

QUARN_BLAS_SHIM int daxpy_(const int* n, const double* alpha, const double* x, const int* incx, double* y,
                           const int* incy) {
  quarn::blas::ensure_single_threaded();
  scipy_daxpy_(n, alpha, x, incx, y, incy);
  return 0;
}
