/*
 * Solves two least-squares problems in sequence, the second taking its response from the residuals
 * of the first, so the location fit has to succeed before the scale fit can be set up.
 */
#include "gamlss/shash_start.hpp"

#include <cmath>
#include <utility>

#include "core/fault.hpp"
#include "core/linalg.hpp"

namespace quarn {

namespace {

// log(2.2250738585072014e-308), the working response of an exact zero residual.
constexpr double kLogSmallestNormal = -708.3964185322641;

}  // namespace

Result<Vector> least_squares_fit(const Matrix& x, const Vector& z) {
  QUARN_CHECK(z.size() == x.rows(), "least_squares_fit: right-hand side length differs from the rows of X");
  Matrix gram = Matrix::Zero(x.cols(), x.cols());
  // Fills only the lower triangle of XᵀX; the strict upper triangle stays zero, so gram must not
  // be read as a full matrix.
  gram.selfadjointView<Eigen::Lower>().rankUpdate(x.transpose());
  const Vector v = x.transpose() * z;
  QUARN_TRY(Matrix l, cholesky_factor(std::move(gram)));
  // With XᵀX = LLᵀ, the inner call solves Lu = v and the outer one Lᵀβ = u.
  return solve_upper_triangular(l, solve_lower_triangular(l, v));
}

Result<ShashStart> shash_initial_coefficients(const Matrix& x_mu, const Matrix& x_tau, Index p_eps, Index p_phi,
                                              const Vector& y) {
  QUARN_CHECK(x_tau.rows() == x_mu.rows(), "shash_initial_coefficients: designs differ in their rows");
  ShashStart start;
  QUARN_TRY(start.beta_mu, least_squares_fit(x_mu, y));
  const Vector d = y - x_mu * start.beta_mu;
  Vector z(d.size());
  for (Index i = 0; i < d.size(); ++i) {
    const double a = std::fabs(d[i]);
    // log(0) is −∞, which would spread through Xᵀz into the coefficients; a zero residual enters
    // as about −708.4 instead.
    z[i] = a > 0.0 ? std::log(a) : kLogSmallestNormal;  // a NaN fails the test too
  }
  QUARN_TRY(start.beta_tau, least_squares_fit(x_tau, z));
  start.beta_eps = Vector::Zero(p_eps);
  start.beta_phi = Vector::Zero(p_phi);
  return start;
}

}  // namespace quarn
