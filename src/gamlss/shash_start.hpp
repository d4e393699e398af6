// Starting coefficients of the sinh-arcsinh fit: two unpenalised least-squares
// fits, the location block to the response and the scale block to the log
// absolute residuals; the skewness and tail blocks start at zero (ε = 0,
// δ = 1: the symmetric member with Gaussian tails).
#pragma once

#include "core/error.hpp"
#include "core/types.hpp"

namespace quarn {

struct ShashStart {
  Vector beta_mu;   // p_mu
  Vector beta_tau;  // p_tau
  Vector beta_eps;  // p_eps zeros
  Vector beta_phi;  // p_phi zeros
};

// argmin ‖z − Xβ‖² by the normal equations XᵀX β = Xᵀz and a Cholesky factor
// of XᵀX (no ridge); a factor that fails is SingularSystem "Cholesky failed: {}".
Result<Vector> least_squares_fit(const Matrix& x, const Vector& z);

// beta_mu fits y on X_mu; with residuals d = y − X_mu beta_mu, beta_tau fits
// z_i = log |d_i| on X_tau, where an exactly zero (or NaN) residual gives
// z_i = log of the smallest positive normal double.  Either fit's error is
// returned unchanged.
Result<ShashStart> shash_initial_coefficients(const Matrix& x_mu, const Matrix& x_tau, Index p_eps, Index p_phi,
                                              const Vector& y);

}  // namespace quarn
