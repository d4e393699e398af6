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
// A smooth off any plateau can also sit in a shallow minimum of its own,
// with its straight line (or a wigglier basin) lower behind a barrier the
// search cannot see past: a smooth of little signal with a spurious wiggle.
// Where the ladders find nothing lower, the coordinates whose curvature is
// low enough that the criterion can turn within a move (H_jj at most the
// generic second look's kSteepCurvature; a well-determined smoothing
// parameter costs no probe) are probed as the generic second look probes
// them (outer/second_look.hpp, probe_ways and probe_rays): the flattest
// both ways, the others once towards heavier smoothing.  Their ladders stop
// at the first rung more than kSteepRise above the end, and a probe counts
// as lower only below the end by the generic look's kProbeGain.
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
#include "outer/second_look.hpp"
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

// The rungs of the ways out of shallow minima (see above): for each ρ
// coordinate that has no plateau ladder and whose H_jj is not above
// kSteepCurvature, the generic second look's rays from x (moves of 4, 8 and
// 16, the flattest two both ways, the others one move up), within
// [−bound, bound], the shape entries kept.
std::vector<std::vector<Vector>> shallow_ladders(const Vector& x, const Vector& g, const Matrix& h,
                                                 const Vector& anchor, double bound);

struct LowerProbe {
  Vector x;
  double score = 0.0;
};

// Probes every ladder with `trial_score` and returns the lowest probe that
// scores below v − gain, or nothing; a ladder stops after its first rung more
// than `rise` above v.  Stops (returning nothing) once an interruption is
// requested.
template <class TrialScorer>
std::optional<LowerProbe> probe_ladders(TrialScorer&& trial_score, const std::vector<std::vector<Vector>>& ladders,
                                        double v, double rise = kLadderRise, double gain = kStallDecrease) {
  std::optional<LowerProbe> lowest;
  for (const std::vector<Vector>& ladder : ladders) {
    for (const Vector& rung : ladder) {
      if (check_interrupt()) return std::nullopt;
      Result<double> scored = trial_score(rung);
      if (!scored.ok()) continue;
      const double s = scored.value();
      if (std::isfinite(s) && s < v - gain && (!lowest || s < lowest->score)) lowest = LowerProbe{rung, s};
      if (!(s <= v + rise)) break;
    }
  }
  return lowest;
}

// The second look at a profile-shape end (x, v, g, h): probes by the
// criterion's trial score (an inner fit at the point's θ, counted by it).
template <class C>
std::optional<LowerProbe> probe_plateaus(C& criterion, const Vector& x, double v, const Vector& g, const Matrix& h,
                                         const Vector& anchor, double bound) {
  const auto trial = [&criterion](const Vector& xt) { return criterion.trial(xt); };
  const std::vector<std::vector<Vector>> ladders = plateau_ladders(x, g, h, anchor, bound);
  if (!ladders.empty()) {
    if (std::optional<LowerProbe> lower = probe_ladders(trial, ladders, v)) return lower;
    if (interrupt_requested()) return std::nullopt;
  }
  const std::vector<std::vector<Vector>> shallow = shallow_ladders(x, g, h, anchor, bound);
  if (shallow.empty()) return std::nullopt;
  // As in the generic look, a probe must gain kProbeGain: these ways also run
  // along the shoulders of plateaus, where the inner solve's rounding at very
  // heavy smoothing moves the score by a few thousandths of a nat.
  return probe_ladders(trial, shallow, v, second_look_detail::kSteepRise, second_look_detail::kProbeGain);
}

}  // namespace quarn
