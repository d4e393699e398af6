/*
 * Turns the end point of a search into trial points that look for a lower basin, without scoring
 * any itself. One flatness test on gradient and Hessian splits the coordinates: flat ones get
 * evenly spaced rungs or a joint move to their anchors, the others the generic look's rays and a
 * downhill rung. Nothing is kept between calls. probe_plateaus tries the flat ladders first, then
 * the shallow ones, then the profile ones, each only when the step before found nothing lower.
 */
#include "fit/negbin_second_look.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "core/fault.hpp"

namespace quarn {

namespace {

// Whether one capped step along ρ_j changes the end's quadratic model by
// less than kPlateauChange: the smooth is on a plateau.
bool on_plateau(const Vector& g, const Matrix& h, Index j) {
  // Absolute values keep a slope and a curvature of opposite sign from cancelling into a false
  // plateau. With g = 0.002 and h = 0.001 the change is 0.01 + 0.0125 = 0.0225, below 0.05, so the
  // smooth counts as flat. A NaN compares false and so is never flat.
  const double change = std::abs(g[j]) * kPlateauStep + 0.5 * std::abs(h(j, j)) * kPlateauStep * kPlateauStep;
  return change < kPlateauChange;
}

}  // namespace

std::vector<std::vector<Vector>> plateau_ladders(const Vector& x, const Vector& g, const Matrix& h,
                                                 const Vector& anchor, double bound) {
  const Index k = g.size();
  QUARN_CHECK(x.size() >= k && anchor.size() == k && h.rows() == k && h.cols() == k,
              "plateau_ladders: point, gradient, Hessian and anchor differ in length");
  std::vector<std::vector<Vector>> ladders;
  for (Index j = 0; j < k; ++j) {
    if (!on_plateau(g, h, j) || !std::isfinite(x[j]) || !std::isfinite(anchor[j])) continue;
    const double gap = anchor[j] - x[j];
    auto ladder = [&](double direction, int rungs) {
      std::vector<Vector> points;
      for (int r = 1; r <= rungs; ++r) {
        Vector p = x;
        p[j] = std::clamp(x[j] + direction * kLadderStep * r, -bound, bound);
        // Once the clamp bites, further rungs would repeat the same point and cost a fit each.
        // From x = 5 with bound 10, going up, the rungs are 8 and 10, and the third, clamped to 10
        // again, ends the ladder.
        if (p[j] == x[j] || (!points.empty() && p[j] == points.back()[j])) break;
        points.push_back(std::move(p));
      }
      if (!points.empty()) ladders.push_back(std::move(points));
    };
    if (std::abs(gap) < kLadderStep) {
      ladder(1.0, 2);
      ladder(-1.0, 2);
    } else {
      // A gap of 7 gives ceil(7/3) + 1 = 4 rungs, at 3, 6, 9 and 12 units; a gap of 20 is cut to 5
      // rungs and ends at 15, short of the anchor.
      const int rungs = std::min(kLadderRungs, static_cast<int>(std::ceil(std::abs(gap) / kLadderStep)) + 1);
      ladder(gap > 0.0 ? 1.0 : -1.0, rungs);
    }
  }
  return ladders;
}

Vector at_plateau_anchors(const Vector& x, const Vector& g, const Matrix& h, const Vector& anchor, double bound) {
  const Index k = g.size();
  QUARN_CHECK(x.size() >= k && anchor.size() == k && h.rows() == k && h.cols() == k,
              "at_plateau_anchors: point, gradient, Hessian and anchor differ in length");
  Vector point = x;
  int moved = 0;
  for (Index j = 0; j < k; ++j) {
    if (!on_plateau(g, h, j) || !std::isfinite(x[j]) || !std::isfinite(anchor[j])) continue;
    point[j] = std::clamp(anchor[j], -bound, bound);
    // Counts real moves only: a flat smooth already at its anchor, or clamped back to where it
    // was, does not help reach the two that a joint start needs.
    if (point[j] != x[j]) ++moved;
  }
  if (moved < 2) return Vector();
  return point;
}

namespace {

// The generic look's rays of `ways` over the first k coordinates of x
// (within [−bound, bound]), as points of x's length, the shape entries kept.
std::vector<std::vector<Vector>> ladders_along(const Vector& x, std::span<const ProbeWay> ways, Index k,
                                               double bound) {
  std::vector<std::vector<Vector>> ladders;
  const std::vector<Bound> bounds = uniform_bounds(k, -bound, bound);
  for (const ProbeRay& ray : probe_rays(x.head(k), ways, bounds)) {
    std::vector<Vector> points;
    for (const Vector& r : ray.points) {
      Vector p = x;
      // Only the first k entries are replaced, so the shape entries behind them stay at the end's
      // values.
      p.head(k) = r;
      points.push_back(std::move(p));
    }
    ladders.push_back(std::move(points));
  }
  return ladders;
}

}  // namespace

std::vector<std::vector<Vector>> profile_ladders(const Vector& x, const Vector& g, const Matrix& h,
                                                 const Vector& anchor, double bound) {
  const Index k = g.size();
  QUARN_CHECK(x.size() >= k && anchor.size() == k && h.rows() == k && h.cols() == k,
              "profile_ladders: point, gradient, Hessian and anchor differ in length");
  if (k == 0 || !x.head(k).allFinite()) return {};
  std::vector<ProbeWay> ways = probe_ways(x.head(k), anchor, g, h, k);
  // Keeps the ways that shallow_ladders drops for having a follow vector, so the two never probe
  // the same way twice.
  std::erase_if(ways, [](const ProbeWay& way) { return way.follow.size() == 0; });
  return ladders_along(x, ways, k, bound);
}

std::vector<std::vector<Vector>> shallow_ladders(const Vector& x, const Vector& g, const Matrix& h,
                                                 const Vector& anchor, double bound, double gradient_bound) {
  const Index k = g.size();
  QUARN_CHECK(x.size() >= k && anchor.size() == k && h.rows() == k && h.cols() == k,
              "shallow_ladders: point, gradient, Hessian and anchor differ in length");
  std::vector<std::vector<Vector>> ladders;
  if (k == 0 || !x.head(k).allFinite()) return ladders;
  // The generic look over ρ alone; a coordinate on a plateau has its own
  // ladder towards the anchor already.
  std::vector<ProbeWay> ways = probe_ways(x.head(k), anchor, g, h, k);
  std::erase_if(ways, [&](const ProbeWay& way) { return on_plateau(g, h, way.coordinate) || way.follow.size() != 0; });
  ladders = ladders_along(x, ways, k, bound);
  for (Index j = 0; j < k; ++j) {
    // Written as a negated range so that a NaN gradient is skipped too.
    if (on_plateau(g, h, j) || !(std::abs(g[j]) > kStallDecrease && std::abs(g[j]) <= gradient_bound)) continue;
    const double reach = std::clamp(second_look_detail::kProbeGain / std::abs(g[j]), 1.0,
                                    second_look_detail::kFirstMove);
    Vector p = x;
    // Moves against the gradient's sign: a positive slope lowers the coordinate, a negative one
    // raises it.
    p[j] = std::clamp(x[j] - std::copysign(reach, g[j]), -bound, bound);
    if (p[j] != x[j]) ladders.push_back({std::move(p)});
  }
  return ladders;
}

}  // namespace quarn
