// The damped Newton search on closed-form objectives.
#include <gtest/gtest.h>

#include <ostream>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <string>
#include <limits>
#include <numbers>
#include <vector>

#include "core/error.hpp"
#include "mock_policy.hpp"
#include "outer/search.hpp"
#include "score/score_records.hpp"

namespace quarn {
namespace {

using test::MockEval;
using test::make_policy;
using test::MockPolicy;
using test::Objective;
using test::quadratic;
using test::vec;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The criterion's evaluation record is what the search consumes.
static_assert(ScoreGradHessLike<ScoreGradHess>);

Matrix rotated(double big, double small, double angle) {
  Matrix r(2, 2);
  r << std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle);
  const Vector ev = vec({big, small});
  return r * ev.asDiagonal() * r.transpose();
}

// ---- convergence on quadratics --------------------------------------------------

struct QuadraticCase {
  const char* name;
  Matrix a;
  Vector c;
  double offset;
  std::optional<Vector> caps;
  Vector x0;
  friend void PrintTo(const QuadraticCase& c, std::ostream* os) { *os << c.name; }
};

class QuadraticTable : public ::testing::TestWithParam<QuadraticCase> {};

TEST_P(QuadraticTable, ConvergesByGradientTest) {
  const QuadraticCase& qc = GetParam();
  const Index n = qc.c.size();
  const Objective obj = quadratic(qc.a, qc.c, qc.offset);
  MockPolicy p = make_policy(obj, uniform_bounds(n, -50, 50));
  p.caps = qc.caps;
  p.opts.reml_tol = 0.0;  // only the gradient test can end the search, so its bound applies below

  auto r = outer_newton(p, qc.x0);
  ASSERT_TRUE(r.ok()) << error_to_string(r.error());
  const OuterResult& res = r.value();
  EXPECT_TRUE(res.converged);
  EXPECT_EQ(res.score, obj.f(res.x));

  // The gradient test held at the final point: m < grad_tol (1 + |V|); hence
  // ‖x − c‖ ≤ ‖A⁻¹‖₂ ‖g‖₂ ≤ √n · m / λ_min.
  const double m = obj.grad(res.x).cwiseAbs().maxCoeff();
  EXPECT_LT(m, p.opts.grad_tol * (1 + std::abs(res.score)));
  EXPECT_EQ(res.grad_norm, m);
  const double lambda_min = Eigen::SelfAdjointEigenSolver<Matrix>(qc.a).eigenvalues().minCoeff();
  EXPECT_LE((res.x - qc.c).norm(), std::sqrt(double(n)) * p.opts.grad_tol * (1 + std::abs(res.score)) / lambda_min);

  // Ended by a test: one full evaluation at the start and one per accepted
  // step, one counted iteration more than accepted steps.
  EXPECT_EQ(p.evaluated.size(), res.iterations + 1);
  EXPECT_EQ(p.counters.outer_iterations, res.iterations + 1);
  EXPECT_EQ(p.counters.line_search_trials, p.trials.size());
  // Every point evaluated after the start was a trial point first.
  for (std::size_t i = 1; i < p.evaluated.size(); ++i) {
    bool found = false;
    for (const Vector& t : p.trials) found = found || t == p.evaluated[i];
    EXPECT_TRUE(found) << "evaluated point " << i << " was never a trial";
  }
  // No accepted step moves a coordinate farther than its cap, or than max_step.
  for (std::size_t i = 1; i < p.evaluated.size(); ++i) {
    const Vector step = (p.evaluated[i] - p.evaluated[i - 1]).cwiseAbs();
    for (Index j = 0; j < n; ++j) EXPECT_LE(step[j], (qc.caps ? (*qc.caps)[j] : p.opts.max_step) * (1 + 1e-12));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuadraticTable,
    ::testing::Values(
        // Condition number 1e7, rotated so the scaling cannot undo it.
        QuadraticCase{"ill_conditioned_one_step", rotated(1e4, 1e-3, 0.5), vec({2, -3}), 1.0, std::nullopt,
                      vec({0, 0})},
        QuadraticCase{"ill_conditioned_limited_steps", rotated(1e4, 1e-3, 0.5), vec({20, -30}), 1.0, std::nullopt,
                      vec({0, 0})},
        QuadraticCase{"ill_conditioned_with_caps", rotated(1e4, 1e-3, 0.5), vec({20, -30}), 1.0, vec({5, 1}),
                      vec({0, 0})},
        QuadraticCase{"badly_scaled_negative_scores", Matrix(vec({1e6, 1, 1e-4}).asDiagonal()), vec({1, -1, 2}),
                      -50.0, std::nullopt, vec({0, 0, 0})}),
    [](const auto& info) { return std::string(info.param.name); });

// V = 10 + x² − y² + y⁴/4: a saddle at the origin, minima at (0, ±√2) (V = 9).
Objective saddle_between_two_minima() {
  Objective obj;
  obj.f = [](const Vector& x) { return 10 + x[0] * x[0] - x[1] * x[1] + std::pow(x[1], 4) / 4; };
  obj.grad = [](const Vector& x) -> Vector { return vec({2 * x[0], -2 * x[1] + std::pow(x[1], 3)}); };
  obj.hess = [](const Vector& x) -> Matrix {
    Matrix h = Matrix::Zero(2, 2);
    h(0, 0) = 2;
    h(1, 1) = -2 + 3 * x[1] * x[1];
    return h;
  };
  return obj;
}

TEST(OuterNewton, IndefiniteStartIsRepairedTowardsTheMinimum) {
  // V = 10 + x² − y² + y⁴/4: a saddle at y = 0, minima at y = ±√2 (V = 9).
  // At (1, 0.1) the Hessian diag(2, −1.97) is indefinite: an unrepaired
  // Newton step would head for the saddle, the repaired one moves y away.
  const Objective obj = saddle_between_two_minima();
  MockPolicy p = make_policy(obj, uniform_bounds(2, -30, 30));
  p.opts.reml_tol = 0.0;
  auto r = outer_newton(p, vec({1, 0.1}));
  ASSERT_TRUE(r.ok());
  const OuterResult& res = r.value();
  EXPECT_TRUE(res.converged);
  ASSERT_GE(p.evaluated.size(), 2u);
  EXPECT_GT(p.evaluated[1][1], 0.1);
  // Gradient test: |g| < 5e-7·(1 + 9); near the minimum g_x = 2x and
  // g_y ≈ 4 (y − √2), so |x| < 2.5e-6 and |y − √2| < 1.25e-6 (plus O(err²)).
  EXPECT_LT(std::abs(res.x[0]), 2.5e-6);
  EXPECT_LT(std::abs(res.x[1] - std::numbers::sqrt2), 1.3e-6);
  EXPECT_NEAR(res.score, 9.0, 1e-10);
}

TEST(OuterNewton, SaddleWithAZeroGradientIsLeftAlongItsNegativeCurvature) {
  // V = 10 + x² − y² + y⁴/4 from (1, 0): the Newton step lands on the saddle
  // (0, 0), where the gradient is exactly zero.  The search does not stop
  // there: the trust-region step along y (the model's hard case) from half a
  // step (y = ±2.5, V = 13.5, rejected), then a quarter of that (y = ±0.625,
  // V ≈ 9.65), leaves it, and Newton ends at a minimum y = ±√2 (V = 9).
  const Objective obj = saddle_between_two_minima();
  MockPolicy p = make_policy(obj, uniform_bounds(2, -30, 30));
  auto r = outer_newton(p, vec({1, 0}));
  ASSERT_TRUE(r.ok());
  const OuterResult& res = r.value();
  EXPECT_TRUE(res.converged);
  ASSERT_GE(p.evaluated.size(), 3u);
  EXPECT_EQ(p.evaluated[1], vec({0, 0}));
  EXPECT_NEAR(std::abs(p.trials[1][1]), 2.5, 1e-12);
  EXPECT_NEAR(std::abs(p.trials[2][1]), 0.625, 1e-12);
  EXPECT_NEAR(std::abs(res.x[1]), std::numbers::sqrt2, 1e-5);
  EXPECT_NEAR(res.score, 9.0, 1e-9);
}

TEST(OuterNewton, OptimumOutsideTheBoxEndsOnTheBoundByTheStallVerdict) {
  // V = 5 + ½((x − 40)² + 2 y²) on ±30: the search walks to x = 30 in steps
  // of max_step, then every trial is clamped back onto 30 and rejected.
  const Objective obj = quadratic(Matrix(vec({1, 2}).asDiagonal()), vec({40, 0}), 5.0);
  MockPolicy p = make_policy(obj, uniform_bounds(2, -30, 30));
  auto r = outer_newton(p, vec({0, 0}));
  ASSERT_TRUE(r.ok());
  const OuterResult& res = r.value();
  EXPECT_TRUE(res.converged);
  EXPECT_EQ(res.x[0], 30.0);
  EXPECT_EQ(res.x[1], 0.0);
  EXPECT_EQ(res.score, obj.f(res.x));
  EXPECT_EQ(res.grad_norm, 10.0);
  // Six accepted steps of 5, then the failed iteration counts as the seventh.
  EXPECT_EQ(res.iterations, 7u);
  EXPECT_EQ(p.evaluated.size(), res.iterations);  // stall exit: 1 + k evaluations
  EXPECT_EQ(p.counters.outer_iterations, 7u);
  EXPECT_EQ(p.counters.line_search_trials, 6u + 10u);
  for (std::size_t i = 6; i < p.trials.size(); ++i) EXPECT_EQ(p.trials[i][0], 30.0);
}

// ---- scores of any size ----------------------------------------------------------

// V = offset + Σᵢ aᵢ·(√(1 + (xᵢ − cᵢ)²) − 1): gradients up to aᵢ far from c,
// curvature aᵢ at c, so the search takes capped steps, then converges
// quadratically.  The offset stands for the saturated likelihood and the
// size of a criterion of many observations.
Objective pseudo_huber(Vector a, Vector c, double offset) {
  Objective obj;
  obj.f = [=](const Vector& x) {
    double v = 0.0;
    for (Index i = 0; i < x.size(); ++i) v += a[i] * (std::sqrt(1.0 + (x[i] - c[i]) * (x[i] - c[i])) - 1.0);
    return offset + v;
  };
  obj.grad = [=](const Vector& x) -> Vector {
    Vector g(x.size());
    for (Index i = 0; i < x.size(); ++i) {
      const double u = x[i] - c[i];
      g[i] = a[i] * u / std::sqrt(1.0 + u * u);
    }
    return g;
  };
  obj.hess = [=](const Vector& x) -> Matrix {
    Matrix h = Matrix::Zero(x.size(), x.size());
    for (Index i = 0; i < x.size(); ++i) h(i, i) = a[i] / std::pow(1.0 + (x[i] - c[i]) * (x[i] - c[i]), 1.5);
    return h;
  };
  return obj;
}

class ScoreOffsetTable : public ::testing::TestWithParam<double> {};

// The end point does not depend on the score's offset: with |V| up to 2000
// the tests are relative to it, beyond that they hold in the score's own
// units (a gradient below 5e-7·2001 ≈ 1e-3), where tests relative to |V|
// would stop at a gradient of 1.25 (V = ±2.5e6), a tenth of a unit from c.
TEST_P(ScoreOffsetTable, EndsAtTheOptimumWhateverTheOffset) {
  const double offset = GetParam();
  const Vector a = vec({10, 4, 1});
  const Vector c = vec({12, -7, 3});
  MockPolicy p = make_policy(pseudo_huber(a, c, offset), uniform_bounds(3, -30, 30));
  auto r = outer_newton(p, vec({0, 0, 0}));
  ASSERT_TRUE(r.ok()) << error_to_string(r.error());
  const OuterResult& res = r.value();
  EXPECT_TRUE(res.converged);
  const double scale = 1.0 + std::min(std::abs(res.score), 2000.0);
  EXPECT_LT(res.grad_norm, p.opts.grad_tol * scale);
  // |gᵢ| ≥ aᵢ·|xᵢ − cᵢ|/√(1 + (xᵢ − cᵢ)²), so each coordinate is within
  // about grad_tol·scale/aᵢ of cᵢ.
  for (Index i = 0; i < 3; ++i)
    EXPECT_LT(std::abs(res.x[i] - c[i]), 1.01 * p.opts.grad_tol * scale / a[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Offsets, ScoreOffsetTable, ::testing::Values(0.0, 50.0, -2.5e6, 2.5e6, -3e8),
                         [](const auto& info) {
                           const double o = info.param;
                           const auto magnitude = static_cast<long long>(std::abs(o));
                           return std::string(o < 0 ? "minus_" : "plus_") + std::to_string(magnitude);
                         });

TEST(OuterNewton, DecreaseFarBelowTheScoresSizeIsAccepted) {
  // V = −2.5e6 + ½ (x − 1)² from 1.005: the Newton step lowers V by 1.25e-5,
  // a tenth of a margin of 1e-10·|V| = 2.5e-4 but far above the 2e-7 that the
  // margin stops at; it is taken and lands on the optimum.
  const Objective obj = quadratic(Matrix::Identity(1, 1), vec({1}), -2.5e6);
  MockPolicy p = make_policy(obj, uniform_bounds(1, -30, 30));
  auto r = outer_newton(p, vec({1.005}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().converged);
  EXPECT_EQ(r.value().iterations, 1u);
  EXPECT_EQ(r.value().x[0], 1.0);
  EXPECT_EQ(p.trials.size(), 1u);
}

TEST(OuterNewton, LooseGradientTestEndsOnlyWhereTheModelPromisesLittle) {
  // Under the loose tolerances of some paths (grad_tol 5e-5: max |g| below
  // 5e-5·(1 + |V|) ≈ 0.05 at |V| = 1000) a flat coordinate, curvature 1e-3,
  // 40 units from its minimum has a gradient of 0.04 that passes the test,
  // while one limited step (5 units) still promises 0.2 − 0.0125 nats.  The
  // search goes on to where one step promises less than a hundredth of a
  // nat, and so ends the same from either side and at any offset of x.
  for (const double shift : {0.0, -6.9, 4.6}) {
    for (const double side : {-1.0, 1.0}) {
      SCOPED_TRACE(::testing::Message() << "shift " << shift << ", side " << side);
      const Vector centre = vec({shift});
      const Objective obj = quadratic(Matrix::Constant(1, 1, 1e-3), centre, 1000.0);
      MockPolicy p = make_policy(obj, uniform_bounds(1, -100, 100));
      p.opts.grad_tol = 5e-5;
      p.opts.reml_tol = 1e-5;
      auto r = outer_newton(p, vec({shift + side * 40.0}));
      ASSERT_TRUE(r.ok());
      EXPECT_TRUE(r.value().converged);
      EXPECT_GE(r.value().iterations, 1u);
      // Where one step promises less than 0.01 nats, so does the rest.
      EXPECT_LT(r.value().score - 1000.0, kGradientEndPromise);
    }
  }
  // The tight default tolerance is untouched: the gradient there (below
  // 5e-7·1001 ≈ 5e-4 on a curvature of 1) promises far less than 0.01.
  const Objective steep = quadratic(Matrix::Identity(1, 1), vec({0}), 1000.0);
  MockPolicy q = make_policy(steep, uniform_bounds(1, -30, 30));
  auto r = outer_newton(q, vec({4e-4}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().converged);
  EXPECT_EQ(r.value().iterations, 0u);
  EXPECT_TRUE(q.trials.empty());
}

TEST(OuterNewton, SmallScoreChangeWithALargeGradientGoesOn) {
  // A criterion whose value barely moves (by 5e-9 per step of 5) while its
  // gradient stays at −1: the relative change passes reml_tol from the fourth
  // iteration on, but a gradient of 1 is no optimum, so only the iteration
  // cap ends the search.
  MockPolicy p;
  p.box = uniform_bounds(1, -1e6, 1e6);
  p.opts.max_outer_iter = 8;
  p.full = [](const Vector& x) -> Result<MockEval> {
    return MockEval{1.0 - 1e-9 * x[0], vec({-1}), Matrix::Zero(1, 1)};
  };
  p.trial = [](const Vector& x) -> Result<double> { return 1.0 - 1e-9 * x[0]; };
  auto r = outer_newton(p, vec({0}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::NotConverged);
  EXPECT_EQ(r.error().iters(), 8u);

  // A small change where the model promises next to nothing more ends the
  // search converged at the fourth iteration (three accepted steps): the
  // gradient 1e-5 fails the gradient test (5e-7·(1 + |V|) ≈ 1e-6), but under
  // the curvature 1e-3 it promises ½g²/H = 5e-8, below reml_tol·max(|V|, 1).
  // Without that curvature the same gradient promises 5e-5 over a step of 5,
  // and the search goes on.
  for (const double curvature : {1e-3, 0.0}) {
    MockPolicy q;
    q.box = p.box;
    q.opts.max_outer_iter = 8;
    q.full = [curvature](const Vector& x) -> Result<MockEval> {
      return MockEval{1.0 - 1e-6 * x[0], vec({-1e-5}), Matrix::Constant(1, 1, curvature)};
    };
    q.trial = [](const Vector& x) -> Result<double> { return 1.0 - 1e-6 * x[0]; };
    auto s = outer_newton(q, vec({0}));
    if (curvature > 0.0) {
      ASSERT_TRUE(s.ok());
      EXPECT_TRUE(s.value().converged);
      EXPECT_EQ(s.value().iterations, 3u);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().kind(), QuarnError::Kind::NotConverged);
    }
  }
}

// ---- a trial scorer that rejects everything ------------------------------------

struct RejectCase {
  const char* name;
  std::function<Result<double>(const Vector&)> trial;
  friend void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }
};

class RejectingTrials : public ::testing::TestWithParam<RejectCase> {};

TEST_P(RejectingTrials, TriesTenHalvingsThenTheTrustRegionThenAsksTheStallVerdict) {
  // V = 1 + ½ (x − 3)² from 0: δ = 3, so the trials are 3·2^−j, j = 0…9;
  // then the trust-region steps, from half the Newton step's length in units
  // of max_step (0.5 · 3/5) and a quarter of the last one after each
  // rejection: 1.5·4^−j, j = 0…5.
  MockPolicy p = make_policy(quadratic(Matrix::Identity(1, 1), vec({3}), 1.0), uniform_bounds(1, -30, 30));
  p.trial = GetParam().trial;
  auto r = outer_newton(p, vec({0}));
  ASSERT_TRUE(r.ok());
  const OuterResult& res = r.value();
  ASSERT_EQ(p.trials.size(), 16u);
  for (int j = 0; j < 10; ++j) EXPECT_EQ(p.trials[std::size_t(j)][0], 3.0 * std::ldexp(1.0, -j)) << j;
  for (int j = 0; j < 6; ++j)
    EXPECT_NEAR(p.trials[std::size_t(10 + j)][0], 1.5 * std::ldexp(1.0, -2 * j), 1e-15) << j;
  // Exhausted in the first iteration: the stall verdict at an interior point
  // with |g| = 3 and no flat direction says not converged; no error.
  EXPECT_FALSE(res.converged);
  EXPECT_EQ(res.iterations, 1u);
  EXPECT_EQ(res.x[0], 0.0);
  EXPECT_EQ(res.score, 5.5);
  EXPECT_EQ(res.grad_norm, 3.0);
  EXPECT_EQ(p.evaluated.size(), 1u);
  EXPECT_EQ(p.counters, (FitStatsSnapshot{1, 16, 0, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RejectingTrials,
    ::testing::Values(
        RejectCase{"error", [](const Vector&) -> Result<double> { return QuarnError::singular_system("PIRLS factor: x"); }},
        RejectCase{"nan", [](const Vector&) -> Result<double> { return kNaN; }},
        RejectCase{"plus_infinity", [](const Vector&) -> Result<double> { return kInf; }},
        RejectCase{"minus_infinity", [](const Vector&) -> Result<double> { return -kInf; }},
        RejectCase{"no_decrease", [](const Vector&) -> Result<double> { return 5.5; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OuterNewton, TrialBudgetFollowsTheGradientWhenHalvingCannotStopFirst) {
  // With min_step far below 2^−30 the budget ends the line search: 10 trials
  // for m < 0.1, 20 for m < 1, 30 otherwise; the trust-region fallback then
  // adds its 6.
  const std::vector<std::pair<double, std::size_t>> rows = {{0.05, 16}, {0.1, 26}, {0.5, 26}, {1.0, 36}, {3.0, 36}};
  for (const auto& [m, trials] : rows) {
    MockPolicy p = make_policy(quadratic(Matrix::Identity(1, 1), vec({m}), 1.0), uniform_bounds(1, -30, 30));
    p.opts.min_step = 1e-12;
    p.trial = [](const Vector&) -> Result<double> { return kInf; };
    auto r = outer_newton(p, vec({0}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(p.trials.size(), trials) << "m = " << m;
  }
}

// ---- the iteration cap and early ends -------------------------------------------

TEST(OuterNewton, IterationCapReturnsNotConvergedWithItsText) {
  struct Row {
    const char* name;
    Objective obj;
    u64 cap;
    std::size_t evaluations;
    const char* text;
  };
  Objective linear;  // V = −x: every step of max_step is accepted, the gradient stays −1
  linear.f = [](const Vector& x) { return -x[0]; };
  linear.grad = [](const Vector&) -> Vector { return vec({-1}); };
  linear.hess = [](const Vector&) -> Matrix { return Matrix::Zero(1, 1); };
  const std::vector<Row> rows = {
      {"linear", linear, 3, 4, "solver did not converge after 3 iterations (last grad norm = 1.000e0)"},
      // The step accepted in the last allowed iteration lands on the optimum,
      // but the tests are not run there.
      {"optimum_reached_at_cap", quadratic(Matrix::Identity(1, 1), vec({3}), 1.0), 1, 2,
       "solver did not converge after 1 iterations (last grad norm = 0.000e0)"},
  };
  for (const Row& row : rows) {
    MockPolicy p = make_policy(row.obj, uniform_bounds(1, -1e6, 1e6));
    p.opts.max_outer_iter = row.cap;
    auto r = outer_newton(p, vec({0}));
    ASSERT_FALSE(r.ok()) << row.name;
    EXPECT_EQ(r.error().kind(), QuarnError::Kind::NotConverged) << row.name;
    EXPECT_EQ(r.error().iters(), row.cap) << row.name;
    EXPECT_EQ(error_to_string(r.error()), row.text) << row.name;
    EXPECT_EQ(p.evaluated.size(), row.evaluations) << row.name;
    EXPECT_EQ(p.counters.outer_iterations, row.cap) << row.name;
    EXPECT_EQ(p.counters.line_search_trials, row.cap) << row.name;
  }
}

TEST(OuterNewton, ZeroIterationCapFailsAfterTheFirstEvaluation) {
  MockPolicy p = make_policy(quadratic(Matrix::Identity(2, 2), vec({3, -4}), 1.0), uniform_bounds(2, -30, 30));
  p.opts.max_outer_iter = 0;
  auto r = outer_newton(p, vec({0, 0}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::NotConverged);
  EXPECT_EQ(r.error().iters(), 0u);
  EXPECT_EQ(r.error().grad_norm(), 4.0);
  EXPECT_EQ(p.evaluated.size(), 1u);
  EXPECT_EQ(p.counters, FitStatsSnapshot{});
}

TEST(OuterNewton, FirstEvaluationErrorIsReturnedUnchanged) {
  MockPolicy p = make_policy(quadratic(Matrix::Identity(1, 1), vec({3}), 1.0), uniform_bounds(1, -30, 30));
  p.full = [](const Vector&) -> Result<MockEval> {
    return QuarnError::singular_system("PIRLS factor: Cholesky failed: boom");
  };
  auto r = outer_newton(p, vec({0}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::SingularSystem);
  EXPECT_EQ(r.error().message(), "PIRLS factor: Cholesky failed: boom");
  EXPECT_EQ(p.counters, FitStatsSnapshot{});
  EXPECT_TRUE(p.trials.empty());
}

TEST(OuterNewton, StartIsClampedAndAnOptimalStartEndsAtOnce) {
  // The optimum is the corner (30, −30); a start outside the box is moved
  // there before the first evaluation, which then passes the gradient test.
  MockPolicy p = make_policy(quadratic(Matrix::Identity(2, 2), vec({30, -30}), 1.0), uniform_bounds(2, -30, 30));
  auto r = outer_newton(p, vec({50, -50}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().converged);
  EXPECT_EQ(r.value().iterations, 0u);
  EXPECT_EQ(r.value().x, vec({30, -30}));
  EXPECT_EQ(p.evaluated.size(), 1u);
  EXPECT_EQ(p.evaluated[0], vec({30, -30}));
  EXPECT_EQ(p.counters, (FitStatsSnapshot{1, 0, 0, 0, 0, 0}));

  // A NaN start coordinate stays NaN.
  MockPolicy q = make_policy(quadratic(Matrix::Identity(2, 2), vec({0, 0}), 1.0), uniform_bounds(2, -30, 30));
  q.full = [](const Vector&) -> Result<MockEval> { return QuarnError::linalg("stop"); };
  EXPECT_FALSE(outer_newton(q, vec({kNaN, 99})).ok());
  EXPECT_TRUE(std::isnan(q.evaluated[0][0]));
  EXPECT_EQ(q.evaluated[0][1], 30.0);
}

TEST(OuterNewton, CountsOnlyItsOwnCountersAndLeavesTheRestToThePolicy) {
  MockPolicy p = make_policy(quadratic(rotated(1e4, 1e-3, 0.5), vec({20, -30}), 1.0), uniform_bounds(2, -50, 50));
  p.counters = FitStatsSnapshot{100, 200, 300, 400, 500, 600};
  const Objective obj = quadratic(rotated(1e4, 1e-3, 0.5), vec({20, -30}), 1.0);
  // The policy counts a warm-start attempt per trial and an inner fit per
  // call of either kind, as the plain paths do.
  p.trial = [&p, obj](const Vector& x) -> Result<double> {
    p.counters.no_refresh_attempts += 1;
    p.counters.inner_pirls_calls += 1;
    return obj.f(x);
  };
  p.full = [&p, obj](const Vector& x) -> Result<MockEval> {
    p.counters.inner_pirls_calls += 1;
    return MockEval{obj.f(x), obj.grad(x), obj.hess(x)};
  };
  auto r = outer_newton(p, vec({0, 0}));
  ASSERT_TRUE(r.ok());
  const u64 trials = p.trials.size();
  const u64 evals = p.evaluated.size();
  EXPECT_GT(trials, 1u);
  EXPECT_EQ(p.counters.outer_iterations, 100 + r.value().iterations + 1);
  EXPECT_EQ(p.counters.line_search_trials, 200 + trials);
  EXPECT_EQ(p.counters.no_refresh_attempts, 300 + trials);
  EXPECT_EQ(p.counters.no_refresh_hits, 400u);
  EXPECT_EQ(p.counters.inner_pirls_calls, 500 + trials + evals);
  EXPECT_EQ(p.counters.inner_pirls_iterations_total, 600u);
}

// ---- points that must never be reported converged -------------------------------

TEST(OuterNewton, ZeroCoordinatesEndAtOnce) {
  struct Row {
    const char* name;
    double score;
    bool converged;
  };
  const std::vector<Row> rows = {
      {"finite", 3.5, true}, {"nan", kNaN, false}, {"infinite", kInf, false}, {"infeasible_placeholder", 1e12, false}};
  for (const Row& row : rows) {
    MockPolicy p;
    p.full = [s = row.score](const Vector&) -> Result<MockEval> { return MockEval{s, Vector(0), Matrix(0, 0)}; };
    p.trial = [](const Vector&) -> Result<double> { return 0.0; };
    auto r = outer_newton(p, Vector(0));
    ASSERT_TRUE(r.ok()) << row.name;
    EXPECT_EQ(r.value().converged, row.converged) << row.name;
    EXPECT_EQ(r.value().iterations, 0u) << row.name;
    EXPECT_EQ(r.value().x.size(), 0) << row.name;
    EXPECT_EQ(r.value().grad_norm, 0.0) << row.name;
    EXPECT_EQ(p.counters, (FitStatsSnapshot{1, 0, 0, 0, 0, 0})) << row.name;
    EXPECT_EQ(p.evaluated.size(), 1u) << row.name;
  }
  MockPolicy capped;
  capped.opts.max_outer_iter = 0;
  capped.full = [](const Vector&) -> Result<MockEval> { return MockEval{1.0, Vector(0), Matrix(0, 0)}; };
  auto r = outer_newton(capped, Vector(0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().iters(), 0u);
  EXPECT_EQ(r.error().grad_norm(), 0.0);
}

// A criterion that reports the same evaluation everywhere.
struct ConstantCase {
  const char* name;
  double score;
  Vector gradient;
  Matrix hessian;
  bool converged;
  u64 iterations;
  friend void PrintTo(const ConstantCase& c, std::ostream* os) { *os << c.name; }
};

class ConstantEvaluations : public ::testing::TestWithParam<ConstantCase> {};

TEST_P(ConstantEvaluations, ConvergedOnlyAtATrustworthyPoint) {
  const ConstantCase& c = GetParam();
  MockPolicy p;
  p.box = uniform_bounds(c.gradient.size(), -30, 30);
  p.full = [c](const Vector&) -> Result<MockEval> { return MockEval{c.score, c.gradient, c.hessian}; };
  p.trial = [c](const Vector&) -> Result<double> { return c.score; };
  const Vector x0 = Vector::Zero(c.gradient.size());
  auto r = outer_newton(p, x0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().converged, c.converged);
  EXPECT_EQ(r.value().iterations, c.iterations);
  EXPECT_EQ(r.value().x, x0);
  EXPECT_EQ(p.evaluated.size(), 1u);
  // Ending at the first test costs no trial; the one line search costs ten.
  EXPECT_EQ(p.trials.size(), c.iterations == 0 ? 0u : 10u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConstantEvaluations,
    ::testing::Values(
        // Reference: a finite score with a tiny gradient passes at once.
        ConstantCase{"finite_small_gradient", 2.0, vec({1e-9, 0}), Matrix::Identity(2, 2), true, 0},
        // An infinite score, an all-NaN gradient (m = 0) or the criterion's
        // infeasible placeholder (1e12 with a zero gradient) pass the gradient
        // test as well, so the search ends there at once, but not converged.
        ConstantCase{"infinite_score", kInf, vec({1e-9, 0}), Matrix::Identity(2, 2), false, 0},
        ConstantCase{"all_nan_gradient", 2.0, vec({kNaN, kNaN}), Matrix::Identity(2, 2), false, 0},
        ConstantCase{"infeasible_placeholder", 1e12, vec({0, 0}), Matrix::Zero(2, 2), false, 0},
        // A NaN score passes no test: one line search, then not converged.
        ConstantCase{"nan_score", kNaN, vec({1e-9, 0}), Matrix::Identity(2, 2), false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A policy that marks infeasible evaluations itself.
class FlaggingPolicy : public MockPolicy {
 public:
  bool is_infeasible(const MockEval& e) const { return e.score == 7.0; }
};
static_assert(OuterPolicy<FlaggingPolicy>);

// A policy handing out its bounds as a temporary container would leave the
// search with a dangling view; the concept refuses it.
struct TemporaryBoundsPolicy : MockPolicy {
  std::vector<Bound> bounds() const { return box; }
};
static_assert(!OuterPolicy<TemporaryBoundsPolicy>);

TEST(OuterNewton, PolicyHookMarksInfeasiblePoints) {
  FlaggingPolicy p;
  p.box = uniform_bounds(1, -30, 30);
  p.full = [](const Vector&) -> Result<MockEval> { return MockEval{7.0, vec({0}), Matrix::Zero(1, 1)}; };
  p.trial = [](const Vector&) -> Result<double> { return 7.0; };
  auto r = outer_newton(p, vec({0}));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().converged);

  // Without the hook a zero gradient at a score other than 1e12 is a plain optimum.
  MockPolicy q;
  q.box = p.box;
  q.full = p.full;
  q.trial = p.trial;
  auto s = outer_newton(q, vec({0}));
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s.value().converged);
}

TEST(OuterNewton, FailedEvaluationAtAnAcceptedPointIsNeverReportedConverged) {
  // V = 1 + ½ (x − 1e-4)² from 0: the first step lands exactly on the optimum.
  const Objective obj = quadratic(Matrix::Identity(1, 1), vec({1e-4}), 1.0);

  MockPolicy ok = make_policy(obj, uniform_bounds(1, -30, 30));
  auto good = outer_newton(ok, vec({0}));
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(good.value().converged);
  EXPECT_EQ(good.value().iterations, 1u);

  // Same search, but the full evaluation fails away from the start: the search
  // backs off along the step (the fractions ½ … 1/16, each scored and, below
  // the margin, evaluated in full, four full evaluations at most); none
  // evaluates, so it moves to the trial point with its trial score and the
  // old gradient, steps again from there along that gradient (ten halvings,
  // then the three trust-region steps whose promise on the old gradient,
  // 5e-9 and less, beats the margin 1e-10), and cannot claim convergence.
  MockPolicy failing = make_policy(obj, uniform_bounds(1, -30, 30));
  failing.full = [obj](const Vector& x) -> Result<MockEval> {
    if (x[0] != 0.0) return QuarnError::singular_system("PIRLS factor: failed");
    return MockEval{obj.f(x), obj.grad(x), obj.hess(x)};
  };
  auto r = outer_newton(failing, vec({0}));
  ASSERT_TRUE(r.ok());
  const OuterResult& res = r.value();
  EXPECT_FALSE(res.converged);
  EXPECT_EQ(res.x[0], 1e-4);
  EXPECT_EQ(res.score, 1.0);
  EXPECT_EQ(res.grad_norm, 1e-4);  // the gradient held: that of the start
  EXPECT_EQ(res.iterations, 2u);
  EXPECT_EQ(failing.evaluated.size(), 6u);
  ASSERT_EQ(failing.trials.size(), 18u);
  EXPECT_EQ(failing.trials[1][0], 5e-5);
  EXPECT_EQ(failing.trials[5][0], 2e-4);
  EXPECT_EQ(failing.counters, (FitStatsSnapshot{2, 18, 0, 0, 0, 0}));
}

// After a failed full evaluation (and a back-off whose full evaluations fail
// too) the tests still run, on the trial score and the gradient held from
// before: when one passes, the search ends there (as it would with any other
// gradient) and only the verdict says it is not converged.
TEST(OuterNewton, TestPassingOnAHeldGradientEndsTheSearchNotConverged) {
  MockPolicy p;
  p.box = uniform_bounds(1, -30, 30);
  p.full = [](const Vector& x) -> Result<MockEval> {
    if (x[0] != 0.0) return QuarnError::singular_system("PIRLS factor: failed");
    return MockEval{0.0, vec({1e-3}), Matrix::Identity(1, 1)};
  };
  // Accepted at once; at V = -1e4 the held gradient 1e-3 is below
  // 5e-7·(1 + min(1e4, 2000)) ≈ 1.0005e-3.
  p.trial = [](const Vector&) -> Result<double> { return -1e4; };
  auto r = outer_newton(p, vec({0}));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().converged);
  EXPECT_EQ(r.value().iterations, 1u);
  EXPECT_EQ(r.value().score, -1e4);
  EXPECT_EQ(r.value().x[0], -1e-3);
  EXPECT_EQ(r.value().grad_norm, 1e-3);
  EXPECT_EQ(p.evaluated.size(), 6u);
  EXPECT_EQ(p.counters, (FitStatsSnapshot{2, 5, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace quarn
