// The second look of the negative-binomial profile-shape search: where its
// search ended with a smooth on a plateau of the criterion, probes along that
// smooth's log smoothing parameter for a lower basin the search could not see.
//
// A smooth sits on a plateau when its penalty no longer changes the score
// (the term is already a straight line, or already unpenalised): there the
// gradient and the curvature in its ρ both vanish, the search's tests pass,
// and a basin several units away, where the term has a few free degrees of
// freedom, leaves no trace at the end point.  The search may reach such a
// plateau early, while the other coordinates are far from their optimum and
// the score still falls towards it, and find it flat once they have settled.
//
// For each ρ coordinate on a plateau (one capped step along it, by the
// quadratic model of the end evaluation, changes the score by less than
// kPlateauChange nats), the probes form a ladder from the end point towards
// the anchor (the search's balanced start, where the term's penalty and its
// data weigh about the same): kLadderStep units per rung, until one rung past
// the anchor and at most kLadderRungs rungs.  A coordinate within one rung of
// its anchor is probed both ways.  A ladder stops at its first rung that
// scores more than kLadderRise nats above the end: the rungs beyond it climb
// the other side.  Every probe is one inner fit at the end's θ; a failed one
// is skipped.
//
// The probe layer sees the criterion only through its trial score (any
// callable (const Vector&) → Result<double>), the end point and its gradient
// and Hessian, so the same ladders serve any search whose coordinates are
// log smoothing parameters followed by shape parameters.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/types.hpp"
#include "outer/stall.hpp"

namespace quarn {

// Searches run again from a lower probe, at most.
inline constexpr int kSecondLookRounds = 2;
// A ρ coordinate is on a plateau when one step of kPlateauStep units changes
// the model of the score by less than this many nats.
inline constexpr double kPlateauChange = 0.05;
inline constexpr double kPlateauStep = 5.0;
inline constexpr double kLadderStep = 3.0;
inline constexpr int kLadderRungs = 5;
inline constexpr double kLadderRise = 1.0;

// The rungs of every ladder, in the order they are probed: one list of points
// (the end point x, K ρ entries then shape entries, with one ρ moved) per
// plateau coordinate and direction.  g and h are over the first K = g.size()
// coordinates; anchor has K entries; rungs stay within [−bound, bound].
std::vector<std::vector<Vector>> plateau_ladders(const Vector& x, const Vector& g, const Matrix& h,
                                                 const Vector& anchor, double bound);

struct LowerProbe {
  Vector x;
  double score = 0.0;
};

// Probes every ladder with `trial_score` and returns the lowest probe that
// scores below v − kStallDecrease, or nothing.  Stops (returning nothing)
// once an interruption is requested.
template <class TrialScorer>
std::optional<LowerProbe> probe_ladders(TrialScorer&& trial_score, const std::vector<std::vector<Vector>>& ladders,
                                        double v) {
  std::optional<LowerProbe> lowest;
  for (const std::vector<Vector>& ladder : ladders) {
    for (const Vector& rung : ladder) {
      if (check_interrupt()) return std::nullopt;
      Result<double> scored = trial_score(rung);
      if (!scored.ok()) continue;
      const double s = scored.value();
      if (std::isfinite(s) && s < v - kStallDecrease && (!lowest || s < lowest->score)) lowest = LowerProbe{rung, s};
      if (!(s <= v + kLadderRise)) break;
    }
  }
  return lowest;
}

// The second look at a profile-shape end (x, v, g, h): probes by the
// criterion's trial score (an inner fit at the point's θ, counted by it).
template <class C>
std::optional<LowerProbe> probe_plateaus(C& criterion, const Vector& x, double v, const Vector& g, const Matrix& h,
                                         const Vector& anchor, double bound) {
  const std::vector<std::vector<Vector>> ladders = plateau_ladders(x, g, h, anchor, bound);
  if (ladders.empty()) return std::nullopt;
  return probe_ladders([&criterion](const Vector& xt) { return criterion.trial(xt); }, ladders, v);
}

}  // namespace quarn
