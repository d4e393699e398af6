// The estimates the negative-binomial search's second look takes in place of
// a probe's inner fit: how a row's deviance and Newton weight move with
// t = ln θ, against central differences; the estimate one smoothing
// parameter away from an end, against the exact score there and against the
// score after the probe's own profile step in ln θ, which its error must
// cover; and whole searches that end where searches fitting every probe end,
// with fewer inner fits.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "design/additive.hpp"
#include "family/negbin.hpp"
#include "fit/negbin_profile.hpp"
#include "fit/negbin_search_criterion.hpp"
#include "outer/test_instances_support.hpp"
#include "probe_estimate_checks.hpp"

namespace quarn {
namespace {

TEST(NegBinThetaJets, MatchCentralDifferencesOfTheDevianceAndTheNewtonWeight) {
  struct Row {
    double y, mu, theta;
  };
  // Zero and positive counts, means far from and near the count, θ from
  // strong overdispersion to near the Poisson limit.
  for (const Row& r : {Row{0.0, 2.5, 1.3}, Row{3.0, 2.5, 1.3}, Row{40.0, 0.7, 0.2}, Row{1.0, 30.0, 50.0},
                       Row{1e4, 1.2e4, 3.0}, Row{2.0, 2.0, 1e3}, Row{0.0, 1e-3, 0.05}}) {
    SCOPED_TRACE(testing::Message() << "y " << r.y << ", mu " << r.mu << ", theta " << r.theta);
    const auto deviance = [&](double t) { return negbin_log(r.theta * std::exp(t)).unit_deviance(r.y, r.mu); };
    const auto weight = [&](double t) {
      return working_point(negbin_log(r.theta * std::exp(t)), r.y, r.mu, std::log(r.mu), 1.0).w;
    };
    const NegBinThetaJets jets = negbin_theta_jets(r.y, r.mu, r.theta);
    // Steps where the differences' truncation (h²·f‴) and rounding (ε·f/h,
    // ε·f/h²) both lie far below the tolerances.
    const double h1 = 1e-5, h2 = 1e-3;
    const auto first = [&](const auto& f) { return (f(h1) - f(-h1)) / (2.0 * h1); };
    const auto second = [&](const auto& f) { return (f(h2) - 2.0 * f(0.0) + f(-h2)) / (h2 * h2); };
    const double dev_size = std::abs(deviance(0.0)) + std::abs(jets.deviance_t) + std::abs(jets.deviance_tt);
    const double w_size = std::abs(weight(0.0)) + std::abs(jets.weight_t) + std::abs(jets.weight_tt);
    EXPECT_NEAR(jets.deviance_t, first(deviance), 1e-6 * dev_size);
    EXPECT_NEAR(jets.deviance_tt, second(deviance), 1e-5 * dev_size);
    EXPECT_NEAR(jets.weight_t, first(weight), 1e-6 * w_size);
    EXPECT_NEAR(jets.weight_tt, second(weight), 1e-5 * w_size);
  }
}

// n counts of mean exp(0.8 + wave(x₀) + 0.6·x₁) with θ = 2; the other
// columns are noise.
struct Counts {
  Matrix x;
  Vector y;
};

Counts draw_counts(Index n, Index columns, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Counts c{Matrix(n, columns), Vector(n)};
  for (Index i = 0; i < n; ++i) {
    for (Index j = 0; j < columns; ++j) c.x(i, j) = u(rng);
    const double mu = std::exp(0.8 + test::smooth_truth(c.x(i, 0)) + 0.6 * c.x(i, 1));
    std::gamma_distribution<double> frailty(2.0, mu / 2.0);
    c.y[i] = std::poisson_distribution<int>(frailty(rng))(rng);
  }
  return c;
}

ShapeAwareProblem<NegBin> problem_for(const Counts& c, const std::optional<Vector>& w, double tol) {
  std::vector<TermSpec> terms;
  for (Index j = 0; j < c.x.cols(); ++j) terms.push_back(term::Cr{static_cast<u64>(j), j == 0 ? u64{10} : u64{8}});
  Design d = build_additive_design(terms, c.x).value();
  return shape_problem(d, c.y, w, negbin_log(2.0), tol);
}

// ln θ near its profile optimum at ρ: a few Newton steps of the fixed fit's
// score in t, each from a fresh fit.
double settled_theta(NegBinSearchCriterion& criterion, Vector x) {
  const Index k = x.size() - 1;
  for (int i = 0; i < 6; ++i) {
    auto trial = std::move(criterion.trial_with_fit(x)).expect("fit");
    const auto at = [&](double t) {
      Vector moved = x;
      moved[k] = t;
      return criterion.score_at_fit(trial.fit, moved);
    };
    const double h = 1e-3;
    const double plus = at(x[k] + h), minus = at(x[k] - h);
    const double slope = (plus - minus) / (2.0 * h);
    const double curvature = (plus - 2.0 * trial.score + minus) / (h * h);
    if (!(curvature > 0.0)) break;
    x[k] -= std::clamp(slope / curvature, -0.5, 0.5);
  }
  return x[k];
}

TEST(NegBinProbeEstimates, CoverTheExactScoreAndTheProbesThetaStep) {
  for (const bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "weighted" : "unweighted");
    const Index n = 1500;
    const Counts c = draw_counts(n, 3, 91u);
    std::optional<Vector> w;
    if (weighted) w = test::frequency_weights(n, 5u);
    ShapeAwareProblem<NegBin> problem = problem_for(c, w, 1e-9);
    ShapeAwareProblem<NegBin> direct = problem_for(c, w, 1e-9);
    NegBinSearchCriterion criterion(problem);
    NegBinSearchCriterion exact(direct);

    const Index m = 3;
    Vector end{{1.0, 5.0, 9.0, std::log(2.0)}};
    end[m] = settled_theta(exact, end);
    const double score = std::move(criterion.evaluate(end)).expect("end").score;

    // Before begin_probes, and around a point the last evaluation was not
    // made at, there is nothing to estimate from.
    Vector probe0 = end;
    probe0[0] += 4.0;
    EXPECT_FALSE(criterion.estimate_probe(probe0));
    Vector elsewhere = end;
    elsewhere[1] += 1.0;
    criterion.begin_probes(elsewhere, score);
    EXPECT_FALSE(criterion.estimate_probe(probe0));

    criterion.begin_probes(end, score);
    const auto exact_score = [&](const Vector& probe) {
      return std::move(exact.trial_with_fit(probe)).expect("probe").score;
    };
    // What the look would score at a probe after its step in ln θ lies
    // within the estimate's reach too.
    const auto theta_step = [&](const Vector& probe, const ProbeEstimate& estimate, double trial) {
      auto fitted = std::move(exact.trial_with_fit(probe)).expect("probe");
      const std::optional<LowerProbe> stepped =
          profile_theta_at(exact, fitted.fit, probe, fitted.score, negbin_profile::kThetaBound);
      if (stepped) {
        EXPECT_GE(stepped->score, estimate.value - estimate.error - 1e-6 * (1.0 + std::abs(trial)))
            << "theta step to " << stepped->x[m] << " scores " << stepped->score;
      }
    };
    // Probes that rise a nat or more are mostly settled by their estimates.
    EXPECT_GE(test::count_settled_probes(criterion, problem.stats, m, end, score, exact_score, theta_step), 4);
    test::expect_no_estimate_off_single_moves(criterion, end, m);
  }
}

// The criterion without its estimates: the second look fits every probe.
class FitsEveryProbe {
 public:
  using Evaluation = NegBinSearchCriterion::Evaluation;
  explicit FitsEveryProbe(ShapeAwareProblem<NegBin>& problem) : criterion_(problem) {}
  Result<Evaluation> evaluate(const Vector& x) { return criterion_.evaluate(x); }
  std::optional<double> screen(const Vector& x) { return criterion_.screen(x); }
  Result<double> trial(const Vector& x) { return criterion_.trial(x); }
  auto trial_with_fit(const Vector& x) { return criterion_.trial_with_fit(x); }
  double score_at_fit(const InnerFit& fit, const Vector& x) { return criterion_.score_at_fit(fit, x); }
  double score_at_fit(const std::shared_ptr<const InnerFit>& fit, const Vector& x) {
    return criterion_.score_at_fit(fit, x);
  }
  FitStatsSnapshot& stats() { return criterion_.stats(); }

 private:
  NegBinSearchCriterion criterion_;
};
static_assert(EstimatesNegBinProbes<NegBinSearchCriterion>);
static_assert(!EstimatesNegBinProbes<FitsEveryProbe>);

TEST(NegBinProbeEstimates, SearchesEndWhereSearchesFittingEveryProbeEnd) {
  // Two and four noise columns beside the wave and the line, weighted and
  // not: ends with smooths on their plateaus, whose looks probe them.
  struct Case {
    Index columns;
    bool weighted;
    unsigned seed;
  };
  for (const Case& k : {Case{4, false, 7u}, Case{4, true, 8u}, Case{6, false, 9u}}) {
    SCOPED_TRACE(testing::Message() << k.columns << " columns" << (k.weighted ? ", weighted" : ""));
    const Index n = 2000;
    const Counts c = draw_counts(n, k.columns, k.seed);
    std::optional<Vector> w;
    if (k.weighted) w = test::frequency_weights(n, k.seed);
    ShapeAwareProblem<NegBin> screened = problem_for(c, w, 1e-6);
    ShapeAwareProblem<NegBin> unscreened = problem_for(c, w, 1e-6);
    NegBinSearchCriterion with(screened);
    FitsEveryProbe without(unscreened);
    OuterOptions options;
    options.grad_tol = 5e-6;
    options.reml_tol = 1e-6;
    Vector x0 = Vector::Constant(k.columns + 1, 2.0);
    x0[k.columns] = std::log(2.0);
    const OuterResult a = std::move(fit_profile_shape(options, with, x0)).expect("with estimates");
    const OuterResult b = std::move(fit_profile_shape(options, without, x0)).expect("fitting every probe");
    EXPECT_EQ(a.converged, b.converged);
    EXPECT_NEAR(a.score, b.score, 1e-6 * std::abs(b.score));
    // Smooths on a plateau may stop anywhere on it; the others, and θ, where
    // the search without estimates stops.
    for (Index j = 0; j <= k.columns; ++j) {
      if (std::abs(b.x[j] - a.x[j]) > 1e-3) {
        EXPECT_TRUE(j < k.columns && a.x[j] > 10.0 && b.x[j] > 10.0) << "coordinate " << j << ": " << a.x[j]
                                                                      << " against " << b.x[j];
      }
    }
    EXPECT_LT(screened.stats.inner_pirls_calls, unscreened.stats.inner_pirls_calls);
  }
}

}  // namespace
}  // namespace quarn
