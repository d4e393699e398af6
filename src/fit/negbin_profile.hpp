// The profile-shape search of the negative-binomial fit path: chooses the log
// smoothing parameters ρ₁…ρ_K and t = ln θ by minimising the LAML score over
// x = [ρ₁ … ρ_K, t].
//
// Each iteration takes one damped Newton step in ρ with t held fixed (the
// gradient and Hessian are over ρ only) and then, at the accepted ρ, one
// separate profile step in t that rescales θ against the fit of the new point
// without refitting.  The step in ρ is the generic search's (outer/search.hpp):
// the Newton step over the active coordinates, diagonally scaled and repaired
// (newton_step), held within a cap of 5 per coordinate; tried by the
// backtracking line search and, when that accepts nothing, by trust-region
// steps of the criterion's own Hessian (outer/line_search.hpp).  A coordinate
// whose smooth sits on a plateau, with tiny gradient and curvature, thus
// neither swallows the capped step nor holds the others back.  Every trial is
// first screened by a score predicted from the last full evaluation without
// an inner fit; only a trial that passes the screen, or cannot be screened,
// costs an inner fit, and a trial whose inner fit fails is a rejected trial.
// A failed line search ends the search with the generic stall verdict
// (outer/stall.hpp); a failed evaluation at a new θ of the profile step
// leaves t where it was.
//
// After the search, a second look (fit/negbin_second_look.hpp) probes along
// each ρ whose smooth ended on a plateau and searches again from a lower
// probe, keeping the lower end; then a look across θ̂ (look_across_theta)
// asks whether ρ's optimum on the side of t̂ the search did not come from
// lies in another basin, and searches again from there only when it does.
//
// The gradient test does not end the search where the score curves
// downwards along a direction in which one capped step (5 in ρ) still
// promises 1e-3 nats (outer/stall.hpp, descent_along_negative_curvature), as
// in the generic search: such a small gradient is a saddle or the shoulder of
// a plateau, where the score approaches its limit for large ρ.
//
// θ is part of the answer: the search reports convergence only when, besides
// the tests on ρ, t is settled at the current point: the profile slope
// dV/dt at the current fit is below grad_tol·(1 + min(|V|, 2000)), or a
// profile step taken at the current ρ found no lower score.
//
// Every test that reads the score's size counts it only up to 2000 nats, as
// the generic search does (outer/score_scale.hpp): the gradient tests
// (grad_tol·(1 + min(|V|, 2000))), the relative-change test (|ΔV| over
// max(min(|V|, 2000), 1), and only where the model promises no more within a
// capped step), the trial budget, the line-search margin (1e-10·min(|V|,
// 2000); a step along which −gᵀd is below it fails the line search without a
// trial) and the stall verdict.  A negative-binomial score at n = 1e6 is
// about 2e6 nats: tolerances relative to |V| alone let ρ stop several units
// from its optimum.  When ρ has converged but t has
// not, the iteration is a profile step alone (so a model without any penalty
// still estimates θ).
//
// An interruption (core/interrupt.hpp), looked for at the top of every
// iteration, before every line-search trial and before every profile probe
// and re-evaluation, ends the search with QuarnError::interrupted().
//
// A criterion C provides:
//   Result<E> evaluate(const Vector& x)
//       the full evaluation at x (negbin_score_grad_hess): E has `score`,
//       `gradient` (K), `hessian` (K x K) and `fit` (the inner fit at x).  It
//       counts its inner fit and refreshes the warm-start record.
//   std::optional<double> screen(const Vector& x_trial)
//       the no-refresh score of a trial point, or nothing when the warm-start
//       record does not match x_trial's t or the score cannot be computed.
//       Counts nothing.
//   Result<double> trial(const Vector& x_trial)
//       one inner fit at x_trial and its LAML score (counted by the fit);
//       also the second look's probes.
//   double score_at_fit(const Fit& fit, const Vector& x)
//       the score of `fit`'s coefficients at the θ of x, without refitting
//       (may be non-finite).
//   FitStatsSnapshot& stats()
// and may provide, for the second look (fit/negbin_second_look.hpp):
//   Result<T> trial_with_fit(const Vector& x)
//       a trial that also hands back its inner fit (T has `score`, `fit`);
//   void begin_probes(const Vector& x, double v) and
//   std::optional<ProbeEstimate> estimate_probe(const Vector& x)
//       estimates of the probes around the end x without an inner fit.
// The search adds outer_iterations (top of every iteration),
// line_search_trials and no_refresh_attempts (every line-search and
// trust-region trial) and no_refresh_hits (every trial whose screen gave a
// score); the second look's probes count only their inner fits.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/fault.hpp"
#include "core/interrupt.hpp"
#include "core/lapack.hpp"
#include "core/records.hpp"
#include "core/types.hpp"
#include "fit/negbin_second_look.hpp"
#include "outer/nan_math.hpp"
#include "outer/options.hpp"
#include "outer/score_scale.hpp"
#include "outer/line_search.hpp"
#include "outer/search.hpp"
#include "outer/stall.hpp"
#include "outer/trust_region.hpp"

namespace quarn {

// Constants of the profile-shape search.
namespace negbin_profile {
inline constexpr double kRhoCap = 5.0;
inline constexpr double kRhoBound = 50.0;
inline constexpr double kThetaCap = 0.5;
inline constexpr double kThetaBound = 10.0;
inline constexpr double kProbe = 0.001;  // half-width h of the profile difference probes
// The look across θ̂: its distance in ln θ, and the gain in nats that one
// Newton step in ρ there must promise before the search runs again.
inline constexpr double kThetaLook = 2.0;
inline constexpr double kThetaLookGain = 1.0;
}  // namespace negbin_profile

namespace negbin_detail {

inline double clamp_nan(double v, double lo, double hi) { return std::isnan(v) ? v : std::min(hi, std::max(lo, v)); }

// Where one search ended: the result, and the gradient and Hessian over ρ
// of the evaluation at its point.
struct ProfileEnd {
  OuterResult result;
  Vector gradient;
  Matrix hessian;
};

// One profile-shape search from x0, its iterations counted on from
// `first_iteration` against options.max_outer_iter.
template <class C>
Result<ProfileEnd> profile_search(const OuterOptions& options, C& criterion, Vector x0, u64 first_iteration) {
  using namespace negbin_profile;
  using negbin_detail::clamp_nan;
  using outer_math::max_abs_ignoring_nan;
  QUARN_CHECK(x0.size() >= 1, "profile_search: the start vector has no log θ entry");
  const Index k_rho = x0.size() - 1;

  Vector x = std::move(x0);
  for (Index j = 0; j < k_rho; ++j) x[j] = clamp_nan(x[j], -kRhoBound, kRhoBound);
  x[k_rho] = clamp_nan(x[k_rho], -kThetaBound, kThetaBound);

  auto first = criterion.evaluate(std::as_const(x));
  if (!first.ok()) return std::move(first).error();
  auto ev = std::move(first).value();
  auto check_shape = [k_rho](const auto& e) {
    QUARN_CHECK(e.gradient.size() == k_rho && e.hessian.rows() == k_rho && e.hessian.cols() == k_rho,
                "fit_profile_shape: the evaluation's gradient or Hessian is not over the K log smoothing parameters");
  };
  check_shape(ev);
  double v = ev.score;
  FitStatsSnapshot& stats = criterion.stats();
  if (options.max_outer_iter <= first_iteration) {
    return QuarnError::not_converged(options.max_outer_iter, max_abs_ignoring_nan(ev.gradient));
  }

  double v_prev = std::numeric_limits<double>::infinity();
  u64 k = first_iteration;
  auto finish = [&](double m, bool converged) {
    return Result<ProfileEnd>(ProfileEnd{OuterResult{std::move(x), v, m, k, converged}, std::move(ev.gradient),
                                         std::move(ev.hessian)});
  };
  // The box, step caps and step units of ρ, for the Newton step and the
  // model of the score over ρ.
  const std::vector<Bound> rho_bounds = uniform_bounds(k_rho, -kRhoBound, kRhoBound);
  const std::optional<Vector> rho_caps = Vector::Constant(k_rho, kRhoCap);
  const Vector rho_units = step_units(k_rho, rho_caps, kRhoCap);
  // A profile step at the current ρ found no lower score than V.
  bool theta_settled = false;

  // One profile step in t at the current point, against the current fit.
  // `moved`: t moved and the point was re-evaluated there.  `failed`: the
  // re-evaluation at the new t failed; t is back where it was and the point
  // keeps its evaluation.  An interruption is the error.
  struct ProfileOutcome {
    bool moved = false;
    bool failed = false;
    std::optional<QuarnError> error;
  };
  auto profile_step = [&]() -> ProfileOutcome {
    // Each probe scores the whole data set without an inner fit, which at
    // large n takes long enough that Ctrl-C is looked for before each one.
    if (check_interrupt()) return {false, false, QuarnError::interrupted()};
    const double t = x[k_rho];
    auto score_at = [&](double tt) {
      Vector probe = x;
      probe[k_rho] = tt;
      return criterion.score_at_fit(ev.fit, probe);
    };
    const double f_plus = score_at(clamp_nan(t + kProbe, -kThetaBound, kThetaBound));
    if (check_interrupt()) return {false, false, QuarnError::interrupted()};
    const double f_minus = score_at(clamp_nan(t - kProbe, -kThetaBound, kThetaBound));
    if (!std::isfinite(f_plus) || !std::isfinite(f_minus)) return {};
    const double slope = (f_plus - f_minus) / (2.0 * kProbe);
    const double curvature = std::max(std::abs(f_plus - 2.0 * v + f_minus) / (kProbe * kProbe), 1e-4);
    const double delta = std::min(std::max(-slope / curvature, -kThetaCap), kThetaCap);

    double t_new = t;
    std::optional<double> accepted_score;
    const double t_full = clamp_nan(t + delta, -kThetaBound, kThetaBound);
    if (check_interrupt()) return {false, false, QuarnError::interrupted()};
    const double f_full = score_at(t_full);
    if (std::isfinite(f_full) && f_full < v) {
      t_new = t_full;
      accepted_score = f_full;
    } else {
      const double t_half = clamp_nan(t + 0.5 * delta, -kThetaBound, kThetaBound);
      if (check_interrupt()) return {false, false, QuarnError::interrupted()};
      const double f_half = score_at(t_half);
      if (std::isfinite(f_half) && f_half < v) {
        t_new = t_half;
        accepted_score = f_half;
      }
    }
    if (t_new == t) {
      // A probe that landed on t itself (at a bound, or δ = 0) keeps the
      // point; no probe lower than V means t is settled at this ρ.
      if (accepted_score) {
        v = *accepted_score;
      }
      return {};
    }
    x[k_rho] = t_new;
    if (check_interrupt()) return {false, false, QuarnError::interrupted()};
    auto re = criterion.evaluate(std::as_const(x));
    if (!re.ok()) {
      // An inner fit that fails at the new θ rejects the profile step.
      x[k_rho] = t;
      return {false, true, std::nullopt};
    }
    ev = std::move(re).value();
    check_shape(ev);
    v = ev.score;
    return {true, false, std::nullopt};
  };

  // Whether t counts as estimated at the current point: the profile slope at
  // the current fit is small relative to the score.  An interruption before
  // either probe is the error.
  auto theta_slope_small = [&]() -> Result<bool> {
    if (theta_settled) return true;
    const double t = x[k_rho];
    Vector probe = x;
    probe[k_rho] = clamp_nan(t + kProbe, -kThetaBound, kThetaBound);
    if (check_interrupt()) return QuarnError::interrupted();
    const double f_plus = criterion.score_at_fit(ev.fit, probe);
    probe[k_rho] = clamp_nan(t - kProbe, -kThetaBound, kThetaBound);
    if (check_interrupt()) return QuarnError::interrupted();
    const double f_minus = criterion.score_at_fit(ev.fit, probe);
    if (!std::isfinite(f_plus) || !std::isfinite(f_minus)) return false;
    return options.grad_tol * score_scale(v) > std::abs((f_plus - f_minus) / (2.0 * kProbe));
  };

  // The trial score at ρ_t with t held at the current point's: the screen
  // first, an inner fit only for a trial it passes or cannot score.  A trial
  // the screen rejects scores +∞; a failed inner fit is the trial's error,
  // which rejects it.
  auto trial_at = [&](const Vector& rho_t, double threshold) -> Result<double> {
    if (check_interrupt()) return QuarnError::interrupted();
    Vector xt(k_rho + 1);
    xt.head(k_rho) = rho_t;
    xt[k_rho] = x[k_rho];
    stats.no_refresh_attempts += 1;
    if (const std::optional<double> screened = criterion.screen(std::as_const(xt))) {
      stats.no_refresh_hits += 1;
      if (!(*screened < threshold)) return std::numeric_limits<double>::infinity();
    }
    return criterion.trial(std::as_const(xt));
  };

  for (;;) {
    if (check_interrupt()) return QuarnError::interrupted();
    const double v_top = v;
    stats.outer_iterations += 1;
    const double m = max_abs_ignoring_nan(ev.gradient);
    const Vector rho = x.head(k_rho);

    // A small gradient where the score curves downwards along a direction
    // in which one capped step still gains kStallDecrease is the shoulder of
    // a plateau or a saddle, not an optimum: the search goes on.  A small
    // change of the score counts only where the model promises no more
    // within a further capped step.
    const bool rho_converged =
        k_rho == 0 ||
        (options.grad_tol * score_scale(v) > m &&
         !descent_along_negative_curvature(rho, ev.gradient, ev.hessian, rho_bounds, rho_units)) ||
        (k >= 3 && options.reml_tol > relative_change(v, v_prev) &&
         options.reml_tol >
             relative_to_score(promised_decrease(rho, ev.gradient, ev.hessian, rho_bounds, rho_units), v));
    if (rho_converged) {
      QUARN_TRY(const bool settled, theta_slope_small());
      if (settled) return finish(m, true);
      // ρ is done but t is not: this iteration is a profile step alone.
      k += 1;
      ProfileOutcome outcome = profile_step();
      if (outcome.error) return std::move(*outcome.error);
      if (outcome.failed) return finish(m, false);
      theta_settled = !outcome.moved;
      v_prev = v_top;
      if (k == options.max_outer_iter) {
        return QuarnError::not_converged(options.max_outer_iter, max_abs_ignoring_nan(ev.gradient));
      }
      continue;
    }

    // The Newton step over the active ρ coordinates, scaled and repaired as
    // in the generic search, its length held within the caps.
    Vector delta = newton_step(ev.gradient, ev.hessian, v, options.hessian_floor);
    limit_step(delta, rho_caps, kRhoCap);
    k += 1;

    // Line search in ρ with t fixed, then, when it accepts nothing,
    // trust-region steps of the model with the criterion's own Hessian.
    const double threshold = v - line_search_margin(v);
    auto trial = [&](const Vector& rho_t) { return trial_at(rho_t, threshold); };
    std::optional<LineSearchAccept> accepted;
    // A step along which even the linear decrease −gᵀδ is below the margin
    // cannot give an accepted trial: the line search fails without one.
    const double gain = -ev.gradient.dot(delta);
    if (!(std::isfinite(gain) && gain < line_search_margin(v))) {
      accepted = line_search(trial, stats, rho, delta, v, v_prev, k - 1, m, rho_bounds, options.min_step);
    }
    if (!accepted && !interrupt_requested()) {
      const TrustRegionModel model(rho, ev.gradient, ev.hessian, rho_bounds, rho_units);
      const double radius =
          0.5 * (model.has_negative_curvature() ? 1.0 : std::min(1.0, model.scaled_length(delta)));
      accepted = trust_region_fallback(trial, stats, rho, model, radius, v, rho_bounds);
    }
    if (interrupt_requested()) return QuarnError::interrupted();

    bool stalled = !accepted.has_value();
    if (accepted) {
      Vector xa(k_rho + 1);
      xa.head(k_rho) = accepted->x;
      xa[k_rho] = x[k_rho];
      auto full = criterion.evaluate(std::as_const(xa));
      if (full.ok()) {
        x = std::move(xa);
        ev = std::move(full).value();
        check_shape(ev);
        v = ev.score;
        theta_settled = false;
      } else {
        stalled = true;  // the error is dropped; judged at the previous point
      }
    }
    if (interrupt_requested()) return QuarnError::interrupted();
    if (stalled) {
      const bool verdict = stall_verdict(rho, delta, ev.gradient, ev.hessian, v_top, rho_bounds, rho_units);
      if (verdict && !theta_settled) {
        // ρ cannot move; give t its profile step before judging the point.
        ProfileOutcome outcome = profile_step();
        if (outcome.error) return std::move(*outcome.error);
        if (outcome.failed) return finish(m, false);
        theta_settled = !outcome.moved;
        if (outcome.moved) {
          v_prev = v_top;
          if (k == options.max_outer_iter) {
            return QuarnError::not_converged(options.max_outer_iter, max_abs_ignoring_nan(ev.gradient));
          }
          continue;
        }
      }
      bool settled = theta_settled;
      if (verdict && !settled) {
        QUARN_TRY(settled, theta_slope_small());
      }
      return finish(m, verdict && settled);
    }

    ProfileOutcome outcome = profile_step();
    if (outcome.error) return std::move(*outcome.error);
    theta_settled = !outcome.moved && !outcome.failed;
    // A failed re-evaluation at a new θ leaves t where it was, unsettled:
    // the next iteration's tests decide.

    v_prev = v_top;
    if (k == options.max_outer_iter) {
      return QuarnError::not_converged(options.max_outer_iter, max_abs_ignoring_nan(ev.gradient));
    }
  }
}

// The look across θ̂: the search reached t̂ from one side, and the optimum
// of ρ it followed belongs to the θ it passed through.  Two smooths of
// related covariates can share their fit in two ways (one nearly straight
// and the other free, or the reverse), each a basin of ρ; on the side of t̂
// the search did not come from, the basin it ended in may not exist, and
// the ρ optimum there lies in the other one.  One full evaluation at
// (ρ̂, t̂ ± kThetaLook), on that other side, tells: where one capped Newton
// step in ρ there promises less than kThetaLookGain nats, ρ's optimum at
// that θ continues the end's basin, and a search from there would come back
// to the same end.  Otherwise the search runs again from that point and the
// lower end is kept.  With a single smooth there is no such trade, and no
// look.  A failed evaluation or second search leaves the end standing; an
// interruption is the error.
template <class C>
Status look_across_theta(const OuterOptions& options, C& criterion, ProfileEnd& end, double t_start) {
  using namespace negbin_profile;
  const Index k_rho = end.result.x.size() - 1;
  if (k_rho < 2) return ok_status();
  const double t_end = end.result.x[k_rho];
  Vector probe = end.result.x;
  probe[k_rho] = clamp_nan(t_end + (t_end > t_start ? kThetaLook : -kThetaLook), -kThetaBound, kThetaBound);
  if (!(probe[k_rho] != t_end)) return ok_status();
  if (check_interrupt()) return QuarnError::interrupted();
  auto across = criterion.evaluate(std::as_const(probe));
  if (!across.ok()) return ok_status();
  const auto& ev = across.value();
  QUARN_CHECK(ev.gradient.size() == k_rho && ev.hessian.rows() == k_rho && ev.hessian.cols() == k_rho,
              "look_across_theta: the evaluation's gradient or Hessian is not over the K log smoothing parameters");
  const Vector rho = probe.head(k_rho);
  const std::vector<Bound> rho_bounds = uniform_bounds(k_rho, -kRhoBound, kRhoBound);
  const Vector rho_units = step_units(k_rho, Vector::Constant(k_rho, kRhoCap), kRhoCap);
  const double promised = promised_decrease(rho, ev.gradient, ev.hessian, rho_bounds, rho_units);
  if (!(promised > kThetaLookGain)) return ok_status();
  Result<ProfileEnd> again = profile_search(options, criterion, std::move(probe), end.result.iterations);
  if (!again.ok()) {
    if (again.error().kind() == QuarnError::Kind::Interrupted) return std::move(again).error();
    return ok_status();
  }
  if (again.value().result.score < end.result.score) end = std::move(again).value();
  return ok_status();
}

}  // namespace negbin_detail

template <class C>
Result<OuterResult> fit_profile_shape(const OuterOptions& options, C& criterion, Vector x0) {
  QUARN_CHECK(x0.size() >= 1, "fit_profile_shape: the start vector has no log θ entry");
  const Index k_rho = x0.size() - 1;
  const Vector anchor = x0.head(k_rho);
  const double t_start = x0[k_rho];
  QUARN_TRY(negbin_detail::ProfileEnd end, negbin_detail::profile_search(options, criterion, std::move(x0), 0));
  // The second look: a search that ended with a smooth on a plateau (a
  // straight line, or unpenalised) cannot see a lower basin of that smooth's
  // ρ; probes along it towards the start's balance, and a search from a
  // lower probe, keeping the lower end.
  for (int round = 0; round < kSecondLookRounds; ++round) {
    const std::optional<LowerProbe> probe =
        probe_plateaus(criterion, end.result.x, end.result.score, end.gradient, end.hessian, anchor,
                       negbin_profile::kRhoBound, negbin_profile::kThetaBound,
                       ProfileLookOptions{options.hessian_floor, negbin_profile::kRhoCap,
                                          options.grad_tol * score_scale(end.result.score)});
    if (interrupt_requested()) return QuarnError::interrupted();
    if (!probe) break;
    Result<negbin_detail::ProfileEnd> again =
        negbin_detail::profile_search(options, criterion, probe->x, end.result.iterations);
    if (!again.ok()) {
      // The iteration cap or a failed evaluation in the second search leaves
      // the first end standing; an interruption ends the fit.
      if (again.error().kind() == QuarnError::Kind::Interrupted) return std::move(again).error();
      break;
    }
    if (!(again.value().result.score < end.result.score)) break;
    end = std::move(again).value();
  }
  QUARN_TRY_STATUS(negbin_detail::look_across_theta(options, criterion, end, t_start));
  return std::move(end.result);
}

}  // namespace quarn
