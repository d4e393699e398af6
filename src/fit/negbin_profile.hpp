// The profile-shape search of the negative-binomial fit path: chooses the log
// smoothing parameters ρ₁…ρ_K and t = ln θ by minimising the LAML score over
// x = [ρ₁ … ρ_K, t].
//
// Each iteration takes one damped Newton step in ρ with t held fixed (the
// gradient and Hessian are over ρ only), tried by step halving, and then, at
// the accepted ρ, one separate profile step in t that rescales θ against the
// fit of the new point without refitting.  Line-search trials are first
// screened by a score predicted from the last full evaluation without an
// inner fit; only a trial that passes the screen, or cannot be screened, costs
// an inner fit.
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
// max(min(|V|, 2000), 1), and only with max |g| < 0.01), the trial budget,
// the line-search margin (1e-10·min(|V|, 2000); a step along which −gᵀd is
// below it fails the line search without a trial) and the stall verdict,
// which accepts no gradient above 0.01.  A negative-binomial score at n = 1e6 is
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
//       one inner fit at x_trial and its LAML score (counted by the fit).
//   double score_at_fit(const Fit& fit, const Vector& x)
//       the score of `fit`'s coefficients at the θ of x, without refitting
//       (may be non-finite).
//   FitStatsSnapshot& stats()
// The search adds outer_iterations (top of every iteration),
// line_search_trials and no_refresh_attempts (every trial) and
// no_refresh_hits (every trial whose screen gave a score).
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
#include "outer/nan_math.hpp"
#include "outer/options.hpp"
#include "outer/score_scale.hpp"
#include "outer/stall.hpp"

namespace quarn {

// Constants of the profile-shape search.
namespace negbin_profile {
inline constexpr double kRhoCap = 5.0;
inline constexpr double kRhoBound = 50.0;
inline constexpr double kThetaCap = 0.5;
inline constexpr double kThetaBound = 10.0;
inline constexpr double kProbe = 0.001;  // half-width h of the profile difference probes
}  // namespace negbin_profile

namespace negbin_detail {

inline double clamp_nan(double v, double lo, double hi) { return std::isnan(v) ? v : std::min(hi, std::max(lo, v)); }

// H⁺ for the Newton system over ρ: eigenvalues floored at f (not reflected;
// a NaN eigenvalue becomes f); K = 1: max-with-floor of H₁₁; a failed
// eigendecomposition floors the diagonal of the symmetrised H.
Matrix floor_hessian(const Matrix& h, double floor);

// The Newton direction −H⁺⁻¹g by LU; −g / max(f, 1) when the solve fails.
// Then capped: the whole direction scaled so that no |d_j| exceeds its cap.
Vector capped_newton_direction(const Vector& g, const Matrix& h, double floor, double cap);

// Largest line-search trial count (1, 10, 20 or 30).
unsigned trial_budget(double v, double v_prev, u64 k, double m);

// Converged after a failed line search: at least one ρ coordinate moves and
// every moving one presses the bound it moves towards; otherwise
// m < min(0.001·(1 + min(|V_top|, 2000)), 0.01).
bool stall_verdict(const Vector& x, const Vector& d, double m, double v_top);

}  // namespace negbin_detail

template <class C>
Result<OuterResult> fit_profile_shape(const OuterOptions& options, C& criterion, Vector x0) {
  using namespace negbin_profile;
  using negbin_detail::clamp_nan;
  using outer_math::max_abs_ignoring_nan;
  QUARN_CHECK(x0.size() >= 1, "fit_profile_shape: the start vector has no log θ entry");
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
  if (options.max_outer_iter == 0) return QuarnError::not_converged(0, max_abs_ignoring_nan(ev.gradient));

  double v_prev = std::numeric_limits<double>::infinity();
  u64 k = 0;
  // The box and step units of ρ, for the model of the score over ρ.
  const std::vector<Bound> rho_bounds = uniform_bounds(k_rho, -kRhoBound, kRhoBound);
  const Vector rho_units = Vector::Constant(k_rho, kRhoCap);
  // A profile step at the current ρ found no lower score than V.
  bool theta_settled = false;

  // One profile step in t at the current point, against the current fit.
  // Returns true when t moved (and the point was re-evaluated there).
  // Errors of that re-evaluation end the search.
  struct ProfileOutcome {
    bool moved = false;
    std::optional<QuarnError> error;
  };
  auto profile_step = [&]() -> ProfileOutcome {
    // Each probe scores the whole data set without an inner fit, which at
    // large n takes long enough that Ctrl-C is looked for before each one.
    if (check_interrupt()) return {false, QuarnError::interrupted()};
    const double t = x[k_rho];
    auto score_at = [&](double tt) {
      Vector probe = x;
      probe[k_rho] = tt;
      return criterion.score_at_fit(ev.fit, probe);
    };
    const double f_plus = score_at(clamp_nan(t + kProbe, -kThetaBound, kThetaBound));
    if (check_interrupt()) return {false, QuarnError::interrupted()};
    const double f_minus = score_at(clamp_nan(t - kProbe, -kThetaBound, kThetaBound));
    if (!std::isfinite(f_plus) || !std::isfinite(f_minus)) return {};
    const double slope = (f_plus - f_minus) / (2.0 * kProbe);
    const double curvature = std::max(std::abs(f_plus - 2.0 * v + f_minus) / (kProbe * kProbe), 1e-4);
    const double delta = std::min(std::max(-slope / curvature, -kThetaCap), kThetaCap);

    double t_new = t;
    std::optional<double> accepted_score;
    const double t_full = clamp_nan(t + delta, -kThetaBound, kThetaBound);
    if (check_interrupt()) return {false, QuarnError::interrupted()};
    const double f_full = score_at(t_full);
    if (std::isfinite(f_full) && f_full < v) {
      t_new = t_full;
      accepted_score = f_full;
    } else {
      const double t_half = clamp_nan(t + 0.5 * delta, -kThetaBound, kThetaBound);
      if (check_interrupt()) return {false, QuarnError::interrupted()};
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
    if (check_interrupt()) return {false, QuarnError::interrupted()};
    auto re = criterion.evaluate(std::as_const(x));
    if (!re.ok()) return {false, std::move(re).error()};
    ev = std::move(re).value();
    check_shape(ev);
    v = ev.score;
    return {true, std::nullopt};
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

  for (;;) {
    if (check_interrupt()) return QuarnError::interrupted();
    const double v_top = v;
    stats.outer_iterations += 1;
    const double m = max_abs_ignoring_nan(ev.gradient);

    // A small gradient where the score curves downwards along a direction
    // in which one capped step still gains kStallDecrease is the shoulder of
    // a plateau or a saddle, not an optimum: the search goes on.
    const bool rho_converged =
        (options.grad_tol * score_scale(v) > m &&
         !descent_along_negative_curvature(x.head(k_rho), ev.gradient, ev.hessian, rho_bounds, rho_units)) ||
        (k >= 3 && options.reml_tol > capped_relative_change(v, v_prev) && m < kNegligibleGradient);
    if (rho_converged) {
      QUARN_TRY(const bool settled, theta_slope_small());
      if (settled) return OuterResult{std::move(x), v, m, k, true};
      // ρ is done but t is not: this iteration is a profile step alone.
      k += 1;
      ProfileOutcome outcome = profile_step();
      if (outcome.error) return std::move(*outcome.error);
      theta_settled = !outcome.moved;
      v_prev = v_top;
      if (k == options.max_outer_iter) {
        return QuarnError::not_converged(options.max_outer_iter, max_abs_ignoring_nan(ev.gradient));
      }
      continue;
    }

    const Vector d = negbin_detail::capped_newton_direction(ev.gradient, ev.hessian, options.hessian_floor, kRhoCap);
    const unsigned budget = negbin_detail::trial_budget(v, v_prev, k, m);
    k += 1;

    // Line search in ρ with t fixed.
    const double t_fix = x[k_rho];
    const double margin = 1e-10 * capped_magnitude(v);
    const double threshold = v - margin;
    std::optional<Vector> accepted;
    double alpha = 1.0;
    // A step along which even the linear decrease −gᵀd is below the margin
    // cannot give an accepted trial: the line search fails without one.
    const double gain = -ev.gradient.dot(d);
    const bool hopeless = std::isfinite(gain) && gain < margin;
    for (unsigned trial = 0; !hopeless; ++trial) {
      // A trial whose inner fit was interrupted fails like any other: the
      // search stops here instead of trying the next.
      if (check_interrupt()) return QuarnError::interrupted();
      Vector xt(k_rho + 1);
      for (Index j = 0; j < k_rho; ++j) xt[j] = clamp_nan(x[j] + alpha * d[j], -kRhoBound, kRhoBound);
      xt[k_rho] = t_fix;
      stats.line_search_trials += 1;
      stats.no_refresh_attempts += 1;
      bool run_full = true;
      if (const std::optional<double> screened = criterion.screen(std::as_const(xt))) {
        stats.no_refresh_hits += 1;
        run_full = *screened < threshold;
      }
      if (run_full) {
        Result<double> scored = criterion.trial(std::as_const(xt));
        if (scored.ok() && std::isfinite(scored.value()) && scored.value() < threshold) {
          accepted = std::move(xt);
          break;
        }
      }
      alpha *= 0.5;
      if (alpha < options.min_step || trial + 1 == budget) break;
    }

    bool stalled = !accepted.has_value();
    if (accepted) {
      auto full = criterion.evaluate(std::as_const(*accepted));
      if (full.ok()) {
        x = std::move(*accepted);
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
      const bool verdict = negbin_detail::stall_verdict(x, d, m, v_top);
      if (verdict && !theta_settled) {
        // ρ cannot move; give t its profile step before judging the point.
        ProfileOutcome outcome = profile_step();
        if (outcome.error) return std::move(*outcome.error);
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
      return OuterResult{std::move(x), v, m, k, verdict && settled};
    }

    ProfileOutcome outcome = profile_step();
    if (outcome.error) return std::move(*outcome.error);
    theta_settled = !outcome.moved;

    v_prev = v_top;
    if (k == options.max_outer_iter) {
      return QuarnError::not_converged(options.max_outer_iter, max_abs_ignoring_nan(ev.gradient));
    }
  }
}

}  // namespace quarn
