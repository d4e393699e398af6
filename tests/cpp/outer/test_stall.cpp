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

// Box ±30 in both coordinates and the step unit 5, as on the plain paths.
TEST_P(StallTable, Verdict) {
  const StallCase& c = GetParam();
  const std::vector<Bound> box = uniform_bounds(2, -30.0, 30.0);
  EXPECT_EQ(stall_verdict(c.x, c.delta, c.g, c.h, c.v, box, vec({5, 5})), c.expected);
}

Matrix sym2(double a, double b, double d) {
  Matrix h(2, 2);
  h << a, b, b, d;
  return h;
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
        StallCase{"interior_point_small_gradient_not_enough", vec({0, 0}), vec({0, 0}), vec({0.05, 0.05}),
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
        // Test 4: the model's decrease within one step, ½gᵀH⁻¹g here (the
        // Newton step is inside the region), must be below 1e-3 nats:
        // 8e-4 and 1.25e-3.
        StallCase{"small_promise", vec({0, 0}), vec({0, 0}), vec({0.04, 0}), diag2(1, 4), 0, true},
        StallCase{"promise_above_threshold", vec({0, 0}), vec({0, 0}), vec({0.05, 0}), diag2(1, 4), 0, false},
        // A gradient above 0.01 is an optimum under strong curvature
        // (promised 2e-6), one below it none under weak curvature (a step of
        // 5 gains 0.0125).
        StallCase{"large_gradient_strong_curvature", vec({0, 0}), vec({0, 0}), vec({0.02, 0}), diag2(100, 100), 10,
                  true},
        StallCase{"small_gradient_weak_curvature", vec({0, 0}), vec({0, 0}), vec({0.005, 0}), diag2(0.001, 1), 10,
                  false},
        // A gradient below 0.01 is no optimum beside negative curvature (a
        // saddle) nor along a long flat valley, whatever the score's size
        // (the fit stops of a Poisson and a Gaussian tensor-product model).
        StallCase{"saddle_small_gradient", vec({5, 0.35}), vec({0, 0}), vec({-0.004, 0.0037}),
                  sym2(1.496, 0.4968, -0.1948), -3031.9, false},
        StallCase{"flat_valley_small_gradient", vec({2.9, 6.0}), vec({0, 0}), vec({-0.0043, -0.0091}),
                  sym2(0.6216, 0.0778, 0.01108), 213.0, false},
        // A coordinate pinned at its bound takes no part in test 4 (the free
        // gradient 0.05 fails test 2); one that may move inwards does.
        StallCase{"pinned_gradient_left_out", vec({30, 0}), vec({0, 0}), vec({-5, 0.05}), diag2(1, 100), 100, true},
        StallCase{"unpinned_gradient_counts", vec({30, 0}), vec({0, 0}), vec({5, 0.05}), diag2(1, 100), 100, false},
        // A score of −2.5e6 (a fit of a million rows): the bounds of tests 2
        // and 3 stay at 0.01 instead of growing with |V|, test 4 does not
        // read V (but for a NaN), nor does test 1.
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
  EXPECT_THROW(stall_verdict(vec({0, 0}), vec({0, 0}), vec({0, 0}), diag2(1, 1), 0, box, vec({5, 5})),
               InternalFault);
  const std::vector<Bound> box2 = uniform_bounds(2, -30.0, 30.0);
  EXPECT_THROW(stall_verdict(vec({0, 0}), vec({0, 0}), vec({0, 0}), diag2(1, 1), 0, box2, vec({5})), InternalFault);
}

// The model test does not depend on the coordinates' scales: coordinate i
// measured in units c_i (x/c, g·c, H·c c, bounds and step units /c) keeps
// every interior verdict that rests on it.
TEST(StallVerdict, ModelTestIsFreeOfTheCoordinatesScales) {
  struct Row {
    Vector g;
    Matrix h;
    double v;
  };
  const std::vector<Row> rows = {{vec({0.04, 0}), diag2(1, 4), 0},           {vec({0.05, 0}), diag2(1, 4), 0},
                                 {vec({0.02, 0.01}), sym2(100, 20, 50), 10}, {vec({0.005, 0}), diag2(0.001, 1), 10},
                                 {vec({-0.004, 0.0037}), sym2(1.496, 0.4968, -0.1948), -3031.9}};
  const Vector c = vec({0.1, 7.0});
  for (const Row& r : rows) {
    const Vector x = vec({1, -2});
    const std::vector<Bound> box = uniform_bounds(2, -30.0, 30.0);
    const bool verdict = stall_verdict(x, vec({0, 0}), r.g, r.h, r.v, box, vec({5, 5}));
    std::vector<Bound> scaled_box;
    for (Index i = 0; i < 2; ++i) scaled_box.push_back({-30.0 / c[i], 30.0 / c[i]});
    const Matrix scaled_h = c.asDiagonal() * r.h * c.asDiagonal();
    EXPECT_EQ(stall_verdict(x.cwiseQuotient(c), vec({0, 0}), r.g.cwiseProduct(c), scaled_h, r.v, scaled_box,
                            vec({5, 5}).cwiseQuotient(c)),
              verdict);
  }
}

}  // namespace
}  // namespace quarn
