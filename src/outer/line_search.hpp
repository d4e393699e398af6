// Backtracking line search of the damped Newton search.
//
// Tries the fractions 1, 1/2, 1/4, … of the step, scores each trial point with
// the policy's trial scorer alone (no gradient, no Hessian) and accepts the
// first point whose score is finite and below V − 1e-10·min(|V|, 2000): a
// margin relative to the score while |V| is small, and 2e-7 nats above that
// (outer/score_scale.hpp).  A margin of 1e-10·|V| would grow with n until it
// swallowed the decreases the last Newton steps make (2.5e-4 nats at
// |V| = 2.5e6), while the score's own rounding stays near ulp(|V|), 5e-10 at
// |V| = 2.5e6: its deviance is a compensated row sum (core/row_sum.hpp) and
// its saturated part is the same number at every trial.
#pragma once

#include <cmath>
#include <optional>
#include <span>
#include <utility>

#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/records.hpp"
#include "core/types.hpp"
#include "outer/options.hpp"
#include "outer/score_scale.hpp"
#include "outer/trust_region.hpp"

namespace quarn {

// Clamps every coordinate into its bound: x_i ← min(upper, max(lower, x_i)),
// for every i below both lengths; a NaN coordinate stays NaN.  A bound with
// lower > upper or a NaN end is an internal fault.
void clamp_into_bounds(Vector& x, std::span<const Bound> bounds);

// The relative change of the score, |v − v_prev| / max(min(|v|, 2000), 1), a
// NaN |v| giving the denominator 1 (capped_relative_change).
double relative_change(double v, double v_prev) noexcept;

// The decrease a trial must show to be accepted: 1e-10·min(|v|, 2000)
// (NaN for a NaN v, +∞ for an infinite one).
inline double line_search_margin(double v) noexcept { return 1e-10 * capped_magnitude(v); }

// Largest number of trials of one line search: 1 when k ≥ 3 and the relative
// change of the score is below 1e-4; otherwise 10 if m < 0.1, 20 if m < 1,
// else 30.  (With min_step 0.001 the halving stop ends every line search
// after at most 10 trials anyway.)
unsigned line_search_budget(double v, double v_prev, u64 k, double m) noexcept;

struct LineSearchAccept {
  Vector x;      // the accepted trial point, already clamped into the box
  double score;  // its trial score
};

namespace outer_detail {

// What one trial of a line search or of the trust-region fallback ends in.
enum class TrialOutcome { Accepted, Rejected, Interrupted };

// One trial at xt: clamped into the box, counted in line_search_trials, then
// scored; accepted (into `accepted`) when its score is finite and below
// `threshold`.  A scorer error rejects the trial; an interruption that
// arrived during it ends the caller's search, as later trials would stop at
// once too.
template <class TrialScorer>
TrialOutcome run_trial(TrialScorer& trial_score, FitStatsSnapshot& stats, Vector xt, double threshold,
                       std::span<const Bound> bounds, std::optional<LineSearchAccept>& accepted) {
  clamp_into_bounds(xt, bounds);
  stats.line_search_trials += 1;
  Result<double> scored = trial_score(std::as_const(xt));
  if (interrupt_requested()) return TrialOutcome::Interrupted;
  if (!scored.ok()) return TrialOutcome::Rejected;
  const double vt = scored.value();
  if (!(std::isfinite(vt) && vt < threshold)) return TrialOutcome::Rejected;
  accepted = LineSearchAccept{std::move(xt), vt};
  return TrialOutcome::Accepted;
}

}  // namespace outer_detail

// One line search from x along delta (the limited step).  Each trial adds 1
// to stats.line_search_trials before it is scored; a trial scorer error is
// dropped and rejects the trial.  Returns the accepted point, or nullopt when
// the fraction fell below min_step, the budget of rejected trials ran out or
// the computation was interrupted (core/interrupt.hpp) during a trial.
// The trial scorer is any callable (const Vector&) → Result<double>; it counts
// whatever else a trial moves (inner fits, warm-start attempts and hits).
template <class TrialScorer>
std::optional<LineSearchAccept> line_search(TrialScorer&& trial_score, FitStatsSnapshot& stats,
                                            const Vector& x, const Vector& delta, double v,
                                            double v_prev, u64 k, double m,
                                            std::span<const Bound> bounds, double min_step) {
  QUARN_CHECK(delta.size() == x.size(), "line_search: step and point differ in length");
  const unsigned budget = line_search_budget(v, v_prev, k, m);
  const double threshold = v - line_search_margin(v);
  double alpha = 1.0;
  unsigned rejected = 0;
  std::optional<LineSearchAccept> accepted;
  for (;;) {
    switch (outer_detail::run_trial(trial_score, stats, x + alpha * delta, threshold, bounds, accepted)) {
      case outer_detail::TrialOutcome::Accepted: return accepted;
      case outer_detail::TrialOutcome::Interrupted: return std::nullopt;
      case outer_detail::TrialOutcome::Rejected: break;
    }
    alpha *= 0.5;
    // The halving stop is tested before the budget.
    if (alpha < min_step) return std::nullopt;
    if (++rejected == budget) return std::nullopt;
  }
}

// Trust-region steps tried when the line search along the Newton step
// accepted no point: the model's minimiser within `first_radius` (in
// step-limit units), then within a quarter of the last step's length, and so
// on, at most kTrustRegionTrials times.  Each trial is counted and judged as
// a line-search trial (finite and below V − line_search_margin(V)).  It
// stops without a trial once the model itself promises no more than that
// margin: no trial could then be accepted.  Returns the accepted point, or
// nullopt (also when the computation was interrupted during a trial).
inline constexpr int kTrustRegionTrials = 6;

template <class TrialScorer>
std::optional<LineSearchAccept> trust_region_fallback(TrialScorer&& trial_score, FitStatsSnapshot& stats,
                                                      const Vector& x, const TrustRegionModel& model,
                                                      double first_radius, double v, std::span<const Bound> bounds) {
  const double margin = line_search_margin(v);
  const double threshold = v - margin;
  double radius = first_radius;
  std::optional<LineSearchAccept> accepted;
  for (int j = 0; j < kTrustRegionTrials; ++j) {
    const TrustRegionStep step = model.step(radius);
    if (!(step.decrease > margin)) return std::nullopt;
    switch (outer_detail::run_trial(trial_score, stats, x + step.delta, threshold, bounds, accepted)) {
      case outer_detail::TrialOutcome::Accepted: return accepted;
      case outer_detail::TrialOutcome::Interrupted: return std::nullopt;
      case outer_detail::TrialOutcome::Rejected: break;
    }
    radius = 0.25 * std::min(radius, step.length);
  }
  return std::nullopt;
}

}  // namespace quarn
