// The negative-binomial criterion as the profile-shape search
// (fit/negbin_profile.hpp) and its second look (fit/negbin_second_look.hpp)
// see it: full evaluations, screened and fitted trials, scores of a fit at
// another θ, and the probe screen's estimates.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "core/fault.hpp"
#include "core/records.hpp"
#include "core/types.hpp"
#include "family/negbin.hpp"
#include "fit/negbin_screen.hpp"
#include "outer/probe_screen.hpp"
#include "score/shape/negbin_criterion.hpp"
#include "score/shape/shape_criterion.hpp"
#include "score/shape/shape_families.hpp"
#include "score/shape/shape_problem.hpp"

namespace quarn {

// The profile-shape search's view of the negative-binomial criterion.
//
// It holds the inner fit of its last full evaluation (shared with the
// search, not copied), from which the second look's probe screen
// (outer/probe_screen.hpp) estimates the score at points that move one ρ of
// that evaluation and keep its θ.  A probe's inner fit is also profiled in
// ln θ (one Newton step of the fixed fit's score, capped at half a unit); the
// estimate's error is widened by twice what that step would gain by the
// quadratic model of the fixed step's score in t = ln θ at the probe: its
// slope and curvature are the deviance's and the saturated term's exactly,
// and ½·log|H| moved to first order through the end's leverages,
// ½·Σᵢ hᵢ·∂wᵢ/∂t and ½·Σᵢ hᵢ·∂²wᵢ/∂t² (the omitted −½·tr((H⁻¹XᵀW_tX)²)
// is of the size of the edf, against a curvature of the size of n).
class NegBinSearchCriterion {
 public:
  struct Evaluation {
    double score = 0.0;
    Vector gradient;
    Matrix hessian;
    std::shared_ptr<const InnerFit> fit;
  };

  explicit NegBinSearchCriterion(ShapeAwareProblem<NegBin>& problem) : problem_(problem) {}

  Result<Evaluation> evaluate(const Vector& x) {
    QUARN_TRY(NegBinEvaluation ev, negbin_score_grad_hess(problem_, x));
    evaluated_ = std::make_shared<const InnerFit>(std::move(ev.fit));
    evaluated_x_ = x;
    return Evaluation{ev.sgh.score, std::move(ev.sgh.gradient), std::move(ev.sgh.hessian), evaluated_};
  }

  // The probe screen around the end x (score `score`), from the fit of the
  // full evaluation there; none when the last evaluation was elsewhere.
  void begin_probes(const Vector& x, double score) {
    screen_.reset();
    const Index k = x.size() - 1;
    if (k < 1 || !evaluated_ || !same_point(evaluated_x_, x) || evaluated_->held_by_jitter) return;
    const double theta = std::exp(x[k]);
    ProbeScreenTerms terms;
    terms.ranks = ShapeCriterionTraits<NegBin>::ranks(problem_);
    screen_ = ProbeScreen<NegBin>::build(problem_, negbin_log(theta), x.head(k), *evaluated_, score, std::move(terms));
    if (!screen_) return;
    // The saturated term's slope and curvature in t at θ, by central
    // differences (it holds no β, so they serve every probe of this end).
    constexpr double kStep = 1e-2;
    const double mid = negbin_saturated_loglik(problem_, theta);
    const double up = negbin_saturated_loglik(problem_.y, theta * std::exp(kStep), problem_.prior_weights);
    const double down = negbin_saturated_loglik(problem_.y, theta * std::exp(-kStep), problem_.prior_weights);
    saturated_slope_ = (up - down) / (2.0 * kStep);
    saturated_curvature_ = (up - 2.0 * mid + down) / (kStep * kStep);
    if (!std::isfinite(saturated_slope_) || !std::isfinite(saturated_curvature_)) {
      screen_.reset();
      return;
    }
    screen_x_ = x;
  }

  // The screen's estimate at x, which must move one ρ of the screen's point
  // and keep its θ; its error covers the probe's step in ln θ (above).
  std::optional<ProbeEstimate> estimate_probe(const Vector& x) {
    const Index k = x.size() - 1;
    if (!screen_ || x.size() != screen_x_.size() || std::bit_cast<u64>(x[k]) != std::bit_cast<u64>(screen_x_[k]))
      return std::nullopt;
    const double theta = std::exp(x[k]);
    const Vector& leverage = screen_->leverages();
    const double* prior = problem_.prior_weights ? problem_.prior_weights->data() : nullptr;
    // Σ aᵢ·∂dᵢ/∂t, Σ aᵢ·∂²dᵢ/∂t², Σ hᵢ·∂wᵢ/∂t and Σ hᵢ·∂²wᵢ/∂t² at the step's means.
    double d_t = 0.0, d_tt = 0.0, w_t = 0.0, w_tt = 0.0;
    const auto rows = [&](Index r0, Index b, const double* mu) {
      for (Index i = 0; i < b; ++i) {
        const double a = prior != nullptr ? prior[r0 + i] : 1.0;
        if (a == 0.0) continue;
        const NegBinThetaJets jets = negbin_theta_jets(problem_.y[r0 + i], mu[i], theta);
        d_t += a * jets.deviance_t;
        d_tt += a * jets.deviance_tt;
        w_t += leverage[r0 + i] * (a * jets.weight_t);
        w_tt += leverage[r0 + i] * (a * jets.weight_tt);
      }
    };
    std::optional<ProbeEstimate> estimate = screen_->estimate(problem_, x.head(k), rows);
    if (!estimate) return std::nullopt;
    const double slope = 0.5 * (d_t + w_t) - saturated_slope_;
    const double curvature = 0.5 * (d_tt + w_tt) - saturated_curvature_;
    // The profile step's move: Newton where the model curves upwards, else
    // the cap downhill.
    constexpr double kThetaStep = 0.5;
    const double step = curvature > 0.0 ? std::clamp(-slope / curvature, -kThetaStep, kThetaStep)
                                         : (slope > 0.0 ? -kThetaStep : kThetaStep);
    const double gain = std::max(0.0, -(slope * step + 0.5 * curvature * step * step));
    if (!std::isfinite(gain)) return std::nullopt;
    estimate->error += 2.0 * gain;
    return estimate;
  }

  std::optional<double> screen(const Vector& x) {
    const std::optional<NegBinWarmEntry> entry = problem_.negbin_warm_start.read();
    const Index k = x.size() - 1;
    if (!entry || entry->lambda.size() != k || entry->shape.size() != 1 || entry->shape[0] != x[k]) {
      return std::nullopt;
    }
    const double theta = std::exp(x[k]);
    if (!saturated_theta_ || *saturated_theta_ != theta) {
      saturated_ = negbin_saturated_loglik(problem_.y, theta, problem_.prior_weights);
      saturated_theta_ = theta;
    }
    NegBinScreenData data{&problem_.penalties, &problem_.penalty_ranks, &problem_.penalty_log_dets, &problem_.x,
                          &problem_.y, &problem_.prior_weights, problem_.null_space_dim};
    NegBinScreenPoint point{&entry->lambda, &entry->beta, &entry->dbeta_drho};
    return negbin_no_refresh_score(data, point, x, saturated_);
  }

  Result<double> trial(const Vector& x) { return score_at_theta(problem_, x); }

  // A trial that also hands back its inner fit, for the second look's
  // profile of θ at a probe.
  struct TrialFit {
    double score = 0.0;
    InnerFit fit;
  };
  Result<TrialFit> trial_with_fit(const Vector& x) {
    std::optional<ShapeFit<NegBin>> kept;
    QUARN_TRY(double score, score_at_theta(problem_, x, &kept));
    QUARN_CHECK(kept.has_value(), "NegBinSearchCriterion::trial_with_fit: the scored trial kept no fit");
    return TrialFit{score, std::move(kept->fit)};
  }

  double score_at_fit(const InnerFit& fit, const Vector& x) { return negbin_score_at_fit(problem_, fit, x); }
  double score_at_fit(const std::shared_ptr<const InnerFit>& fit, const Vector& x) {
    QUARN_CHECK(fit != nullptr, "NegBinSearchCriterion::score_at_fit: the evaluation holds no fit");
    return negbin_score_at_fit(problem_, *fit, x);
  }

  FitStatsSnapshot& stats() { return problem_.stats; }

 private:
  ShapeAwareProblem<NegBin>& problem_;
  std::optional<double> saturated_theta_;
  double saturated_ = 0.0;
  std::shared_ptr<const InnerFit> evaluated_;
  Vector evaluated_x_;
  std::optional<ProbeScreen<NegBin>> screen_;
  Vector screen_x_;
  double saturated_slope_ = 0.0, saturated_curvature_ = 0.0;
};

}  // namespace quarn
