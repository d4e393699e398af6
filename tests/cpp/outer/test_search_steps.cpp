// The pieces of one Newton iteration: active set and scaled step, step
// limits, line-search budget, threshold and trial points.
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <Eigen/Dense>

#include "core/fault.hpp"
#include "mock_policy.hpp"
#include "outer/line_search.hpp"
#include "outer/search.hpp"

namespace quarn {
namespace {

using test::vec;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Matrix diag(std::initializer_list<double> d) {
  const Vector v = vec(d);
  return Matrix(v.asDiagonal());
}

// ---- active set and step ---------------------------------------------------

struct ActiveCase {
  const char* name;
  Vector g;
  Matrix h;
  double v;
  std::vector<bool> moves;  // which coordinates get a non-zero step
  friend void PrintTo(const ActiveCase& c, std::ostream* os) { *os << c.name; }
};

class ActiveSetTable : public ::testing::TestWithParam<ActiveCase> {};

TEST_P(ActiveSetTable, OnlyActiveCoordinatesMove) {
  const ActiveCase& c = GetParam();
  const Vector delta = newton_step(c.g, c.h, c.v, 1e-8);
  ASSERT_EQ(delta.size(), c.g.size());
  for (Index i = 0; i < delta.size(); ++i)
    EXPECT_EQ(delta[i] != 0.0, c.moves[static_cast<std::size_t>(i)]) << "coordinate " << i << " step " << delta[i];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ActiveSetTable,
    ::testing::Values(
        // V = 0: threshold 1e-7; |g| = 1e-7 exactly with a small diagonal is inactive.
        ActiveCase{"gradient_at_threshold_inactive", vec({1e-7, 1}), diag({1e-7, 1}), 0, {false, true}},
        ActiveCase{"tiny_gradient_large_curvature_active", vec({0, 1}), diag({1, 1}), 0, {false, true}},
        // Nothing active: the largest |g_i|, ties to the highest index.
        ActiveCase{"fallback_ties_to_highest_index", vec({0, 3e-8, 3e-8}), diag({1e-7, 1e-7, 1e-7}), 0,
                   {false, false, true}},
        // Threshold scales with 1 + |V|: 1e-7 · 11 > 5e-7.
        ActiveCase{"threshold_relative_to_score", vec({5e-7, 2e-6}), diag({0, 0}), 10, {false, true}},
        // ... with |V| counted up to 2000: at V = −2.5e6 the threshold is
        // 1e-7 · 2001 ≈ 2e-4, so a gradient of 1e-3 stays in the system (a
        // threshold of 0.25 would drop it).
        ActiveCase{"threshold_capped_for_large_scores", vec({1e-3, 1e-4}), diag({0, 0}), -2.5e6, {true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NewtonStep, NanGradientWinsTheFallbackCoordinate) {
  // A NaN |g_i| ranks above +inf; its step is NaN, the others do not move.
  const Vector delta = newton_step(vec({kInf, kNaN, 0}), diag({0, 0, 0}), kNaN, 1e-8);
  EXPECT_EQ(delta[0], 0.0);
  EXPECT_TRUE(std::isnan(delta[1]));
  EXPECT_EQ(delta[2], 0.0);
}

TEST(NewtonStep, ExactNewtonStepOnWellScaledSystem) {
  Matrix h(2, 2);
  h << 4, 1, 1, 3;
  const Vector g = vec({1, -2});
  const Vector delta = newton_step(g, h, 0, 1e-8);
  const Vector want = -h.ldlt().solve(g);
  EXPECT_NEAR(delta[0], want[0], 1e-14);
  EXPECT_NEAR(delta[1], want[1], 1e-14);
}

TEST(NewtonStep, ZeroCurvatureUsesScalingFloor) {
  // D = 1e-4, scaled Hessian 0 → repaired to 1e-8: δ = −g / (1e-8 · 1e-8).
  const Vector delta = newton_step(vec({1}), diag({0}), 0, 1e-8);
  EXPECT_NEAR(delta[0], -1e16, 1e16 * 1e-12);
  // A NaN diagonal takes the same floor.
  const Vector nan_diag = newton_step(vec({1}), diag({kNaN}), 0, 1e-8);
  EXPECT_NEAR(nan_diag[0], -1e16, 1e16 * 1e-12);
}

TEST(NewtonStep, FailedSolveFallsBackToScaledGradientStep) {
  // floor f = 2^-26, so D_0 = 2^-13 (NaN diagonal) and D_1 = 1.  The NaN makes
  // the repair take its diagonal fallback [[f, 2^-13], [2^-13, 1]], which is
  // exactly singular, so the LU solve fails: δ_i = −g_i / D_i².
  const double f = std::ldexp(1.0, -26);
  Matrix h(2, 2);
  h << kNaN, std::ldexp(1.0, -26), std::ldexp(1.0, -26), 1.0;
  const Vector delta = newton_step(vec({1, 1}), h, 0, f);
  EXPECT_EQ(delta[0], -std::ldexp(1.0, 26));
  EXPECT_EQ(delta[1], -1.0);
}

// ---- step limits -------------------------------------------------------------

struct LimitCase {
  const char* name;
  Vector delta;
  std::optional<Vector> caps;
  Vector expected;
  friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

class StepLimitTable : public ::testing::TestWithParam<LimitCase> {};

TEST_P(StepLimitTable, Limits) {
  const LimitCase& c = GetParam();
  Vector d = c.delta;
  limit_step(d, c.caps, 5.0);
  for (Index i = 0; i < d.size(); ++i) {
    if (std::isnan(c.expected[i])) {
      EXPECT_TRUE(std::isnan(d[i]));
    } else {
      EXPECT_DOUBLE_EQ(d[i], c.expected[i]) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StepLimitTable,
    ::testing::Values(
        LimitCase{"max_step_scales_whole_step", vec({10, -2}), std::nullopt, vec({5, -1})},
        LimitCase{"within_max_step_unchanged", vec({4, -2}), std::nullopt, vec({4, -2})},
        LimitCase{"max_step_ignores_nan", vec({kNaN, 10}), std::nullopt, vec({kNaN, 5})},
        LimitCase{"caps_shrink_uniformly", vec({2, 3}), vec({5, 1}), vec({2.0 / 3.0, 1})},
        LimitCase{"caps_first_coordinate", vec({10, 0.5}), vec({5, 1}), vec({5, 0.25})},
        LimitCase{"caps_zero_coordinate_ignored", vec({0, 3}), vec({5, 1}), vec({0, 1})},
        LimitCase{"caps_ignore_nan_and_max_step", vec({kNaN, 4}), vec({5, 5}), vec({kNaN, 4})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StepLimit, TooFewCapsIsInternalFault) {
  Vector d = vec({1, 2});
  EXPECT_THROW(limit_step(d, vec({5}), 5.0), InternalFault);
}

// ---- line search ---------------------------------------------------------------

struct BudgetCase {
  double v, v_prev;
  u64 k;
  double m;
  unsigned expected;
};

TEST(LineSearchBudget, Table) {
  const double inf = kInf;
  const std::vector<BudgetCase> rows = {
      {10, inf, 0, 0.05, 10},       {10, inf, 0, 0.1, 20},     {10, inf, 0, 0.99, 20},
      {10, inf, 0, 1.0, 30},        {10, 10.0001, 2, 5, 30},   // k ≤ 2: change ignored
      {10, 10.0001, 3, 5, 1},       // r = 1e-5 < 1e-4
      {0, 1e-4, 3, 0.05, 10},       // r = 1e-4 exactly is not below 1e-4
      {0.5, 0.50005, 3, 5, 1},      // denominator max(|V|, 1) = 1: r = 5e-5
      {kNaN, 1, 3, 0.05, 10},       // a NaN r never selects the budget 1
      // |V| counts up to 2000: a step that lowered V = −2.5e6 by 100 is a
      // relative change of 0.05, not 4e-5, and leaves the search its trials;
      // a change of 0.1 is 5e-5 and makes the single trial.
      {-2.5e6, -2.5e6 + 100, 3, 5, 30},
      {-2.5e6, -2.5e6 + 0.1, 3, 5, 1},
  };
  for (const BudgetCase& r : rows)
    EXPECT_EQ(line_search_budget(r.v, r.v_prev, r.k, r.m), r.expected)
        << "v=" << r.v << " v_prev=" << r.v_prev << " k=" << r.k << " m=" << r.m;
}

TEST(LineSearch, ClampedTrialPointsAndHalving) {
  // x = 29, δ = 4, upper bound 30: 30 at fractions 1, 1/2, 1/4, then 29.5, …
  const std::vector<Bound> box = uniform_bounds(1, -30.0, 30.0);
  FitStatsSnapshot stats;
  std::vector<double> seen;
  auto reject = [&](const Vector& xt) -> Result<double> {
    seen.push_back(xt[0]);
    return QuarnError::singular_system("PIRLS factor: boom");
  };
  const auto out = line_search(reject, stats, vec({29}), vec({4}), 1.0, kInf, 0, 0.05, box, 0.001);
  EXPECT_FALSE(out.has_value());
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[0], 30.0);
  EXPECT_EQ(seen[1], 30.0);
  EXPECT_EQ(seen[2], 30.0);
  EXPECT_EQ(seen[3], 29.5);
  for (std::size_t j = 3; j < seen.size(); ++j) EXPECT_EQ(seen[j], 29.0 + 4.0 * std::ldexp(1.0, -static_cast<int>(j)));
  EXPECT_EQ(stats.line_search_trials, 10u);
  EXPECT_EQ(stats, (FitStatsSnapshot{0, 10, 0, 0, 0, 0}));
}

struct AcceptCase {
  const char* name;
  double v;
  double trial;
  bool accepted;
  friend void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }
};

TEST(LineSearch, AcceptanceThreshold) {
  // T = V − 1e-10·min(|V|, 2000); the first trial decides when it is accepted.
  const std::vector<AcceptCase> rows = {
      {"clearly_lower", 10, 9, true},
      {"equal_to_v", 10, 10, false},
      {"equal_to_threshold", 10, 10 + (-1e-10) * 10, false},
      {"just_below_threshold", 10, std::nextafter(10 + (-1e-10) * 10, 0.0), true},
      {"zero_v_needs_negative", 0, 0, false},
      {"zero_v_negative_trial", 0, -1e-300, true},
      {"minus_infinity_rejected", 10, -kInf, false},
      {"nan_rejected", 10, kNaN, false},
      {"nan_current_score_accepts_nothing", kNaN, -1e300, false},
      {"infinite_current_score_accepts_nothing", kInf, 0, false},
      // The margin stops growing at |V| = 2000: at V = −2.5e6 a decrease of
      // 1e-6 (far below 1e-10·|V| = 2.5e-4, above 2e-7) is accepted, one of
      // 1e-7 is not.
      {"large_score_small_decrease", -2.5e6, -2.5e6 - 1e-6, true},
      {"large_score_decrease_within_margin", -2.5e6, -2.5e6 - 1e-7, false},
  };
  const std::vector<Bound> box = uniform_bounds(1, -30.0, 30.0);
  for (const AcceptCase& r : rows) {
    FitStatsSnapshot stats;
    int calls = 0;
    auto scorer = [&](const Vector&) -> Result<double> { return ++calls == 1 ? r.trial : kInf; };
    const auto out = line_search(scorer, stats, vec({0}), vec({1}), r.v, kInf, 0, 0.05, box, 0.001);
    EXPECT_EQ(out.has_value(), r.accepted) << r.name;
    if (out) {
      EXPECT_EQ(out->score, r.trial) << r.name;
      EXPECT_EQ(out->x[0], 1.0) << r.name;
      EXPECT_EQ(stats.line_search_trials, 1u) << r.name;
    }
  }
}

TEST(LineSearch, BudgetOneMakesASingleTrial) {
  // k ≥ 3 and a relative change below 1e-4: one trial at fraction 1.
  const std::vector<Bound> box = uniform_bounds(1, -30.0, 30.0);
  FitStatsSnapshot stats;
  auto reject = [](const Vector&) -> Result<double> { return kInf; };
  const auto out = line_search(reject, stats, vec({0}), vec({1}), 10.0, 10.00001, 3, 5.0, box, 0.001);
  EXPECT_FALSE(out.has_value());
  EXPECT_EQ(stats.line_search_trials, 1u);
}

TEST(ClampIntoBounds, NanStaysAndBadBoundFaults) {
  Vector x = vec({50, -50, kNaN, 3});
  clamp_into_bounds(x, uniform_bounds(3, -30, 30));  // fewer bounds than coordinates: the rest untouched
  EXPECT_EQ(x[0], 30);
  EXPECT_EQ(x[1], -30);
  EXPECT_TRUE(std::isnan(x[2]));
  EXPECT_EQ(x[3], 3);
  Vector y = vec({0});
  EXPECT_THROW(clamp_into_bounds(y, std::vector<Bound>{{1, -1}}), InternalFault);
  EXPECT_THROW(clamp_into_bounds(y, std::vector<Bound>{{kNaN, 1}}), InternalFault);
}

}  // namespace
}  // namespace quarn
