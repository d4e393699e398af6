// The Tweedie search criterion keeps its last trial's inner fit for the full
// evaluation at the accepted point: that evaluation must be the one a fresh
// inner fit gives, bit for bit, with the same counters and cached linear
// predictor, and a kept fit must never stand in at any other point.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "outer/shape_instances.hpp"
#include "test_instances_support.hpp"

namespace quarn {
namespace {

ShapeAwareProblem<Tweedie> tweedie_problem(const Matrix& x, const Vector& y) {
  Design design = test::cr_design(x, 10);
  return shape_problem(design, y, std::nullopt, tweedie_log(1.5, 1.0, true), 1e-9);
}

TEST(ShapeCriterionKeptFit, TweedieFullEvaluationEqualsAFreshOne) {
  std::mt19937_64 rng(91);
  const Matrix x = test::uniform_covariate(400, rng);
  Vector y(x.rows());
  for (Index i = 0; i < y.size(); ++i) {
    // Compound Poisson–gamma with p = 1.5, φ = 1.
    const double mu = std::exp(test::smooth_truth(x(i, 0)));
    const int count = std::poisson_distribution<int>(2.0 * std::sqrt(mu))(rng);
    y[i] = count > 0 ? std::gamma_distribution<double>(count, 0.5 * std::sqrt(mu))(rng) : 0.0;
  }
  ShapeAwareProblem<Tweedie> with_trial = tweedie_problem(x, y);
  ShapeAwareProblem<Tweedie> without = tweedie_problem(x, y);
  ShapeCriterion<Tweedie> a(with_trial);
  ShapeCriterion<Tweedie> b(without);

  const Vector theta0{{0.0, 0.0, 0.0}};
  const Vector theta1{{2.0, 0.3, -0.4}};
  const Vector theta2{{1.0, -0.2, 0.5}};
  (void)std::move(a.evaluate(theta0)).expect("start");
  (void)std::move(b.evaluate(theta0)).expect("start");

  // A trial at θ1, then the full evaluation there.
  const FitStatsSnapshot before = without.stats;
  const double trial = std::move(a.trial_score(theta1)).expect("trial");
  const ScoreGradHess kept = std::move(a.evaluate(theta1)).expect("evaluation on the kept fit");
  const ScoreGradHess fresh = std::move(b.evaluate(theta1)).expect("evaluation on its own fit");
  test::expect_same_evaluation(kept, fresh);
  EXPECT_EQ(trial, fresh.score);
  // The trial counted its own fit on top of the evaluation's.
  FitStatsSnapshot expected = without.stats;
  expected.inner_pirls_calls += 1;
  expected.inner_pirls_iterations_total += without.stats.inner_pirls_iterations_total - before.inner_pirls_iterations_total;
  EXPECT_EQ(with_trial.stats, expected);
  EXPECT_EQ(with_trial.cached_eta.read(), without.cached_eta.read());

  // A rejected trial leaves the cache of the last full evaluation, and a trial
  // at θ2 followed by an evaluation elsewhere does not use the kept fit.
  (void)std::move(a.trial_score(theta2)).expect("trial elsewhere");
  EXPECT_EQ(with_trial.cached_eta.read(), without.cached_eta.read());
  const ScoreGradHess again_a = std::move(a.evaluate(theta0)).expect("evaluation");
  const ScoreGradHess again_b = std::move(b.evaluate(theta0)).expect("evaluation");
  test::expect_same_evaluation(again_a, again_b);
}

}  // namespace
}  // namespace quarn
