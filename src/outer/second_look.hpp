// The outer search of every Newton fit path: the damped Newton search
// (outer/search.hpp) followed by a second look around the point it ends on.
//
// The Newton search accepts the first point where its tests pass.  A log
// smoothing parameter whose smooth is already a straight line, or already
// interpolates, no longer moves the criterion: its gradient and curvature are
// about zero there, and the search stops on that plateau although the other
// regime may score lower; and where the criterion has two basins the search
// stays in the one it started in.  The second look scores the criterion (trial
// scores only, one inner fit each) at a few points that move one smoothing
// coordinate at a time, the others kept where the search ended:
//   - among the smoothing coordinates whose curvature alone, ½·H_ii·kFirstMove²,
//     does not rise by more than twice kSteepRise within the first move (a
//     well-determined smoothing parameter, as every one is on large data
//     sets, costs no probe): the kProbedCoordinates of least |H_ii| that are
//     off a plateau (a shallow minimum, beside which a second basin or the
//     plateau of a straight line may lie behind a low barrier), moved both
//     ways; every further one off a plateau, moved once to heavier smoothing
//     (a smooth of pure noise with a spurious wiggle, whose straight line
//     scores lower: a fit with many smooths would otherwise never look
//     beside it); and the kProbedCoordinates of least |H_ii| on a plateau or
//     its shoulder (|g_i| + |H_ii| below kProbeGain), NaN last, moved only
//     back towards where their search started (the way off the plateau:
//     along it the criterion nears its limit like e^(−|Δρ|), so that way can
//     gain about |g_i| + |H_ii| at most, less than kProbeGain);
//   - every steeper smoothing coordinate off a plateau whose curvature puts a
//     rise of twice kSteepRise at kShortestMove or further, moved to heavier
//     smoothing from there (a smooth of little signal can sit in a minimum
//     that curves like a determined one, with its straight line several
//     nats lower behind a barrier of a nat or so); a curvature that puts
//     that rise closer (every smoothing parameter of a large data set) costs
//     no probe;
//   - for those kProbedCoordinates flattest off a plateau, where the end's
//     Hessian couples one to the other coordinates, its profile way as well,
//     both ways (profile_direction: the coordinate moved, every other one
//     following to the minimum of the end's quadratic model given it; two
//     smooths that share a covariate trade their fit between them, and a
//     second basin can lie along that diagonal valley), from kProfileMove,
//     and twice that where the first probe rose by less than kTurnedShare
//     of the end's quadratic model (the criterion turned along the valley),
//     with no points between them;
//   - each by kFirstMove (or the steeper coordinate's shorter move), then
//     twice and four times that (once only where said above),
//     clamped into the box; a way is left after a probe that scores more
//     than kSteepRise above the end point (a well-determined coordinate, whose
//     further probes would cost inner fits to no purpose), or after its
//     second probe when both scored within kStallDecrease of the end point
//     (a plateau that goes on that way: the first may still lie on the
//     plateau's edge that the end point stands on), or after a probe above
//     the end point that moved the score by less than kLevelledOff of the
//     rise of the way's previous one (a plateau above the end point, as a
//     straight line that fits a little worse), and a move the box
//     cancels, or one landing where the previous probe of that way did, is
//     not scored;
//   - between two probes of a way where the first rose far less than the
//     end's curvature predicts and the second rises again, or where the way
//     bent down (the secant on to the second less steep than the one from the
//     end to the first; a valley behind a barrier, narrower than the moves),
//     the midpoint of the two as well; and where a probe lies below both of
//     its neighbours on the way, the vertex of the parabola through the
//     three instead, followed, where the vertex gains nothing and both
//     neighbours rise kProbeGain or more over the probe, by up to
//     kBracketProbes points that narrow the bracket (Bracket) until one
//     gains; and where a way rose, still within kSteepRise, more than
//     kSteepShare times as much over its last step as up to it (a well
//     before a wall can hide in that step), the midpoint of that step, and
//     where it lies below both ends of the step, the bracket they make,
//     narrowed the same way.
// Where no probe gains enough alone, the corner of the coordinates that each
// gain a little (corner_probe) is scored as one more probe.
// When the lowest probe is below the end point's score by more than
// kProbeGain nats (less is no other fit in any statistical sense, and along a
// plateau that runs towards λ of 1e13 the inner solve's own rounding reaches
// a few thousandths of a nat), the Newton search runs again from it and the lower of
// the two ends is kept; this repeats around the new end up to kMaxRounds
// times.  Where nothing gains, the search runs again from the lowest point,
// within kValleyRise of the end, of another basin a way found: a way's last
// probe that turned down into it, or a narrowed bracket's lowest point (a
// minimum of the way behind a barrier, which can lie lower with the other
// coordinates moved as well); its end is kept only where it is lower, and
// its failure changes nothing.  Fits that end at their optimum pay for the
// probes alone.
//
// The result is the OuterResult of the lowest end found, with the iterations
// of every search added up; `converged` is that end's own verdict.  A second
// search that fails (cap on iterations, failed first evaluation) leaves the
// earlier end, reported not converged: a lower point exists that no search
// could settle.  An interruption ends everything with QuarnError::interrupted().
// Probes count in line_search_trials like every trial score; a probe whose
// estimate settles it (below) is not scored and not counted.
//
// A policy may also provide
//   std::vector<Vector> basin_probes(const Vector& x, bool on_plateau)
// points in other basins of its shape coordinates (the Tweedie power's, say)
// around an end point x, told whether the end has a smoothing coordinate on
// a plateau (|g_j| and |H_jj| both below kPlateauSlope: an end that leans on
// a limit of the model, as a search stranded in the wrong basin of a shape
// parameter often does; the policy may offer more points there).  They are
// scored, each once, where the probes of the smoothing coordinates found
// nothing lower, and count like the other probes; where the policy offers
// probe estimates (below), a point its estimate settles (would_gain false)
// is not scored, as a probe of a smoothing coordinate is not.
//
// A policy may provide
//   S save_trial_state()            and   void restore_trial_state(const S&)
// to take a copy of the state its trial scores start from and move (a kept
// linear predictor): the end point's state is restored before each probe and
// after the second look, so that probes start from it and the path's final
// fit sees the state of the end that was kept.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/fault.hpp"
#include "core/interrupt.hpp"
#include "core/records.hpp"
#include "core/types.hpp"
#include "outer/line_search.hpp"
#include "outer/search.hpp"
#include "outer/stall.hpp"

namespace quarn {

// A probe's estimated score and the estimated size of its error.
struct ProbeEstimate {
  double value = 0.0;
  double error = 0.0;
};

// A policy that can estimate a probe's score cheaply: begin_probes(x,
// score) around each end point before its probes, then estimate_probe(probe)
// an estimate, or nothing.
template <class P>
concept OffersProbeEstimates = requires(P& p, const Vector& x) {
  p.begin_probes(x, 0.0);
  { p.estimate_probe(x) } -> std::same_as<std::optional<ProbeEstimate>>;
};

namespace second_look_detail {

// How many smoothing coordinates are probed.  Each probe is an inner fit, so
// the count is kept fixed whatever the number of smoothing parameters.
inline constexpr Index kProbedCoordinates = 2;
// The first move of a probed coordinate, in units of ρ (a factor e⁴ ≈ 55 in
// λ); the further moves double it.
inline constexpr double kFirstMove = 4.0;
inline constexpr int kMovesPerWay = 3;
// A probe this many nats above the end point ends its way.
inline constexpr double kSteepRise = 5.0;
// The curvature at which ½·H·kFirstMove² = 2·kSteepRise.
inline constexpr double kSteepCurvature = 4.0 * kSteepRise / (kFirstMove * kFirstMove);
// The shortest first move of a steeper coordinate (see probe_ways): a
// coordinate whose curvature puts 2·kSteepRise closer than this is not
// probed.
inline constexpr double kShortestMove = 1.0;
inline constexpr int kMaxRounds = 3;
// A way's probe that moves the score by less than this share of its previous
// probe's rise over the end point has levelled off.
inline constexpr double kLevelledOff = 0.1;
// The least gain of a probe over the end point that starts a second search.
inline constexpr double kProbeGain = 1e-2;
// A smoothing coordinate whose gradient and curvature are both below this, in
// nats per unit (and squared unit) of ρ, is on a plateau.
inline constexpr double kPlateauSlope = 1e-3;
// A probe that rose by less than this share of the end's quadratic model has
// turned down beyond the end (see turned_between).
inline constexpr double kTurnedShare = 0.5;
// A profile way's first move (see profile_direction), half the
// coordinate's own: the other coordinates follow the end's quadratic model,
// which holds near the end only.
inline constexpr double kProfileMove = 0.5 * kFirstMove;
// A profile way's moves: kProfileMove, and twice that where the first
// probe rose by less than kTurnedShare of the end's quadratic model there.
inline constexpr int kProfileMoves = 2;
// A profile way is probed where another coordinate moves at least this many
// units over its first move.
inline constexpr double kFollowMove = 0.5;

template <class P>
concept OffersBasinProbes = requires(const P& p, const Vector& x) {
  { p.basin_probes(x, true) } -> std::convertible_to<std::vector<Vector>>;
};

// Whether a smoothing coordinate (index below `smoothing_count`) sits on a
// plateau at the end point with gradient g and Hessian h.
inline bool smoothing_on_plateau(const Vector& g, const Matrix& h, Index smoothing_count) noexcept {
  for (Index j = 0; j < smoothing_count && j < g.size() && j < h.rows(); ++j)
    if (std::abs(g[j]) < kPlateauSlope && std::abs(h(j, j)) < kPlateauSlope) return true;
  return false;
}

// A probe's estimate replaces its inner fit where the probe, by it, misses
// the least gain kProbeGain by a margin of which its error is below this
// share: such a probe starts nothing, and its estimate serves the way's
// further tests as its score would.  The same holds where it beats that gain
// by such a margin, and the estimate then also ranks it among the probes.
inline constexpr double kScreenShare = 0.25;

// Whether a probe may gain kProbeGain over the end's `score` by its estimate:
// false only where the estimate misses that gain by a margin of which its
// error is below kScreenShare.
inline bool would_gain(const ProbeEstimate& estimate, double score) noexcept {
  const double margin = estimate.value - (score - kProbeGain);
  return !(margin > 0.0 && estimate.error < kScreenShare * margin);
}

// Whether a probe gains kProbeGain over the end's `score` by its estimate
// beyond doubt: the estimate beats that gain by a margin of which its error
// is below kScreenShare.  Such a probe needs no inner fit either: the search
// that starts from the lowest probe evaluates its start exactly, and the
// lower of the two ends is kept.
inline bool surely_gains(const ProbeEstimate& estimate, double score) noexcept {
  const double margin = (score - kProbeGain) - estimate.value;
  return margin > 0.0 && estimate.error < kScreenShare * margin;
}

template <class P>
concept KeepsTrialState = requires(P& p) {
  p.save_trial_state();
  p.restore_trial_state(p.save_trial_state());
};

// The saved trial state of P, or an empty placeholder.
template <class P>
struct TrialState {
  void save(P&) {}
  void restore(P&) const {}
};
template <KeepsTrialState P>
struct TrialState<P> {
  std::optional<decltype(std::declval<P&>().save_trial_state())> kept;
  void save(P& p) { kept = p.save_trial_state(); }
  void restore(P& p) const {
    if (kept) p.restore_trial_state(*kept);
  }
};

// Whether a way whose previous probe scored `previous` (above the end
// point's `end`) has levelled off at `v`: a plateau above the end point, on
// which its further probes would lie too.
inline bool levelled_off(double end, double previous, double v) noexcept {
  return previous > end && v > end && std::abs(v - previous) < kLevelledOff * (previous - end);
}

// Whether a valley may lie between a way's probe at distance `d` from the
// end point (score `previous`, above the end's `end`) and its next probe
// (score `v`): the first rose by less than kTurnedShare of what the end's
// curvature `h_ii` predicts at d (½·h_ii·d²), so the criterion turned down
// somewhere beyond the end, and the next rises over it by more than the first
// rose.  A plateau levels off instead; a steady basin rises as predicted.
inline bool turned_between(double end, double h_ii, double d, double previous, double v) noexcept {
  const double rise = previous - end;
  return rise > 0.0 && h_ii > 0.0 && rise < kTurnedShare * 0.5 * h_ii * d * d && v - previous > rise;
}

// Whether the criterion bent down between a way's probe at distance `d`
// from the end point (score `previous`, above the end's `end`) and its next
// probe, `step` further along (score `v`): the secant from that probe to the
// next is less steep than the one from the end to it, and the way has not
// levelled off.  Over a barrier the criterion bends down into whatever lies
// behind it; a basin steadily rises faster.
inline bool bent_down_between(double end, double d, double previous, double step, double v) noexcept {
  const double rise = previous - end;
  if (!(rise > 0.0) || !(d != 0.0) || !(step != 0.0)) return false;
  return (v - previous) / std::abs(step) < rise / std::abs(d) && std::abs(v - previous) >= kLevelledOff * rise;
}

// The point of a way between three consecutive points a, b, c along it
// (positions ta < tb < tc or ta > tb > tc from the end, scores fa, fb, fc)
// where b is the lowest: the vertex of the parabola through the three, when
// it lies strictly between a and c and at least a tenth of the way from b
// to either of them; else nothing.
inline std::optional<double> bracketed_vertex(double ta, double fa, double tb, double fb, double tc,
                                              double fc) noexcept {
  if (!(fb < fa && fb < fc)) return std::nullopt;
  const double p = (tb - ta) * (fb - fc);
  const double q = (tb - tc) * (fb - fa);
  const double denominator = 2.0 * (p - q);
  if (!(denominator != 0.0)) return std::nullopt;
  const double t = tb - ((tb - ta) * p - (tb - tc) * q) / denominator;
  const double lo = std::min(ta, tc), hi = std::max(ta, tc);
  const double clear = 0.1 * std::min(std::abs(tb - ta), std::abs(tc - tb));
  if (!(t > lo && t < hi) || std::abs(t - tb) < clear || std::abs(t - ta) < clear || std::abs(t - tc) < clear)
    return std::nullopt;
  return t;
}

// Points a way scores inside a bracket after the vertex (see Bracket), at
// most.
inline constexpr int kBracketProbes = 3;
// A way whose last step rose more than this many times what it rose up to
// that step has its last step examined (see outer_search).
inline constexpr double kSteepShare = 4.0;
// A way's last probe that turned down and stands less than this many nats
// above the end point starts a search where no probe gains.
inline constexpr double kValleyRise = 1.0;
// ... and fell by more than this many nats from the way's probe before it (a
// plateau's rounding falls by a thousandth).
inline constexpr double kValleyDrop = 0.1;

// A bracket of a way's minimum: three points along it (positions from the
// end a, b, c, with b between a and c) where b scores below both others, so
// that the way holds a minimum between a and c.  Where the parabola's vertex
// misses it (a narrow well beside a steep wall, whose parabola is lopsided),
// the bracket is narrowed point by point, as in Brent's minimisation.
struct Bracket {
  double ta, fa, tb, fb, tc, fc;

  // Both sides rise at least kProbeGain over the middle: a bracket of
  // rounding along a plateau is not searched.
  bool deep() const noexcept { return std::min(fa, fc) - fb >= kProbeGain; }

  // Narrowed by a point t strictly between a and c that scored f: t becomes
  // the middle where it is lower than b, else the end on its side.
  void take(double t, double f) noexcept {
    if (!(t > std::min(ta, tc) && t < std::max(ta, tc)) || t == tb) return;
    const bool a_side = (t - tb) * (ta - tb) > 0.0;
    if (f < fb) {
      if (a_side) {
        tc = tb;
        fc = fb;
      } else {
        ta = tb;
        fa = fb;
      }
      tb = t;
      fb = f;
    } else if (a_side) {
      ta = t;
      fa = f;
    } else {
      tc = t;
      fc = f;
    }
  }

  // The next point to score, in the longer side: the vertex of the parabola
  // through the three where it lies at least a tenth of that side inside it,
  // else the golden-section point of that side; nothing once the longer side
  // is shorter than kShortestMove / 8.
  std::optional<double> next() const noexcept {
    const double far = std::abs(ta - tb) > std::abs(tc - tb) ? ta : tc;
    const double side = std::abs(far - tb);
    if (!(side >= 0.125 * kShortestMove)) return std::nullopt;
    if (const std::optional<double> v = bracketed_vertex(ta, fa, tb, fb, tc, fc)) {
      const double into = (*v - tb) / (far - tb);
      if (into >= 0.1 && into <= 0.9) return v;
    }
    return tb + 0.3819660112501051 * (far - tb);
  }
};

}  // namespace second_look_detail

// The smoothing coordinates to probe around an end point: the indices below
// `smoothing_count` (a count above the point's length is an internal fault)
// of the kProbedCoordinates least |H_ii|, ascending, NaN last, ties to the
// lower index, among those whose H_ii is not above kSteepCurvature.
std::vector<Index> probe_coordinates(const Matrix& h, Index smoothing_count);

// One coordinate probed in one direction (sign −1 or +1), by at most
// `moves` moves, the first of `first_move` units of ρ.  Where `follow` is
// given (a profile way), every coordinate moves with it: a move d of the
// coordinate moves the point by d·follow (follow[coordinate] = 1).
struct ProbeWay {
  Index coordinate = 0;
  double sign = 1.0;
  int moves = second_look_detail::kMovesPerWay;
  double first_move = second_look_detail::kFirstMove;
  Vector follow;
};

// The profile direction of coordinate i at an end point with gradient g and
// Hessian h: a unit move of ρ_i with every other outer coordinate o off a
// plateau (|g_o| + |H_oo| at least kProbeGain; along a plateau the quadratic
// model says nothing, and such a coordinate stays) moved to where the end's
// quadratic model has its minimum given ρ_i, −(H_oo⁻¹H_oi); nothing where
// H_oo is not positive definite, the direction is not finite, or no other
// coordinate moves by kFollowMove or more over the profile way's first move
// (it would probe what the coordinate's own way probes).  Two smooths that
// share a covariate (a tensor's margins, a surface and a smooth of one of
// its covariates) trade their fit between them: the criterion's valley runs
// diagonally, and a second basin can lie along it that no move of one
// coordinate reaches.  An index outside h, or a g of another length, is an
// internal fault.
std::optional<Vector> profile_direction(const Vector& g, const Matrix& h, Index i);

// The ways probed around an end point x, reached by a search that started at
// `start`, with gradient g and Hessian h there, among the smoothing
// coordinates whose H_ii is not above kSteepCurvature: the kProbedCoordinates
// flattest (probe_coordinates' order) off a plateau, each both ways; every
// further one off a plateau by one move up (heavier smoothing); every
// steeper one off a plateau up, its first move where ½·H_ii·move² is
// 2·kSteepRise when that is at least kShortestMove; then the
// kProbedCoordinates flattest on a plateau or its shoulder (|g_i| + |H_ii|
// below kProbeGain), each only back towards its start (both ways when it
// ended where it started).  Along a plateau the criterion nears its limit
// like e^(−|Δρ|) (λ or 1/λ against the rest of the fit), so what it can
// still gain that way is about |g_i| + |H_ii|; the way off it is where
// another regime can lie.  Last, for each of the kProbedCoordinates flattest
// off a plateau that has a profile direction (profile_direction), its
// profile way both ways, from kProfileMove.
std::vector<ProbeWay> probe_ways(const Vector& x, const Vector& start, const Vector& g, const Matrix& h,
                                 Index smoothing_count);

// The probes of one coordinate in one direction, nearest first, and the
// way's `follow` (empty for a way of the coordinate alone).
struct ProbeRay {
  Index coordinate = 0;
  std::vector<Vector> points;
  Vector follow;
};

// The probe rays around x: for each way, x with that coordinate moved by
// the way's first move, then twice and four times that (up to the way's
// moves), the other coordinates with it along a profile way's `follow`,
// clamped into `bounds`; a point whose coordinate the clamp leaves equal to
// x's or to the ray's previous point is dropped, and so is a ray left empty.
std::vector<ProbeRay> probe_rays(const Vector& x, std::span<const ProbeWay> ways, std::span<const Bound> bounds);

// A probe of one smoothing coordinate that scored below the end point, by
// `gain` nats, at `position` along it.
struct LeaningProbe {
  Index coordinate = 0;
  double position = 0.0;
  double gain = 0.0;
};

// A way that was probed: its coordinate and whether it moved up.
struct ProbedWay {
  Index coordinate = 0;
  bool up = false;
};

// The corner of the plateaus around an end point x with gradient g and
// Hessian h, or nothing.  Two smooths of noise can each gain a little
// towards their straight lines (a probe a few thousandths of a nat below the
// end, or a shoulder of a plateau, |g_i| + |H_ii| below kProbeGain, that its
// probes do not climb down), and together more than kProbeGain, which no
// probe of one coordinate finds.  The corner moves every such coordinate at
// once: each leaning probe's coordinate to its position, and each shoulder
// coordinate not probed the way its gradient falls by 2·kFirstMove that way
// (along a plateau the criterion nears its limit like e^(−|Δρ|), so what the
// shoulder still gains is about |g_i|, and there all but e^(−8) of it; a
// longer move would only take the smooth nearer the bound of ρ, where the
// inner solve's system loses its digits).  It
// is offered where it moves two coordinates or more and the gains (of the
// probes, and |g_i| of the shoulders) add up to kProbeGain; a gain of
// kStallDecrease or less (a plateau's rounding) moves nothing.  Clamped into
// `bounds`.  Coordinates from `smoothing_count` on are not moved; sizes that
// disagree are internal faults.
std::optional<Vector> corner_probe(const Vector& x, const Vector& g, const Matrix& h, Index smoothing_count,
                                   std::span<const LeaningProbe> leaning, std::span<const ProbedWay> probed,
                                   std::span<const Bound> bounds);

// The Newton search from x0 followed by the second look, over the first
// `smoothing_count` coordinates (the log smoothing parameters; the shape or
// cut-point coordinates after them are carried along, not probed).
template <OuterPolicy P>
Result<OuterResult> outer_search(P& policy, Vector x0, Index smoothing_count) {
  using namespace second_look_detail;
  outer_detail::PointState end;
  Vector start = x0;
  clamp_into_bounds(start, policy.bounds());
  QUARN_TRY(OuterResult best, outer_newton(policy, std::move(x0), &end));
  // No look around a score that is not a number or the infeasible
  // placeholder: no probe has anything to be lower than.
  if (smoothing_count == 0 || !std::isfinite(best.score) || end.infeasible) return best;
  QUARN_CHECK(smoothing_count <= best.x.size(), "outer_search: more smoothing coordinates than outer coordinates");

  TrialState<P> state;
  state.save(policy);
  for (int round = 0; round < kMaxRounds; ++round) {
    // No gradient and Hessian to read at this end.
    if (end.h.rows() != best.x.size() || end.g.size() != best.x.size()) break;
    std::optional<Vector> lowest;
    double lowest_score = best.score - kProbeGain;
    const std::vector<ProbeWay> ways = probe_ways(best.x, start, end.g, end.h, smoothing_count);
    if constexpr (OffersProbeEstimates<P>) policy.begin_probes(best.x, best.score);
    // Scores one probe; false when it could not be scored.  Keeps the lowest.
    const auto score_probe = [&](Vector& probe, double& v) -> Result<bool> {
      if (check_interrupt()) return QuarnError::interrupted();
      if constexpr (OffersProbeEstimates<P>) {
        if (const auto estimate = policy.estimate_probe(std::as_const(probe))) {
          if (!would_gain(*estimate, best.score)) {
            v = estimate->value;
            return true;
          }
          if (surely_gains(*estimate, best.score)) {
            v = estimate->value;
            if (v < lowest_score) {
              lowest_score = v;
              lowest = probe;
            }
            return true;
          }
        }
      }
      state.restore(policy);
      policy.stats().line_search_trials += 1;
      Result<double> scored = policy.trial_score(std::as_const(probe));
      if (interrupt_requested()) return QuarnError::interrupted();
      if (!scored.ok()) return false;
      v = scored.value();
      if (v < lowest_score) {
        lowest_score = v;
        lowest = probe;
      }
      return true;
    };
    // The lowest probe of each coordinate that scored below the end point,
    // and the ways probed (see corner_probe).
    std::vector<LeaningProbe> leaning;
    std::vector<ProbedWay> probed_ways;
    // The last probe of a way that turned down into it (see below).
    std::optional<Vector> valley;
    double valley_score = 0.0;
    const auto note_leaning = [&](Index i, double t, double v) {
      const double gain = best.score - v;
      if (!(gain > 0.0)) return;
      for (LeaningProbe& lean : leaning) {
        if (lean.coordinate != i) continue;
        if (gain > lean.gain) lean = {i, t, gain};
        return;
      }
      leaning.push_back({i, t, gain});
    };
    for (ProbeRay& ray : probe_rays(best.x, ways, policy.bounds())) {
      const Index i = ray.coordinate;
      // A profile way moves other coordinates too: its probes say nothing
      // of coordinate i alone (corner_probe).
      const bool profile = ray.follow.size() != 0;
      if (!profile) probed_ways.push_back({i, ray.points.front()[i] > best.x[i]});
      int flat = 0;
      double previous = best.score;
      const Vector* previous_point = nullptr;
      // The point before the previous one (the end point before the way's
      // second probe) and its score.
      const Vector* before_point = &best.x;
      double before = best.score;
      // A bracket narrowed to its lowest point without a gain holds a
      // minimum of the way behind a barrier (the end's own basin would have
      // gained): another basin, lower perhaps with the other coordinates
      // moved too.  Its middle is a valley like a way's last probe (below).
      const auto note_valley = [&](double t, double f) {
        if (!(f < best.score + kValleyRise) || (valley && !(f < valley_score))) return;
        Vector point = best.x;
        point[i] = t;
        valley = std::move(point);
        valley_score = f;
      };
      // Scores one more point of the way (not a profile way's), at position
      // t along coordinate i: its score, or nothing where it could not be
      // scored.
      const auto score_at = [&](double t) -> Result<std::optional<double>> {
        Vector extra = best.x;
        extra[i] = t;
        double ve = 0.0;
        QUARN_TRY(bool scored, score_probe(extra, ve));
        if (!scored) return std::optional<double>();
        note_leaning(i, t, ve);
        return std::optional<double>(ve);
      };
      for (Vector& probe : ray.points) {
        double v = 0.0;
        QUARN_TRY(bool scored, score_probe(probe, v));
        if (!scored) break;
        if (!profile) note_leaning(i, probe[i], v);
        // A profile way scores its own probes only: the points between
        // them would cost inner fits of their own (they move several
        // coordinates at once, which no estimate covers).
        if (previous_point != nullptr && !profile) {
          const double d = (*previous_point)[i] - best.x[i];
          const double step = probe[i] - (*previous_point)[i];
          const std::optional<double> vertex = bracketed_vertex((*before_point)[i], before, (*previous_point)[i],
                                                                previous, probe[i], v);
          if (vertex && previous > best.score - kProbeGain) {
            // The previous probe lies below its neighbours on the way: the
            // parabola through the three points the way has bracketed.  Where
            // its vertex gains nothing, the bracket is narrowed by a few more
            // points (a well beside a steep wall, which the lopsided parabola
            // misses), until one gains.
            Bracket bracket{(*before_point)[i], before, (*previous_point)[i], previous, probe[i], v};
            const bool deep = bracket.deep();
            double t = *vertex;
            QUARN_TRY(std::optional<double> at, score_at(t));
            for (int k = 0; deep && k < kBracketProbes && at && !(*at < best.score - kProbeGain); ++k) {
              bracket.take(t, *at);
              const std::optional<double> next = bracket.next();
              if (!next) break;
              t = *next;
              QUARN_TRY(at, score_at(t));
            }
            if (deep && at && !(*at < best.score - kProbeGain)) {
              bracket.take(t, *at);
              note_valley(bracket.tb, bracket.fb);
            }
          } else if (previous > best.score && v - previous > kSteepShare * (previous - best.score) &&
                     v <= best.score + kSteepRise && before_point != &best.x) {
            // The way rose far faster over its last step than up to it: a
            // well before a wall can hide in that step (the rise of the
            // straight line's plateau into the wall of an interpolating
            // smooth looks the same from outside).  The midpoint of the two,
            // and where it lies below both, the bracket they make.
            const double mid = 0.5 * ((*previous_point)[i] + probe[i]);
            QUARN_TRY(std::optional<double> at_mid, score_at(mid));
            if (at_mid && !(*at_mid < best.score - kProbeGain)) {
              Bracket bracket{(*previous_point)[i], previous, mid, *at_mid, probe[i], v};
              if (bracket.fb < bracket.fa && bracket.fb < bracket.fc && bracket.deep()) {
                bool gained = false;
                for (int k = 0; k < kBracketProbes; ++k) {
                  const std::optional<double> next = bracket.next();
                  if (!next) break;
                  QUARN_TRY(std::optional<double> at, score_at(*next));
                  if (!at) break;
                  gained = *at < best.score - kProbeGain;
                  if (gained) break;
                  bracket.take(*next, *at);
                }
                if (!gained) note_valley(bracket.tb, bracket.fb);
              }
            }
          } else if (turned_between(best.score, end.h(i, i), d, previous, v) ||
                     bent_down_between(best.score, d, previous, step, v)) {
            // A valley between two probes: the previous one rose far less
            // than the end's own curvature says (the criterion turned down
            // beyond the end) and this one rises again by more than that,
            // or the way bent down between them.  The midpoint of the two.
            QUARN_TRY(std::optional<double> middle, score_at(0.5 * ((*previous_point)[i] + probe[i])));
            static_cast<void>(middle);
          }
        }
        // A way whose last probe turned down from the one before it (by
        // kValleyDrop or more), and stands within kValleyRise of the end
        // point, ends on the wall of a basin beyond (the way ran out of moves
        // there): the lowest such probe is where a search starts when nothing
        // gains.
        if (&probe == &ray.points.back() && previous_point != nullptr && v < previous - kValleyDrop &&
            v < best.score + kValleyRise && (!valley || v < valley_score)) {
          valley = probe;
          valley_score = v;
        }
        // A profile way goes on only where its first probe rose by less
        // than kTurnedShare of the end's quadratic model there: the
        // criterion turned down along the valley.
        if (profile && previous_point == nullptr) {
          const Vector step = probe - best.x;
          const double model = end.g.dot(step) + 0.5 * step.dot(end.h * step);
          if (!(v - best.score < kTurnedShare * model)) break;
        }
        // A plateau that goes on this way, or a steep rise, ends the way.
        flat = std::abs(v - best.score) < kStallDecrease ? flat + 1 : 0;
        if (flat == 2 || v > best.score + kSteepRise || levelled_off(best.score, previous, v)) break;
        before = previous;
        before_point = previous_point != nullptr ? previous_point : &best.x;
        previous = v;
        previous_point = &probe;
      }
    }
    if (!lowest) {
      if (std::optional<Vector> corner =
              corner_probe(best.x, end.g, end.h, smoothing_count, leaning, probed_ways, policy.bounds())) {
        double v = 0.0;
        QUARN_TRY(bool corner_scored, score_probe(*corner, v));
        static_cast<void>(corner_scored);
      }
    }
    if constexpr (OffersBasinProbes<P>) {
      if (!lowest) {
        const bool on_plateau = smoothing_on_plateau(end.g, end.h, smoothing_count);
        for (Vector& probe : std::as_const(policy).basin_probes(std::as_const(best.x), on_plateau)) {
          if (check_interrupt()) return QuarnError::interrupted();
          if constexpr (OffersProbeEstimates<P>) {
            if (const auto estimate = policy.estimate_probe(std::as_const(probe))) {
              if (!would_gain(*estimate, best.score)) continue;
            }
          }
          state.restore(policy);
          policy.stats().line_search_trials += 1;
          Result<double> scored = policy.trial_score(std::as_const(probe));
          if (interrupt_requested()) return QuarnError::interrupted();
          if (scored.ok() && scored.value() < lowest_score) {
            lowest_score = scored.value();
            lowest = std::move(probe);
          }
        }
      }
    }
    state.restore(policy);
    // Nothing lower: a search from the wall of the basin a way turned down
    // into, or from a bracket's lowest point, whose end is kept only where
    // it is lower.
    const bool from_valley = !lowest && valley.has_value();
    if (from_valley) lowest = std::move(valley);
    if (!lowest) break;

    outer_detail::PointState again_end;
    Vector again_start = *lowest;
    Result<OuterResult> again = outer_newton(policy, std::move(*lowest), &again_end);
    if (!again.ok()) {
      if (again.error().kind() == QuarnError::Kind::Interrupted) return std::move(again).error();
      state.restore(policy);
      // A search from a valley's wall knew of nothing lower.
      if (!from_valley) best.converged = false;
      break;
    }
    OuterResult next = std::move(again).value();
    const u64 iterations = best.iterations + next.iterations;
    if (!(next.score < best.score)) {
      state.restore(policy);
      best.iterations = iterations;
      break;
    }
    best = std::move(next);
    best.iterations = iterations;
    end = std::move(again_end);
    start = std::move(again_start);
    state.save(policy);
  }
  return best;
}

}  // namespace quarn
