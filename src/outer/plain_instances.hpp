// The fit paths of the seven plain PIRLS families: inverse Gaussian (log
// link), Gamma (inverse link), gamma (log link), quasi-Poisson, quasi-binomial,
// Poisson and Bernoulli.
//
// Each path takes over the design, the response and the prior weights, builds
// the fit's problem record (the design matrix and penalties are moved into
// it, not copied), reads the calling thread's outer overrides once, chooses ρ
// by the damped Newton search on the family's REML/LAML criterion (bounds
// ±30, start 0) and its second look (outer/second_look.hpp) or, when the thread asked for it, by the Fellner-Schall
// iteration, then refits cold at the chosen ρ and fills the FittedGam:
//   scale  Pearson estimate Σ w(y − μ)²/V(μ) / (n₊ − edf_total) for the
//          estimated-dispersion families, n₊ the rows of positive prior
//          weight (NaN, with an all-NaN vcov, when n₊ ≤ edf_total or
//          n₊ ≤ Mp); exactly 1.0 for Poisson and Bernoulli
//   vcov   H⁻¹·scale of the final fit
//   converged  the search's verdict, the final fit's flag and (estimated
//          dispersion) a scale that could be estimated
// Tolerances (grad_tol / reml_tol) unless the thread's tuning override
// replaces them: 5e-5 / 1e-5 for inverse Gaussian and both Gamma links,
// 5e-7 / 1e-7 for the others.
//
// Preconditions (checked by the fit entries; internal faults here): y and the
// prior weights have n entries and n is the number of rows of the design.
// Errors: the first full evaluation's error, NotConverged when the search
// uses up its iterations, a failed Fellner-Schall step, a failed final fit.
#pragma once

#include <bit>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "core/types.hpp"
#include "design/design.hpp"
#include "family/families.hpp"
#include "inner/pirls.hpp"
#include "outer/fitted_gam.hpp"
#include "outer/options.hpp"
#include "outer/probe_screen.hpp"
#include "outer/search.hpp"
#include "score/envelope/envelope_score.hpp"

namespace quarn {

// The search policy that binds the generic damped Newton search to a plain
// family's criterion and inner solve.
//
// Full evaluation: the family's envelope_score_grad_hess with the search's
// working Hessian (HessianForm::Search; it counts its inner fit and, on the
// warm-start families, refreshes the warm-start cache), on the memory of the
// previous full evaluation's n-row vectors.
// Trial score: one inner fit at S(ρ), started from the warm-start prediction
// when the family's solve takes start coefficients and the cache offers one
// (counting no_refresh_attempts, and no_refresh_hits when that fit succeeds),
// cold otherwise; then inner_pirls_calls += 1 and the fit's iterations, then
// the criterion's score at that fit.  A failed fit or score rejects the trial.
//
// The problem record of a plain fit path.  It takes the design matrix,
// penalties, ranks and log-determinants over from `design` (the tail reads
// them from the record; the predictor stays in `design`); inner fits stop
// after 50 iterations or at a relative change of 1e-9.
template <PirlsFamily F>
PirlsProblem<F> make_plain_problem(const F& family, Design& design, Vector y, std::optional<Vector> prior_weights) {
  PirlsProblem<F> problem;
  problem.penalties = std::move(design.penalties);
  problem.x = std::move(design.x);
  problem.local_span = std::move(design.local_span);
  problem.y = std::move(y);
  problem.prior_weights = std::move(prior_weights);
  problem.family = family;
  problem.max_iter = 50;
  problem.tol = 1e-9;
  problem.penalty_ranks = std::move(design.penalty_ranks);
  problem.penalty_log_dets = std::move(design.penalty_log_dets);
  problem.null_space_dim = design.null_space_dim;
  return problem;
}

// The trial's inner fit is exactly the one the full evaluation at the same ρ
// runs (the same start from the same cache, which only full evaluations
// change), and the search evaluates an accepted trial point next.  So the
// policy keeps the last scored trial's fit, and a full evaluation at
// bit-for-bit that ρ takes it over instead of repeating the inner solve: its
// result and every counter are those of the repeated solve.  Any other full
// evaluation or trial drops the kept fit first.  A fit the policy no longer
// needs is kept as the spare whose memory the next trial's inner fit reuses
// (pirls_fit's storage), so the search does not fault in fresh n-vectors for
// every trial; so is the fit of a full evaluation that runs its own (the
// first one).  The saturated part of the score, which does not move with ρ,
// is summed once, at the policy's first evaluation or trial, and handed to
// every criterion call after (the problem's response and prior weights do
// not change while the policy searches over it).
template <PirlsFamily F>
class PlainPolicy {
 public:
  // `form`: the Hessian of the full evaluations; the fit paths use the
  // search's working Hessian, HessianForm::Exact is for comparisons.
  PlainPolicy(PirlsProblem<F>& problem, OuterOptions options, std::vector<Bound> bounds,
              HessianForm form = HessianForm::Search)
      : problem_(problem), options_(options), bounds_(std::move(bounds)), form_(form) {}

  Result<ScoreGradHess> evaluate(const Vector& rho) {
    probe_eta_.reset();
    std::optional<TrialFit> last = std::move(last_trial_);
    last_trial_.reset();
    spare_rho_.reset();
    evaluated_rho_.reset();
    Result<ScoreGradHess> out = [&] {
      if (last && same_point(last->rho, rho)) {
        Result<ScoreGradHess> kept =
            envelope_score_grad_hess_from_fit(problem_, rho, last->fit, form_, &criterion_spare_, &saturated());
        spare_ = std::move(last->fit);
        return kept;
      }
      // The evaluation's own inner fit runs on the memory of the kept trial's
      // fit (or the spare's) and is then the spare of the next trial.
      if (last) spare_ = std::move(last->fit);
      last.reset();
      return envelope_score_grad_hess(problem_, rho, form_, &criterion_spare_, &saturated(), &spare_);
    }();
    if (out.ok()) {
      spare_rho_ = rho;
      evaluated_rho_ = rho;
    }
    return out;
  }

  Result<double> trial_score(const Vector& rho) {
    if (last_trial_) spare_ = std::move(last_trial_->fit);
    last_trial_.reset();
    spare_rho_.reset();
    std::optional<Vector> start;
    if constexpr (F::pirls_takes_beta_start) start = pirls_warm_start(problem_, rho);
    FitStatsSnapshot& stats = problem_.stats;
    if (start) stats.no_refresh_attempts += 1;
    // A probe of the second look, on a family whose solve takes no starting
    // coefficients, starts from the end's linear predictor instead of from
    // the response (see begin_probes); the problem's own start is back in
    // place once the fit returns.
    const bool from_end = probe_eta_ && !problem_.eta_start;
    if (from_end) problem_.eta_start.swap(probe_eta_);
    Result<InnerFit> fit = criterion_inner_fit(problem_, rho, start, &spare_);
    if (from_end) problem_.eta_start.swap(probe_eta_);
    if (!fit.ok()) return std::move(fit).error();
    if (start) stats.no_refresh_hits += 1;
    stats.inner_pirls_calls += 1;
    stats.inner_pirls_iterations_total += fit.value().iterations;
    Result<double> score = envelope_score_value(problem_, rho, fit.value(), &saturated());
    if (score.ok()) last_trial_ = TrialFit{rho, std::move(fit).value()};
    return score;
  }

  // The second look's probe screen (outer/probe_screen.hpp), on the families
  // it serves: built around the end x (score `score`) from the inner fit
  // there, when the policy still holds it; estimate_probe then gives the
  // estimate at a probe of that end, or nothing.
  void begin_probes(const Vector& x, double score) {
    screen_.reset();
    probe_eta_.reset();
    // The inner solve of a family that takes no starting coefficients
    // (inverse Gaussian, the quasi families) starts each fit from the
    // response, a dozen iterations and more, while a probe moves one
    // smoothing parameter of the end: its fit starts from the linear
    // predictor of the end's fit, until the next full evaluation.  The
    // search's own trials and evaluations keep their cold starts.
    if constexpr (!F::pirls_takes_beta_start) {
      const InnerFit* end_fit = nullptr;
      if (last_trial_ && same_point(last_trial_->rho, x)) {
        end_fit = &last_trial_->fit;
      } else if (spare_rho_ && same_point(*spare_rho_, x)) {
        end_fit = &spare_;
      }
      if (end_fit != nullptr && end_fit->eta.size() == problem_.x.rows() && end_fit->eta.allFinite())
        probe_eta_ = end_fit->eta;
    }
    using Traits = CriterionFamilyTraits<F>;
    // The screen serves the known scale, the Gamma scale solved from the
    // penalised deviance (log link, whose Fisher weights are the prior ones,
    // and the canonical inverse link), and the scale estimated from it on a
    // canonical link (quasi-Poisson, quasi-binomial).
    constexpr bool known = Traits::scale == ScaleRule::Known && Traits::curvature != CurvatureRule::Observed;
    constexpr bool solved = SolvedScaleFamily<F> && (ObservedCurvatureFamily<F> || CanonicalSolvedScaleFamily<F>);
    constexpr bool estimated = CanonicalEstimatedScaleFamily<F>;
    if constexpr (ScreenableFamily<F> && (known || solved || estimated)) {
      const InnerFit* fit = nullptr;
      if (last_trial_ && same_point(last_trial_->rho, x)) {
        fit = &last_trial_->fit;
      } else if (spare_rho_ && same_point(*spare_rho_, x)) {
        fit = &spare_;
      }
      // The full evaluation at x left its leverages in the criterion's spare.
      const Vector* leverages = evaluated_rho_ && same_point(*evaluated_rho_, x) ? &criterion_spare_.lev : nullptr;
      if (fit != nullptr) screen_ = ProbeScreen<F>::build(problem_, x, *fit, score, leverages);
    } else {
      static_cast<void>(x);
      static_cast<void>(score);
    }
  }
  std::optional<ProbeEstimate> estimate_probe(const Vector& x) {
    if constexpr (ScreenableFamily<F>) {
      if (screen_) return screen_->estimate(problem_, x);
    } else {
      static_cast<void>(x);
    }
    return std::nullopt;
  }

  FitStatsSnapshot& stats() { return problem_.stats; }
  const OuterOptions& options() const { return options_; }
  std::span<const Bound> bounds() const { return bounds_; }
  const std::optional<Vector>& step_caps() const { return no_caps_; }
  // Where the start's evaluation fails: heavier smoothing.
  std::optional<Vector> safer_start(const Vector& rho0, unsigned attempt) const {
    if (rho0.size() == 0) return std::nullopt;
    return heavier_smoothing_start(rho0, rho0.size(), attempt);
  }

  // Hands the spare fit over (for the path's final inner fit to reuse).
  InnerFit take_spare() { return std::exchange(spare_, InnerFit()); }

 private:
  struct TrialFit {
    Vector rho;
    InnerFit fit;
  };

  const SaturatedMemo& saturated() {
    if (!saturated_) saturated_ = saturated_memo(problem_);
    return *saturated_;
  }

  PirlsProblem<F>& problem_;
  OuterOptions options_;
  std::vector<Bound> bounds_;
  HessianForm form_;
  std::optional<Vector> no_caps_;
  std::optional<TrialFit> last_trial_;  // the last scored trial's inner fit
  InnerFit spare_;                      // a used fit, whose memory the next trial's fit reuses
  std::optional<Vector> spare_rho_;     // the ρ of spare_, while it is the full evaluation's fit there
  std::optional<Vector> evaluated_rho_;  // the ρ of the last full evaluation, when it succeeded
  std::optional<Vector> probe_eta_;      // the start of the second look's probe fits (see begin_probes)
  // The probe screen around the end of the search (Poisson, Bernoulli,
  // their quasi forms, gamma).
  typename ProbeScreenSlot<F>::type screen_;
  CriterionSpare criterion_spare_;      // the last full evaluation's n-row vectors, reused by the next
  std::optional<SaturatedMemo> saturated_;  // the score's saturated part, summed at the first use
};

Result<FittedGam> fit_plain_path(const InverseGaussian& family, Design design, u64 n, Vector y,
                                 std::optional<Vector> prior_weights);
Result<FittedGam> fit_plain_path(const GammaInverse& family, Design design, u64 n, Vector y,
                                 std::optional<Vector> prior_weights);
Result<FittedGam> fit_plain_path(const GammaLog& family, Design design, u64 n, Vector y,
                                 std::optional<Vector> prior_weights);
Result<FittedGam> fit_plain_path(const QuasiPoisson& family, Design design, u64 n, Vector y,
                                 std::optional<Vector> prior_weights);
Result<FittedGam> fit_plain_path(const QuasiBinomial& family, Design design, u64 n, Vector y,
                                 std::optional<Vector> prior_weights);
Result<FittedGam> fit_plain_path(const Poisson& family, Design design, u64 n, Vector y,
                                 std::optional<Vector> prior_weights);
Result<FittedGam> fit_plain_path(const Bernoulli& family, Design design, u64 n, Vector y,
                                 std::optional<Vector> prior_weights);

}  // namespace quarn
