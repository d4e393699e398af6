// The trust-region step of the outer search's quadratic model.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "core/fault.hpp"
#include "mock_policy.hpp"
#include "outer/trust_region.hpp"

namespace quarn {
namespace {

using test::vec;

// Change of the quadratic model from the current point; the constant term is left out, so d = 0
// gives 0 and a step's promised decrease is the negated value.
double model(const Vector& g, const Matrix& h, const Vector& d) { return g.dot(d) + 0.5 * d.dot(h * d); }

// The number of rows fixes both dimensions, and h starts uninitialised, so each row must hold as
// many entries as there are rows. Symmetry is up to the caller.
Matrix sym(std::initializer_list<std::initializer_list<double>> rows) {
  const Index n = static_cast<Index>(rows.size());
  Matrix h(n, n);
  Index i = 0;
  for (const auto& r : rows) {
    Index j = 0;
    for (double v : r) h(i, j++) = v;
    ++i;
  }
  return h;
}

// A step is the global minimiser of the model over ‖D⁻¹d‖ ≤ r exactly when,
// in the scaled coordinates u = D⁻¹d (g_u = Dg, H_u = DHD), some μ ≥ 0 gives
// (H_u + μI)u = −g_u with H_u + μI positive semidefinite and μ = 0 unless
// ‖u‖ = r.  The tolerances are rounding of the eigendecomposition and of the
// bisection on μ (relative 1e-15), scaled by the sizes involved.
void expect_global_minimiser(const Vector& g, const Matrix& h, const Vector& units, double r,
                             const TrustRegionStep& step) {
  const Vector u = step.delta.cwiseQuotient(units);
  const Vector gu = units.cwiseProduct(g);
  const Matrix hu = units.asDiagonal() * h * units.asDiagonal();
  // Bounds the norm of the model's gradient H_u u + g_u within the region. Times r it has the size
  // of a decrease, divided by r that of a curvature, hence the tolerances below.
  const double scale = gu.norm() + hu.norm() * r;
  // Fatal, because the multiplier worked out below means nothing for a step outside the region; it
  // ends this helper, not the calling test.
  ASSERT_LE(u.norm(), r * (1 + 1e-12));
  EXPECT_NEAR(step.length, u.norm(), 1e-14 * r);
  EXPECT_NEAR(step.decrease, -model(g, h, step.delta), 1e-12 * scale * r);
  // The band of 1e-9 is wider than the length slack of 1e-12, so a boundary step that rounding
  // left slightly short still gets its multiplier.
  const bool on_boundary = u.norm() > r * (1 - 1e-9);
  // Taking the product of (H_u + μI)u = −g_u with u and solving for μ. For H = diag(−1, 2), g =
  // (0, 1), u = (√(35/9), −1/3) it gives (35/9 + 1/9)/4 = 1.
  const double mu = on_boundary ? -u.dot(hu * u + gu) / u.squaredNorm() : 0.0;
  EXPECT_GE(mu, -1e-9 * scale / r);
  // The formula for μ only cancels the residual along u; this also demands that the part across u
  // vanishes.
  EXPECT_LE((hu * u + mu * u + gu).norm(), 1e-8 * scale);
  const Eigen::SelfAdjointEigenSolver<Matrix> eig(hu + mu * Matrix::Identity(g.size(), g.size()));
  // Separates the global minimiser from other stationary points on the boundary. In the hard case
  // the smallest eigenvalue is exactly 0, so rounding may put it slightly below.
  EXPECT_GE(eig.eigenvalues().minCoeff(), -1e-7 * scale / r);
}

struct Case {
  const char* name;
  Vector g;
  Matrix h;
  Vector units;
  double radius;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class TrustRegionTable : public ::testing::TestWithParam<Case> {};

TEST_P(TrustRegionTable, StepIsTheGlobalMinimiserWithinTheRegion) {
  const Case& c = GetParam();
  const Index n = c.g.size();
  const std::vector<Bound> box = uniform_bounds(n, -30.0, 30.0);
  const TrustRegionModel tr(Vector::Zero(n), c.g, c.h, box, c.units);
  expect_global_minimiser(c.g, c.h, c.units, c.radius, tr.step(c.radius));
}

// Both signs of curvature, and Newton steps on either side of the edge: scaled by the unit 5 their
// lengths are about 0.056 against radius 1 and 0.78 against 0.2. In nearly_hard_case μ exceeds 1
// by only about 5e-14, so dividing by μ − 1 is delicate.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrustRegionTable,
    ::testing::Values(
        Case{"newton_step_inside", vec({0.1, -0.2}), sym({{2, 0.5}, {0.5, 1}}), vec({5, 5}), 1.0},
        Case{"newton_step_outside", vec({3, -2}), sym({{2, 0.5}, {0.5, 1}}), vec({5, 5}), 0.2},
        Case{"indefinite", vec({-0.004, 0.0037}), sym({{1.496, 0.4968}, {0.4968, -0.1948}}), vec({5, 5}), 0.5},
        Case{"flat_valley", vec({-0.0043, -0.0091}), sym({{0.6216, 0.0778}, {0.0778, 0.01108}}), vec({5, 5}), 0.5},
        Case{"negative_definite", vec({1, 1, 1}), -Matrix::Identity(3, 3), vec({5, 1, 2}), 0.3},
        Case{"zero_curvature", vec({1e-3, -2e-3}), Matrix::Zero(2, 2), vec({5, 5}), 1.0},
        Case{"nearly_hard_case", vec({1e-13, 1}), sym({{-1, 0}, {0, 2}}), vec({1, 1}), 2.0},
        Case{"uneven_units", vec({0.3, -0.1, 0.02}), sym({{4, 1, 0}, {1, 0.5, 0.2}, {0, 0.2, -0.3}}), vec({5, 1, 2}),
             0.7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrustRegion, RandomModelsAgainstTheOptimalityConditions) {
  // The fixed seed repeats the same models on every run with a given standard library.
  std::mt19937_64 rng(17);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::uniform_real_distribution<double> ud(-3.0, 1.0);
  for (int trial = 0; trial < 200; ++trial) {
    const Index n = 1 + trial % 5;
    Matrix a(n, n);
    for (Index i = 0; i < n; ++i)
      for (Index j = 0; j < n; ++j) a(i, j) = nd(rng);
    // Symmetrising a Gaussian matrix leaves eigenvalues of either sign, so definite and indefinite
    // models both turn up.
    const Matrix h = 0.5 * (a + a.transpose());
    Vector g(n), units(n);
    for (Index i = 0; i < n; ++i) {
      // The exponent is uniform on −3 to 1, so gradient scales, units and radii each spread from
      // 0.001 to 10.
      g[i] = nd(rng) * std::pow(10.0, ud(rng));
      units[i] = std::pow(10.0, ud(rng));
    }
    const double r = std::pow(10.0, ud(rng));
    // Units and radius can both near 10, so a step may be almost 100 long and leave the ±30 box.
    // The conditions checked know no box; it matters here only for coordinates that start at a
    // bound.
    const TrustRegionModel tr(Vector::Zero(n), g, h, uniform_bounds(n, -30.0, 30.0), units);
    expect_global_minimiser(g, h, units, r, tr.step(r));
  }
}

TEST(TrustRegion, HardCaseGoesAlongTheLowestEigenvector) {
  // H = diag(−1, 2), g = (0, 1): no μ > 1 reaches the boundary of radius 2
  // (‖y(1)‖ = 1/3), so the step is (±√(4 − 1/9), −1/3), promising
  // 1/3 + ½(35/9 − 2/9) = 13/6.
  const Matrix h = sym({{-1, 0}, {0, 2}});
  const Vector g = vec({0, 1});
  const TrustRegionModel tr(Vector::Zero(2), g, h, uniform_bounds(2, -30, 30), vec({1, 1}));
  EXPECT_TRUE(tr.has_negative_curvature());
  const TrustRegionStep s = tr.step(2.0);
  // g has no component along the first axis, so both signs promise the same decrease and either is
  // accepted.
  EXPECT_NEAR(std::abs(s.delta[0]), std::sqrt(4.0 - 1.0 / 9.0), 1e-12);
  EXPECT_NEAR(s.delta[1], -1.0 / 3.0, 1e-12);
  EXPECT_NEAR(s.decrease, 13.0 / 6.0, 1e-12);
  expect_global_minimiser(g, h, vec({1, 1}), 2.0, s);
}

TEST(TrustRegion, CoordinatePinnedAtItsBoundIsHeld) {
  // Coordinate 0 at its upper bound with g < 0: descent would leave the box.
  // At its lower bound with the same g it may move inwards.
  const Matrix h = sym({{1, 0.5}, {0.5, 1}});
  const Vector g = vec({-2, 0.3});
  const std::vector<Bound> box = uniform_bounds(2, -30, 30);
  // The free coordinate's step of −0.3 is 0.06 step units, well inside radius 1, so the edge plays
  // no part.
  const TrustRegionStep held = TrustRegionModel(vec({30, 0}), g, h, box, vec({5, 5})).step(1.0);
  EXPECT_EQ(held.delta[0], 0.0);
  EXPECT_NEAR(held.delta[1], -0.3, 1e-12);  // the Newton step of the free coordinate alone
  const TrustRegionStep free = TrustRegionModel(vec({-30, 0}), g, h, box, vec({5, 5})).step(1.0);
  // With both coordinates free the Newton step is about (2.87, −1.73), or 0.67 step units, so
  // coordinate 0 moves up into the box.
  EXPECT_GT(free.delta[0], 0.0);
  // A NaN gradient entry holds its coordinate too.
  const TrustRegionStep nan_held =
      TrustRegionModel(vec({0, 0}), vec({std::numeric_limits<double>::quiet_NaN(), 0.3}), h, box, vec({5, 5}))
          .step(1.0);
  EXPECT_EQ(nan_held.delta[0], 0.0);
  EXPECT_NEAR(nan_held.delta[1], -0.3, 1e-12);
}

TEST(TrustRegion, NonFiniteHessianGivesSteepestDescentToTheEdge) {
  const Matrix h = sym({{std::numeric_limits<double>::infinity(), 0}, {0, 1}});
  const Vector g = vec({0.3, -0.4});
  const TrustRegionModel tr(vec({0, 0}), g, h, uniform_bounds(2, -30, 30), vec({1, 2}));
  EXPECT_FALSE(tr.has_negative_curvature());
  const TrustRegionStep s = tr.step(0.5);
  // u = −0.5·g_u/‖g_u‖ with g_u = (0.3, −0.8); d = D u.
  const Vector gu = vec({0.3, -0.8});
  const Vector expected = -0.5 * vec({1, 2}).cwiseProduct(gu) / gu.norm();
  EXPECT_NEAR(s.delta[0], expected[0], 1e-15);
  EXPECT_NEAR(s.delta[1], expected[1], 1e-15);
  // The decrease is the linear term alone, r‖g_u‖ ≈ 0.427; the unusable curvature does not enter.
  EXPECT_NEAR(s.decrease, 0.5 * gu.norm(), 1e-15);
}

TEST(TrustRegion, NoRadiusOrNoFreeCoordinateGivesTheZeroStep) {
  const TrustRegionModel tr(vec({0, 0}), vec({1, 1}), Matrix::Identity(2, 2), uniform_bounds(2, -30, 30),
                            vec({5, 5}));
  // NaN fails every ordered comparison, so it must end in the zero step just as 0 and −1 do.
  for (const double r : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    const TrustRegionStep s = tr.step(r);
    EXPECT_EQ(s.delta, Vector::Zero(2));
    EXPECT_EQ(s.decrease, 0.0);
  }
  // At the lower bound with g > 0 descent points out of the box, so the sole coordinate is held
  // and none is left free.
  const TrustRegionStep pinned =
      TrustRegionModel(vec({-30}), vec({1}), Matrix::Identity(1, 1), uniform_bounds(1, -30, 30), vec({5})).step(1.0);
  EXPECT_EQ(pinned.delta[0], 0.0);
  EXPECT_EQ(pinned.decrease, 0.0);
}

// Measuring coordinate i in units c_i (x/c, g·c, H·c c, step units /c) gives
// the same step in the new units and the same promised decrease.
TEST(TrustRegion, FreeOfTheCoordinatesScales) {
  const Vector g = vec({0.3, -0.1, 0.02});
  const Matrix h = sym({{4, 1, 0}, {1, 0.5, 0.2}, {0, 0.2, -0.3}});
  const Vector units = vec({5, 1, 2});
  const Vector c = vec({10.0, 0.01, 3.0});
  const TrustRegionStep a = TrustRegionModel(vec({1, 2, 3}), g, h, uniform_bounds(3, -30, 30), units).step(0.4);
  std::vector<Bound> box;
  for (Index i = 0; i < 3; ++i) box.push_back({-30.0 / c[i], 30.0 / c[i]});
  const TrustRegionStep b = TrustRegionModel(vec({1, 2, 3}).cwiseQuotient(c), g.cwiseProduct(c),
                                             c.asDiagonal() * h * c.asDiagonal(), box, units.cwiseQuotient(c))
                                .step(0.4);
  // Multiplying by c[i] brings the step back to the original units before comparing.
  for (Index i = 0; i < 3; ++i) EXPECT_NEAR(b.delta[i] * c[i], a.delta[i], 1e-12 * std::abs(a.delta[i]) + 1e-15);
  EXPECT_NEAR(b.decrease, a.decrease, 1e-12 * a.decrease);
  // The tolerance of 0 demands exact agreement: promised_decrease is the decrease of the step at
  // radius 1, one step unit.
  EXPECT_NEAR(promised_decrease(vec({1, 2, 3}), g, h, uniform_bounds(3, -30, 30), units),
              TrustRegionModel(vec({1, 2, 3}), g, h, uniform_bounds(3, -30, 30), units).step(1.0).decrease, 0.0);
}

TEST(TrustRegion, StepUnitsAreTheCapsOrTheMaxStep) {
  EXPECT_EQ(step_units(3, std::nullopt, 5.0), vec({5, 5, 5}));
  EXPECT_EQ(step_units(3, vec({5, 1, 2}), 7.0), vec({5, 1, 2}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(step_units(2, std::nullopt, nan), vec({1, 1}));
  EXPECT_EQ(step_units(2, std::nullopt, -3.0), vec({1, 1}));
  // The fallback works per coordinate and is 1, not the max step: neither the zero cap nor the
  // infinite one turns into 5.
  EXPECT_EQ(step_units(2, vec({0.0, std::numeric_limits<double>::infinity()}), 5.0), vec({1, 1}));
}

// A short gradient and a short vector of units must each be refused on construction, before any
// step is asked for.
TEST(TrustRegion, LengthMismatchIsInternalFault) {
  EXPECT_THROW(TrustRegionModel(vec({0, 0}), vec({0}), Matrix::Identity(2, 2), uniform_bounds(2, -1, 1), vec({1, 1})),
               InternalFault);
  EXPECT_THROW(TrustRegionModel(vec({0, 0}), vec({0, 0}), Matrix::Identity(2, 2), uniform_bounds(2, -1, 1), vec({1})),
               InternalFault);
}

}  // namespace
}  // namespace quarn
