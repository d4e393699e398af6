#include "outer/trust_region.hpp"

#include <algorithm>
#include <cmath>

#include "core/fault.hpp"
#include "outer/pd_repair.hpp"

namespace quarn {
namespace {

double usable_unit(double u) noexcept { return std::isfinite(u) && u > 0.0 ? u : 1.0; }

// On a bound with −g pointing out of the box: a descent move would leave it.
bool pinned(double x, double g, const Bound& b) noexcept {
  const double tol = 1e-9 * std::max(std::abs(x), 1.0);
  const bool at_upper = std::abs(b.upper - x) <= tol;
  const bool at_lower = std::abs(x - b.lower) <= tol;
  return (at_upper && g < 0.0) || (at_lower && g > 0.0);
}

// ‖(a_k / (λ_k + μ))_k‖₂ at μ = lo + t, over the k with λ_k + μ > 0;
// `skipped` tells whether a nonzero a_k met λ_k + μ ≤ 0 (the norm is then
// unbounded).  λ_k + lo is formed first, so at lo = −λ₁ the lowest term's
// denominator is t itself, to full relative precision however small.
double secular_norm(const Vector& a, const Vector& lambda, double lo, double t, bool& skipped) {
  double sum = 0.0;
  skipped = false;
  for (Index k = 0; k < a.size(); ++k) {
    const double denom = (lambda[k] + lo) + t;
    if (denom > 0.0) {
      const double q = a[k] / denom;
      sum += q * q;
    } else if (a[k] != 0.0) {
      skipped = true;
    }
  }
  return std::sqrt(sum);
}

}  // namespace

Vector step_units(Index n, const std::optional<Vector>& caps, double max_step) {
  Vector units(n);
  for (Index i = 0; i < n; ++i) units[i] = usable_unit(caps && i < caps->size() ? (*caps)[i] : max_step);
  return units;
}

TrustRegionModel::TrustRegionModel(const Vector& x, const Vector& g, const Matrix& h, std::span<const Bound> bounds,
                                   const Vector& units) {
  const Index n = x.size();
  QUARN_CHECK(g.size() == n && h.rows() == n && h.cols() == n && units.size() == n &&
                  bounds.size() == static_cast<std::size_t>(n),
              "trust-region model: point, gradient, Hessian, units and bounds differ in length");
  units_.resize(n);
  for (Index i = 0; i < n; ++i) units_[i] = usable_unit(units[i]);
  for (Index i = 0; i < n; ++i) {
    if (!std::isfinite(g[i])) continue;
    if (pinned(x[i], g[i], bounds[static_cast<std::size_t>(i)])) continue;
    free_.push_back(i);
  }
  const Index f = static_cast<Index>(free_.size());
  g_scaled_.resize(f);
  Matrix h_scaled(f, f);
  for (Index a = 0; a < f; ++a) {
    const Index i = free_[static_cast<std::size_t>(a)];
    g_scaled_[a] = units_[i] * g[i];
    for (Index b = 0; b < f; ++b) {
      const Index j = free_[static_cast<std::size_t>(b)];
      h_scaled(a, b) = units_[i] * units_[j] * 0.5 * (h(i, j) + h(j, i));
    }
  }
  if (f == 0) return;
  eigen_ = finite_symmetric_eigen(h_scaled);
  if (!eigen_) return;
  QUARN_CHECK(eigen_->values.size() == f && eigen_->vectors.rows() == f && eigen_->vectors.cols() == f,
              "trust-region model: eigendecomposition has the wrong size");
  g_rotated_ = eigen_->vectors.transpose() * g_scaled_;
  const double largest = eigen_->values.cwiseAbs().maxCoeff();
  negative_curvature_ = eigen_->values[0] < -kRelativeEigenFloor * largest;
}

double TrustRegionModel::scaled_length(const Vector& delta) const {
  QUARN_CHECK(delta.size() == units_.size(), "trust-region model: step length differs from the point's");
  double sum = 0.0;
  for (Index i = 0; i < delta.size(); ++i) {
    const double t = delta[i] / units_[i];
    if (std::isfinite(t)) sum += t * t;
  }
  return std::sqrt(sum);
}

TrustRegionStep TrustRegionModel::step(double radius) const {
  const Index n = units_.size();
  const Index f = static_cast<Index>(free_.size());
  TrustRegionStep out{Vector::Zero(n), 0.0, 0.0};
  if (f == 0 || !(radius > 0.0) || !std::isfinite(radius)) return out;

  Vector u(f);  // the step in scaled free coordinates
  if (!eigen_) {
    // No curvature to trust: steepest descent to the edge of the region.
    const double norm = g_scaled_.norm();
    if (!(norm > 0.0) || !std::isfinite(norm)) return out;
    u = -(radius / norm) * g_scaled_;
    out.decrease = radius * norm;
  } else {
    const Vector& lambda = eigen_->values;
    const Vector& a = g_rotated_;
    Vector y(f);  // the step in the eigenbasis
    bool interior = false;
    if (lambda[0] > 0.0) {
      y = -a.cwiseQuotient(lambda);
      interior = y.norm() <= radius;
    }
    if (!interior) {
      // The step on the boundary: y(μ) = −a / (λ + μ) with ‖y(μ)‖ = radius
      // for the μ ≥ max(0, −λ₁) at which the norm, decreasing in μ, meets
      // the radius.
      const double lo = std::max(0.0, -lambda[0]);
      bool skipped = false;
      const double at_lo = secular_norm(a, lambda, lo, 0.0, skipped);
      if (!skipped && at_lo <= radius) {
        // The hard case: the gradient has no share along the lowest
        // eigenvector(s), so no μ reaches the boundary; take μ = −λ₁ and go
        // the rest of the way along that eigenvector.
        for (Index k = 0; k < f; ++k) y[k] = lambda[k] + lo > 0.0 ? -a[k] / (lambda[k] + lo) : 0.0;
        const double rest = std::sqrt(std::max(0.0, radius * radius - y.squaredNorm()));
        y[0] += a[0] > 0.0 ? -rest : rest;
      } else {
        // Bisection on t = μ − lo keeps ‖y(lo + t_hi)‖ ≤ radius and stops at
        // the resolution of t.
        double t_lo = 0.0;
        double t_hi = std::max(0.0, a.norm() / radius - lambda[0] - lo);
        for (int i = 0; i < 64 && secular_norm(a, lambda, lo, t_hi, skipped) > radius; ++i) t_hi = 2.0 * t_hi + 1.0;
        for (int i = 0; i < 300 && t_hi - t_lo > 1e-15 * t_hi; ++i) {
          const double mid = 0.5 * (t_lo + t_hi);
          if (mid <= t_lo || mid >= t_hi) break;
          if (secular_norm(a, lambda, lo, mid, skipped) > radius || skipped)
            t_lo = mid;
          else
            t_hi = mid;
        }
        for (Index k = 0; k < f; ++k) {
          const double denom = (lambda[k] + lo) + t_hi;
          y[k] = denom > 0.0 ? -a[k] / denom : 0.0;
        }
      }
    }
    u = eigen_->vectors * y;
    out.decrease = -(a.dot(y) + 0.5 * y.dot(lambda.cwiseProduct(y)));
  }
  for (Index b = 0; b < f; ++b) {
    const Index i = free_[static_cast<std::size_t>(b)];
    out.delta[i] = units_[i] * u[b];
  }
  out.length = u.norm();
  if (!std::isfinite(out.decrease) || out.decrease < 0.0) out.decrease = 0.0;
  return out;
}

double promised_decrease(const Vector& x, const Vector& g, const Matrix& h, std::span<const Bound> bounds,
                         const Vector& units) {
  return TrustRegionModel(x, g, h, bounds, units).step(1.0).decrease;
}

}  // namespace quarn
