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
// the other side; where a rung leaves the plateau (rises more than
// kPlateauChange after a rung that did not), a point of its shoulder is
// probed too (see shoulder_point), and so is a dip the two rungs before the
// wall a ladder stops at can hold (see far_wall_dip), each with the profile
// step in ln θ below where
// the criterion allows it (a dip where the smooth is free can want another
// θ), and, where the criterion offers the search's full evaluation, one
// Newton step of the other smooths' ρ from there (newton_from_shoulder: a
// basin where two smooths trade one signal).  Where the ladders find nothing
// lower and two or more smooths sit on plateaus, Newton steps of every ρ from
// the end with all of those at their anchors, up to kAnchorSteps while they
// could still reach below the end (newton_from_anchors: smooths that take up
// a signal only together, each one's ladder rising).
// Every probe is one inner fit at the end's θ; a failed one is skipped.
//
// A smooth off any plateau can also sit in a shallow minimum of its own,
// with its straight line (or a wigglier basin) lower behind a barrier the
// search cannot see past: a smooth of little signal with a spurious wiggle.
// Where the ladders find nothing lower, the coordinates off a plateau are
// probed as the generic second look probes them (outer/second_look.hpp,
// probe_ways and probe_rays): of those whose curvature is low enough that
// the criterion can turn within a move (H_jj at most kSteepCurvature), the
// flattest both ways, the others once towards heavier smoothing; the
// steeper ones towards heavier smoothing from a shorter first move, unless
// that move is below kShortestMove (a well-determined smoothing parameter
// costs no probe).  Their ladders stop
// at the first rung more than kSteepRise above the end, and a probe counts
// as lower only below the end by the generic look's kProbeGain; a first
// rung that rises far less than the end's curvature predicts has its
// midpoint with the end probed too (and, where that turned down as well
// but lies below the rung, the point three quarters of the way).  The other
// basin of a smooth often belongs to another θ (a straight line leaves more
// overdispersion to θ): where the criterion can hand back a probe's inner
// fit, ln θ is also moved by one profile step against that fit (as the
// search's own profile step, without refitting), and the lower of the two
// points is the probe's.  Where these find nothing lower either, the
// generic look's profile ways of the flattest coordinates (every ρ following
// the moved one along the end's quadratic model, where the ρ block of the
// Hessian couples them) are probed, their rungs only.
//
// A criterion that can estimate a probe's score without an inner fit (the
// probe screen of outer/probe_screen.hpp, its error widened by what the
// probe's step in ln θ could gain) spares the fits of the probes its
// estimate settles: a probe that, by its estimate, scores above the least
// it must be below to count by a margin of which the error is below
// kScreenShare is not fitted, and its estimate serves the ladder's further
// tests as its score would, as in the generic look.  Most probes of an end
// that is already the minimum are settled so.
//
// The probe layer sees the criterion only through its trial score (any
// callable (const Vector&) → Result<double>), the end point and its gradient
// and Hessian, so the same ladders serve any search whose coordinates are
// log smoothing parameters followed by shape parameters.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <limits>
#include <optional>
#include <type_traits>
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
// Newton steps from the plateau smooths' anchors, at most.
inline constexpr int kAnchorSteps = 4;
// How far beyond its quadratic model's decrease a descent from the anchors
// is taken to reach (see newton_from_anchors).
inline constexpr double kModelReach = 1.5;

// The rungs of every ladder, in the order they are probed: one list of points
// (the end point x, K ρ entries then shape entries, with one ρ moved) per
// plateau coordinate and direction.  g and h are over the first K = g.size()
// coordinates; anchor has K entries; rungs stay within [−bound, bound].
std::vector<std::vector<Vector>> plateau_ladders(const Vector& x, const Vector& g, const Matrix& h,
                                                 const Vector& anchor, double bound);

// The end point x with every smooth on a plateau moved to its anchor (within
// [−bound, bound]), where at least two of them move; else an empty vector.
Vector at_plateau_anchors(const Vector& x, const Vector& g, const Matrix& h, const Vector& anchor, double bound);

// The rungs of the ways out of shallow minima (see above): for each ρ
// coordinate that has no plateau ladder, the generic second look's rays
// from x (probe_ways), within [−bound, bound], the shape entries kept.
// Then, for each such coordinate whose gradient is above kStallDecrease
// nats a unit and within `gradient_bound` (what the search's gradient test,
// relative to the score, let stand: up to a hundredth on large data), one
// rung downhill, as far as the gradient's linear decrease reaches
// kProbeGain (one to kFirstMove units): past an inflection the end's
// quadratic model does not see, the criterion can go on falling by more
// than the search's tolerance.
std::vector<std::vector<Vector>> shallow_ladders(const Vector& x, const Vector& g, const Matrix& h,
                                                 const Vector& anchor, double bound, double gradient_bound = 0.0);

// The rungs of the profile ways of the ρ coordinates probed both ways
// (probe_ways: where the ρ block of the Hessian couples one to the others,
// every ρ following it), from x within [−bound, bound], θ kept.
std::vector<std::vector<Vector>> profile_ladders(const Vector& x, const Vector& g, const Matrix& h,
                                                 const Vector& anchor, double bound);

struct LowerProbe {
  Vector x;
  double score = 0.0;
};

// A criterion that estimates probes: begin_probes(x, v) around the end
// point x (score v) before its probes, then estimate_probe(point) at a point
// that moves one ρ of x and keeps its θ: the estimated score there, its
// error covering what the probe's profile step in ln θ could gain; or
// nothing.
template <class C>
concept EstimatesNegBinProbes = requires(C& c, const Vector& x) {
  c.begin_probes(x, 0.0);
  { c.estimate_probe(x) } -> std::same_as<std::optional<ProbeEstimate>>;
};

// Whether an estimate settles that its probe scores above `floor`: above it
// by a margin of which the error is below kScreenShare.
inline bool settled_above(const ProbeEstimate& estimate, double floor) noexcept {
  const double margin = estimate.value - floor;
  return margin > 0.0 && estimate.error < second_look_detail::kScreenShare * margin;
}

// The estimate at `point` where it settles that the point scores above
// `floor`, else nothing (also for a criterion that estimates nothing).
template <class C>
std::optional<double> settled_estimate(C& criterion, const Vector& point, double floor) {
  if constexpr (EstimatesNegBinProbes<C>) {
    const std::optional<ProbeEstimate> estimate = criterion.estimate_probe(point);
    if (estimate && settled_above(*estimate, floor)) return estimate->value;
  } else {
    static_cast<void>(criterion);
    static_cast<void>(point);
    static_cast<void>(floor);
  }
  return std::nullopt;
}

// Where the criterion leaves a plateau, the point between the last two
// ladder points (`before`, `previous`) and the rung that rose (`rung`) at
// which a dip narrower than a rung would lie.  Where the scores fell from
// `before` to `previous` by more than kStallDecrease (the three bracket a
// minimum), the vertex of the parabola through them, when it falls strictly
// between the outer two and at least a tenth of a rung from each point;
// otherwise (a plateau that only rises, or no `before` where the first rung
// rose) the midpoint of `previous` and `rung`.  The points differ only in
// one coordinate.
inline Vector shoulder_point(const Vector* before, double f0, const Vector& previous, double f1, const Vector& rung,
                             double f2) {
  Vector middle = 0.5 * (previous + rung);
  if (before == nullptr || before->size() != rung.size()) return middle;
  Index j = 0;
  while (j < rung.size() && rung[j] == previous[j]) ++j;
  if (j == rung.size()) return middle;
  const double step = rung[j] - previous[j];
  const double back = previous[j] - (*before)[j];
  const double curvature = f0 - 2.0 * f1 + f2;
  if (!(f0 - f1 > kStallDecrease) || !(std::abs(back - step) <= 1e-9 * std::abs(step)) || !(curvature > 0.0))
    return middle;
  // Offset of the vertex from `previous`, in rungs.
  const double offset = (f0 - f2) / (2.0 * curvature);
  constexpr double kClear = 0.1;
  if (!(offset > -1.0 + kClear && offset < 1.0 - kClear && std::abs(offset) > kClear)) return middle;
  Vector vertex = previous;
  vertex[j] = previous[j] + offset * step;
  return vertex;
}

// Where a ladder stops at a rung that climbs a steep wall (more than
// kLadderRise above the end), the two rungs before it can lie on either side
// of a dip narrower than a rung, each a little above the end: flat, then
// the wall.  The vertex of the parabola through the three points (`before`,
// `previous`, `rung`, scores f0, f1, f2, with v the end's score) when it
// lies strictly between `before` and `previous`, at least a tenth of a rung
// from each, and the parabola there falls below v by more than
// kPlateauChange (a dip deeper than the plateau's own flatness); otherwise
// nothing.  A ladder that rises steadily into its wall puts the vertex
// beyond `before`, or not that far below the end.
inline std::optional<Vector> far_wall_dip(const Vector* before, double f0, const Vector& previous, double f1,
                                          const Vector& rung, double f2, double v) {
  if (before == nullptr || before->size() != rung.size() || previous.size() != rung.size()) return std::nullopt;
  Index j = 0;
  while (j < rung.size() && rung[j] == previous[j]) ++j;
  if (j == rung.size()) return std::nullopt;
  const double step = rung[j] - previous[j];
  const double back = previous[j] - (*before)[j];
  const double curvature = f0 - 2.0 * f1 + f2;
  if (!(std::abs(back - step) <= 1e-9 * std::abs(step)) || !(curvature > 0.0)) return std::nullopt;
  // Offset of the vertex from `previous`, in rungs (negative: towards
  // `before`), and the parabola's value there.
  const double offset = (f0 - f2) / (2.0 * curvature);
  const double lowest = f1 - (f0 - f2) * (f0 - f2) / (8.0 * curvature);
  constexpr double kClear = 0.1;
  if (!(offset > -1.0 + kClear && offset < -kClear) || !(lowest < v - kPlateauChange)) return std::nullopt;
  Vector vertex = previous;
  vertex[j] = previous[j] + offset * step;
  return vertex;
}

// Probes every ladder from the end point x (score v) with `trial_score` and
// returns the lowest probe that scores below v − kStallDecrease, or nothing.
// Where a rung rises more than kPlateauChange above v while the rung before
// it (or x, before the first) did not, the smooth leaves its plateau there,
// and the shoulder point (above) is probed as well: the shoulder can hide a
// dip narrower than a rung, and the fit there can want another θ than the
// end's, so `refine(point, score)` (the point's θ step, or nothing) is kept
// too.  Where a ladder stops at a steep wall with nothing lower found on it,
// the dip its last rungs can straddle is probed and refined the same way
// (far_wall_dip).  Stops (returning nothing) once an interruption is
// requested.
template <class TrialScorer, class Refine>
std::optional<LowerProbe> probe_ladders(TrialScorer&& trial_score, const std::vector<std::vector<Vector>>& ladders,
                                        const Vector& x, double v, Refine&& refine) {
  std::optional<LowerProbe> lowest;
  const auto keep = [&](const Vector& point, double s) {
    if (std::isfinite(s) && s < v - kStallDecrease && (!lowest || s < lowest->score)) lowest = LowerProbe{point, s};
  };
  for (const std::vector<Vector>& ladder : ladders) {
    const Vector* before = nullptr;
    double before_score = 0.0;
    const Vector* previous = &x;
    double previous_score = v;
    // The score of the lowest probe found before this ladder's, and so
    // whether this ladder has found one lower yet.
    const double lowest_before = lowest ? lowest->score : std::numeric_limits<double>::infinity();
    const auto found_here = [&] { return lowest && lowest->score < lowest_before; };
    for (const Vector& rung : ladder) {
      if (check_interrupt()) return std::nullopt;
      Result<double> scored = trial_score(rung);
      if (!scored.ok()) continue;
      const double s = scored.value();
      keep(rung, s);
      if (s > v + kPlateauChange && previous_score <= v + kPlateauChange && previous->size() == rung.size()) {
        const Vector shoulder = shoulder_point(before, before_score, *previous, previous_score, rung, s);
        if (check_interrupt()) return std::nullopt;
        if (Result<double> at = trial_score(shoulder); at.ok()) {
          keep(shoulder, at.value());
          if (std::optional<LowerProbe> moved = refine(shoulder, at.value())) keep(moved->x, moved->score);
        }
      }
      if (!(s <= v + kLadderRise)) {
        const std::optional<Vector> dip =
            found_here() ? std::nullopt : far_wall_dip(before, before_score, *previous, previous_score, rung, s, v);
        if (dip) {
          if (check_interrupt()) return std::nullopt;
          if (Result<double> at = trial_score(*dip); at.ok()) {
            keep(*dip, at.value());
            if (std::optional<LowerProbe> moved = refine(*dip, at.value())) keep(moved->x, moved->score);
          }
        }
        break;
      }
      before = previous;
      before_score = previous_score;
      previous = &rung;
      previous_score = s;
    }
  }
  return lowest;
}

template <class TrialScorer>
std::optional<LowerProbe> probe_ladders(TrialScorer&& trial_score, const std::vector<std::vector<Vector>>& ladders,
                                        const Vector& x, double v) {
  return probe_ladders(std::forward<TrialScorer>(trial_score), ladders, x, v,
                       [](const Vector&, double) { return std::optional<LowerProbe>(); });
}

// A criterion whose trials can hand back their inner fit, and score a fit's
// coefficients at another θ without refitting.
template <class C>
concept HandsBackTrialFits = requires(C& c, const Vector& x) {
  { c.trial_with_fit(x).value().score } -> std::convertible_to<double>;
  { c.score_at_fit(c.trial_with_fit(x).value().fit, x) } -> std::convertible_to<double>;
};

// One profile step in ln θ (the last entry of x) against the fit `fit` made
// at x, whose score there is s: the Newton step of central differences
// ±kThetaProbe, capped at kThetaStep, scored without refitting.  The moved
// point and its score when that is below s, else nothing.
template <class C, class Fit>
std::optional<LowerProbe> profile_theta_at(C& criterion, const Fit& fit, const Vector& x, double s,
                                           double theta_bound) {
  constexpr double kThetaProbe = 1e-3;
  constexpr double kThetaStep = 0.5;
  const Index t = x.size() - 1;
  const auto score_at = [&](double tt) {
    Vector at = x;
    at[t] = std::clamp(tt, -theta_bound, theta_bound);
    return criterion.score_at_fit(fit, at);
  };
  const double plus = score_at(x[t] + kThetaProbe);
  const double minus = score_at(x[t] - kThetaProbe);
  if (!std::isfinite(plus) || !std::isfinite(minus)) return std::nullopt;
  const double slope = (plus - minus) / (2.0 * kThetaProbe);
  const double curvature = (plus - 2.0 * s + minus) / (kThetaProbe * kThetaProbe);
  // A profile that does not curve upwards gives no Newton step; the cap
  // then stands in for it, downhill.
  const double step = curvature > 0.0 ? -slope / curvature : (slope > 0.0 ? -kThetaStep : kThetaStep);
  Vector moved = x;
  moved[t] = std::clamp(x[t] + std::clamp(step, -kThetaStep, kThetaStep), -theta_bound, theta_bound);
  if (!(moved[t] != x[t])) return std::nullopt;
  const double at = criterion.score_at_fit(fit, moved);
  if (!(std::isfinite(at) && at < s)) return std::nullopt;
  return LowerProbe{std::move(moved), at};
}

// A criterion with the search's full evaluation at a point: its score and
// its gradient and Hessian over the K log smoothing parameters.
template <class C>
concept EvaluatesNegBinPoints = requires(C& c, const Vector& x) {
  { c.evaluate(x).value().score } -> std::convertible_to<double>;
  { c.evaluate(x).value().gradient } -> std::convertible_to<Vector>;
  { c.evaluate(x).value().hessian } -> std::convertible_to<Matrix>;
};

// What the second look takes from the search: the Hessian floor of its
// Newton steps' repair, the cap on each ρ's move, and the largest gradient
// its test lets stand at the end (0: none, and no downhill rungs).
struct ProfileLookOptions {
  double hessian_floor = 1e-8;
  double rho_cap = 5.0;
  double gradient_bound = 0.0;
};

// One Newton step from `point` (ρ entries then ln θ) over the ρ entries
// `moving`, from the full evaluation there (capped as the search caps its
// steps, within [−bound, bound]), halved while it scores no lower than
// `point` (see below), then the profile step in ln θ at the moved point's
// fit: the lower of the moved point and its θ step (the last halving's
// even when it scores no lower than `point`: its θ step may); a failed
// evaluation or trial gives nothing.  `at_point` receives the score at
// `point`.  Before its first trial, `worth(at_point, model, full)` decides
// whether the move is worth its fits, from the score at `point`, the
// decrease the quadratic model of the evaluation there predicts for the step
// and the point the full step reaches (nothing when it is not).
template <class C, class Worth>
std::optional<LowerProbe> newton_move(C& criterion, const Vector& point, const std::vector<Index>& moving,
                                      double bound, double theta_bound, const ProfileLookOptions& step,
                                      double& at_point, Worth&& worth) {
  const Index k = point.size() - 1;
  at_point = std::numeric_limits<double>::quiet_NaN();
  if (moving.empty() || check_interrupt()) return std::nullopt;
  auto evaluated = criterion.evaluate(point);
  if (!evaluated.ok()) return std::nullopt;
  const auto& ev = evaluated.value();
  QUARN_CHECK(k >= 1 && ev.gradient.size() == k && ev.hessian.rows() == k && ev.hessian.cols() == k,
              "newton_probe: the evaluation's gradient or Hessian is not over the point's log smoothing parameters");
  for (const Index j : moving) QUARN_CHECK(j >= 0 && j < k, "newton_probe: a moving smooth is not one of the point's");
  if (!std::isfinite(ev.score) || !ev.gradient.allFinite() || !ev.hessian.allFinite()) return std::nullopt;
  at_point = ev.score;
  const Index m = static_cast<Index>(moving.size());
  Vector g(m);
  Matrix h(m, m);
  for (Index a = 0; a < m; ++a) {
    g[a] = ev.gradient[moving[static_cast<std::size_t>(a)]];
    for (Index b = 0; b < m; ++b) h(a, b) = ev.hessian(moving[static_cast<std::size_t>(a)], moving[static_cast<std::size_t>(b)]);
  }
  Vector delta = newton_step(g, h, ev.score, step.hessian_floor);
  limit_step(delta, Vector::Constant(m, step.rho_cap), step.rho_cap);
  if (!delta.allFinite()) return std::nullopt;
  Vector full = point;
  for (Index a = 0; a < m; ++a) {
    const Index j = moving[static_cast<std::size_t>(a)];
    full[j] = std::clamp(point[j] + delta[a], -bound, bound);
  }
  if (!worth(ev.score, -(g.dot(delta) + 0.5 * delta.dot(h * delta)), full)) return std::nullopt;
  // The valley along which smooths trade a signal can be far narrower than
  // the curvature at `point` says, and the full step then crosses it: a
  // step that scores no lower than `point` is halved, up to
  // kShoulderHalvings times.
  constexpr int kShoulderHalvings = 3;
  for (int halving = 0; halving <= kShoulderHalvings; ++halving, delta *= 0.5) {
    Vector moved = point;
    for (Index a = 0; a < m; ++a) {
      const Index j = moving[static_cast<std::size_t>(a)];
      moved[j] = std::clamp(point[j] + delta[a], -bound, bound);
    }
    if (moved == point || check_interrupt()) return std::nullopt;
    auto scored = criterion.trial_with_fit(moved);
    const bool scored_lower = scored.ok() && scored.value().score < ev.score;
    if (!scored_lower && halving < kShoulderHalvings) continue;
    if (!scored.ok() || !std::isfinite(scored.value().score)) return std::nullopt;
    LowerProbe best{moved, scored.value().score};
    if (std::optional<LowerProbe> theta =
            profile_theta_at(criterion, scored.value().fit, moved, best.score, theta_bound);
        theta && theta->score < best.score)
      best = std::move(*theta);
    return best;
  }
  return std::nullopt;
}

// newton_move from `point`, counted only when it scores below v −
// kStallDecrease (as the ladders' own rungs must).
template <class C>
std::optional<LowerProbe> newton_probe(C& criterion, const Vector& point, const std::vector<Index>& moving, double v,
                                       double bound, double theta_bound, const ProfileLookOptions& step) {
  double at_point = 0.0;
  std::optional<LowerProbe> moved =
      newton_move(criterion, point, moving, bound, theta_bound, step, at_point,
                  [](double, double, const Vector&) { return true; });
  if (!moved || !(moved->score < v - kStallDecrease)) return std::nullopt;
  return moved;
}

// A criterion that keeps its last successful evaluation and hands it back
// when asked again at the same point, its trials passed through: the moves
// from one shoulder point share the evaluation there.
template <class C>
class KeepsLastEvaluation {
 public:
  explicit KeepsLastEvaluation(C& criterion) : criterion_(criterion) {}
  auto evaluate(const Vector& x) {
    if (last_ && last_at_ == x) return *last_;
    auto evaluated = criterion_.evaluate(x);
    if (evaluated.ok()) {
      last_at_ = x;
      last_.emplace(evaluated);
    }
    return evaluated;
  }
  auto trial_with_fit(const Vector& x) { return criterion_.trial_with_fit(x); }
  template <class Fit>
  double score_at_fit(const Fit& fit, const Vector& x) {
    return criterion_.score_at_fit(fit, x);
  }

 private:
  C& criterion_;
  Vector last_at_;
  std::optional<decltype(std::declval<C&>().evaluate(std::declval<const Vector&>()))> last_;
};

// Two smooths can trade one signal between them: a basin where one leaves
// its plateau and the others move with it lies below the end, while moving
// either alone rises.  From a shoulder point whose smooth `held` has left
// its plateau: the Newton probe (above) over every other ρ (the held
// smooth's own step would lead back to the plateau).
template <class C>
std::optional<LowerProbe> newton_from_shoulder(C& criterion, const Vector& point, Index held, double v,
                                               double bound, double theta_bound, const ProfileLookOptions& step) {
  const Index k = point.size() - 1;
  // With one smooth there is no other to move.
  if (k < 2) return std::nullopt;
  QUARN_CHECK(held >= 0 && held < k, "newton_from_shoulder: the held smooth is not one of the point's");
  std::vector<Index> others;
  for (Index j = 0; j < k; ++j)
    if (j != held) others.push_back(j);
  return newton_probe(criterion, point, others, v, bound, theta_bound, step);
}

// Newton moves of every ρ from `point` towards a basin below `target`: the
// first move that scores below it, or nothing.  From a point away from the
// end the basin can lie several Newton steps away: the steps go on, up to
// kAnchorSteps of them, while what the steps left could still gain reaches
// below the target.  That is the last step's gain for each step left, and
// from the second step on no more than kModelReach times the decrease the
// quadratic model at the point predicts: close to a basin the model's
// decrease is about what the remaining steps gain, so a descent whose model
// falls well short of the target settles above it (most often back where
// the end is) and is not followed further.  With `judge_first` the first
// step is held to that test too; with `away` (a coordinate and a value), a
// step that brings that coordinate nearer the value is not taken.
template <class C>
std::optional<LowerProbe> newton_descent(C& criterion, Vector point, double target, double bound,
                                         double theta_bound, const ProfileLookOptions& step,
                                         bool judge_first = false,
                                         std::optional<std::pair<Index, double>> away = std::nullopt) {
  const Index k = point.size() - 1;
  if (away) QUARN_CHECK(away->first >= 0 && away->first < k, "newton_descent: the held smooth is not one of the point's");
  std::vector<Index> all(static_cast<std::size_t>(std::max<Index>(k, 0)));
  for (Index j = 0; j < k; ++j) all[static_cast<std::size_t>(j)] = j;
  for (int taken = 1; taken <= kAnchorSteps; ++taken) {
    const auto worth = [&](double at, double model, const Vector& full) {
      if (away && std::abs(full[away->first] - away->second) < std::abs(point[away->first] - away->second))
        return false;
      return (taken == 1 && !judge_first) || kModelReach * model >= at - target;
    };
    double at_point = 0.0;
    std::optional<LowerProbe> moved = newton_move(criterion, point, all, bound, theta_bound, step, at_point, worth);
    if (!moved) return std::nullopt;
    if (moved->score < target) return moved;
    const double gain = at_point - moved->score;
    if (!(gain > kStallDecrease) || !(gain * (kAnchorSteps - taken) >= moved->score - target)) return std::nullopt;
    point = std::move(moved->x);
  }
  return std::nullopt;
}

// Several smooths on plateaus can share one signal that none of them takes
// up alone: the basin where all of them are free lies below the end, while
// every one's own ladder, and the straight line to the basin, rise.  Where
// at least two smooths sit on plateaus: Newton moves over every ρ from the
// end with all of them at their anchors (newton_descent).
template <class C>
std::optional<LowerProbe> newton_from_anchors(C& criterion, const Vector& x, const Vector& g, const Matrix& h,
                                              const Vector& anchor, double v, double bound, double theta_bound,
                                              const ProfileLookOptions& step) {
  Vector point = at_plateau_anchors(x, g, h, anchor, bound);
  if (point.size() == 0) return std::nullopt;
  return newton_descent(criterion, std::move(point), v - kStallDecrease, bound, theta_bound, step);
}

// Probes the shallow-minimum ladders (see above) around the end point x
// (score v, Hessian h over its ρ entries): the lowest probe below
// v − kProbeGain, or nothing.  A ladder stops after its first rung whose
// score at the end's θ is more than kSteepRise above v.  Where a ladder's
// first rung rises above v by less than kTurnedShare of what the end's
// curvature predicts there (the criterion turned down between the two, as
// at the far side of a barrier narrower than the move), the midpoint of x
// and that rung is probed as well; and where the midpoint turned down too,
// but below the rung (a barrier's top near the midpoint, the criterion still
// rising to the rung), the point three quarters of the way to the rung, on
// the far side of that top, where a valley narrower than half the move lies.
// Beyond the first rung, a rung below both its neighbours (a dip the rungs
// straddle, behind the barrier the first rung climbed) has the vertex of the
// parabola through the three probed, and the bracket narrowed further where
// that gains nothing, and a ladder that turned or bent down between two
// rungs their midpoint, as the generic look probes its ways.
//
// With `rungs_only` (the profile ladders, whose rungs move every ρ), only
// the rungs are probed: no point between them, and no valley; a ladder
// goes past its first rung only where that rose by less than kTurnedShare
// of the end's quadratic model there, as the generic look's profile ways.
template <class C>
std::optional<LowerProbe> probe_shallow(C& criterion, const std::vector<std::vector<Vector>>& ladders,
                                        const Vector& x, double v, const Matrix& h, double bound, double theta_bound,
                                        const ProfileLookOptions& step, bool rungs_only = false) {
  std::optional<LowerProbe> lowest;
  // The probes of the ladder being walked, by their position along its
  // coordinate, and the lowest valley of any ladder (see below).
  std::vector<std::pair<double, double>> along;
  std::optional<LowerProbe> valley;
  const auto keep = [&](Vector point, double s) {
    if (std::isfinite(s) && s < v - second_look_detail::kProbeGain && (!lowest || s < lowest->score))
      lowest = LowerProbe{std::move(point), s};
  };
  // The score of one probe at the end's θ (NaN where its fit failed); the
  // probe, and its θ step where the criterion allows one, are kept.
  const auto score_point = [&](const Vector& point) -> double {
    constexpr double kFailed = std::numeric_limits<double>::quiet_NaN();
    if (const std::optional<double> settled = settled_estimate(criterion, point, v - second_look_detail::kProbeGain))
      return *settled;
    if constexpr (HandsBackTrialFits<C>) {
      auto scored = criterion.trial_with_fit(point);
      if (!scored.ok()) return kFailed;
      const double s = scored.value().score;
      keep(point, s);
      if (std::isfinite(s)) {
        if (std::optional<LowerProbe> moved = profile_theta_at(criterion, scored.value().fit, point, s, theta_bound))
          keep(std::move(moved->x), moved->score);
      }
      return s;
    } else {
      Result<double> scored = criterion.trial(point);
      if (!scored.ok()) return kFailed;
      keep(point, scored.value());
      return scored.value();
    }
  };
  const Index k = h.rows();
  // The coordinate a ladder's points move (k where they move none).
  const auto moved_coordinate = [&](const Vector& point) {
    Index j = 0;
    if (point.size() == x.size() && x.size() >= k)
      while (j < k && point[j] == x[j]) ++j;
    return point.size() == x.size() && x.size() >= k ? j : k;
  };
  const auto score = [&](const Vector& point) -> double {
    const double s = score_point(point);
    const Index j = rungs_only ? k : moved_coordinate(point);
    if (j < k && std::isfinite(s)) along.emplace_back(point[j], s);
    return s;
  };
  for (const std::vector<Vector>& ladder : ladders) {
    along.clear();
    // The rung before the latest scored one (x itself before the second)
    // and the latest, with their scores.
    const Vector* before = &x;
    double f_before = v;
    const Vector* previous = nullptr;
    double f_previous = v;
    for (const Vector& rung : ladder) {
      if (check_interrupt()) return std::nullopt;
      const double s = score(rung);
      if (std::isnan(s)) continue;
      const Index j = rungs_only ? k : moved_coordinate(rung);
      if (j < k && previous == nullptr) {
        // Whether a point at distance dt from x, scoring st, rose by less
        // than kTurnedShare of what the end's curvature predicts there.
        const auto turned = [&](double dt, double st) {
          const double rise = st - v;
          return rise > 0.0 && h(j, j) > 0.0 && rise < second_look_detail::kTurnedShare * 0.5 * h(j, j) * dt * dt;
        };
        const double d = rung[j] - x[j];
        if (turned(d, s)) {
          if (check_interrupt()) return std::nullopt;
          const double middle = score(0.5 * (x + rung));
          if (turned(0.5 * d, middle) && middle < s) {
            if (check_interrupt()) return std::nullopt;
            static_cast<void>(score(0.25 * x + 0.75 * rung));
          }
        }
      } else if (j < k) {
        // Further out, as in the generic look: a rung below both its
        // neighbours on the ladder (x before the first) brackets a dip, whose
        // parabola's vertex is probed; a ladder that turned down beyond the
        // end, or bent down between two rungs (a valley behind a barrier,
        // narrower than the rungs), has the midpoint of the two probed.
        const double d = (*previous)[j] - x[j];
        const double step = rung[j] - (*previous)[j];
        const std::optional<double> vertex =
            second_look_detail::bracketed_vertex((*before)[j], f_before, (*previous)[j], f_previous, rung[j], s);
        Vector extra = rung;
        if (vertex && f_previous > v - second_look_detail::kProbeGain) {
          // Where the vertex gains nothing, the bracket is narrowed by a few
          // more points, as the generic look does, until one gains.
          second_look_detail::Bracket bracket{(*before)[j], f_before, (*previous)[j], f_previous, rung[j], s};
          const bool deep = bracket.deep();
          extra[j] = *vertex;
          if (check_interrupt()) return std::nullopt;
          double at = score(extra);
          for (int n = 0; deep && n < second_look_detail::kBracketProbes && std::isfinite(at) &&
                           !(at < v - second_look_detail::kProbeGain);
               ++n) {
            bracket.take(extra[j], at);
            const std::optional<double> next = bracket.next();
            if (!next) break;
            extra[j] = *next;
            if (check_interrupt()) return std::nullopt;
            at = score(extra);
          }
        } else if (second_look_detail::turned_between(v, h(j, j), d, f_previous, s) ||
                   second_look_detail::bent_down_between(v, d, f_previous, step, s)) {
          extra[j] = 0.5 * ((*previous)[j] + rung[j]);
          if (check_interrupt()) return std::nullopt;
          static_cast<void>(score(extra));
        }
      }
      if (!(s <= v + second_look_detail::kSteepRise)) break;
      if (rungs_only && previous == nullptr) {
        // A profile ladder goes on only where its first rung rose by less
        // than kTurnedShare of the end's quadratic model there: the
        // criterion turned down along the valley.
        QUARN_CHECK(rung.size() >= k && x.size() >= k, "probe_shallow: a rung shorter than the smoothing coordinates");
        const Vector step = rung.head(k) - x.head(k);
        if (!(s - v < second_look_detail::kTurnedShare * 0.5 * step.dot(h * step))) break;
      }
      if (previous != nullptr) before = previous;
      f_before = f_previous;
      previous = &rung;
      f_previous = s;
    }
    // A probe below its neighbours on the ladder (x among them) that did not
    // count stands in a valley of its own along the ladder's coordinate,
    // kept when it is the lowest of all ladders' and within kLadderRise of
    // the end.
    const Index j = ladder.empty() || rungs_only ? k : moved_coordinate(ladder.front());
    if (j < k && !along.empty()) {
      along.emplace_back(x[j], v);
      std::sort(along.begin(), along.end());
      for (std::size_t a = 1; a + 1 < along.size(); ++a) {
        const auto [t, st] = along[a];
        if (!(st < along[a - 1].second && st < along[a + 1].second) || t == x[j]) continue;
        if (!(st < v + kLadderRise) || (valley && !(st < valley->score))) continue;
        Vector point = x;
        point[j] = t;
        valley = LowerProbe{std::move(point), st};
      }
    }
  }
  // Nothing lower: the lowest valley can belong to a basin that is lower
  // only with the other smooths and θ moved as well (an income smooth's
  // wigglier basin, behind a barrier of a tenth of a nat, where the beer-tax
  // smooth and θ take up less).  Newton moves of every ρ from it, while
  // they could reach below the end (newton_descent).
  if constexpr (EvaluatesNegBinPoints<C> && HandsBackTrialFits<C>) {
    if (!lowest && valley && !interrupt_requested())
      lowest = newton_descent(criterion, std::move(valley->x), v - second_look_detail::kProbeGain, bound,
                              theta_bound, step);
  } else {
    static_cast<void>(bound);
    static_cast<void>(step);
  }
  return lowest;
}

// The second look at a profile-shape end (x, v, g, h): probes by the
// criterion's trial score (an inner fit at the point's θ, counted by it).
template <class C>
std::optional<LowerProbe> probe_plateaus(C& criterion, const Vector& x, double v, const Vector& g, const Matrix& h,
                                         const Vector& anchor, double bound, double theta_bound,
                                         const ProfileLookOptions& step = {}) {
  if constexpr (EstimatesNegBinProbes<C>) criterion.begin_probes(x, v);
  const std::vector<std::vector<Vector>> ladders = plateau_ladders(x, g, h, anchor, bound);
  if (!ladders.empty()) {
    std::optional<LowerProbe> lower;
    if constexpr (HandsBackTrialFits<C>) {
      // The fit of the latest trial, for the θ step of a shoulder point.
      std::optional<std::decay_t<decltype(criterion.trial_with_fit(x).value().fit)>> fit;
      const auto trial = [&](const Vector& xt) -> Result<double> {
        fit.reset();
        if (const std::optional<double> settled = settled_estimate(criterion, xt, v - kStallDecrease)) return *settled;
        auto scored = criterion.trial_with_fit(xt);
        if (!scored.ok()) return std::move(scored).error();
        const double score = scored.value().score;
        fit.emplace(std::move(scored).value().fit);
        return score;
      };
      const auto refine = [&](const Vector& point, double s) -> std::optional<LowerProbe> {
        if (!std::isfinite(s)) return std::nullopt;
        std::optional<LowerProbe> best;
        if (fit) best = profile_theta_at(criterion, *fit, point, s, theta_bound);
        if constexpr (EvaluatesNegBinPoints<C>) {
          // The smooth whose ladder this shoulder is on.
          Index held = 0;
          while (held + 1 < point.size() && point[held] == x[held]) ++held;
          KeepsLastEvaluation<C> shared(criterion);
          if (held + 1 < point.size()) {
            if (std::optional<LowerProbe> moved =
                    newton_from_shoulder(shared, point, held, v, bound, theta_bound, step);
                moved && (!best || moved->score < best->score))
              best = std::move(moved);
          }
          // The basin beside a shoulder can need the shoulder's own smooth
          // moved as well (a dip just off the plateau, lower only with the
          // others and θ moved): Newton moves of every ρ, from the first on
          // only while their model could reach below the end.  A descent
          // that takes that smooth back towards its plateau has found the
          // plateau's own slow fall, not a basin, and does not count.
          if (held + 1 < point.size() && !(best && best->score < v - kStallDecrease)) {
            if (std::optional<LowerProbe> moved =
                    newton_descent(shared, point, v - kStallDecrease, bound, theta_bound, step, true,
                                   std::pair<Index, double>{held, x[held]});
                moved && std::abs(moved->x[held] - x[held]) >= std::abs(point[held] - x[held]) &&
                (!best || moved->score < best->score))
              best = std::move(moved);
          }
        }
        return best;
      };
      lower = probe_ladders(trial, ladders, x, v, refine);
      if constexpr (EvaluatesNegBinPoints<C>) {
        if (!lower && !interrupt_requested())
          lower = newton_from_anchors(criterion, x, g, h, anchor, v, bound, theta_bound, step);
      }
    } else {
      const auto trial = [&criterion, v](const Vector& xt) -> Result<double> {
        if (const std::optional<double> settled = settled_estimate(criterion, xt, v - kStallDecrease)) return *settled;
        return criterion.trial(xt);
      };
      lower = probe_ladders(trial, ladders, x, v);
    }
    if (lower) return lower;
    if (interrupt_requested()) return std::nullopt;
  }
  const std::vector<std::vector<Vector>> shallow = shallow_ladders(x, g, h, anchor, bound, step.gradient_bound);
  if (shallow.empty()) return std::nullopt;
  // As in the generic look, a probe must gain kProbeGain: these ways also run
  // along the shoulders of plateaus, where the inner solve's rounding at very
  // heavy smoothing moves the score by a few thousandths of a nat.
  std::optional<LowerProbe> lower = probe_shallow(criterion, shallow, x, v, h, bound, theta_bound, step);
  if (lower || interrupt_requested()) return lower;
  // Smooths that share a covariate trade their fit between them: a basin
  // along that diagonal valley, which no move of one ρ reaches.
  const std::vector<std::vector<Vector>> profiles = profile_ladders(x, g, h, anchor, bound);
  if (profiles.empty()) return std::nullopt;
  return probe_shallow(criterion, profiles, x, v, h, bound, theta_bound, step, true);
}

}  // namespace quarn
