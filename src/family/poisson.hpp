// Poisson and quasi-Poisson families, log link.
//
// Both use the same formulas; they differ only outside the inner solve (the
// criteria treat the Poisson scale as known and estimate the quasi-Poisson
// one).  With m = fl(μ, 1e-300):
//   link      ln m                         linkinv  exp(η), no clamp
//   g′(μ)     1/m                          V(μ)     m
//   d(y, μ)   2·(y·ln(y/m) − (y − m)) for y > 0;  2·m for y ≤ 0 or NaN y
//   initial   max(yᵢ, 0.1) (NaN gives 0.1)
// The working weight is aᵢ·m, the working response η + (y − μ)/m, and
// dw/dη = aᵢ·μ (0 under the floor).
#pragma once

#include <cmath>
#include <string_view>

#include "family/family.hpp"
#include "family/vector_math.hpp"

namespace quarn {

struct PoissonLogOps {
  static constexpr WorkingWeights working_weights = WorkingWeights::ExpectedInformation;
  static constexpr bool has_shape_params = false;
  static constexpr bool has_ift_shape_grad = false;
  static constexpr bool has_analytic_shape_grad = false;
  static constexpr bool pirls_takes_rho = false;

  double link(double mu) const { return std::log(fl(mu, 1e-300)); }
  double linkinv(double eta) const { return std::exp(eta); }
  double link_deriv(double mu) const { return 1.0 / fl(mu, 1e-300); }
  double variance(double mu) const { return fl(mu, 1e-300); }
  double unit_deviance(double y, double mu) const {
    const double m = fl(mu, 1e-300);
    if (y > 0.0) return 2.0 * (y * std::log(y / m) - (y - m));
    return 2.0 * m;
  }
  double total_deviance(const Eigen::Ref<const Vector>& y, const Eigen::Ref<const Vector>& mu,
                        const Eigen::Ref<const Vector>& w) const {
    return sum_unit_deviance_n(*this, y, mu, w);
  }

  // Array forms (ArrayFamilyOps).
  void link_n(const double* mu, double* eta, Index n) const {
    for (Index i = 0; i < n; ++i) eta[i] = fl(mu[i], 1e-300);
    log_n(eta, eta, n);
  }
  void linkinv_n(const double* eta, double* mu, Index n) const { exp_n(eta, mu, n); }
  // The loops select between stored values or constants only, never
  // between two computations (which the compiler would not vectorise): for
  // y ≤ 0 (or NaN) the ratio is replaced by 1, whose log 0 then enters the
  // positive-y formula with y taken as 0, giving 2·(0·0 − (0 − m)) = 2·m.
  QUARN_ARRAY_LOOP void unit_deviance_n(const double* y, const double* mu, double* d, Index n) const {
    for (Index i = 0; i < n; ++i) d[i] = y[i] / fl(mu[i], 1e-300);
    for (Index i = 0; i < n; ++i) d[i] = y[i] > 0.0 ? d[i] : 1.0;
    log_n(d, d, n);
    for (Index i = 0; i < n; ++i) {
      const double m = fl(mu[i], 1e-300);
      const double yp = y[i] > 0.0 ? y[i] : 0.0;
      d[i] = 2.0 * (yp * d[i] - (yp - m));
    }
  }
  Vector initial_mu(const Eigen::Ref<const Vector>& y) const {
    return y.unaryExpr([](double v) { return fl(v, 0.1); });
  }

  // The working point in closed form (ArrayFisherPoint): w = a·m, z = η + (y − μ)/m.
  WorkingPoint fisher_point(double y, double mu, double eta, double a) const {
    const double m = fl(mu, 1e-300);
    return {m * a, eta + (y - mu) / m};
  }
  QUARN_ARRAY_LOOP void fisher_point_n(const double* y, const double* mu, const double* eta, const double* a, double* w, double* z,
                      Index n) const {
    if (a == nullptr) {
      for (Index i = 0; i < n; ++i) {
        const double m = fl(mu[i], 1e-300);
        w[i] = m;
        z[i] = eta[i] + (y[i] - mu[i]) / m;
      }
    } else {
      for (Index i = 0; i < n; ++i) {
        const double m = fl(mu[i], 1e-300);
        w[i] = m * a[i];
        z[i] = eta[i] + (y[i] - mu[i]) / m;
      }
    }
  }
  // fisher_point_n's weights alone (ArrayFisherPoint).
  QUARN_ARRAY_LOOP void fisher_weight_n(const double* mu, const double* a, double* w, Index n) const {
    if (a == nullptr) {
      for (Index i = 0; i < n; ++i) w[i] = fl(mu[i], 1e-300);
    } else {
      for (Index i = 0; i < n; ++i) w[i] = fl(mu[i], 1e-300) * a[i];
    }
  }

  double mu_eta(double eta) const { return std::exp(eta); }
  double variance_deriv(double mu) const { return mu > 1e-300 ? 1.0 : 0.0; }
  double link_deriv2(double mu) const { return mu > 1e-300 ? -1.0 / (mu * mu) : 0.0; }
  double working_weight_deriv(double mu) const { return mu > 1e-300 ? mu : 0.0; }
};

// Family type Poisson: scale known (1).  Its inner solve accepts starting coefficients.
struct Poisson : PoissonLogOps {
  static constexpr bool pirls_takes_beta_start = true;
  std::string_view label() const { return "Poisson"; }
};

// Family type QuasiPoisson: scale estimated by the criteria.  Its inner solve
// always starts from the initial means (or the problem's eta_start).
struct QuasiPoisson : PoissonLogOps {
  static constexpr bool pirls_takes_beta_start = false;
  std::string_view label() const { return "QuasiPoisson"; }
};

inline Poisson poisson_log() { return {}; }
inline QuasiPoisson quasipoisson_log() { return {}; }

}  // namespace quarn
