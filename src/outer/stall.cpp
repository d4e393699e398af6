/*
 * Decides whether a search that cannot move has converged or still has descent to follow.
 * stall_verdict checks the lengths, which the two bound tests rely on when they index by x, then
 * ORs four tests that share no state. The fourth test and descent_along_negative_curvature compare
 * the same model's radius-1 decrease with kStallDecrease from opposite sides, so they never both
 * hold for equal inputs.
 */
#include "outer/stall.hpp"

#include <cmath>

#include "core/fault.hpp"
#include "core/lapack.hpp"
#include "outer/nan_math.hpp"
#include "outer/pd_repair.hpp"
#include "outer/score_scale.hpp"
#include "outer/trust_region.hpp"

namespace quarn {
namespace {

using outer_math::nan_max;

bool step_blocked_by_bounds(const Vector& x, const Vector& delta, std::span<const Bound> bounds) {
  bool any_moving = false;
  for (Index i = 0; i < x.size(); ++i) {
    const double t = 1e-12 * nan_max(std::abs(x[i]), 1.0);
    const double d = delta[i];
    // Written as a negation so that a NaN component is skipped too, as one that does not move.
    if (!(std::abs(d) > t)) continue;
    any_moving = true;
    const Bound& b = bounds[static_cast<std::size_t>(i)];
    // With x = 5, an upper bound of 5 and d = 1, t is 5e-12 and the coordinate presses. An
    // infinite bound is infinitely far away, so it never does.
    const bool presses = (d > 0 && std::abs(x[i] - b.upper) <= t) || (d < 0 && std::abs(x[i] - b.lower) <= t);
    if (!presses) return false;
  }
  // A step without a moving component says nothing about the bounds, so it does not count as
  // blocked.
  return any_moving;
}

bool on_bound_with_small_free_gradient(const Vector& x, const Vector& g, std::span<const Bound> bounds,
                                       double bound) {
  bool any_at_bound = false;
  double free_gradient = 0.0;
  for (Index i = 0; i < x.size(); ++i) {
    const Bound& b = bounds[static_cast<std::size_t>(i)];
    const double u = 1e-9 * nan_max(std::abs(x[i]), 1.0);
    const bool at_upper = std::abs(b.upper - x[i]) <= u;
    const bool at_lower = std::abs(x[i] - b.lower) <= u;
    any_at_bound = any_at_bound || at_upper || at_lower;
    // At an upper bound, g = -3 sends descent out of the box and is left out; g = 3 sends it back
    // inside and counts.
    const bool pinned = (at_upper && g[i] < 0) || (at_lower && g[i] > 0);
    if (!pinned && std::abs(g[i]) > free_gradient) free_gradient = std::abs(g[i]);
  }
  return any_at_bound && free_gradient < bound;
}

bool flat_direction_with_small_range_gradient(const Vector& g, const Matrix& h, double bound) {
  const auto eig = finite_symmetric_eigen(h);
  if (!eig) return false;
  const lapack::SymmetricEigen& e = *eig;
  const Index n = g.size();
  QUARN_CHECK(e.values.size() == n && e.vectors.rows() == n && e.vectors.cols() == n,
              "stall_verdict: eigendecomposition has the wrong size");
  double largest = 0.0;
  for (Index k = 0; k < n; ++k)
    if (std::abs(e.values[k]) > largest) largest = std::abs(e.values[k]);
  const double tau = largest * kRelativeEigenFloor;
  bool any_flat = false;
  double range_gradient = 0.0;
  for (Index k = 0; k < n; ++k) {
    // For h = diag(1, 0) and g = (0.001, 5) the second direction is flat and its 5 is dropped,
    // leaving a range gradient of 0.001.
    if (std::abs(e.values[k]) <= tau) {
      any_flat = true;
      continue;
    }
    double proj = 0.0;
    for (Index i = 0; i < n; ++i) proj += e.vectors(i, k) * g[i];
    if (std::abs(proj) > range_gradient) range_gradient = std::abs(proj);
  }
  return any_flat && range_gradient < bound;
}

}  // namespace

bool stall_verdict(const Vector& x, const Vector& delta, const Vector& g, const Matrix& h, double v,
                   std::span<const Bound> bounds, const Vector& units) {
  const Index n = x.size();
  QUARN_CHECK(delta.size() == n && g.size() == n && h.rows() == n && h.cols() == n && units.size() == n &&
                  bounds.size() == static_cast<std::size_t>(n),
              "stall_verdict: point, step, gradient, Hessian, units and bounds differ in length");
  const double s = score_scale(v);
  // All four tests are computed; any one of them makes the point converged.
  const bool blocked = step_blocked_by_bounds(x, delta, bounds);
  const bool bound_small = on_bound_with_small_free_gradient(x, g, bounds, negligible_gradient_bound(0.1 * s));
  const bool flat_small = flat_direction_with_small_range_gradient(g, h, negligible_gradient_bound(0.1 * s));
  // The model never reads v, so a NaN score has to be ruled out here.
  const bool nothing_promised = !std::isnan(v) && promised_decrease(x, g, h, bounds, units) < kStallDecrease;
  return blocked || bound_small || flat_small || nothing_promised;
}

bool descent_along_negative_curvature(const Vector& x, const Vector& g, const Matrix& h,
                                      std::span<const Bound> bounds, const Vector& units) {
  const TrustRegionModel model(x, g, h, bounds, units);
  // With g = 0 and a lowest scaled eigenvalue of -1, the unit step along its eigenvector gains
  // 0.5, which is enough; at -0.001 it gains 0.0005, which is not.
  return model.has_negative_curvature() && model.step(1.0).decrease >= kStallDecrease;
}

}  // namespace quarn
