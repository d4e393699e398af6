// The plain-family search policy keeps its last trial's inner fit for the
// full evaluation at the accepted point: that evaluation must be the one a
// fresh inner fit gives, bit for bit, with the same counters and warm-start
// cache, and a kept fit must never stand in at any other point.  A full
// evaluation that runs its own inner fit (on the memory of an earlier fit)
// must be envelope_score_grad_hess's, bit for bit.
#include <gtest/gtest.h>

#include <random>

#include "outer/plain_instances.hpp"
#include "test_instances_support.hpp"

namespace quarn {
namespace {

using test::FamilyKind;

template <class F>
void expect_kept_fit_changes_nothing(const F& family, FamilyKind kind) {
  std::mt19937_64 rng(77u + static_cast<unsigned>(kind));
  const Matrix x = test::uniform_covariate(500, rng);
  const Vector y = test::draw_response(kind, x, rng);
  PirlsProblem<F> with_trial = test::plain_problem(family, test::cr_design(x, 10), y);
  PirlsProblem<F> without = test::plain_problem(family, test::cr_design(x, 10), y);
  PirlsProblem<F> direct = test::plain_problem(family, test::cr_design(x, 10), y);
  const std::vector<Bound> bounds = uniform_bounds(1, -30.0, 30.0);
  PlainPolicy<F> a(with_trial, OuterOptions{}, bounds);
  PlainPolicy<F> b(without, OuterOptions{}, bounds);

  const Vector rho0{{0.0}};
  const Vector rho1{{2.5}};
  const Vector rho2{{1.0}};
  (void)std::move(a.evaluate(rho0)).expect("start");
  test::expect_same_evaluation(std::move(b.evaluate(rho0)).expect("start"),
                               std::move(envelope_score_grad_hess(direct, rho0, HessianForm::Search)).expect("start"));

  // A trial at ρ1, then the full evaluation there.
  const FitStatsSnapshot before = without.stats;
  const double trial = std::move(a.trial_score(rho1)).expect("trial");
  const ScoreGradHess kept = std::move(a.evaluate(rho1)).expect("evaluation on the kept fit");
  const ScoreGradHess fresh = std::move(b.evaluate(rho1)).expect("evaluation on its own fit");
  test::expect_same_evaluation(kept, fresh);
  test::expect_same_evaluation(fresh, std::move(envelope_score_grad_hess(direct, rho1, HessianForm::Search))
                                          .expect("evaluation without a policy"));
  EXPECT_EQ(without.stats, direct.stats);
  EXPECT_EQ(trial, fresh.score);
  // The trial counted its own fit on top of the evaluation's.
  FitStatsSnapshot expected = without.stats;
  const u64 iterations = without.stats.inner_pirls_iterations_total - before.inner_pirls_iterations_total;
  expected.inner_pirls_calls += 1;
  expected.inner_pirls_iterations_total += iterations;
  if constexpr (F::pirls_takes_beta_start) {
    expected.no_refresh_attempts += 1;
    expected.no_refresh_hits += 1;
    ASSERT_TRUE(with_trial.warm_start.entry && without.warm_start.entry);
    EXPECT_EQ(with_trial.warm_start.entry->beta, without.warm_start.entry->beta);
    EXPECT_EQ(with_trial.warm_start.entry->dbeta_drho, without.warm_start.entry->dbeta_drho);
  }
  EXPECT_EQ(with_trial.stats, expected);

  // A trial at ρ2 followed by an evaluation elsewhere: the kept fit is not
  // used; both policies evaluate ρ1 again from the same cache.
  (void)std::move(a.trial_score(rho2)).expect("trial elsewhere");
  const ScoreGradHess again_a = std::move(a.evaluate(rho1)).expect("evaluation");
  const ScoreGradHess again_b = std::move(b.evaluate(rho1)).expect("evaluation");
  test::expect_same_evaluation(again_a, again_b);
  test::expect_same_evaluation(again_b, std::move(envelope_score_grad_hess(direct, rho1, HessianForm::Search))
                                            .expect("evaluation without a policy"));
  EXPECT_EQ(without.stats, direct.stats);
  if constexpr (F::pirls_takes_beta_start) {
    ASSERT_TRUE(direct.warm_start.entry);
    EXPECT_EQ(without.warm_start.entry->beta, direct.warm_start.entry->beta);
  }
}

TEST(PlainPolicyKeptFit, FullEvaluationEqualsAFreshOne) {
  {
    SCOPED_TRACE("Poisson (warm start)");
    expect_kept_fit_changes_nothing(poisson_log(), FamilyKind::Poisson);
  }
  {
    SCOPED_TRACE("gamma, log link (warm start, other working weights)");
    expect_kept_fit_changes_nothing(gamma_log(), FamilyKind::GammaLog);
  }
  {
    SCOPED_TRACE("quasi-Poisson (cold)");
    expect_kept_fit_changes_nothing(quasipoisson_log(), FamilyKind::QuasiPoisson);
  }
}

}  // namespace
}  // namespace quarn
