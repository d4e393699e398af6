// The outer searches of the families that move shape or cut-point parameters
// together with the log smoothing parameters: scaled t and Tweedie (whole fit
// paths ending in a FittedGam) and the ordered-categorical search (which
// returns its OuterResult to the ocat fit entry).
//
// Each is the generic damped Newton search, with its second look over the ρ
// (outer/second_look.hpp), over θ = [ρ₁ … ρ_M, shape…] with
// the shape-aware criterion as full evaluation (shape_aware_score_grad_hess)
// and as trial scorer (score_at_theta), a step cap and a bound on every
// coordinate (so the options' max_step plays no part):
//   scaled t  caps 5 per ρ, 1, 1;     bounds ±50 per ρ, ±50 (ln σ²), ±10 (ln(ν − 3))
//   Tweedie   caps 5 per ρ, 1 (ln φ) [, 2 (p transform)]; bounds ±50 per ρ, ±10 (ln φ)
//             [, the transforms of 1.05 and 1.95 (about ∓ln 19): beyond them the
//             decoded power is clamped and the criterion flat, so the search
//             would stop wherever it first stepped past them]
//   ocat      caps 5 per ρ, 0.5 per θ; bounds ±50 per ρ, ±3 per θ
// On the scaled-t and Tweedie paths a coordinate whose bound stands for a
// limit of the model (every ρ, ln(ν − 3), the power's transform) is held there
// when pinned against it (hold_pinned_coordinates); a dispersion (ln σ², ln φ)
// at its bound is no estimate and is never held.
// The search adds outer_iterations and line_search_trials; every successful
// inner fit of the criterion counts itself; the no-refresh counters stay 0.
#pragma once

#include <algorithm>
#include <limits>
#include <bit>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"
#include "design/design.hpp"
#include "family/shape_families.hpp"
#include "outer/fitted_gam.hpp"
#include "outer/options.hpp"
#include "outer/probe_screen.hpp"
#include "outer/second_look.hpp"
#include "score/shape/shape_criterion.hpp"
#include "score/shape/shape_families.hpp"
#include "score/shape/shape_problem.hpp"

namespace quarn {

// The coordinates of a shape search: M log smoothing parameters, then the
// path's shape entries, each with its step cap and bound.
enum class ShapeSearchPath { ScaledT, Tweedie, TweedieProfileP, Ocat };

struct ShapeSearchGeometry {
  std::vector<Bound> bounds;  // M + k
  Vector caps;                // M + k
  // Per coordinate: held when pinned against its bound
  // (hold_pinned_coordinates); empty when none may be.
  std::vector<bool> holdable;
  Index smoothing = 0;  // M, the leading log smoothing parameters
  // The coordinate of the Tweedie power's transform when the power is
  // estimated (the dispersion ln φ just before it), else −1.
  Index power = -1;
  // With the power estimated, ln of the dispersion at which a compound
  // Poisson of the smallest power puts its mass on the lattice of the
  // responses, (2 − 1.05)·ln δ with δ the smallest positive response of
  // positive weight (counts: δ = 1); NaN when there is none or the positive
  // responses are not all whole multiples of it.
  double lattice_log_dispersion = std::numeric_limits<double>::quiet_NaN();
};

// A coordinate pinned against its bound: within 1e-9·max(|θᵢ|, 1) of it, with
// the gradient pointing out of the box there (gᵢ < 0 at the upper end, > 0 at
// the lower), so that descent would leave the box.  Such a coordinate is held
// at its bound: its gradient entry and its Hessian row and column (the
// diagonal kept) are set to zero in `e`, so that the Newton step is that of
// the free coordinates with it fixed, and the search's convergence tests and
// stall verdict read the gradient in the directions free to move.  A shape
// parameter pressing its bound while the criterion still falls towards it
// (ν → ∞, the Gaussian limit of the scaled t; the Tweedie power at 1.05 or
// 1.95) is then converged when the free gradient meets the tests.  Only the
// coordinates marked in `holdable` are held.  θ, the bounds, `holdable` and
// e's gradient and Hessian must share one length (internal fault).
void hold_pinned_coordinates(const Vector& theta, std::span<const Bound> bounds, const std::vector<bool>& holdable,
                             ScoreGradHess& e);

// The caps and bounds of `path` over M smoothing parameters and k shape
// entries (k must be the path's own: 2, 1, 2, or R − 2 ≥ 1 for ocat; other
// values are internal faults).
ShapeSearchGeometry shape_search_geometry(ShapeSearchPath path, Index m, Index k);

// The search policy of the shape paths over a criterion C that provides
//   Result<ScoreGradHess> evaluate(const Vector& θ)   full evaluation
//   Result<double> trial_score(const Vector& θ)       line-search trial
//   FitStatsSnapshot& stats()                         the fit's counters
template <class C>
class ShapePolicy {
 public:
  ShapePolicy(C& criterion, OuterOptions options, ShapeSearchGeometry geometry)
      : criterion_(criterion),
        options_(options),
        bounds_(std::move(geometry.bounds)),
        caps_(std::move(geometry.caps)),
        holdable_(std::move(geometry.holdable)),
        smoothing_(geometry.smoothing),
        power_(geometry.power),
        lattice_log_dispersion_(geometry.lattice_log_dispersion) {}

  Result<ScoreGradHess> evaluate(const Vector& theta) {
    Result<ScoreGradHess> r = criterion_.evaluate(theta);
    if (!holdable_.empty() && r.ok()) hold_pinned_coordinates(theta, bounds_, holdable_, r.value());
    return r;
  }
  Result<double> trial_score(const Vector& theta) { return criterion_.trial_score(theta); }
  std::optional<Vector> save_trial_state()
    requires requires(C& c) { c.save_trial_state(); }
  {
    return criterion_.save_trial_state();
  }
  void restore_trial_state(const std::optional<Vector>& eta)
    requires requires(C& c) { c.save_trial_state(); }
  {
    criterion_.restore_trial_state(eta);
  }
  // The second look's probe screen, where the criterion offers one.
  void begin_probes(const Vector& x, double score)
    requires requires(C& c, const Vector& v) { c.begin_probes(v, 0.0); }
  {
    criterion_.begin_probes(x, score);
  }
  std::optional<ProbeEstimate> estimate_probe(const Vector& x)
    requires requires(C& c, const Vector& v) { c.estimate_probe(v); }
  {
    return criterion_.estimate_probe(x);
  }
  FitStatsSnapshot& stats() { return criterion_.stats(); }
  const OuterOptions& options() const { return options_; }
  std::span<const Bound> bounds() const { return bounds_; }
  const std::optional<Vector>& step_caps() const { return caps_; }
  // Points in the other basins of the shape entries, for the second look.
  // With the Tweedie power estimated, the criterion can hold one basin near
  // each end of the power's range (a compound Poisson with a small power
  // against one near the gamma), which the search does not cross from the
  // other.  On responses on a lattice (counts) the basin of the smallest
  // power is a narrow spike in φ, where the Poisson part's jumps fall on the
  // lattice: the power at the lower end of its range with ln φ at the
  // lattice's value and 0.1 above it (where the spike's minimum lies on
  // counts) is scored after every search whose power ended away from that
  // end.  Where the end has a smooth on a plateau (`on_plateau`), also the
  // power's transform at the two ends of its range and at its middle (the
  // one within kNear of the end point left out), each with ln φ moved by
  // −1 … 1 in steps of ½, since the dispersion that goes with a power moves
  // with it.  The points of one power follow one another: φ does not enter
  // the inner fit, so the criterion scores them all on the first one's fit.
  std::vector<Vector> basin_probes(const Vector& theta, bool on_plateau) const {
    std::vector<Vector> points;
    if (power_ < 0) return points;
    QUARN_CHECK(power_ >= 1 && power_ < theta.size() && static_cast<std::size_t>(power_) < bounds_.size(),
                "ShapePolicy::basin_probes: the power's coordinate is outside the point");
    constexpr double kNear = 0.5;
    const Bound& range = bounds_[static_cast<std::size_t>(power_)];
    const Bound& dispersion = bounds_[static_cast<std::size_t>(power_ - 1)];
    if (std::isfinite(lattice_log_dispersion_) && std::abs(range.lower - theta[power_]) >= kNear) {
      for (const double above : {0.0, 0.1}) {
        Vector point = theta;
        point[power_] = range.lower;
        point[power_ - 1] = std::clamp(lattice_log_dispersion_ + above, dispersion.lower, dispersion.upper);
        points.push_back(std::move(point));
      }
    }
    if (!on_plateau) return points;
    for (const double v : {range.lower, 0.5 * (range.lower + range.upper), range.upper}) {
      if (std::abs(v - theta[power_]) < kNear) continue;
      for (const double shift : {-1.0, -0.5, 0.0, 0.5, 1.0}) {
        Vector point = theta;
        point[power_] = v;
        point[power_ - 1] = std::clamp(theta[power_ - 1] + shift, dispersion.lower, dispersion.upper);
        points.push_back(std::move(point));
      }
    }
    return points;
  }
  // Where the start's inner fit fails: heavier smoothing, the shape entries kept.
  std::optional<Vector> safer_start(const Vector& theta0, unsigned attempt) const {
    if (smoothing_ == 0) return std::nullopt;
    return heavier_smoothing_start(theta0, smoothing_, attempt);
  }

 private:
  C& criterion_;
  OuterOptions options_;
  std::vector<Bound> bounds_;
  std::optional<Vector> caps_;
  std::vector<bool> holdable_;
  Index smoothing_ = 0;
  Index power_ = -1;
  double lattice_log_dispersion_ = std::numeric_limits<double>::quiet_NaN();
};

// The shape-aware criterion of a family on its problem record.
//
// For Tweedie it keeps the last scored trial's inner fit: its trials start
// from (and leave) the linear predictor of the last full evaluation, so a
// trial's fit is exactly the one the full evaluation at the same θ would run,
// and the search evaluates an accepted trial point next.  A full evaluation at
// bit-for-bit that θ takes the kept fit over instead of repeating the inner
// solve; its result, the counters and the cached predictor are those of the
// repeated solve.  Any other full evaluation drops the kept fit, and any
// other trial replaces it with its own.  The inner
// solve reads the power but never φ, so a trial at the kept trial's ρ and
// power, from the same start, has that trial's fit exactly: it is scored on
// the kept fit with its own φ and counts no inner fit (the second look's
// points in another basin of the power move φ about one power at a time).
//
// For Tweedie it also keeps the inner fit of its last full evaluation, from
// which the second look's probe screen (outer/probe_screen.hpp) estimates the
// criterion at points that move one ρ of that evaluation's θ and nothing
// else, or its shape entries alone: begin_probes(θ, score) builds the screen
// around θ (when the fit there is still held), estimate_probe the estimate at
// such a point.  The ordered categorical criterion keeps that fit as well,
// and its screen estimates the points that move one ρ.
template <Family F>
class ShapeCriterion {
  static constexpr bool kKeepsTrialFit = std::is_same_v<F, Tweedie>;
  // The families whose second look estimates its probes from the fit of the
  // last full evaluation: Tweedie, and the ordered categorical family, whose
  // criterion's H is the observed information of its inner Newton steps.
  static constexpr bool kScreensProbes = kKeepsTrialFit || std::is_same_v<F, Ocat>;

 public:
  explicit ShapeCriterion(ShapeAwareProblem<F>& problem) : problem_(problem) {}

  Result<ScoreGradHess> evaluate(const Vector& theta) {
    if constexpr (kKeepsTrialFit) {
      evaluated_.reset();
      std::optional<TrialFit> last = std::exchange(last_trial_, std::nullopt);
      std::optional<ShapeFit<F>> fit;
      if (last && same_point(last->theta, theta)) {
        problem_.stats.inner_pirls_calls += 1;
        problem_.stats.inner_pirls_iterations_total += last->fit.fit.iterations;
        problem_.cached_eta.write(last->fit.fit.eta);
        fit = std::move(last->fit);
      } else {
        QUARN_TRY(ShapeFit<F> own, fit_at_theta(problem_, theta));
        if (!own.fit.converged) return shape_detail::not_converged(own.fit);
        fit = std::move(own);
      }
      Result<ScoreGradHess> r = shape_aware_score_grad_hess_at_fit(problem_, *fit, theta);
      if (r.ok()) evaluated_ = TrialFit{theta, std::move(*fit), std::nullopt};
      return r;
    } else if constexpr (kScreensProbes) {
      // shape_aware_score_grad_hess, with the fit kept for the probe screen.
      evaluated_.reset();
      QUARN_TRY(ShapeFit<F> own, fit_at_theta(problem_, theta));
      if (!own.fit.converged) return shape_detail::not_converged(own.fit);
      Result<ScoreGradHess> r = shape_aware_score_grad_hess_at_fit(problem_, own, theta);
      if (r.ok()) evaluated_ = TrialFit{theta, std::move(own), std::nullopt};
      return r;
    } else {
      return shape_aware_score_grad_hess(problem_, theta);
    }
  }
  Result<double> trial_score(const Vector& theta) {
    if constexpr (kKeepsTrialFit) {
      std::optional<TrialFit> last = std::exchange(last_trial_, std::nullopt);
      std::optional<Vector> cache = problem_.cached_eta.read();
      if (last && same_inner_fit(*last, theta, cache)) {
        const Index m = static_cast<Index>(problem_.penalties.size());
        ShapeInnerSolve<F>::decode(last->fit.family, theta.tail(theta.size() - m));
        const double score = laml_score(problem_, last->fit, theta.head(m));
        last->theta = theta;
        last_trial_ = std::move(last);
        return score;
      }
      std::optional<ShapeFit<F>> fit;
      Result<double> score = score_at_theta(problem_, theta, &fit);
      // The trial leaves the predictor it started from in the cache, and its
      // kept fit remembers that start.
      if (cache) problem_.cached_eta.write(*cache);
      if (fit) last_trial_ = TrialFit{theta, std::move(*fit), std::move(cache)};
      return score;
    } else {
      return score_at_theta(problem_, theta);
    }
  }
  // The linear predictor the trials start from (and, on the scaled-t and
  // ocat paths, replace), and its restoration.
  std::optional<Vector> save_trial_state() const { return problem_.cached_eta.read(); }
  void restore_trial_state(const std::optional<Vector>& eta) {
    if (eta) problem_.cached_eta.write(*eta);
  }
  FitStatsSnapshot& stats() { return problem_.stats; }

  // The probe screen around θ (score `score`), from the inner fit of the
  // full evaluation or the trial there; none when neither is held.
  void begin_probes(const Vector& theta, double score)
    requires(kScreensProbes)
  {
    screen_.reset();
    shape_shift_.reset();
    shape_shift_family_.reset();
    screen_scalars_.reset();
    const ShapeFit<F>* fit = nullptr;
    if (evaluated_ && same_point(evaluated_->theta, theta)) {
      fit = &evaluated_->fit;
    } else if (last_trial_ && same_point(last_trial_->theta, theta)) {
      fit = &last_trial_->fit;
    }
    const Index m = static_cast<Index>(problem_.penalties.size());
    if (fit == nullptr || theta.size() < m) return;
    ProbeScreenTerms terms;
    if constexpr (requires { fit->family.phi; }) terms.scale = fit->family.phi;
    terms.ranks = ShapeCriterionTraits<F>::ranks(problem_);
    screen_ = ProbeScreen<F>::build(problem_, fit->family, theta.head(m), fit->fit, score, std::move(terms));
    if (!screen_) return;
    screen_theta_ = theta;
    screen_score_ = score;
    screen_family_ = fit->family;
  }
  // The screen's estimate at θ, which must move one ρ of the screen's point
  // and keep its shape entries, or move only shape entries; nothing
  // otherwise.
  //
  // With the shape moved (the second look's points in another basin of the
  // power), the criterion's terms that read φ and p alone, the saturated
  // term ls and the scale's, are exact; the penalised deviance's minimum
  // and ½·log|H| under the other power are the screen's estimate_shape from
  // the end's fit, its error that of those two.  One estimate serves every
  // point of a power (φ does not enter the inner solve).
  std::optional<ProbeEstimate> estimate_probe(const Vector& theta)
    requires(kScreensProbes)
  {
    const Index m = static_cast<Index>(problem_.penalties.size());
    if (!screen_ || theta.size() != screen_theta_.size() || theta.size() < m) return std::nullopt;
    bool shape_kept = true;
    for (Index i = m; i < theta.size(); ++i)
      if (std::bit_cast<u64>(theta[i]) != std::bit_cast<u64>(screen_theta_[i])) shape_kept = false;
    if (shape_kept) return screen_->estimate(problem_, theta.head(m));
    if constexpr (kKeepsTrialFit) {
      if (!same_point(theta.head(m), screen_theta_.head(m))) return std::nullopt;
      F other = problem_.family;
      ShapeInnerSolve<F>::decode(other, theta.tail(theta.size() - m));
      if (!shape_shift_family_ || !same_inner_family(*shape_shift_family_, other)) {
        shape_shift_family_ = other;
        shape_shift_ = screen_->estimate_shape(problem_, other);
      }
      if (!shape_shift_) return std::nullopt;
      using T = ShapeCriterionTraits<F>;
      if (!screen_scalars_)
        screen_scalars_ = T::scalars(problem_, ShapeFit<F>{InnerFit{}, *screen_family_}, LamlDepth::Score);
      const LamlScalars sc = T::scalars(problem_, ShapeFit<F>{InnerFit{}, other}, LamlDepth::Score);
      const LamlScalars& sc0 = *screen_scalars_;
      const double mp = static_cast<double>(problem_.null_space_dim);
      ProbeEstimate out;
      out.value = screen_score_ + shape_shift_->half_pen_dev * std::exp(-sc.log_phi) -
                  screen_->half_pen_dev_at_end() * std::exp(-sc0.log_phi) - (sc.ls - sc0.ls) +
                  shape_shift_->half_log_det - 0.5 * mp * (sc.log_phi - sc0.log_phi);
      out.error = shape_shift_->half_pen_dev_error * std::exp(-sc.log_phi) + shape_shift_->log_det_error;
      if (!std::isfinite(out.value) || !std::isfinite(out.error)) return std::nullopt;
      return out;
    } else {
      // The ordered categorical screen estimates no move of the thresholds.
      return std::nullopt;
    }
  }

 private:
  struct TrialFit {
    Vector theta;
    ShapeFit<F> fit;
    std::optional<Vector> start;  // the cached predictor the fit started from
  };

  // Whether two decoded values of the family run the same inner solve (φ
  // does not enter it).
  static bool same_inner_family(const F& a, const F& b) {
    return a.p == b.p && a.variance_power == b.variance_power && a.profile_p == b.profile_p &&
           a.variance_profile_p == b.variance_profile_p;
  }

  // Whether the inner fit at θ, from the cached predictor `cache`, is the
  // kept trial's: the same ρ, a power that decodes the same, the same start
  // (the problem's own start, when it has one, is the same for every fit).
  bool same_inner_fit(const TrialFit& kept, const Vector& theta, const std::optional<Vector>& cache) const {
    const Index m = static_cast<Index>(problem_.penalties.size());
    if (theta.size() != kept.theta.size() || theta.size() < m) return false;
    if (!same_point(theta.head(m), kept.theta.head(m))) return false;
    F decoded = problem_.family;
    ShapeInnerSolve<F>::decode(decoded, theta.tail(theta.size() - m));
    if (!same_inner_family(decoded, kept.fit.family)) return false;
    if (problem_.eta_start) return true;
    const bool usable = cache && cache->size() == problem_.y.size();
    const bool kept_usable = kept.start && kept.start->size() == problem_.y.size();
    if (usable != kept_usable) return false;
    return !usable || same_point(*cache, *kept.start);
  }

  ShapeAwareProblem<F>& problem_;
  std::optional<TrialFit> last_trial_;  // the last scored trial's inner fit (Tweedie)
  std::optional<TrialFit> evaluated_;   // the last full evaluation's inner fit (Tweedie)
  typename ProbeScreenSlot<F>::type screen_;
  Vector screen_theta_;
  // The screen's end: its score, family value and (once needed) the
  // criterion's terms of φ and p there; the last shape estimate and the
  // family value it was formed for.
  double screen_score_ = 0.0;
  std::optional<F> screen_family_;
  std::optional<LamlScalars> screen_scalars_;
  std::optional<ProbeShapeShift> shape_shift_;
  std::optional<F> shape_shift_family_;
};

// The damped Newton search of a shape path from θ₀ (length M + k of the
// geometry; other lengths are internal faults) under `options`, with the
// path's caps (so options.max_step plays no part) and bounds, followed by the
// second look over the first `smoothing_count` coordinates (outer/second_look.hpp).
template <class C>
Result<OuterResult> shape_search(C& criterion, const OuterOptions& options, ShapeSearchGeometry geometry,
                                 Vector theta0, Index smoothing_count) {
  QUARN_CHECK(theta0.size() == static_cast<Index>(geometry.bounds.size()),
              "shape search: the start vector does not have M + k entries");
  ShapePolicy<C> policy(criterion, options, std::move(geometry));
  return outer_search(policy, std::move(theta0), smoothing_count);
}

// The scaled-t path on the response as handed in: θ₀ = [ρ₀, ln σ², ln(ν − 3)]
// (exactly M + 2 entries; other lengths are internal faults).  scale = σ̂²,
// shape_params = the final [ln σ², ln(ν − 3)] as searched; vcov = H⁻¹ and the
// edf from the H of the criterion, the penalised observed information at the
// final fit (the final solve's own factor where that has no Cholesky factor):
// the t weights carry 1/σ², so H⁻¹ is already in the units of y.  The final
// fit starts from the linear predictor of the search's last inner fit.  With a
// non-empty `start` (the start as the caller names it, e.g. "start nu=5,
// sigma2=1"), an inner fit that does not converge at θ₀ is refused with
// the InvalidParameter "scat/TDist: the inner fit does not converge at the
// {start} ({error})", followed, with `advise_defaults`, by "; start nearer
// the data, e.g. at the defaults"; without `start`, that error is returned
// unchanged.  With `fallback_theta0` (same length as θ₀), a search from θ₀
// that ends without converging is followed by one from there, and the fit is
// made at the converged end, else at the lower of the two.
Result<FittedGam> fit_tdist_path(Design design, u64 n, Vector y, std::optional<Vector> prior_weights,
                                 const TDist& family, Vector theta0, std::string start = {},
                                 bool advise_defaults = true, std::optional<Vector> fallback_theta0 = std::nullopt);

// The Tweedie path: θ₀ = [ρ₀, ln φ] or, with family.profile_p, [ρ₀, ln φ, p transform].
// scale = φ̂ = max(exp(θ_M), 1e-6), vcov = φ̂·H⁻¹, shape_params = [ln φ̂] or
// [ln φ̂, p transform] of the φ̂ and p̂ the final fit used: the searched
// entries where neither the φ floor nor the p clamp [1.05, 1.95] binds, else
// ln of the floored φ and the end of tweedie_p_transform_range that decodes
// to the clamped p.
Result<FittedGam> fit_tweedie_path(Design design, u64 n, Vector y, std::optional<Vector> prior_weights,
                                   const Tweedie& family, Vector theta0);

// The ordered-categorical search under the options its fit entry resolved:
// x0 = [ρ₀, θ₁ … θ_{R−2}] (M + R − 2 entries).  Reads no per-thread state.
Result<OuterResult> ocat_outer_newton(const OuterOptions& options, ShapeAwareProblem<Ocat>& problem, Vector x0);

}  // namespace quarn
