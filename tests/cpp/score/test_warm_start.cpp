// The warm-start cache: the first-order prediction and its refusals, the
// borrow guard, and the driver's use of the cache (stores after a full
// evaluation, predicts to second order, leaves it alone on failure or at an
// infeasible point).
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/fault.hpp"
#include "score_test_support.hpp"

namespace quarn {
namespace {

WarmStartCache one_penalty_cache() {
  WarmStartCache c;
  Matrix d(2, 1);
  d << 0.5, -1.0;
  c.entry = WarmStartEntry{Vector::Ones(1), (Vector(2) << 1.0, 2.0).finished(), d};
  return c;
}

TEST(WarmStart, FirstOrderPrediction) {
  const WarmStartCache c = one_penalty_cache();
  const std::optional<Vector> b = pirls_warm_start(c, 1, Vector::Constant(1, std::log(2.0)));
  ASSERT_TRUE(b.has_value());
  EXPECT_NEAR((*b)[0], 1.0 + 0.5 * std::log(2.0), 1e-15);
  EXPECT_NEAR((*b)[1], 2.0 - std::log(2.0), 1e-15);
  // At the stored point the prediction is the stored β.
  const std::optional<Vector> same = pirls_warm_start(c, 1, Vector::Zero(1));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ((*same)[0], 1.0);
  EXPECT_EQ((*same)[1], 2.0);
  // exp(ρ) below 1e-300 is raised to it: a finite step, a finite prediction.
  EXPECT_TRUE(pirls_warm_start(c, 1, Vector::Constant(1, -800.0)).has_value());
  EXPECT_EQ(c.borrow_count, 0);
}

TEST(WarmStart, NoPrediction) {
  const WarmStartCache c = one_penalty_cache();
  // A ρ of another length: nothing, and no borrow taken (a held writer borrow
  // would otherwise be a fault).
  WarmStartCache held = one_penalty_cache();
  held.borrow_count = -1;
  EXPECT_FALSE(pirls_warm_start(held, 1, Vector::Zero(2)).has_value());
  // Empty cache; stored λ of another length; overflowing exp(ρ); non-finite β.
  EXPECT_FALSE(pirls_warm_start(WarmStartCache{}, 1, Vector::Zero(1)).has_value());
  EXPECT_FALSE(pirls_warm_start(c, 2, Vector::Zero(2)).has_value());
  EXPECT_FALSE(pirls_warm_start(c, 1, Vector::Constant(1, 1000.0)).has_value());
  WarmStartCache bad = one_penalty_cache();
  bad.entry->beta[1] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(pirls_warm_start(bad, 1, Vector::Zero(1)).has_value());
  // M = 0: a copy of the stored β.
  WarmStartCache none;
  none.entry = WarmStartEntry{Vector(0), (Vector(2) << 3.0, 4.0).finished(), Matrix(2, 0)};
  const std::optional<Vector> b = pirls_warm_start(none, 0, Vector(0));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ((*b)[1], 4.0);
}

TEST(WarmStart, BorrowConflictsAreInternalFaults) {
  WarmStartCache c = one_penalty_cache();
  c.borrow_count = -1;
  EXPECT_THROW((void)pirls_warm_start(c, 1, Vector::Zero(1)), InternalFault);
  c.borrow_count = 1;
  EnvelopeScore es;
  es.lambda = Vector::Ones(1);
  es.hinv = Matrix::Identity(2, 2);
  InnerFit fit;
  fit.p = 2;
  fit.beta = Vector::Ones(2);
  EXPECT_THROW(store_warm_start(c, {Matrix::Identity(2, 2)}, es, fit), InternalFault);
}

struct PoissonFixture {
  Design design;
  PirlsProblem<Poisson> problem;
};

PoissonFixture poisson_fixture() {
  std::mt19937_64 rng(21);
  const Matrix cov = test::make_covariates(200, rng);
  Design d = std::move(build_additive_design({term::Cr{0, 8}, term::Cr{1, 6}}, cov)).expect("design");
  Vector y = test::make_response(test::Fam::Poisson, cov, rng);
  PirlsProblem<Poisson> pr = test::make_pirls_problem<Poisson>(d, y, std::nullopt);
  return {std::move(d), std::move(pr)};
}

// The driver stores λ, β̂ and ∂β̂/∂ρ; for a canonical link the stored
// derivative is exact, so the prediction error falls with the square of the
// step (halving the step quarters it).
TEST(WarmStart, DriverStoresAndPredictsToSecondOrder) {
  PoissonFixture fx = poisson_fixture();
  PirlsProblem<Poisson>& pr = fx.problem;
  Vector rho(2);
  rho << 1.0, 2.0;
  EXPECT_FALSE(pr.warm_start.entry.has_value());
  (void)std::move(envelope_score_grad_hess(pr, rho)).expect("first evaluation");
  ASSERT_TRUE(pr.warm_start.entry.has_value());
  const InnerFit fit = std::move(criterion_inner_fit(pr, rho)).expect("fit");
  EXPECT_LT((pr.warm_start.entry->beta - fit.beta).cwiseAbs().maxCoeff(), 1e-10);
  EXPECT_TRUE(pr.warm_start.entry->lambda.isApprox(rho.array().exp().matrix(), 1e-15));
  EXPECT_EQ(pr.stats.no_refresh_attempts, 0u);
  EXPECT_EQ(pr.stats.no_refresh_hits, 0u);

  Vector dir(2);
  dir << 0.6, -0.8;
  double err[2];
  for (int s = 0; s < 2; ++s) {
    const Vector at = rho + (s == 0 ? 0.04 : 0.02) * dir;
    const Vector pred = *pirls_warm_start(pr, at);
    const Vector actual = std::move(criterion_inner_fit(pr, at)).expect("fit").beta;
    err[s] = (pred - actual).cwiseAbs().maxCoeff();
  }
  EXPECT_GT(err[0] / err[1], 3.5);
  EXPECT_LT(err[0] / err[1], 4.5);

  // A second driver evaluation starts from the prediction and replaces the entry.
  const u64 calls = pr.stats.inner_pirls_calls;
  (void)std::move(envelope_score_grad_hess(pr, rho + 0.5 * dir)).expect("second evaluation");
  EXPECT_EQ(pr.stats.inner_pirls_calls, calls + 1);
  EXPECT_TRUE(pr.warm_start.entry->lambda.isApprox((rho + 0.5 * dir).array().exp().matrix(), 1e-15));
}

// A failed inner fit (a design column that nothing determines) returns its
// error and leaves the cache as it was.
TEST(WarmStart, FailedEvaluationLeavesTheCache) {
  PoissonFixture fx = poisson_fixture();
  PirlsProblem<Poisson>& pr = fx.problem;
  Vector rho(2);
  rho << 1.0, 2.0;
  (void)std::move(envelope_score_grad_hess(pr, rho)).expect("first evaluation");
  const WarmStartEntry before = *pr.warm_start.entry;
  pr.x.col(1).setZero();
  for (Matrix& s : pr.penalties) {
    s.row(1).setZero();
    s.col(1).setZero();
  }
  const u64 calls = pr.stats.inner_pirls_calls;
  const Result<ScoreGradHess> r = envelope_score_grad_hess(pr, rho);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::SingularSystem);
  EXPECT_EQ(pr.stats.inner_pirls_calls, calls);
  EXPECT_EQ(pr.warm_start.entry->beta, before.beta);
  EXPECT_EQ(pr.warm_start.entry->lambda, before.lambda);
}

// At an infeasible Gamma point (no residual degrees of freedom) the score has
// no H⁻¹ and the cache keeps its previous entry.
TEST(WarmStart, InfeasibleGammaPointKeepsTheEntry) {
  std::mt19937_64 rng(8);
  const Matrix cov = test::make_covariates(60, rng);
  const Design d = std::move(build_design_cr(cov, 6)).expect("design");
  Vector y = test::make_response(test::Fam::GammaLog, cov, rng);
  PirlsProblem<GammaLog> pr = test::make_pirls_problem<GammaLog>(d, y, std::nullopt);
  const Vector rho = Vector::Constant(1, 1.0);
  (void)std::move(envelope_score_grad_hess(pr, rho)).expect("feasible evaluation");
  const WarmStartEntry before = *pr.warm_start.entry;
  pr.null_space_dim = 60;  // n − Mp = 0 everywhere
  const ScoreGradHess sgh = std::move(envelope_score_grad_hess(pr, Vector::Constant(1, 2.0))).expect("infeasible");
  EXPECT_EQ(sgh.score, kEnvelopeInfeasibleScore);
  EXPECT_EQ(sgh.hessian(0, 0), 0.0);
  EXPECT_EQ(pr.warm_start.entry->lambda, before.lambda);
  EXPECT_EQ(pr.warm_start.entry->beta, before.beta);
}

}  // namespace
}  // namespace quarn
