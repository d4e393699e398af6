// The generic search where the criterion cannot be evaluated at some points:
// a point whose evaluation fails is a rejected step, and a start that fails
// moves to the policy's safer starts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "outer/mock_policy.hpp"
#include "outer/search.hpp"

namespace quarn {
namespace {

using test::MockEval;
using test::MockPolicy;
using test::vec;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// V(x) = ln cosh(x − 2): its curvature falls away from the optimum, so the
// Newton step from 0 (about 13.6) is cut to the step limit 5 and the line
// search takes the half step to 2.5 first.
double f(double x) { return std::log(std::cosh(x - 2.0)); }
MockEval full_at(double x) {
  const double t = std::tanh(x - 2.0);
  return MockEval{f(x), vec({t}), Matrix::Constant(1, 1, 1.0 - t * t)};
}

// How an evaluation fails.
struct FailureCase {
  const char* name;
  std::function<Result<MockEval>(double)> fail;
};

Result<MockEval> error_at(double) { return QuarnError::not_converged(50, kNaN); }
Result<MockEval> nan_gradient_at(double x) {
  MockEval e = full_at(x);
  e.gradient[0] = kNaN;
  return e;
}
Result<MockEval> nan_hessian_at(double x) {
  MockEval e = full_at(x);
  e.hessian(0, 0) = kNaN;
  return e;
}
Result<MockEval> infinite_score_at(double x) {
  MockEval e = full_at(x);
  e.score = kInf;
  return e;
}

class FailingRegion : public ::testing::TestWithParam<FailureCase> {};

// The full evaluation fails beyond x = 2.4 (the trial scores pass there):
// the point 2.5 the line search accepts is rejected, the search backs off
// to 1.25 along the same step and reaches the optimum from there.
TEST_P(FailingRegion, AcceptedPointWhoseEvaluationFailsIsARejectedStep) {
  MockPolicy p;
  p.box = uniform_bounds(1, -30, 30);
  const auto fail = GetParam().fail;
  p.full = [fail](const Vector& x) -> Result<MockEval> { return x[0] > 2.4 ? fail(x[0]) : full_at(x[0]); };
  p.trial = [](const Vector& x) -> Result<double> { return f(x[0]); };
  auto r = outer_newton(p, vec({0}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r.value().converged);
  EXPECT_NEAR(r.value().x[0], 2.0, 1e-6);
  ASSERT_GE(p.evaluated.size(), 3u);
  EXPECT_EQ(p.evaluated[1][0], 2.5);
  EXPECT_EQ(p.evaluated[2][0], 1.25);
  for (const Vector& x : p.evaluated) EXPECT_FALSE(x[0] > 2.4 && x != p.evaluated[1]);
}

// The same region failing for the trial scorer too: the line search itself
// backs off (no full evaluation is spent there).
TEST_P(FailingRegion, TrialThatFailsIsARejectedStep) {
  MockPolicy p;
  p.box = uniform_bounds(1, -30, 30);
  const auto fail = GetParam().fail;
  p.full = [fail](const Vector& x) -> Result<MockEval> { return x[0] > 2.4 ? fail(x[0]) : full_at(x[0]); };
  p.trial = [fail](const Vector& x) -> Result<double> {
    if (x[0] <= 2.4) return f(x[0]);
    Result<MockEval> e = fail(x[0]);
    if (!e.ok()) return std::move(e).error();
    return e.value().score;
  };
  auto r = outer_newton(p, vec({0}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r.value().converged);
  EXPECT_NEAR(r.value().x[0], 2.0, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FailingRegion,
                         ::testing::Values(FailureCase{"error", error_at}, FailureCase{"nan_gradient", nan_gradient_at},
                                           FailureCase{"nan_hessian", nan_hessian_at},
                                           FailureCase{"infinite_score", infinite_score_at}),
                         [](const auto& info) { return std::string(info.param.name); });

// A policy with safer starts: one unit further up per attempt.
class SaferStartPolicy : public MockPolicy {
 public:
  std::optional<Vector> safer_start(const Vector& x0, unsigned attempt) const {
    return Vector(x0.array() + static_cast<double>(attempt));
  }
};
static_assert(OuterPolicy<SaferStartPolicy>);

TEST(OuterNewtonStart, FailedStartMovesToTheFirstSaferStartThatEvaluates) {
  SaferStartPolicy p;
  p.box = uniform_bounds(1, -30, 30);
  // Evaluations fail below x = 1.5: the start 0 and the first safer start 1
  // fail, the second (2.0, the optimum) evaluates.
  p.full = [](const Vector& x) -> Result<MockEval> {
    if (x[0] < 1.5) return QuarnError::singular_system("PIRLS factor: Cholesky failed");
    return full_at(x[0]);
  };
  p.trial = [](const Vector& x) -> Result<double> { return f(x[0]); };
  auto r = outer_newton(p, vec({0}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().converged);
  EXPECT_EQ(r.value().x[0], 2.0);
  ASSERT_EQ(p.evaluated.size(), 3u);
  EXPECT_EQ(p.evaluated[1][0], 1.0);
  EXPECT_EQ(p.evaluated[2][0], 2.0);

  // Where no safer start evaluates either, the start's own error is returned
  // unchanged, after the attempts the search allows.
  SaferStartPolicy q;
  q.box = p.box;
  q.full = [](const Vector&) -> Result<MockEval> { return QuarnError::singular_system("PIRLS factor: boom"); };
  q.trial = p.trial;
  auto s = outer_newton(q, vec({0}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "PIRLS factor: boom");
  EXPECT_EQ(q.evaluated.size(), 1u + kSaferStartAttempts);
  EXPECT_TRUE(q.trials.empty());

  // A start whose evaluation returns a NaN gradient moves on as well.
  SaferStartPolicy u;
  u.box = p.box;
  u.full = [](const Vector& x) -> Result<MockEval> { return x[0] < 0.5 ? nan_gradient_at(x[0]) : full_at(x[0]); };
  u.trial = p.trial;
  auto t = outer_newton(u, vec({0}));
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t.value().converged);
  EXPECT_NEAR(t.value().x[0], 2.0, 1e-6);
  EXPECT_EQ(u.evaluated[1][0], 1.0);
}

}  // namespace
}  // namespace quarn
