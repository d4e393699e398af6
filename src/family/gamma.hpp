// Gamma families: inverse link (canonical) and log link, each its own family
// value with its own inner-solve instance; both labelled "Gamma".
//
// Shared by both links, with y′ = fl(y, 1e-300), μ′ = fl(μ, 1e-300):
//   V(μ)      fl(μ², 1e-300)
//   d(y, μ)   2·(ln(μ′/y′) + (y′ − μ′)/μ′)   (one logarithm, of the quotient)
//   initial   fl(yᵢ, 0.001)  (also the inverse Gaussian start)
// Inverse link, s = fl(μ², 1e-300):
//   link 1/fl(μ, 1e-300); linkinv 1/η̃ with η̃ = ±fl(|η|, 1e-300) keeping the
//   sign of η (η = ±0 and NaN give μ = 1e300; negative η gives a negative μ,
//   not clamped); g′(μ) = −1/s.  Working weight aᵢ·s, dw/dη = −2aᵢμ³.
//   Its domain is η > 0 (valid_eta): the inner solve keeps η there.
// Log link:
//   link ln fl(μ, 1e-300); linkinv exp(η), no clamp; g′(μ) = 1/fl(μ, 1e-300)
//   (a floor of its own).  Working weight aᵢ wherever μ² ≥ 1e-300, dw/dη = 0 there.
#pragma once

#include <cmath>
#include <limits>
#include <string_view>

#include "family/family.hpp"

namespace quarn {

enum class GammaLink { Inverse, Log };

template <GammaLink L>
struct Gamma {
  static constexpr GammaLink gamma_link = L;
  static constexpr WorkingWeights working_weights = WorkingWeights::ExpectedInformation;
  static constexpr bool has_shape_params = false;
  static constexpr bool has_ift_shape_grad = false;
  static constexpr bool has_analytic_shape_grad = false;
  static constexpr bool pirls_takes_beta_start = true;
  static constexpr bool pirls_takes_rho = false;

  double link(double mu) const {
    if constexpr (L == GammaLink::Inverse) return 1.0 / fl(mu, 1e-300);
    else return std::log(fl(mu, 1e-300));
  }
  double linkinv(double eta) const {
    if constexpr (L == GammaLink::Inverse) {
      const double mag = fl(std::abs(eta), 1e-300);
      return 1.0 / (eta < 0.0 ? -mag : mag);
    } else {
      return std::exp(eta);
    }
  }
  // The inverse link's means are positive only for η > 0: a step to η ≤ 0
  // would give a negative (or infinite) mean, which the deviance cannot score.
  bool valid_eta(double eta) const
    requires(L == GammaLink::Inverse)
  {
    return eta > 0.0 && eta <= std::numeric_limits<double>::max();
  }
  double link_deriv(double mu) const {
    if constexpr (L == GammaLink::Inverse) return -1.0 / fl(mu * mu, 1e-300);
    else return 1.0 / fl(mu, 1e-300);
  }
  double variance(double mu) const { return fl(mu * mu, 1e-300); }
  double unit_deviance(double y, double mu) const {
    const double yp = fl(y, 1e-300);
    const double mp = fl(mu, 1e-300);
    return (std::log(mp / yp) + (yp - mp) / mp) * 2.0;
  }
  double total_deviance(const Eigen::Ref<const Vector>& y, const Eigen::Ref<const Vector>& mu,
                        const Eigen::Ref<const Vector>& w) const {
    return sum_unit_deviance(*this, y, mu, w);
  }
  Vector initial_mu(const Eigen::Ref<const Vector>& y) const {
    return y.unaryExpr([](double v) { return fl(v, 0.001); });
  }
  std::string_view label() const { return "Gamma"; }

  double mu_eta(double eta) const {
    if constexpr (L == GammaLink::Inverse) {
      if (!(std::abs(eta) > 1e-300)) return 0.0;
      return -1.0 / (eta * eta);
    } else {
      return std::exp(eta);
    }
  }
  double variance_deriv(double mu) const { return mu * mu > 1e-300 ? 2.0 * mu : 0.0; }
  double link_deriv2(double mu) const {
    if constexpr (L == GammaLink::Inverse) return mu * mu > 1e-300 ? 2.0 / (mu * mu * mu) : 0.0;
    else return mu > 1e-300 ? -1.0 / (mu * mu) : 0.0;
  }
  double working_weight_deriv(double mu) const {
    if constexpr (L == GammaLink::Inverse) {
      // w = μ², dμ/dη = −μ².
      return mu * mu > 1e-300 ? -2.0 * mu * mu * mu : 0.0;
    } else {
      if (mu * mu > 1e-300) return 0.0;  // w = 1
      if (mu > 1e-300) return 2.0 * (mu * mu / 1e-300);  // w = μ²/1e-300 under the variance floor
      return 0.0;
    }
  }
};

using GammaInverse = Gamma<GammaLink::Inverse>;
using GammaLog = Gamma<GammaLink::Log>;

inline GammaInverse gamma_inverse() { return {}; }
inline GammaLog gamma_log() { return {}; }

}  // namespace quarn
