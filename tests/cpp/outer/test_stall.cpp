#include <gtest/gtest.h>

#include <ostream>

#include <limits>
#include <vector>

#include "core/fault.hpp"
#include "mock_policy.hpp"
#include "outer/nan_math.hpp"
#include "outer/stall.hpp"

namespace quarn {
namespace {

using test::vec;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Matrix diag2(double a, double b) {
  Matrix h = Matrix::Zero(2, 2);
  h(0, 0) = a;
  h(1, 1) = b;
  return h;
}

struct StallCase {
  const char* name;
  Vector x;
  Vector delta;
  Vector g;
  Matrix h;
  double v;
  bool expected;
  friend void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }
};

class StallTable : public ::testing::TestWithParam<StallCase> {};

// Box ±30 in both coordinates, as on the plain paths.
TEST_P(StallTable, Verdict) {
  const StallCase& c = GetParam();
  const std::vector<Bound> box = uniform_bounds(2, -30.0, 30.0);
  const double m = outer_math::max_abs_ignoring_nan(c.g);
  EXPECT_EQ(stall_verdict(c.x, c.delta, c.g, c.h, c.v, m, box), c.expected);
}

// Rows are arranged so that only the test named in the row can hold; the
// partner row shows the same test failing.
INSTANTIATE_TEST_SUITE_P(
    Cases, StallTable,
    ::testing::Values(
        // Test 1: the moving coordinate presses its upper bound, the other does not move.
        StallCase{"blocked_by_upper_bound", vec({30, 0}), vec({0.5, 0}), vec({-5, 3}), diag2(1, 1), 0, true},
        StallCase{"moving_away_from_bound", vec({30, 0}), vec({-0.5, 0}), vec({-5, 3}), diag2(1, 1), 0, false},
        StallCase{"zero_step_is_not_blocked", vec({30, 0}), vec({0, 0}), vec({-5, 3}), diag2(1, 1), 0, false},
        // 1e-10 from the bound: too far for test 1 (t = 3e-11), at the bound for test 2 (u = 3e-8).
        StallCase{"near_bound_not_pressing", vec({30 - 1e-10, 0}), vec({0.5, 0}), vec({-5, 3}), diag2(1, 1), 0,
                  false},
        StallCase{"near_bound_small_free_gradient", vec({30 - 1e-10, 0}), vec({0.5, 0}), vec({-5, 0.005}),
                  diag2(1, 1), 0, true},
        // Test 2 with V = 10 (s = 11): pinned coordinate's gradient excluded;
        // the free gradient must be below min(0.1·s, 0.01) = 0.01.
        StallCase{"pinned_at_upper_free_gradient_small", vec({30, 0}), vec({0, 0}), vec({-5, 0.005}), diag2(1, 1),
                  10, true},
        StallCase{"pinned_at_upper_free_gradient_not_negligible", vec({30, 0}), vec({0, 0}), vec({-5, 0.5}),
                  diag2(1, 1), 10, false},
        StallCase{"unpinned_at_upper_gradient_large", vec({30, 0}), vec({0, 0}), vec({5, 0.005}), diag2(1, 1), 10,
                  false},
        StallCase{"pinned_at_lower", vec({0, -30}), vec({0, 0}), vec({0.005, 5}), diag2(1, 1), 10, true},
        StallCase{"interior_point_small_gradient_not_enough", vec({0, 0}), vec({0, 0}), vec({0.01, 0.01}),
                  diag2(1, 1), 0, false},
        // Test 3: H = diag(0, 4); range gradient 0.2 fails, 0.005 holds,
        // although m = 3; 0.05 (below 0.1·s) is not negligible.
        StallCase{"flat_direction_range_gradient_large", vec({0, 0}), vec({0, 0}), vec({3, 0.2}), diag2(0, 4), 0,
                  false},
        StallCase{"flat_direction_range_gradient_not_negligible", vec({0, 0}), vec({0, 0}), vec({3, 0.05}),
                  diag2(0, 4), 0, false},
        StallCase{"flat_direction_range_gradient_small", vec({0, 0}), vec({0, 0}), vec({3, 0.005}), diag2(0, 4), 0,
                  true},
        StallCase{"non_finite_hessian_fails_flat_test", vec({0, 0}), vec({0, 0}), vec({0.05, 0.05}),
                  diag2(kNaN, 1), 0, false},
        // Test 4: m < 0.001 · (1 + |V|), strictly.
        StallCase{"small_gradient", vec({0, 0}), vec({0, 0}), vec({0.0009, 0}), diag2(1, 4), 0, true},
        StallCase{"gradient_at_threshold", vec({0, 0}), vec({0, 0}), vec({0.001, 0}), diag2(1, 4), 0, false},
        // A score of −2.5e6 (a fit of a million rows): the bounds of tests 2
        // to 4 stay at 0.01 instead of growing with |V| (to 2500 for test 4),
        // and test 1 does not read V.
        StallCase{"large_score_small_gradient", vec({0, 0}), vec({0, 0}), vec({0.009, 0}), diag2(1, 4), -2.5e6,
                  true},
        StallCase{"large_score_gradient_not_negligible", vec({0, 0}), vec({0, 0}), vec({8.0, 0}), diag2(1, 4),
                  -2.5e6, false},
        StallCase{"large_score_free_gradient_not_negligible", vec({30, 0}), vec({0, 0}), vec({-5, 0.5}),
                  diag2(1, 1), -2.5e6, false},
        StallCase{"large_score_range_gradient_not_negligible", vec({0, 0}), vec({0, 0}), vec({3, 0.5}),
                  diag2(0, 4), -2.5e6, false},
        StallCase{"large_score_blocked_step", vec({30, 0}), vec({0.5, 0}), vec({-5, 3}), diag2(1, 1), -2.5e6, true},
        // A NaN score leaves only test 1.
        StallCase{"nan_score_small_gradient", vec({0, 0}), vec({0, 0}), vec({0, 0}), diag2(0, 1), kNaN, false},
        StallCase{"nan_score_blocked_step", vec({30, 0}), vec({0.5, 0}), vec({0, 0}), diag2(1, 1), kNaN, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StallVerdict, LengthMismatchIsInternalFault) {
  const std::vector<Bound> box = uniform_bounds(1, -30.0, 30.0);
  EXPECT_THROW(stall_verdict(vec({0, 0}), vec({0, 0}), vec({0, 0}), diag2(1, 1), 0, 0, box), InternalFault);
}

}  // namespace
}  // namespace quarn
