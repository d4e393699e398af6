/*
 * Supplies the numerical pieces of a damped Newton search: a direction from gradient and
 * curvature, a trial count and a verdict on a stalled point. The direction is solved from a
 * Hessian whose curvatures are first raised to a floor, then shortened to a cap. The functions
 * share no state.
 */
#include "fit/negbin_profile.hpp"

#include <algorithm>
#include <cmath>

#include "outer/nan_math.hpp"
#include "outer/score_scale.hpp"

namespace quarn::negbin_detail {

Matrix floor_hessian(const Matrix& h, double floor) {
  const Index k = h.rows();
  QUARN_CHECK(h.cols() == k, "floor_hessian: Hessian is not square");
  if (k == 1) {
    Matrix out(1, 1);
    // A negative or tiny curvature becomes the floor; no absolute value.
    out(0, 0) = floor > h(0, 0) || std::isnan(h(0, 0)) ? floor : h(0, 0);
    return out;
  }
  Matrix sym = 0.5 * (h + h.transpose());
  auto eig = lapack::syev(sym);
  if (eig.ok() && eig.value().values.allFinite() && eig.value().vectors.allFinite()) {
    const lapack::SymmetricEigen& e = eig.value();
    Vector floored(k);
    for (Index i = 0; i < k; ++i) floored[i] = e.values[i] > floor ? e.values[i] : floor;
    return e.vectors * floored.asDiagonal() * e.vectors.transpose();
  }
  // Without a usable eigendecomposition only the diagonal is raised; the off-diagonal entries
  // stay.
  for (Index i = 0; i < k; ++i)
    if (floor > sym(i, i) || std::isnan(sym(i, i))) sym(i, i) = floor;
  return sym;
}

Vector capped_newton_direction(const Vector& g, const Matrix& h, double floor, double cap) {
  const Index k = g.size();
  if (k == 0) return Vector();
  const Matrix repaired = floor_hessian(h, floor);
  const Vector rhs = -g;
  auto solved = lapack::lu_solve(repaired, rhs);
  // A failed or non-finite solve falls back to steepest descent, divided by at least 1 so it never
  // exceeds the gradient.
  Vector d = solved.ok() && solved.value().allFinite() ? std::move(solved).value()
                                                       : Vector(rhs / outer_math::nan_max(floor, 1.0));
  // One common factor keeps the direction: with cap 5, d = (10, -20) gives s = 0.25 and (2.5, -5).
  double s = 1.0;
  for (Index j = 0; j < k; ++j) {
    const double a = std::abs(d[j]);
    if (d[j] != 0.0 && !std::isnan(d[j]) && cap < a) s = std::min(s, cap / a);
  }
  return d * s;
}

unsigned trial_budget(double v, double v_prev, u64 k, double m) {
  // Tested before the gradient tiers, so a nearly flat score gets one trial however large m is.
  if (k >= 3 && capped_relative_change(v, v_prev) < 1e-4) return 1;
  if (m < 0.1) return 10;
  if (m < 1.0) return 20;
  return 30;
}

bool stall_verdict(const Vector& x, const Vector& d, double m, double v_top) {
  const Index k = d.size();
  QUARN_CHECK(x.size() > k, "stall_verdict: the point is shorter than the step");
  bool any_moving = false;
  bool all_pressing = true;
  for (Index j = 0; j < k; ++j) {
    const double tol = 1e-12 * std::max(std::abs(x[j]), 1.0);
    // The negated test also skips a NaN step, which counts as not moving.
    if (!(std::abs(d[j]) > tol)) continue;
    any_moving = true;
    const bool pressing = (d[j] > 0.0 && std::abs(x[j] - negbin_profile::kRhoBound) <= tol) ||
                          (d[j] < 0.0 && std::abs(x[j] + negbin_profile::kRhoBound) <= tol);
    if (!pressing) all_pressing = false;
  }
  // When every moving coordinate pushes outwards at its bound, such as x = 50 with d = 2, the
  // gradient size is not consulted.
  if (any_moving && all_pressing) return true;
  return m < negligible_gradient_bound(0.001 * score_scale(v_top));
}

}  // namespace quarn::negbin_detail
