#include "outer/second_look.hpp"

#include <algorithm>
#include <cmath>

namespace quarn {

std::vector<Index> probe_coordinates(const Matrix& h, Index smoothing_count) {
  QUARN_CHECK(smoothing_count >= 0 && smoothing_count <= h.rows() && h.rows() == h.cols(),
              "probe_coordinates: more smoothing coordinates than the Hessian has rows, or a Hessian not square");
  std::vector<Index> order;
  for (Index i = 0; i < smoothing_count; ++i)
    if (!(h(i, i) > second_look_detail::kSteepCurvature)) order.push_back(i);
  // |H_ii| ascending, NaN last; stable, so ties keep the lower index first.
  const auto key = [&h](Index i) {
    const double c = std::abs(h(i, i));
    return std::isnan(c) ? std::numeric_limits<double>::infinity() : c;
  };
  std::stable_sort(order.begin(), order.end(), [&](Index a, Index b) { return key(a) < key(b); });
  if (static_cast<Index>(order.size()) > second_look_detail::kProbedCoordinates)
    order.resize(static_cast<std::size_t>(second_look_detail::kProbedCoordinates));
  return order;
}

std::vector<ProbeRay> probe_rays(const Vector& x, const Matrix& h, Index smoothing_count,
                                 std::span<const Bound> bounds) {
  using namespace second_look_detail;
  QUARN_CHECK(h.rows() == x.size() && static_cast<Index>(bounds.size()) == x.size(),
              "probe_rays: the point, its Hessian and the bounds differ in length");
  std::vector<ProbeRay> rays;
  for (const Index i : probe_coordinates(h, smoothing_count)) {
    for (const double sign : {-1.0, 1.0}) {
      ProbeRay ray;
      double previous = x[i];
      double move = kFirstMove;
      for (int k = 0; k < kMovesPerWay; ++k, move *= 2.0) {
        Vector probe = x;
        probe[i] += sign * move;
        clamp_into_bounds(probe, bounds);
        if (probe[i] == previous) continue;
        previous = probe[i];
        ray.points.push_back(std::move(probe));
      }
      if (!ray.points.empty()) rays.push_back(std::move(ray));
    }
  }
  return rays;
}

}  // namespace quarn
