// Gaussian family, identity link.
//
// η = μ, V = 1, g′ = 1, d(y, μ) = (y − μ)²; the working weights are the prior
// weights and the working response is y.  The family is never fitted by
// PIRLS: its inner solve is the closed form of inner/gaussian_solve.hpp.  It
// needs no initial mean (initial_mu returns a copy of y), no clamps, no
// floors and no step check, and places no restriction on the response.
#pragma once

#include <string_view>

#include "family/family.hpp"

namespace quarn {

struct Gaussian {
  static constexpr WorkingWeights working_weights = WorkingWeights::ExpectedInformation;
  static constexpr bool has_shape_params = false;
  static constexpr bool has_ift_shape_grad = false;
  static constexpr bool has_analytic_shape_grad = false;

  double link(double mu) const { return mu; }
  double linkinv(double eta) const { return eta; }
  double link_deriv(double) const { return 1.0; }
  double variance(double) const { return 1.0; }
  double unit_deviance(double y, double mu) const {
    const double r = y - mu;
    return r * r;
  }
  double total_deviance(const Eigen::Ref<const Vector>& y, const Eigen::Ref<const Vector>& mu,
                        const Eigen::Ref<const Vector>& w) const {
    return sum_unit_deviance(*this, y, mu, w);
  }
  Vector initial_mu(const Eigen::Ref<const Vector>& y) const { return y; }
  std::string_view label() const { return "Gaussian"; }

  double mu_eta(double) const { return 1.0; }
  double variance_deriv(double) const { return 0.0; }
  double link_deriv2(double) const { return 0.0; }
  double working_weight_deriv(double) const { return 0.0; }
};

inline Gaussian gaussian_identity() { return {}; }

}  // namespace quarn
