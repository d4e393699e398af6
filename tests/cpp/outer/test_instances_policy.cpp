// The plain-family search policy keeps its last trial's inner fit for the
// full evaluation at the accepted point: that evaluation must be the one a
// fresh inner fit gives, bit for bit, with the same counters and warm-start
// cache, and a kept fit must never stand in at any other point.  A full
// evaluation that runs its own inner fit (on the memory of an earlier fit)
// must be envelope_score_grad_hess's, bit for bit.  The second look's probes
// of a family whose solve takes no starting coefficients start from the
// end's fit and score as cold fits do.
#include <gtest/gtest.h>

#include <random>
#include <type_traits>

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

// After begin_probes at an end, a probe's trial fit starts from the end's
// linear predictor: it scores what a cold fit there scores, to within what
// the solve's stopping rule leaves (relative deviance change below 1e-9, so
// the criterion's terms agree to a few parts in 1e8 of its size), in fewer
// iterations in all; the problem's own start is untouched, and after the
// next full evaluation trials are cold again.
template <class F>
void expect_probes_start_from_the_end(const F& family, FamilyKind kind) {
  std::mt19937_64 rng(91u + static_cast<unsigned>(kind));
  const Matrix x = test::uniform_covariate(2000, rng);
  const Vector y = test::draw_response(kind, x, rng);
  PirlsProblem<F> probed = test::plain_problem(family, test::cr_design(x, 10), y);
  PirlsProblem<F> cold = test::plain_problem(family, test::cr_design(x, 10), y);
  const std::vector<Bound> bounds = uniform_bounds(1, -30.0, 30.0);
  PlainPolicy<F> a(probed, OuterOptions{}, bounds);
  PlainPolicy<F> b(cold, OuterOptions{}, bounds);
  const Vector end{{1.0}};
  const double score = std::move(a.evaluate(end)).expect("end").score;
  (void)std::move(b.evaluate(end)).expect("end");
  a.begin_probes(end, score);
  u64 warm_iterations = 0;
  u64 cold_iterations = 0;
  for (const double move : {-6.0, -2.0, 2.0, 6.0}) {
    SCOPED_TRACE(move);
    const Vector probe{{1.0 + move}};
    const u64 a_before = probed.stats.inner_pirls_iterations_total;
    const u64 b_before = cold.stats.inner_pirls_iterations_total;
    const double warm = std::move(a.trial_score(probe)).expect("probe from the end");
    const double fresh = std::move(b.trial_score(probe)).expect("cold probe");
    warm_iterations += probed.stats.inner_pirls_iterations_total - a_before;
    cold_iterations += cold.stats.inner_pirls_iterations_total - b_before;
    EXPECT_NEAR(warm, fresh, 5e-8 * std::abs(fresh));
    EXPECT_FALSE(probed.eta_start.has_value());
  }
  EXPECT_LT(warm_iterations, cold_iterations);
  // A full evaluation ends the probes: the next trial starts cold.
  const Vector next{{3.0}};
  (void)std::move(a.evaluate(next)).expect("evaluation");
  (void)std::move(b.evaluate(next)).expect("evaluation");
  const u64 a_before = probed.stats.inner_pirls_iterations_total;
  const u64 b_before = cold.stats.inner_pirls_iterations_total;
  EXPECT_EQ(std::move(a.trial_score(end)).expect("trial"), std::move(b.trial_score(end)).expect("trial"));
  EXPECT_EQ(probed.stats.inner_pirls_iterations_total - a_before, cold.stats.inner_pirls_iterations_total - b_before);
}

TEST(PlainPolicyProbes, ColdFamiliesStartTheirProbesFromTheEnd) {
  for (const FamilyKind kind : {FamilyKind::InverseGaussian, FamilyKind::QuasiPoisson, FamilyKind::QuasiBinomial}) {
    SCOPED_TRACE(test::kind_name(kind));
    test::with_plain_family(kind, [&](const auto& family) {
      if constexpr (!std::remove_cvref_t<decltype(family)>::pirls_takes_beta_start)
        expect_probes_start_from_the_end(family, kind);
    });
  }
}

}  // namespace
}  // namespace quarn
