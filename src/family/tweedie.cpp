#include "family/tweedie.hpp"

#include <cmath>

#include "family/tweedie_series.hpp"

namespace quarn {

double tweedie_decode_p(double v) {
  double p = 1.0 + 1.0 / (std::exp(-v) + 1.0);
  if (1.05 > p) p = 1.05;
  if (1.95 < p) p = 1.95;
  return p;
}

void Tweedie::set_shape_params(const Vector& v) {
  QUARN_CHECK(v.size() >= 1, "src/family/tweedie: empty shape vector");
  QUARN_CHECK(!profile_p || v.size() >= 2, "src/family/tweedie: profile-p shape vector needs [log phi, p_transform]");
  phi = fl(std::exp(v[0]), 1e-6);
  if (profile_p) p = tweedie_decode_p(v[1]);
  if (variance_profile_p) {
    QUARN_CHECK(v.size() >= 2, "src/family/tweedie: profile-p shape vector needs [log phi, p_transform]");
    variance_power = tweedie_decode_p(v[1]);
  }
}

Vector Tweedie::analytic_shape_score_gradient(const Eigen::Ref<const Vector>& y, const Eigen::Ref<const Vector>& mu,
                                              double dp, double r, const std::optional<Vector>& prior_weights) const {
  return quarn::analytic_shape_score_gradient(profile_p, y, mu, p, dp, r, phi, prior_weights);
}

}  // namespace quarn
