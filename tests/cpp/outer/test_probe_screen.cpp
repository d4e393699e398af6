// The probe screen's estimates of the criterion one smoothing coordinate away
// from an end point, against the criterion's own exact value there: each
// estimate must be within the error it states, on Poisson and Bernoulli fits
// of three smooths (one of them pure noise), weighted and not, through the
// design's row structure and through its plain rows.  The screen must give
// nothing where it has no inner fit of its own end to start from.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "design/additive.hpp"
#include "inner/pirls.hpp"
#include "outer/plain_instances.hpp"
#include "outer/probe_screen.hpp"
#include "test_instances_support.hpp"

namespace quarn {
namespace {

using test::FamilyKind;

struct ScreenCase {
  std::string name;
  FamilyKind kind;
  bool weighted;
  bool row_structure;
};

Matrix three_covariates(Index n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix x(n, 3);
  for (Index i = 0; i < n; ++i)
    for (Index j = 0; j < 3; ++j) x(i, j) = u(rng);
  return x;
}

// y depends on x₀ (a wave) and x₁ (a line); x₂ is noise.
Vector draw(FamilyKind kind, const Matrix& x, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Vector y(x.rows());
  for (Index i = 0; i < x.rows(); ++i) {
    const double f = test::smooth_truth(x(i, 0)) + 0.6 * x(i, 1);
    if (kind == FamilyKind::Poisson) {
      std::poisson_distribution<int> pd(std::exp(0.5 + 0.8 * f));
      y[i] = pd(rng);
    } else {
      y[i] = u(rng) < 1.0 / (1.0 + std::exp(-1.5 * f)) ? 1.0 : 0.0;
    }
  }
  return y;
}

template <class F>
void expect_estimates_within_their_error(const F& family, const ScreenCase& c) {
  std::mt19937_64 rng(2024u + static_cast<unsigned>(c.kind));
  const Index n = 1500;
  const Matrix x = three_covariates(n, rng);
  const Vector y = draw(c.kind, x, rng);
  std::optional<Vector> w;
  if (c.weighted) {
    std::uniform_int_distribution<int> wd(0, 3);
    w = Vector(n);
    for (Index i = 0; i < n; ++i) (*w)[i] = wd(rng);
  }
  const auto design = [&] {
    Design d = build_additive_design({term::Cr{0, 10}, term::Cr{1, 8}, term::Cr{2, 8}}, x).value();
    if (!c.row_structure) d.local_span.reset();
    return d;
  };
  PirlsProblem<F> problem = test::plain_problem(family, design(), y, w);
  PirlsProblem<F> direct = test::plain_problem(family, design(), y, w);
  ASSERT_EQ(problem.local_span != nullptr, c.row_structure);
  PlainPolicy<F> policy(problem, OuterOptions{}, uniform_bounds(3, -30.0, 30.0));

  const Vector end{{0.0, 4.0, 8.0}};
  const double score = std::move(policy.evaluate(end)).expect("end").score;
  policy.begin_probes(end, score);
  int usable = 0;
  for (Index j = 0; j < 3; ++j) {
    for (const double move : {-4.0, -1.0, 1.0, 4.0, 8.0}) {
      Vector probe = end;
      probe[j] += move;
      SCOPED_TRACE(testing::Message() << "coordinate " << j << ", move " << move);
      const std::optional<ProbeEstimate> estimate = policy.estimate_probe(probe);
      ASSERT_TRUE(estimate);
      const double exact = std::move(envelope_score_grad_hess(direct, probe, HessianForm::Search)).expect("probe").score;
      // The estimate's error is stated from the terms it leaves out; the
      // exact score itself carries the inner fit's convergence tolerance.
      EXPECT_LE(std::abs(estimate->value - exact), estimate->error + 1e-6 * (1.0 + std::abs(exact)))
          << "estimate " << estimate->value << " ± " << estimate->error << ", exact " << exact;
      EXPECT_GE(estimate->error, 0.0);
      // A screen that settles nothing is of no use: probes that rise a nat
      // or more must mostly be settled by their estimates.
      if (exact - score > 1.0 && estimate->error < 0.25 * (estimate->value - score)) ++usable;
    }
  }
  EXPECT_GE(usable, 4);

  // Built from a fit of its own, without the criterion's leverages, the
  // screen gives the same estimates (the two fits agree to the inner
  // solve's tolerance).
  const InnerFit fit =
      std::move(pirls_fit(direct, assemble_penalty(direct.penalties, end, direct.x.cols()))).expect("fit at the end");
  std::optional<ProbeScreen<F>> own = ProbeScreen<F>::build(direct, end, fit, score);
  ASSERT_TRUE(own);
  for (Index j = 0; j < 3; ++j) {
    Vector probe = end;
    probe[j] -= 4.0;
    const std::optional<ProbeEstimate> a = own->estimate(direct, probe);
    const std::optional<ProbeEstimate> b = policy.estimate_probe(probe);
    ASSERT_TRUE(a && b);
    EXPECT_NEAR(a->value, b->value, 1e-6 * (1.0 + std::abs(b->value))) << j;
    EXPECT_NEAR(a->error, b->error, 1e-6 * (1.0 + std::abs(b->value))) << j;
  }

  // No estimate at the end itself, nor where two coordinates move.
  EXPECT_FALSE(policy.estimate_probe(end));
  EXPECT_FALSE(policy.estimate_probe(Vector{{1.0, 5.0, 8.0}}));
}

TEST(ProbeScreen, EstimatesAreWithinTheirStatedError) {
  for (const ScreenCase& c : {ScreenCase{"poisson", FamilyKind::Poisson, false, true},
                              ScreenCase{"poisson, weighted, plain rows", FamilyKind::Poisson, true, false},
                              ScreenCase{"bernoulli", FamilyKind::Bernoulli, false, false},
                              ScreenCase{"bernoulli, weighted", FamilyKind::Bernoulli, true, true}}) {
    SCOPED_TRACE(c.name);
    if (c.kind == FamilyKind::Poisson) {
      expect_estimates_within_their_error(poisson_log(), c);
    } else {
      expect_estimates_within_their_error(bernoulli_logit(), c);
    }
  }
}

TEST(ProbeScreen, GivesNothingWithoutTheEndsOwnInnerFit) {
  std::mt19937_64 rng(9u);
  const Matrix x = three_covariates(600, rng);
  const Vector y = draw(FamilyKind::Poisson, x, rng);
  PirlsProblem<Poisson> problem = test::plain_problem(
      poisson_log(), build_additive_design({term::Cr{0, 10}, term::Cr{1, 8}, term::Cr{2, 8}}, x).value(), y);
  PlainPolicy<Poisson> policy(problem, OuterOptions{}, uniform_bounds(3, -30.0, 30.0));
  const Vector end{{0.0, 4.0, 8.0}};
  const Vector probe{{0.0, 8.0, 8.0}};
  // Never evaluated.
  policy.begin_probes(end, 0.0);
  EXPECT_FALSE(policy.estimate_probe(probe));
  // Evaluated elsewhere, then a trial fit: the policy holds no fit at `end`.
  const double score = std::move(policy.evaluate(end)).expect("end").score;
  (void)std::move(policy.trial_score(Vector{{1.0, 1.0, 1.0}})).expect("trial");
  policy.begin_probes(end, score);
  EXPECT_FALSE(policy.estimate_probe(probe));
  // Evaluated at `end`: estimates again.
  (void)std::move(policy.evaluate(end)).expect("end again");
  policy.begin_probes(end, score);
  EXPECT_TRUE(policy.estimate_probe(probe));
}

}  // namespace
}  // namespace quarn
