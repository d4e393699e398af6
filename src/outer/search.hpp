// The damped Newton search over the outer parameters of a fit (log smoothing
// parameters, then any shape or cut-point parameters), written once and
// instantiated per fit path through a policy.
//
// Each iteration forms the Newton system on the active coordinates only, in a
// diagonally scaled form, repairs it to positive definiteness, solves it (a
// scaled gradient step when the solve fails), limits the step, and tries it
// by the backtracking line search inside the box; when that accepts no point,
// trust-region steps of the model with the criterion's own Hessian are tried
// (outer/trust_region.hpp, trust_region_fallback).  The search ends on the
// gradient test (max |g_i| < grad_tol·(1 + min(|V|, 2000)), but not at a
// saddle: negative curvature along which a step gains 1e-3 nats, nor where
// one limited step still promises kGradientEndPromise nats), the
// relative-change test (from the fourth iteration on, |ΔV| and the decrease
// the model promises within one limited step, promised_decrease, both below
// reml_tol·max(min(|V|, 2000), 1)), a step neither search can take (judged
// by the stall verdict; a step along which −gᵀδ is below the line search's
// margin exhausts the line search without a trial) or the iteration cap.
// Every tolerance that reads the score's size counts it only up to 2000 nats
// (outer/score_scale.hpp), so none of them loosens as n grows.
//
// A policy P provides (checked by the OuterPolicy concept):
//   Result<E> evaluate(const Vector& x)
//       the full evaluation at x: E has members `score` (double), `gradient`
//       (Vector, length n) and `hessian` (Matrix, n x n).  Called once at the
//       start and once per accepted step, never for a line-search trial.  It
//       counts its own inner fits.  An evaluation that fails (an error, or a
//       score, gradient or Hessian that is not finite, the infeasible
//       placeholder apart) at a point the line search accepted rejects that
//       point: the search backs off along the step (back_off below).  At the
//       start it moves to the policy's safer starts, if it has any; when
//       none evaluates, the search goes on from the start's own evaluation,
//       or ends with its error unchanged.
//   Result<double> trial_score(const Vector& x_t)
//       the score alone at a line-search trial point (already clamped).  It
//       counts what a trial moves besides line_search_trials (inner fits,
//       no_refresh_attempts, no_refresh_hits); errors reject the trial.
//   FitStatsSnapshot& stats()
//       the fit's counters.  The search itself adds only to outer_iterations
//       (at the top of every iteration) and line_search_trials (once per
//       trial, before it is scored).
//   const OuterOptions& options() const
//   std::span<const Bound> bounds() const      (or a const reference to a
//       container of Bound it owns; one bound per coordinate)
//   const std::optional<Vector>& step_caps() const
//       per-coordinate caps, or nullopt to limit steps by options().max_step.
// and optionally
//   std::optional<Vector> safer_start(const Vector& x0, unsigned attempt)
//       a start to try when the evaluation at x0 (clamped) fails, for
//       attempt = 1, 2, …; nullopt ends the attempts (at most
//       kSaferStartAttempts).  E.g. heavier smoothing, where inner fits are
//       better conditioned.
//   bool is_infeasible(const E&)
//       whether an evaluation is the criterion's infeasible-point placeholder;
//       without it, a score of exactly kInfeasibleScore with an all-zero
//       gradient is taken as the placeholder.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "core/fault.hpp"
#include "core/interrupt.hpp"
#include "core/records.hpp"
#include "core/types.hpp"
#include "outer/line_search.hpp"
#include "outer/nan_math.hpp"
#include "outer/options.hpp"
#include "outer/score_scale.hpp"
#include "outer/stall.hpp"
#include "outer/trust_region.hpp"

namespace quarn {

// The score the criterion reports, with a zero gradient, at a point where it
// cannot be evaluated (e.g. no residual degrees of freedom).
inline constexpr double kInfeasibleScore = 1e12;

// The most safer starts a search tries after its start fails to evaluate,
// and the most full evaluations it spends backing off from an accepted point
// whose full evaluation failed.
inline constexpr unsigned kSaferStartAttempts = 4;
inline constexpr unsigned kBackOffEvaluations = 4;

// The gradient test ends a search only where the quadratic model promises
// less than this many nats within one limited step: under a loose gradient
// tolerance (a tenth of a nat per unit of ρ, say) a smooth of little signal
// can leave a tenth of a nat or more along its flat coordinate, and where
// such an end stops then depends on rounding (and so on the data's units).
// The second look's gain threshold: less is no other fit in any statistical
// sense.
inline constexpr double kGradientEndPromise = 1e-2;

namespace outer_detail {
template <class R>
struct ResultValue {};
template <class T>
struct ResultValue<Result<T>> {
  using type = T;
};
}  // namespace outer_detail

// A full evaluation: score, gradient and Hessian at one point.
template <class E>
concept ScoreGradHessLike = requires(E& e) {
  { e.score } -> std::convertible_to<double>;
  { e.gradient } -> std::convertible_to<Vector>;
  { e.hessian } -> std::convertible_to<Matrix>;
};

template <class P>
using OuterEvaluation =
    typename outer_detail::ResultValue<decltype(std::declval<P&>().evaluate(std::declval<const Vector&>()))>::type;

// bounds() may return a span or a reference to a container it owns, never a
// temporary container that a span would outlive.
template <class T>
concept OuterBoundsView =
    std::same_as<std::remove_cv_t<T>, std::span<const Bound>> ||
    (std::is_lvalue_reference_v<T> && std::convertible_to<T, std::span<const Bound>>);

template <class P>
concept OuterPolicy = requires(P& p, const P& cp, const Vector& x) {
  typename OuterEvaluation<P>;
  requires ScoreGradHessLike<OuterEvaluation<P>>;
  { p.trial_score(x) } -> std::same_as<Result<double>>;
  { p.stats() } -> std::same_as<FitStatsSnapshot&>;
  { cp.options() } -> std::convertible_to<const OuterOptions&>;
  requires OuterBoundsView<decltype(cp.bounds())>;
  { cp.step_caps() } -> std::convertible_to<const std::optional<Vector>&>;
};

// ---- pieces of one iteration (non-template) --------------------------------

// The Newton step on the active set, mapped back to all n coordinates (zero
// outside the active set), before any step limit.  Active: |g_i| > τ or
// |H_ii| > τ with τ = 1e-7·(1 + min(|v|, 2000)); when none is, the single
// coordinate of largest |g_i| (NaN ranking highest, ties to the highest index).  The block
// is scaled by D_j = max(√|H_jj|, √floor), repaired by make_positive_definite
// with `hessian_floor`, and solved by LU; when the solve fails the step is
// −ĝ / max(hessian_floor, 1) in scaled coordinates.  Requires n ≥ 1 and h n x n.
Vector newton_step(const Vector& g, const Matrix& h, double v, double hessian_floor);

// Limits the step in place.  With caps: the whole step is multiplied by
// s = min(1, min over i with δ_i ≠ 0, not NaN and cap_i < |δ_i| of cap_i/|δ_i|),
// so its direction is kept (caps shorter than the step: internal fault).
// Without: when max |δ_i| (NaN ignored) exceeds max_step, δ ← (max_step/that)·δ.
void limit_step(Vector& delta, const std::optional<Vector>& caps, double max_step);

// A safer start for a search over θ = [ρ₁ … ρ_m, …]: every log smoothing
// parameter 5·attempt heavier (the caller clamps it into the box), the other
// entries as they are.  Heavier smoothing leaves inner fits with fewer free
// directions and a better conditioned system.
inline Vector heavier_smoothing_start(const Vector& x, Index m, unsigned attempt) {
  QUARN_CHECK(m >= 0 && m <= x.size(), "heavier_smoothing_start: more smoothing parameters than coordinates");
  Vector out = x;
  out.head(m).array() += 5.0 * static_cast<double>(attempt);
  return out;
}

// ---- the search -------------------------------------------------------------

namespace outer_detail {

// The search's view of the current point.
struct PointState {
  double v = 0.0;
  Vector g;
  Matrix h;
  // The evaluation that gave v, g and h was made at the current point (false
  // after a failed full evaluation at an accepted point, where g and h are
  // those of the previous point and v is the trial score).
  bool own = true;
  bool infeasible = false;
};

template <class P, class E>
bool is_infeasible_placeholder(P& policy, const E& e) {
  if constexpr (requires { { policy.is_infeasible(e) } -> std::convertible_to<bool>; }) {
    return policy.is_infeasible(e);
  } else {
    if (static_cast<double>(e.score) != kInfeasibleScore) return false;
    const Vector& g = e.gradient;
    for (Index i = 0; i < g.size(); ++i)
      if (g[i] != 0.0) return false;
    return true;
  }
}

template <class P, class E>
void take_evaluation(P& policy, E&& e, Index n, PointState& s) {
  s.infeasible = is_infeasible_placeholder(policy, e);
  s.v = static_cast<double>(e.score);
  s.g = std::move(e.gradient);
  s.h = std::move(e.hessian);
  s.own = true;
  QUARN_CHECK(s.g.size() == n, "outer search: the evaluation's gradient length differs from the point's");
  QUARN_CHECK(s.h.rows() == n && s.h.cols() == n,
              "outer search: the evaluation's Hessian is not n x n for the point's length n");
}

// Whether a successful full evaluation can carry the search on: a finite
// score, gradient and Hessian, or the criterion's infeasible placeholder.
// A gradient or Hessian with a NaN entry (an inner fit that went astray
// while still returning) gives no Newton step and no test.
template <class P, class E>
bool usable_evaluation(P& policy, const E& e) {
  if (is_infeasible_placeholder(policy, e)) return true;
  const Vector& g = e.gradient;
  const Matrix& h = e.hessian;
  return std::isfinite(static_cast<double>(e.score)) && g.allFinite() && h.allFinite();
}

template <class P>
concept HasSaferStart = requires(P& p, const Vector& x, unsigned attempt) {
  { p.safer_start(x, attempt) } -> std::convertible_to<std::optional<Vector>>;
};

// The first evaluation of a search at x (clamped), moved to the policy's
// safer starts while it fails or cannot carry the search on; x is left at
// the start whose evaluation is returned: the first usable one, else the
// original start's own evaluation (an error unchanged).
template <class P>
Result<OuterEvaluation<P>> evaluate_start(P& policy, Vector& x, std::span<const Bound> bounds) {
  auto first = policy.evaluate(std::as_const(x));
  if constexpr (HasSaferStart<P>) {
    if (first.ok() && usable_evaluation(policy, first.value())) return first;
    for (unsigned attempt = 1; attempt <= kSaferStartAttempts; ++attempt) {
      if (interrupt_requested()) break;
      std::optional<Vector> next = policy.safer_start(std::as_const(x), attempt);
      if (!next) break;
      QUARN_CHECK(next->size() == x.size(), "outer search: a safer start differs in length from the start");
      clamp_into_bounds(*next, bounds);
      auto e = policy.evaluate(std::as_const(*next));
      if (e.ok() && usable_evaluation(policy, e.value())) {
        x = std::move(*next);
        return e;
      }
    }
  }
  return first;
}

// Backs off from a point the line search accepted but whose full evaluation
// failed (`accepted`, from x): the fractions ½, ¼, … of that step, down to
// min_step, each scored as a line-search trial against `threshold` and, when
// it passes, evaluated in full (at most kBackOffEvaluations times); the
// first usable one is the step taken.  nullopt when none is (or on an
// interruption).
template <class P>
std::optional<std::pair<LineSearchAccept, OuterEvaluation<P>>> back_off(P& policy, const Vector& x,
                                                                         const Vector& accepted, double threshold,
                                                                         std::span<const Bound> bounds,
                                                                         double min_step) {
  const Vector step = accepted - x;
  auto trial = [&policy](const Vector& xt) -> Result<double> { return policy.trial_score(xt); };
  unsigned evaluations = 0;
  for (double alpha = 0.5; alpha >= min_step && evaluations < kBackOffEvaluations; alpha *= 0.5) {
    std::optional<LineSearchAccept> shorter;
    const TrialOutcome outcome = run_trial(trial, policy.stats(), x + alpha * step, threshold, bounds, shorter);
    if (outcome == TrialOutcome::Interrupted) return std::nullopt;
    if (outcome == TrialOutcome::Rejected) continue;
    ++evaluations;
    auto full = policy.evaluate(std::as_const(shorter->x));
    if (full.ok() && usable_evaluation(policy, full.value()))
      return std::make_pair(std::move(*shorter), std::move(full).value());
  }
  return std::nullopt;
}

// Whether the current point may be reported converged: its own evaluation, a
// finite score, a gradient with at least one number, not the placeholder.
inline bool trustworthy(const PointState& s) noexcept {
  return s.own && std::isfinite(s.v) && !outer_math::all_nan(s.g) && !s.infeasible;
}

// Whether the model at the current point curves downwards along a direction
// in which one limited step promises kStallDecrease or more.
inline bool saddle(const Vector& x, const PointState& s, std::span<const Bound> bounds, const Vector& units) {
  return descent_along_negative_curvature(x, s.g, s.h, bounds, units);
}

}  // namespace outer_detail

// Runs the damped Newton search from x0 (clamped into the policy's bounds
// first).  Returns the OuterResult, or the error of the first evaluation
// unchanged (when no safer start evaluates either), or NotConverged {max_outer_iter, max |g|} when the cap on
// accepted steps is reached (NotConverged {0, max |g(x0)|} when the cap is 0).
//
// Between iterations the search checks for an interruption (core/interrupt.hpp)
// and then ends with QuarnError::interrupted(), as it does when one arrived
// during the iteration's evaluations.
//
// The gradient and relative-change tests end the search wherever they pass,
// also on the score and gradient held after a failed full evaluation.
// `converged` is true only at a point whose own evaluation gave a
// finite score and a gradient that is not all NaN and that is not the
// infeasible placeholder, and there the passing test or the stall verdict
// decides it; a search that ends at any other point (after a failed full
// evaluation, or on the placeholder) reports converged = false.  With no outer
// coordinates the search ends after its first evaluation: 0 iterations,
// converged = the score is finite (and not the placeholder).
//
// `end`, when given, receives the search's view of the point it ends on (its
// score, gradient and Hessian) on a successful return.
template <OuterPolicy P>
Result<OuterResult> outer_newton(P& policy, Vector x0, outer_detail::PointState* end = nullptr) {
  using outer_math::max_abs_ignoring_nan;
  const OuterOptions& opt = policy.options();
  const std::span<const Bound> bounds = policy.bounds();
  const std::optional<Vector>& caps = policy.step_caps();

  Vector x = std::move(x0);
  clamp_into_bounds(x, bounds);
  const Index n = x.size();
  const Vector units = step_units(n, caps, opt.max_step);

  outer_detail::PointState s;
  {
    auto first = outer_detail::evaluate_start(policy, x, bounds);
    if (!first.ok()) return std::move(first).error();
    outer_detail::take_evaluation(policy, std::move(first).value(), n, s);
  }
  if (opt.max_outer_iter == 0) return QuarnError::not_converged(0, max_abs_ignoring_nan(s.g));

  double v_prev = std::numeric_limits<double>::infinity();
  u64 k = 0;
  auto finish = [&](double grad_norm, u64 iterations, bool converged) {
    if (end != nullptr) *end = s;
    return Result<OuterResult>(OuterResult{std::move(x), s.v, grad_norm, iterations, converged});
  };

  for (;;) {
    if (check_interrupt()) return QuarnError::interrupted();
    policy.stats().outer_iterations += 1;
    if (n == 0) return finish(0.0, 0, outer_detail::trustworthy(s));

    const double m = max_abs_ignoring_nan(s.g);
    const bool trusted = outer_detail::trustworthy(s);
    // A small gradient beside a direction along which the criterion curves
    // downwards is a saddle, not an optimum: the search goes on while one
    // limited step along that direction still promises kStallDecrease.
    if (opt.grad_tol * score_scale(s.v) > m && !outer_detail::saddle(x, s, bounds, units) &&
        !(promised_decrease(x, s.g, s.h, bounds, units) > kGradientEndPromise))
      return finish(m, k, trusted);
    // A small change of the score ends the search only where the quadratic
    // model promises no more than such a change within a further step: a
    // heavily damped step changes the score little anywhere, and so does a
    // step off a saddle or along a long flat valley.
    if (k >= 3 && opt.reml_tol > relative_change(s.v, v_prev) &&
        opt.reml_tol > relative_to_score(promised_decrease(x, s.g, s.h, bounds, units), s.v))
      return finish(m, k, trusted);

    Vector delta = newton_step(s.g, s.h, s.v, opt.hessian_floor);
    limit_step(delta, caps, opt.max_step);
    auto trial = [&policy](const Vector& xt) -> Result<double> { return policy.trial_score(xt); };
    // Where even the linear model's decrease along the whole step, −gᵀδ, is
    // below the margin a trial must beat, no trial can be accepted: the line
    // search is exhausted before it starts, and its trials (an inner fit
    // each) are not spent.
    const double gain = -s.g.dot(delta);
    std::optional<LineSearchAccept> accepted;
    if (!(std::isfinite(gain) && gain < line_search_margin(s.v)))
      accepted = line_search(trial, policy.stats(), x, delta, s.v, v_prev, k, m, bounds, opt.min_step);
    // No point along the Newton step of the repaired Hessian: the model with
    // the criterion's own Hessian may still hold a descent (negative
    // curvature at a saddle, a valley the repaired step leaves), and its
    // trust-region steps, down to steepest descent as the region shrinks,
    // look for it.  With negative curvature the Newton step's length says
    // nothing of where the model holds, so the region starts at half a
    // limited step; otherwise at half the Newton step.
    if (!accepted && !interrupt_requested()) {
      const TrustRegionModel model(x, s.g, s.h, bounds, units);
      const double radius = 0.5 * (model.has_negative_curvature() ? 1.0 : std::min(1.0, model.scaled_length(delta)));
      accepted = trust_region_fallback(trial, policy.stats(), x, model, radius, s.v, bounds);
    }
    if (!accepted) {
      if (interrupt_requested()) return QuarnError::interrupted();
      const bool converged = trusted && stall_verdict(x, delta, s.g, s.h, s.v, bounds, units);
      return finish(m, k + 1, converged);
    }

    auto full = policy.evaluate(std::as_const(accepted->x));
    if (!(full.ok() && outer_detail::usable_evaluation(policy, full.value())) && !interrupt_requested()) {
      // A point whose full evaluation fails is a rejected step: back off
      // along it towards x.
      auto shorter = outer_detail::back_off(policy, x, accepted->x, s.v - line_search_margin(s.v), bounds,
                                            opt.min_step);
      if (shorter) {
        accepted = std::move(shorter->first);
        full = std::move(shorter->second);
      }
    }
    x = std::move(accepted->x);
    v_prev = s.v;
    if (full.ok() && outer_detail::usable_evaluation(policy, full.value())) {
      outer_detail::take_evaluation(policy, std::move(full).value(), n, s);
    } else {
      // No shorter step evaluates either: go on from the trial point with its
      // trial score and the previous gradient and Hessian; this point can no
      // longer be reported converged.
      s.v = accepted->score;
      s.own = false;
      s.infeasible = false;
    }
    k += 1;
    if (interrupt_requested()) return QuarnError::interrupted();
    if (k == opt.max_outer_iter) return QuarnError::not_converged(opt.max_outer_iter, max_abs_ignoring_nan(s.g));
  }
}

}  // namespace quarn
