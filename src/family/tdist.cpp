/*
 * Evaluates the scaled t family over whole vectors: working weights, starting means, deviance
 * derivatives for the shape search, and the normalising constant's gradient. Per-row work is
 * independent, apart from the starting means, which first need a median and spread of all of y.
 * Both derivative routines use the shape order [log σ², log(ν − 3)], so column or entry 0 belongs
 * to σ² and 1 to ν.
 */
#include "family/tdist.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quarn {

TDistWorking tdist_working_weights(const Eigen::Ref<const Vector>& y, const Eigen::Ref<const Vector>& mu,
                                   const Eigen::Ref<const Vector>& eta, const Eigen::Ref<const Vector>& a, double nu,
                                   double sigma2) {
  const Index n = y.size();
  QUARN_CHECK(mu.size() >= n && eta.size() >= n && a.size() >= n,
              "tdist_working_weights: mu, eta or weights shorter than y");
  // Built once for all rows; the prior weight scales w but leaves z alone.
  const TDist family = tdist_identity(nu, sigma2);
  TDistWorking out{Vector(n), Vector(n)};
  for (Index i = 0; i < n; ++i) {
    const WorkingPoint wp = family.custom_working_point(y[i], mu[i], eta[i], a[i]);
    out.w[i] = wp.w;
    out.z[i] = wp.z;
  }
  return out;
}

std::optional<Level1ShapeDerivatives> level1_shape_derivatives(const Eigen::Ref<const Vector>& y,
                                                               const Eigen::Ref<const Vector>& mu,
                                                               const std::optional<Vector>& a, double nu,
                                                               double sigma2) {
  const Index n = y.size();
  QUARN_CHECK(mu.size() >= n, "level1_shape_derivatives: mu shorter than y");
  QUARN_CHECK(!a || a->size() >= n, "level1_shape_derivatives: prior weights shorter than y");
  // Chain rule: ∂s/∂θ₀ = s and ∂ν/∂θ₁ = t, so v is u·∂s/∂θ₁. With ν = 5, σ² = 1, r = 1: s = 5, t =
  // 2, u = 6, v = 12, g = 6, giving d_theta(i, 0) = −1 at unit weight.
  const double s = nu * sigma2;
  const double t = nu - 3.0;
  const double u = 1.0 + nu;
  const double v = sigma2 * t * u;
  Level1ShapeDerivatives out{Vector(n), Matrix(n, 2), Matrix(n, 2), Matrix(n, 2)};
  for (Index i = 0; i < n; ++i) {
    const double e = a ? (*a)[i] : 1.0;
    const double r = y[i] - mu[i];
    const double r2 = r * r;
    const double g = s + r2;
    const double g2 = g * g;
    const double g3 = g2 * g;
    const double log_term = s > 0.0 ? std::log(r2 / s + 1.0) : 0.0;
    out.d3_mu[i] = 4.0 * e * u * r * (3.0 * s - r2) / g3;
    out.d_theta(i, 0) = -e * u * r2 / g;
    out.d_theta(i, 1) = e * t * (log_term - u * r2 / (nu * g));
    out.d2_theta_mu(i, 0) = 2.0 * e * u * r * s / g2;
    out.d2_theta_mu(i, 1) = e * (-2.0 * r) * (t * g - v) / g2;
    out.d3_theta_mu2(i, 0) = 2.0 * e * u * s * (3.0 * r2 - s) / g3;
    out.d3_theta_mu2(i, 1) = 2.0 * e * ((3.0 * r2 - s) * v + (s - r2) * t * g) / g3;
  }
  return out;
}

Vector TDist::initial_mu(const Eigen::Ref<const Vector>& y) const {
  Vector mu = y.unaryExpr([](double v) { return v == 0.0 ? 0.1 : v; });
  std::vector<double> finite;
  finite.reserve(static_cast<std::size_t>(mu.size()));
  for (Index i = 0; i < mu.size(); ++i)
    if (std::isfinite(mu[i])) finite.push_back(mu[i]);
  // With no finite value, size() − 1 below would wrap around, being unsigned.
  if (finite.empty()) return mu;
  // The lower median for an even count. The iterator stays valid for both selections because the
  // vector is reordered and overwritten but never resized.
  const auto mid = finite.begin() + static_cast<std::ptrdiff_t>((finite.size() - 1) / 2);
  std::nth_element(finite.begin(), mid, finite.end());
  // Copied out because the next loop overwrites the element.
  const double centre = *mid;
  // Halved before the difference, so that it cannot overflow.
  for (double& v : finite) v = std::abs(v * 0.5 - centre * 0.5);
  std::nth_element(finite.begin(), mid, finite.end());
  // For y = {1, 2, 3, 4, 1e12} the centre is 3 and the halved deviation 0.5, so reach ≈ 1482.6 and
  // 1e12 starts near 1485.6.
  const double reach = kStartReach * 1.482602218505602 * (*mid * 2.0);
  // A zero reach would collapse every finite start onto the median.
  if (!(reach > 0.0) || !std::isfinite(reach)) return mu;
  const double lo = centre - reach;
  const double hi = centre + reach;
  for (Index i = 0; i < mu.size(); ++i)
    if (std::isfinite(mu[i])) mu[i] = std::clamp(mu[i], lo, hi);
  return mu;
}

std::optional<Level1ShapeDerivatives> TDist::level1_shape_derivatives(const Eigen::Ref<const Vector>& y,
                                                                      const Eigen::Ref<const Vector>& mu,
                                                                      const std::optional<Vector>& a) const {
  // Qualified because the member's own name hides the free function here.
  return quarn::level1_shape_derivatives(y, mu, a, nu, sigma2);
}

Vector tdist_nu_terms(u64 n, const std::optional<Vector>& a, double nu) {
  double b = static_cast<double>(n);
  if (a) {
    QUARN_CHECK(a->size() >= static_cast<Index>(n), "tdist_nu_terms: prior weights shorter than n");
    b = a->head(static_cast<Index>(n)).sum();
  }
  const double psi1 = digamma((nu + 1.0) / 2.0);
  const double psi2 = digamma(nu / 2.0);
  Vector out(2);
  out[0] = -0.5 * b;
  // The factor ν − 3 is dν/dθ₁; σ² does not enter.
  out[1] = b * (-0.5 * (nu - 3.0) / nu + 0.5 * (nu - 3.0) * (psi1 - psi2));
  return out;
}

}  // namespace quarn
