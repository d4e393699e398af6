/*
 * Builds the criterion's error texts, inverts its curvature matrices and resets an evaluation at
 * an infeasible point. The inversions form a chain: one assembles S(ρ), the next adds the weighted
 * cross-product of X, and the last symmetrises and factorises the sum. A false return can leave
 * the outputs already written, so they may be read only after true.
 */
#include "score/envelope/evaluation.hpp"

#include <cmath>
#include <string>

#include "core/format.hpp"

namespace quarn::envelope_detail {

QuarnError non_finite_error(const char* what, const Vector& rho) {
  return non_finite_error_in("REML criterion", what, "rho", rho);
}

QuarnError non_finite_error_in(const char* criterion, const char* what, const char* point, const Vector& at) {
  std::string text = criterion;
  text += ": non-finite ";
  text += what;
  text += " at ";
  text += point;
  text += " = [";
  for (Index j = 0; j < at.size(); ++j) {
    if (j > 0) text += ", ";
    text += format_real(at[j]);
  }
  text += "]";
  return QuarnError::linalg(std::move(text));
}

bool invert_weighted_system(const Matrix& x, const Vector& w, const std::vector<Matrix>& penalties,
                            const Vector& rho, bool allow_indefinite, Matrix& inverse, double& half_log_det) {
  Matrix h = assemble_penalty(penalties, rho, x.cols());
  return invert_weighted_matrix(x, w, std::move(h), allow_indefinite, &inverse, half_log_det);
}

bool invert_weighted_matrix(const Matrix& x, const Vector& w, Matrix h, bool allow_indefinite, Matrix* inverse,
                            double& half_log_det) {
  // weighted_grams takes one weight vector per column, hence the one-column matrix and the single
  // Gram taken from the result.
  Matrix wv(w.size(), 1);
  wv.col(0) = w;
  h += weighted_grams(x, wv)[0];
  return invert_symmetric(std::move(h), allow_indefinite, inverse, half_log_det);
}

bool invert_symmetric(Matrix h, bool allow_indefinite, Matrix* inverse, double& half_log_det) {
  const Index p = h.rows();
  // Without eval() the sum would overwrite h while its transpose is still being read.
  h = (h + h.transpose()).eval() * 0.5;

  // The factorisation overwrites its argument, so h stays intact for the eigenvalue route.
  Matrix l = h;
  if (lapack::potrf_lower(l).ok()) {
    l.triangularView<Eigen::StrictlyUpper>().setZero();
    double s = 0.0;
    for (Index i = 0; i < p; ++i) {
      const double d = l(i, i);
      // A pivot this small (or not a number) leaves no usable inverse.
      if (!std::isfinite(d) || !(std::abs(d) >= 1e-300)) return false;
      // ½·log|H| is the plain sum of the pivots' logs, since |H| is the product of their squares:
      // diag(4, 9) has pivots 2 and 3, giving log 6 = ½·log 36.
      s += std::log(d);
    }
    half_log_det = s;
    if (inverse == nullptr) return true;
    *inverse = cholesky_inverse(l);
    return inverse->allFinite();
  }
  if (!allow_indefinite) return false;
  auto eig = lapack::syev(h);
  if (!eig.ok()) return false;
  const Vector& e = eig.value().values;
  double s = 0.0;
  for (Index k = 0; k < e.size(); ++k) {
    if (!std::isfinite(e[k]) || !(std::abs(e[k]) >= 1e-300)) return false;
    s += std::log(std::abs(e[k]));
  }
  // Eigenvalues are not squared pivots, so the half is applied here: 4 and −1 give ½·log 4.
  half_log_det = 0.5 * s;
  if (inverse == nullptr) return true;
  const Matrix& v = eig.value().vectors;
  // Signed eigenvalues: the inverse of an indefinite matrix, so that its
  // traces are the derivatives of log|det H|.
  Matrix inv = v * e.cwiseInverse().asDiagonal() * v.transpose();
  *inverse = (inv + inv.transpose()) * 0.5;
  return inverse->allFinite();
}

void make_infeasible(Evaluation& ev, Index m) {
  EnvelopeScore& es = ev.es;
  es.gradient = Vector::Zero(m);
  es.score = kEnvelopeInfeasibleScore;
  es.bsb_per_term = Vector::Zero(m);
  es.trace = Vector::Zero(m);
  es.dphi_drho.reset();
  // With no rows, it fails the size test that guards store_warm_start.
  es.hinv = Matrix(0, 0);
  es.phi = 1.0;
  es.hessian_by_differences = false;
  ev.feasible = false;
  // observed_information runs before the infeasibility test and may already have set these.
  ev.use_obs = false;
  ev.obs_inv = Matrix(0, 0);
}

}  // namespace quarn::envelope_detail
