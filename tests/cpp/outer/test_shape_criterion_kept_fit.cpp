// The Tweedie search criterion keeps its last trial's inner fit for the full
// evaluation at the accepted point: that evaluation must be the one a fresh
// inner fit gives, bit for bit, with the same counters and cached linear
// predictor, and a kept fit must never stand in at any other point.  A trial
// that moves only φ from the kept trial (same ρ, same power, same start) is
// scored on the kept fit, which the inner solve would repeat bit for bit (it
// never reads φ): its score must be the fresh one, with no inner fit counted,
// and any other move must run its own fit.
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

Vector tweedie_response(const Matrix& x, std::mt19937_64& rng) {
  Vector y(x.rows());
  for (Index i = 0; i < y.size(); ++i) {
    const double mu = std::exp(test::smooth_truth(x(i, 0)));
    const int count = std::poisson_distribution<int>(2.0 * std::sqrt(mu))(rng);
    y[i] = count > 0 ? std::gamma_distribution<double>(count, 0.5 * std::sqrt(mu))(rng) : 0.0;
  }
  return y;
}

TEST(ShapeCriterionKeptFit, TweedieTrialThatMovesOnlyPhiTakesTheKeptFit) {
  std::mt19937_64 rng(17);
  const Matrix x = test::uniform_covariate(400, rng);
  const Vector y = tweedie_response(x, rng);
  ShapeAwareProblem<Tweedie> shared = tweedie_problem(x, y);
  ShapeCriterion<Tweedie> a(shared);
  const Vector theta0{{1.0, 0.0, 0.0}};
  (void)std::move(a.evaluate(theta0)).expect("start");

  // The score a criterion that has only evaluated at θ0 gives a trial at θ:
  // its own inner fit from θ0's predictor.
  const auto fresh = [&](const Vector& theta) {
    ShapeAwareProblem<Tweedie> own = tweedie_problem(x, y);
    ShapeCriterion<Tweedie> b(own);
    (void)std::move(b.evaluate(theta0)).expect("start");
    const u64 calls = own.stats.inner_pirls_calls;
    const double score = std::move(b.trial_score(theta)).expect("fresh trial");
    EXPECT_EQ(own.stats.inner_pirls_calls, calls + 1);
    return score;
  };
  struct Step {
    const char* what;
    Vector theta;
    bool own_fit;  // whether the trial must run an inner fit of its own
  };
  const Step steps[] = {
      {"a first trial", Vector{{2.0, 0.3, -0.4}}, true},
      {"φ moved", Vector{{2.0, 1.3, -0.4}}, false},
      {"φ moved again", Vector{{2.0, -0.7, -0.4}}, false},
      {"the power moved", Vector{{2.0, -0.7, 0.6}}, true},
      {"φ moved at the new power", Vector{{2.0, 0.3, 0.6}}, false},
      {"ρ moved", Vector{{2.5, 0.3, 0.6}}, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const u64 calls = shared.stats.inner_pirls_calls;
    const double score = std::move(a.trial_score(step.theta)).expect("trial");
    EXPECT_EQ(shared.stats.inner_pirls_calls, calls + (step.own_fit ? 1u : 0u));
    // The same inner fit, scored the same way.
    EXPECT_EQ(score, fresh(step.theta));
  }

  // A trial from another start runs its own fit, even where only φ moved.
  const std::optional<Vector> start = shared.cached_eta.read();
  ASSERT_TRUE(start);
  a.restore_trial_state(Vector(*start * 0.5));
  u64 calls = shared.stats.inner_pirls_calls;
  (void)std::move(a.trial_score(Vector{{2.5, 0.8, 0.6}})).expect("trial from another start");
  EXPECT_EQ(shared.stats.inner_pirls_calls, calls + 1);
  a.restore_trial_state(start);

  // A full evaluation at a point scored on the kept fit takes that fit over
  // and is the evaluation a fresh fit gives.
  const Vector phi_moved{{2.5, 0.8, 0.6}};
  (void)std::move(a.trial_score(Vector{{2.5, 0.3, 0.6}})).expect("trial");
  calls = shared.stats.inner_pirls_calls;
  (void)std::move(a.trial_score(phi_moved)).expect("φ moved");
  EXPECT_EQ(shared.stats.inner_pirls_calls, calls);
  const ScoreGradHess kept = std::move(a.evaluate(phi_moved)).expect("evaluation on the kept fit");
  ShapeAwareProblem<Tweedie> own = tweedie_problem(x, y);
  ShapeCriterion<Tweedie> b(own);
  (void)std::move(b.evaluate(theta0)).expect("start");
  test::expect_same_evaluation(kept, std::move(b.evaluate(phi_moved)).expect("evaluation on its own fit"));
}

}  // namespace
}  // namespace quarn
