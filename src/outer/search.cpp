/*
 * Computes a Newton step for an outer search and bounds its length. The step is solved only over
 * coordinates with a noticeable gradient or curvature, in rescaled units, and the rest stay at
 * zero. Bounding is a separate call that shrinks the finished step in place, so its direction is
 * kept.
 */
#include "outer/search.hpp"

#include <cmath>
#include <vector>

#include "core/lapack.hpp"
#include "outer/pd_repair.hpp"
#include "outer/score_scale.hpp"

namespace quarn {
namespace {

using outer_math::nan_max;

// Total order of the fallback coordinate: NaN ranks above +inf.
bool ranks_at_least(double a, double b) noexcept {
  if (std::isnan(a)) return true;
  if (std::isnan(b)) return false;
  return a >= b;
}

}  // namespace

Vector newton_step(const Vector& g, const Matrix& h, double v, double hessian_floor) {
  const Index n = g.size();
  QUARN_CHECK(n >= 1, "newton_step: no coordinates");
  QUARN_CHECK(h.rows() == n && h.cols() == n, "newton_step: Hessian is not n x n");

  // Grows with |v| only up to the cap: from |v| = 2000 on, tau stays at 2.001e-4.
  const double tau = 1e-7 * score_scale(v);
  std::vector<Index> active;
  active.reserve(static_cast<std::size_t>(n));
  for (Index i = 0; i < n; ++i)
    if (std::abs(g[i]) > tau || std::abs(h(i, i)) > tau) active.push_back(i);
  // The solve needs at least one coordinate, so the largest |g| is taken; on a tie the later index
  // wins.
  if (active.empty()) {
    Index best = 0;
    for (Index i = 1; i < n; ++i)
      if (ranks_at_least(std::abs(g[i]), std::abs(g[best]))) best = i;
    active.push_back(best);
  }
  const Index na = static_cast<Index>(active.size());

  // Flooring d keeps the divisions below finite where the curvature is near zero.
  const double root_floor = std::sqrt(hessian_floor);
  Vector d(na);
  for (Index j = 0; j < na; ++j) {
    const Index a = active[static_cast<std::size_t>(j)];
    d[j] = nan_max(std::sqrt(std::abs(h(a, a))), root_floor);
  }
  Matrix h_scaled(na, na);
  Vector g_scaled(na);
  for (Index j = 0; j < na; ++j) {
    const Index a = active[static_cast<std::size_t>(j)];
    g_scaled[j] = g[a] / d[j];
    for (Index k = 0; k < na; ++k) h_scaled(j, k) = h(a, active[static_cast<std::size_t>(k)]) / (d[j] * d[k]);
  }

  const Matrix repaired = make_positive_definite(h_scaled, hessian_floor);
  const Vector rhs = -g_scaled;
  auto solved = lapack::lu_solve(repaired, rhs);
  // A failed solve falls back to a scaled steepest-descent step.
  const Vector y = solved.ok() ? std::move(solved).value() : Vector(rhs / nan_max(hessian_floor, 1.0));

  Vector delta = Vector::Zero(n);
  // Undoes the scaling: with g = 2, h = 4 and d = 2, an unrepaired solve gives y = -1 and a step
  // of -0.5, which is -g/h.
  for (Index j = 0; j < na; ++j) delta[active[static_cast<std::size_t>(j)]] = y[j] / d[j];
  return delta;
}

void limit_step(Vector& delta, const std::optional<Vector>& caps, double max_step) {
  if (caps) {
    QUARN_CHECK(caps->size() >= delta.size(), "outer search: fewer step caps than coordinates");
    double s = 1.0;
    for (Index i = 0; i < delta.size(); ++i) {
      const double step = std::abs(delta[i]);
      // The tightest cap sets one factor for all: steps (4, 1) under caps (2, 5) become (2, 0.5).
      if (delta[i] != 0.0 && !std::isnan(delta[i]) && (*caps)[i] < step) s = std::min(s, (*caps)[i] / step);
    }
    delta *= s;
    // With caps given, max_step is not applied.
    return;
  }
  const double largest = outer_math::max_abs_ignoring_nan(delta);
  if (largest > max_step) delta *= max_step / largest;
}

}  // namespace quarn
