#include "outer/second_look.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>

namespace quarn {

namespace {

// The smoothing coordinates below `smoothing_count` that `keep` accepts and
// whose H_ii is not above kSteepCurvature, the kProbedCoordinates of least
// |H_ii| first (NaN last, ties to the lower index).
template <class Keep>
std::vector<Index> flattest(const Matrix& h, Index smoothing_count, Keep keep) {
  std::vector<Index> order;
  for (Index i = 0; i < smoothing_count; ++i)
    if (!(h(i, i) > second_look_detail::kSteepCurvature) && keep(i)) order.push_back(i);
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

}  // namespace

std::vector<Index> probe_coordinates(const Matrix& h, Index smoothing_count) {
  QUARN_CHECK(smoothing_count >= 0 && smoothing_count <= h.rows() && h.rows() == h.cols(),
              "probe_coordinates: more smoothing coordinates than the Hessian has rows, or a Hessian not square");
  return flattest(h, smoothing_count, [](Index) { return true; });
}

std::vector<ProbeWay> probe_ways(const Vector& x, const Vector& start, const Vector& g, const Matrix& h,
                                 Index smoothing_count) {
  using namespace second_look_detail;
  QUARN_CHECK(smoothing_count >= 0 && smoothing_count <= x.size() && start.size() == x.size() &&
                  g.size() == x.size() && h.rows() == x.size() && h.cols() == x.size(),
              "probe_ways: the point, the start, the gradient and the Hessian differ in length");
  // On a plateau, or on its shoulder: under the e^(−|Δρ|) approach to the
  // plateau's limit what the way along it can still gain is about
  // |g_i| + |H_ii|.
  const auto on_plateau = [&](Index i) { return std::abs(g[i]) + std::abs(h(i, i)) < kProbeGain; };
  std::vector<ProbeWay> ways;
  const std::vector<Index> off = flattest(h, smoothing_count, [&](Index j) { return !on_plateau(j); });
  for (const Index i : off) {
    ways.push_back({i, -1.0, kMovesPerWay, kFirstMove, {}});
    ways.push_back({i, 1.0, kMovesPerWay, kFirstMove, {}});
  }
  // Every further smooth in a minimum of its own: one move to heavier
  // smoothing, towards the plateau of its straight line, which a spurious
  // wiggle (a smooth of pure noise) hides behind a low barrier.
  for (Index i = 0; i < smoothing_count; ++i)
    if (!(h(i, i) > kSteepCurvature) && !on_plateau(i) && std::find(off.begin(), off.end(), i) == off.end())
      ways.push_back({i, 1.0, 1, kFirstMove, {}});
  // A steeper smooth in a minimum of its own: towards heavier smoothing too,
  // its first move shortened to where the end's curvature predicts a rise of
  // 2·kSteepRise (the criterion need not follow: a smooth of little signal
  // can have its straight line lower behind a barrier of a nat or less).
  for (Index i = 0; i < smoothing_count; ++i) {
    const double curvature = h(i, i);
    if (!(curvature > kSteepCurvature) || on_plateau(i)) continue;
    const double first = kFirstMove * std::sqrt(kSteepCurvature / curvature);
    if (first >= kShortestMove) ways.push_back({i, 1.0, kMovesPerWay, first, {}});
  }
  for (const Index i : flattest(h, smoothing_count, on_plateau)) {
    // The way back towards the start leaves the plateau; the other runs
    // along it.  A coordinate that ended where it started has no known side.
    const double back = start[i] - x[i];
    if (!(back > 0.0)) ways.push_back({i, -1.0, kMovesPerWay, kFirstMove, {}});
    if (!(back < 0.0)) ways.push_back({i, 1.0, kMovesPerWay, kFirstMove, {}});
  }
  for (const Index i : off) {
    std::optional<Vector> follow = profile_direction(g, h, i);
    if (!follow) continue;
    ways.push_back({i, -1.0, kProfileMoves, kProfileMove, *follow});
    ways.push_back({i, 1.0, kProfileMoves, kProfileMove, std::move(*follow)});
  }
  return ways;
}

std::optional<Vector> profile_direction(const Vector& g, const Matrix& h, Index i) {
  using namespace second_look_detail;
  const Index m = h.rows();
  QUARN_CHECK(h.cols() == m && g.size() == m && i >= 0 && i < m,
              "profile_direction: a coordinate outside the Hessian, or a gradient of another length");
  // The followers: every other coordinate off a plateau.
  std::vector<Index> others;
  for (Index j = 0; j < m; ++j)
    if (j != i && !(std::abs(g[j]) + std::abs(h(j, j)) < kProbeGain)) others.push_back(j);
  const Index o = static_cast<Index>(others.size());
  if (o == 0) return std::nullopt;
  Matrix h_oo(o, o);
  Vector h_oi(o);
  for (Index a = 0; a < o; ++a) {
    h_oi[a] = h(others[static_cast<std::size_t>(a)], i);
    for (Index b = 0; b < o; ++b) h_oo(a, b) = h(others[static_cast<std::size_t>(a)], others[static_cast<std::size_t>(b)]);
  }
  Eigen::LLT<Matrix> llt(h_oo);
  if (llt.info() != Eigen::Success) return std::nullopt;
  const Vector response = llt.solve(h_oi);
  Vector follow = Vector::Zero(m);
  follow[i] = 1.0;
  double largest = 0.0;
  for (Index a = 0; a < o; ++a) {
    follow[others[static_cast<std::size_t>(a)]] = -response[a];
    largest = std::max(largest, std::abs(response[a]));
  }
  if (!follow.allFinite() || !(largest * kProfileMove >= kFollowMove)) return std::nullopt;
  return follow;
}

std::vector<ProbeRay> probe_rays(const Vector& x, std::span<const ProbeWay> ways, std::span<const Bound> bounds) {
  using namespace second_look_detail;
  QUARN_CHECK(static_cast<Index>(bounds.size()) == x.size(), "probe_rays: the point and the bounds differ in length");
  std::vector<ProbeRay> rays;
  for (const ProbeWay& way : ways) {
    const Index i = way.coordinate;
    QUARN_CHECK(i >= 0 && i < x.size(), "probe_rays: a probed coordinate outside the point");
    QUARN_CHECK(way.follow.size() == 0 || way.follow.size() == x.size(),
                "probe_rays: a profile way's direction differs from the point in length");
    ProbeRay ray;
    ray.coordinate = i;
    ray.follow = way.follow;
    double previous = x[i];
    double move = way.first_move;
    for (int k = 0; k < way.moves; ++k, move *= 2.0) {
      Vector probe = x;
      if (way.follow.size() == 0) {
        probe[i] += way.sign * move;
      } else {
        probe.noalias() += (way.sign * move) * way.follow;
      }
      clamp_into_bounds(probe, bounds);
      if (probe[i] == previous) continue;
      previous = probe[i];
      ray.points.push_back(std::move(probe));
    }
    if (!ray.points.empty()) rays.push_back(std::move(ray));
  }
  return rays;
}

std::optional<Vector> corner_probe(const Vector& x, const Vector& g, const Matrix& h, Index smoothing_count,
                                   std::span<const LeaningProbe> leaning, std::span<const ProbedWay> probed,
                                   std::span<const Bound> bounds) {
  using namespace second_look_detail;
  QUARN_CHECK(smoothing_count >= 0 && smoothing_count <= x.size() && g.size() == x.size() && h.rows() == x.size() &&
                  h.cols() == x.size() && static_cast<Index>(bounds.size()) == x.size(),
              "corner_probe: the point, its gradient, Hessian and bounds differ in size");
  Vector corner = x;
  Vector gains = Vector::Zero(x.size());
  for (const LeaningProbe& lean : leaning) {
    QUARN_CHECK(lean.coordinate >= 0 && lean.coordinate < smoothing_count,
                "corner_probe: a leaning probe outside the smoothing coordinates");
    if (!(lean.gain > kStallDecrease)) continue;
    corner[lean.coordinate] = lean.position;
    gains[lean.coordinate] = lean.gain;
  }
  for (Index i = 0; i < smoothing_count; ++i) {
    const bool leans =
        std::any_of(leaning.begin(), leaning.end(), [&](const LeaningProbe& l) { return l.coordinate == i; });
    if (leans || !(std::abs(g[i]) + std::abs(h(i, i)) < kProbeGain) || !(std::abs(g[i]) > kStallDecrease)) continue;
    const bool up = g[i] < 0.0;
    const auto same_way = [&](const ProbedWay& w) { return w.coordinate == i && w.up == up; };
    if (std::any_of(probed.begin(), probed.end(), same_way)) continue;
    corner[i] = x[i] + (up ? 2.0 : -2.0) * kFirstMove;
    gains[i] = std::abs(g[i]);
  }
  clamp_into_bounds(corner, bounds);
  Index moved = 0;
  double gain = 0.0;
  for (Index i = 0; i < smoothing_count; ++i) {
    if (corner[i] == x[i]) continue;
    ++moved;
    gain += gains[i];
  }
  if (moved < 2 || !(gain >= kProbeGain)) return std::nullopt;
  return corner;
}

}  // namespace quarn
