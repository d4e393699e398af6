#include "fit/negbin_second_look.hpp"

#include <algorithm>
#include <cmath>

#include "core/fault.hpp"

namespace quarn {

std::vector<std::vector<Vector>> plateau_ladders(const Vector& x, const Vector& g, const Matrix& h,
                                                 const Vector& anchor, double bound) {
  const Index k = g.size();
  QUARN_CHECK(x.size() >= k && anchor.size() == k && h.rows() == k && h.cols() == k,
              "plateau_ladders: point, gradient, Hessian and anchor differ in length");
  std::vector<std::vector<Vector>> ladders;
  for (Index j = 0; j < k; ++j) {
    const double change = std::abs(g[j]) * kPlateauStep + 0.5 * std::abs(h(j, j)) * kPlateauStep * kPlateauStep;
    if (!(change < kPlateauChange) || !std::isfinite(x[j]) || !std::isfinite(anchor[j])) continue;
    const double gap = anchor[j] - x[j];
    auto ladder = [&](double direction, int rungs) {
      std::vector<Vector> points;
      for (int r = 1; r <= rungs; ++r) {
        Vector p = x;
        p[j] = std::clamp(x[j] + direction * kLadderStep * r, -bound, bound);
        if (p[j] == x[j] || (!points.empty() && p[j] == points.back()[j])) break;
        points.push_back(std::move(p));
      }
      if (!points.empty()) ladders.push_back(std::move(points));
    };
    if (std::abs(gap) < kLadderStep) {
      ladder(1.0, 2);
      ladder(-1.0, 2);
    } else {
      const int rungs = std::min(kLadderRungs, static_cast<int>(std::ceil(std::abs(gap) / kLadderStep)) + 1);
      ladder(gap > 0.0 ? 1.0 : -1.0, rungs);
    }
  }
  return ladders;
}

}  // namespace quarn
