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

namespace {

// The transform at which the decoded power reaches `end` (1.05 or 1.95): the
// innermost v that decodes to exactly `end` (found by ulp steps from
// ln((end − 1)/(2 − end)); the unclamped power moves by about a tenth of its
// own ulp per ulp of v there, so a few dozen steps), moved 16 ulps outwards
// so that an exp rounded one way or the other still decodes it to `end`.
double transform_end(double end) {
  const bool upper = end > 1.5;
  const double outwards = upper ? HUGE_VAL : -HUGE_VAL;
  const double inwards = -outwards;
  auto at_end = [&](double v) { return tweedie_decode_p(v) == end; };
  double v = std::log((end - 1.0) / (2.0 - end));
  for (int i = 0; i < 4096 && !at_end(v); ++i) v = std::nextafter(v, outwards);
  for (int i = 0; i < 4096 && at_end(std::nextafter(v, inwards)); ++i) v = std::nextafter(v, inwards);
  QUARN_CHECK(at_end(v), "tweedie_p_transform_range: no transform decodes to the end of the clamp");
  for (int i = 0; i < 16; ++i) v = std::nextafter(v, outwards);
  return v;
}

}  // namespace

TweedieTransformRange tweedie_p_transform_range() {
  static const TweedieTransformRange range{transform_end(1.05), transform_end(1.95)};
  return range;
}

void Tweedie::set_shape_params(const Vector& v) {
  QUARN_CHECK(v.size() >= 1, "src/family/tweedie: empty shape vector");
  QUARN_CHECK(!profile_p || v.size() >= 2, "src/family/tweedie: profile-p shape vector needs [log phi, p_transform]");
  phi = fl(std::exp(v[0]), 1e-6);
  if (profile_p) {
    p = tweedie_decode_p(v[1]);
    const TweedieTransformRange range = tweedie_p_transform_range();
    p_clamped = !(v[1] >= range.lower && v[1] <= range.upper);
  }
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
