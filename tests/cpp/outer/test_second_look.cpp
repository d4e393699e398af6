// The second look after the Newton search, on closed-form objectives with a
// plateau and with a second basin.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "mock_policy.hpp"
#include "outer/second_look.hpp"

namespace quarn {
namespace {

using test::MockEval;
using test::make_policy;
using test::MockPolicy;
using test::Objective;
using test::quadratic;
using test::vec;

double logistic(double t) { return 1.0 / (1.0 + std::exp(-t)); }

// One coordinate, V(ρ) = 3.2 − 0.8·L(ρ − 8) + exp(−(ρ − 2)²/4), L the
// logistic function: a plateau at 3.2 for small ρ (a smooth that
// interpolates), another at 2.4 for large ρ (a straight line), and a bump
// between them.  From ρ = 0 the descent leads down the bump's left side onto
// the higher plateau, where gradient and curvature vanish.
Objective plateau_behind_a_bump() {
  Objective obj;
  obj.f = [](const Vector& x) {
    const double r = x[0];
    return 3.2 - 0.8 * logistic(r - 8) + std::exp(-(r - 2) * (r - 2) / 4);
  };
  obj.grad = [](const Vector& x) -> Vector {
    const double r = x[0], l = logistic(r - 8), b = std::exp(-(r - 2) * (r - 2) / 4);
    return vec({-0.8 * l * (1 - l) - 0.5 * (r - 2) * b});
  };
  obj.hess = [](const Vector& x) -> Matrix {
    const double r = x[0], l = logistic(r - 8), b = std::exp(-(r - 2) * (r - 2) / 4);
    Matrix h(1, 1);
    h(0, 0) = -0.8 * l * (1 - l) * (1 - 2 * l) + ((r - 2) * (r - 2) / 4 - 0.5) * b;
    return h;
  };
  return obj;
}

// V = 2x² + w(y), w(y) = 0.3·(1 − exp(−y²/2)) − 2·exp(−(y + 8)²/2): a
// shallow basin at y = 0 (V ≈ 0) behind a barrier of about 0.3 from a deep
// one at y ≈ −8 (V ≈ −1.7).
Objective shallow_and_deep_basin() {
  Objective obj;
  obj.f = [](const Vector& x) {
    const double y = x[1];
    return 2 * x[0] * x[0] + 0.3 * (1 - std::exp(-y * y / 2)) - 2 * std::exp(-(y + 8) * (y + 8) / 2);
  };
  obj.grad = [](const Vector& x) -> Vector {
    const double y = x[1], a = std::exp(-y * y / 2), b = std::exp(-(y + 8) * (y + 8) / 2);
    return vec({4 * x[0], 0.3 * y * a + 2 * (y + 8) * b});
  };
  obj.hess = [](const Vector& x) -> Matrix {
    const double y = x[1], a = std::exp(-y * y / 2), b = std::exp(-(y + 8) * (y + 8) / 2);
    Matrix h = Matrix::Zero(2, 2);
    h(0, 0) = 4;
    h(1, 1) = 0.3 * (1 - y * y) * a + 2 * (1 - (y + 8) * (y + 8)) * b;
    return h;
  };
  return obj;
}

TEST(SecondLook, LeavesAPlateauForTheLowerRegimeBehindABump) {
  const Objective obj = plateau_behind_a_bump();
  MockPolicy alone = make_policy(obj, uniform_bounds(1, -30, 30));
  auto first = outer_newton(alone, vec({0}));
  ASSERT_TRUE(first.ok());
  ASSERT_LT(first.value().x[0], -2.0);  // the Newton search alone stops on the plateau
  EXPECT_NEAR(first.value().score, 3.2, 1e-3);

  MockPolicy p = make_policy(obj, uniform_bounds(1, -30, 30));
  auto r = outer_search(p, vec({0}), 1);
  ASSERT_TRUE(r.ok());
  const OuterResult& res = r.value();
  EXPECT_TRUE(res.converged);
  EXPECT_GT(res.x[0], 10.0);
  EXPECT_LT(res.score, 2.4 + 1e-3);
  EXPECT_LT(res.score, obj.f(res.x) + 1e-12);
  // The iterations of both searches are reported.
  EXPECT_GT(res.iterations, first.value().iterations);
}

TEST(SecondLook, LeavesAShallowBasinForADeeperOne) {
  const Objective obj = shallow_and_deep_basin();
  MockPolicy p = make_policy(obj, uniform_bounds(2, -30, 30));
  auto r = outer_search(p, vec({1, 0.5}), 2);
  ASSERT_TRUE(r.ok());
  const OuterResult& res = r.value();
  EXPECT_TRUE(res.converged);
  EXPECT_NEAR(res.x[1], -8.0, 0.05);
  EXPECT_NEAR(res.x[0], 0.0, 1e-5);
  EXPECT_LT(res.score, -1.69);
}

// V = 2x² + w(y), w(y) = 0.3·(1 − exp(−y²/2)) − 3·exp(−(y + 6)²/2) + 0.05·y²:
// a basin at y = 0 and a deeper, narrow one near y = −6 that falls between
// the second look's probes at −4 and −8, both of which score above the end.
Objective narrow_basin_between_probes() {
  Objective obj;
  obj.f = [](const Vector& x) {
    const double y = x[1];
    return 2 * x[0] * x[0] + 0.3 * (1 - std::exp(-y * y / 2)) - 3 * std::exp(-(y + 6) * (y + 6) / 2) + 0.05 * y * y;
  };
  obj.grad = [](const Vector& x) -> Vector {
    const double y = x[1], a = std::exp(-y * y / 2), b = std::exp(-(y + 6) * (y + 6) / 2);
    return vec({4 * x[0], 0.3 * y * a + 3 * (y + 6) * b + 0.1 * y});
  };
  obj.hess = [](const Vector& x) -> Matrix {
    const double y = x[1], a = std::exp(-y * y / 2), b = std::exp(-(y + 6) * (y + 6) / 2);
    Matrix h = Matrix::Zero(2, 2);
    h(0, 0) = 4;
    h(1, 1) = 0.3 * (1 - y * y) * a + 3 * (1 - (y + 6) * (y + 6)) * b + 0.1;
    return h;
  };
  return obj;
}

TEST(SecondLook, FindsANarrowBasinBetweenTwoProbes) {
  const Objective obj = narrow_basin_between_probes();
  // The probes themselves: both above the end at y = 0, the first far below
  // the end's quadratic model, the second rising again.
  EXPECT_GT(obj.f(vec({0, -4})), 0.5);
  EXPECT_GT(obj.f(vec({0, -8})), obj.f(vec({0, -4})) + 1.0);
  MockPolicy p = make_policy(obj, uniform_bounds(2, -30, 30));
  auto r = outer_search(p, vec({1, 0.5}), 2);
  ASSERT_TRUE(r.ok());
  const OuterResult& res = r.value();
  EXPECT_TRUE(res.converged);
  EXPECT_LT(res.x[1], -5.0);
  EXPECT_LT(res.score, -0.8);
  EXPECT_NEAR(res.x[0], 0.0, 1e-5);
}

TEST(SecondLook, AValleyBehindABarrierBetweenProbesIsScored) {
  // Two shapes of one coordinate y beside a bowl in x, each with its end at
  // y = 0 and a narrow valley beyond a barrier, between the way's probes:
  // w(y) = a·(1 − exp(−y²/(2s²))) − D·exp(−(y − c)²/(2u²)).  In the first
  // (valley at −6) the probes at −4 and −8 rise 1.18 and 1.37 nats, far less
  // than the end's curvature predicts but the second by less than the
  // first: the way bent down over the barrier, and the midpoint of the two
  // lies in the valley.  In the second (valley at −9.5) the probe at −8 lies
  // below both of its neighbours, −4 and −16, and the vertex of their
  // parabola lies in the valley (the midpoint of −4 and −8 does not).
  struct Case {
    double a, s, depth, centre, width;
  };
  for (const Case c : {Case{1.4, 2.0, 2.0, -6.0, 0.7}, Case{1.0, 2.0, 2.0, -9.5, 1.0}}) {
    SCOPED_TRACE(testing::Message() << "valley at " << c.centre);
    const double s2 = c.s * c.s, u2 = c.width * c.width;
    const auto w = [c, s2, u2](double y) {
      return c.a * (1 - std::exp(-y * y / (2 * s2))) - c.depth * std::exp(-(y - c.centre) * (y - c.centre) / (2 * u2));
    };
    Objective obj;
    obj.f = [w](const Vector& x) { return 2 * x[0] * x[0] + w(x[1]); };
    obj.grad = [c, s2, u2](const Vector& x) -> Vector {
      const double y = x[1], e = std::exp(-y * y / (2 * s2)), v = std::exp(-(y - c.centre) * (y - c.centre) / (2 * u2));
      return vec({4 * x[0], c.a * y / s2 * e + c.depth * (y - c.centre) / u2 * v});
    };
    obj.hess = [c, s2, u2](const Vector& x) -> Matrix {
      const double y = x[1], e = std::exp(-y * y / (2 * s2)), v = std::exp(-(y - c.centre) * (y - c.centre) / (2 * u2));
      Matrix h = Matrix::Zero(2, 2);
      h(0, 0) = 4;
      h(1, 1) = c.a / s2 * (1 - y * y / s2) * e + c.depth / u2 * (1 - (y - c.centre) * (y - c.centre) / u2) * v;
      return h;
    };
    // Neither probe is below the end, and the rule of a first probe far
    // below the model followed by a steeper rise does not apply.
    const double end = obj.f(vec({0, 0})), at4 = obj.f(vec({0, -4})) - end, at8 = obj.f(vec({0, -8})) - end;
    ASSERT_GT(at4, 0.0);
    ASSERT_GT(at8, 0.0);
    ASSERT_LT(at8 - at4, at4);
    MockPolicy alone = make_policy(obj, uniform_bounds(2, -30, 30));
    auto first = outer_newton(alone, vec({1, 0.5}));
    ASSERT_TRUE(first.ok());
    ASSERT_LT(std::abs(first.value().x[1]), 0.5);
    MockPolicy p = make_policy(obj, uniform_bounds(2, -30, 30));
    auto r = outer_search(p, vec({1, 0.5}), 2);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().converged);
    EXPECT_NEAR(r.value().x[1], c.centre, 0.5);
    EXPECT_LT(r.value().score, first.value().score - 0.5);
  }
}

// One coordinate y beside a bowl in x: a barrier of about a nat at y ≈ −4.5
// behind the end near y = 0, a narrow well of 0.8 at −10.5 beyond it and a
// steep wall from −13 on.  The way's probes at −4, −8 and −16 (from the end)
// bracket the well (−8 lies below both neighbours), but the wall makes the
// parabola through them lopsided: its vertex, near −7, scores above the end.
// Narrowing the bracket (its golden-section point on the longer side, −11)
// lands in the well.
TEST(SecondLook, ANarrowWellBesideASteepWallIsFoundByNarrowingTheBracket) {
  const auto bump = [](double y) { return std::exp(-(y + 4.5) * (y + 4.5) / 4.5); };
  const auto well = [](double y) { return std::exp(-(y + 10.5) * (y + 10.5) / 0.98); };
  Objective obj;
  obj.f = [&](const Vector& x) {
    const double y = x[1], wall = std::max(0.0, -13.0 - y), right = std::max(0.0, y);
    return 2 * x[0] * x[0] + bump(y) + 0.1 * right * right - 0.8 * well(y) + wall * wall;
  };
  obj.grad = [&](const Vector& x) -> Vector {
    const double y = x[1], wall = std::max(0.0, -13.0 - y), right = std::max(0.0, y);
    return vec({4 * x[0], -(y + 4.5) / 2.25 * bump(y) + 0.2 * right + 0.8 * (y + 10.5) / 0.49 * well(y) - 2 * wall});
  };
  obj.hess = [&](const Vector& x) -> Matrix {
    const double y = x[1];
    Matrix h = Matrix::Zero(2, 2);
    h(0, 0) = 4;
    h(1, 1) = ((y + 4.5) * (y + 4.5) / (2.25 * 2.25) - 1 / 2.25) * bump(y) + (y > 0 ? 0.2 : 0.0) -
              0.8 * ((y + 10.5) * (y + 10.5) / (0.49 * 0.49) - 1 / 0.49) * well(y) + (y < -13 ? 2.0 : 0.0);
    return h;
  };
  MockPolicy alone = make_policy(obj, uniform_bounds(2, -30, 30));
  auto first = outer_newton(alone, vec({1, 0.5}));
  ASSERT_TRUE(first.ok());
  const double end = first.value().x[1];
  ASSERT_LT(std::abs(end), 0.5);
  // The bracket, and the parabola's vertex above the end.
  const auto at = [&](double y) { return obj.f(vec({0, y})) - first.value().score; };
  ASSERT_LT(at(end - 8), at(end - 4));
  ASSERT_LT(at(end - 8), at(end - 16));
  ASSERT_GT(at(end - 8), 0.0);
  const std::optional<double> vertex =
      second_look_detail::bracketed_vertex(end - 4, at(end - 4), end - 8, at(end - 8), end - 16, at(end - 16));
  ASSERT_TRUE(vertex.has_value());
  ASSERT_GT(at(*vertex), 0.0);
  MockPolicy p = make_policy(obj, uniform_bounds(2, -30, 30));
  auto r = outer_search(p, vec({1, 0.5}), 2);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().converged);
  EXPECT_NEAR(r.value().x[1], -10.5, 0.3);
  EXPECT_LT(r.value().score, first.value().score - 0.5);
}

// One coordinate y beside a bowl in x: the end at y = 0 on a nearly flat
// floor (0.002·y²), a barrier at −10, a well 0.53 below the end at −13 and a
// wall from −15 on.  The way back towards the start scores 0.03, 0.54 and
// 4.51 at −4, −8 and −16: it rises steadily, brackets nothing, and rose far
// faster over its last step than up to it.  That step's midpoint, −12 (0.24
// above the end), lies below both its ends, and the bracket they make is
// narrowed into the well.
TEST(SecondLook, AWellInAWaysSteepLastStepIsFound) {
  const auto bump = [](double y) { return std::exp(-(y + 10) * (y + 10) / 4.5); };
  const auto well = [](double y) { return std::exp(-(y + 13) * (y + 13) / 1.28); };
  Objective obj;
  obj.f = [&](const Vector& x) {
    const double y = x[1], wall = std::max(0.0, -15.0 - y);
    return 2 * x[0] * x[0] + 0.002 * y * y + bump(y) - well(y) + 4 * wall * wall;
  };
  obj.grad = [&](const Vector& x) -> Vector {
    const double y = x[1], wall = std::max(0.0, -15.0 - y);
    return vec({4 * x[0], 0.004 * y - (y + 10) / 2.25 * bump(y) + (y + 13) / 0.64 * well(y) - 8 * wall});
  };
  obj.hess = [&](const Vector& x) -> Matrix {
    const double y = x[1];
    Matrix h = Matrix::Zero(2, 2);
    h(0, 0) = 4;
    h(1, 1) = 0.004 + ((y + 10) * (y + 10) / (2.25 * 2.25) - 1 / 2.25) * bump(y) -
              ((y + 13) * (y + 13) / (0.64 * 0.64) - 1 / 0.64) * well(y) + (y < -15 ? 8.0 : 0.0);
    return h;
  };
  MockPolicy alone = make_policy(obj, uniform_bounds(2, -30, 30));
  auto first = outer_newton(alone, vec({1, -2}));
  ASSERT_TRUE(first.ok());
  ASSERT_LT(std::abs(first.value().x[1]), 0.1);
  const auto at = [&](double y) { return obj.f(vec({0, y})) - first.value().score; };
  ASSERT_GT(at(-4), 0.0);
  ASSERT_GT(at(-8), at(-4));
  ASSERT_GT(at(-16), at(-8) + 4 * at(-8));
  ASSERT_LT(at(-16), 5.0);
  MockPolicy p = make_policy(obj, uniform_bounds(2, -30, 30));
  auto r = outer_search(p, vec({1, -2}), 2);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().converged);
  EXPECT_NEAR(r.value().x[1], -13.0, 0.3);
  EXPECT_LT(r.value().score, first.value().score - 0.4);
}

// One coordinate y beside a bowl in x: the end near y = 1 on a nearly flat
// floor, a broad barrier at −9 and, behind it, a basin 0.78 below the end at
// −19 with a wall from −22 on.  The way back towards the start scores 0.14,
// 0.89 and 0.54 four, eight and sixteen units from the end (and 1.04 at the
// midpoint of its bent last step): it turned down into its last probe and
// ran out of moves on the basin's wall, with nothing below the end.  The
// search from that probe reaches the basin.
TEST(SecondLook, ASearchStartsOnTheWallOfABasinAWayTurnedDownInto) {
  const auto bump = [](double y) { return std::exp(-(y + 9) * (y + 9) / 18.0); };
  const auto basin = [](double y) { return std::exp(-(y + 19) * (y + 19) / 4.5); };
  Objective obj;
  obj.f = [&](const Vector& x) {
    const double y = x[1], wall = std::max(0.0, -22.0 - y);
    return 2 * x[0] * x[0] + 0.002 * y * y + bump(y) - 1.5 * basin(y) + wall * wall;
  };
  obj.grad = [&](const Vector& x) -> Vector {
    const double y = x[1], wall = std::max(0.0, -22.0 - y);
    return vec({4 * x[0], 0.004 * y - (y + 9) / 9.0 * bump(y) + 1.5 * (y + 19) / 2.25 * basin(y) - 2 * wall});
  };
  obj.hess = [&](const Vector& x) -> Matrix {
    const double y = x[1];
    Matrix h = Matrix::Zero(2, 2);
    h(0, 0) = 4;
    h(1, 1) = 0.004 + ((y + 9) * (y + 9) / 81.0 - 1 / 9.0) * bump(y) -
              1.5 * ((y + 19) * (y + 19) / (2.25 * 2.25) - 1 / 2.25) * basin(y) + (y < -22 ? 2.0 : 0.0);
    return h;
  };
  MockPolicy alone = make_policy(obj, uniform_bounds(2, -30, 30));
  auto first = outer_newton(alone, vec({1, -2}));
  ASSERT_TRUE(first.ok());
  const double end = first.value().x[1];
  ASSERT_NEAR(end, 1.0, 0.1);
  const auto at = [&](double y) { return obj.f(vec({0, y})) - first.value().score; };
  ASSERT_GT(at(end - 8), at(end - 4));
  ASSERT_LT(at(end - 16), at(end - 8));
  ASSERT_GT(at(end - 16), 0.0);
  ASSERT_GT(at(end - 12), at(end - 8));
  MockPolicy p = make_policy(obj, uniform_bounds(2, -30, 30));
  auto r = outer_search(p, vec({1, -2}), 2);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().converged);
  EXPECT_NEAR(r.value().x[1], -19.0, 0.3);
  EXPECT_LT(r.value().score, first.value().score - 0.6);
}

// V = (y − x/2)² + g(x), g(x) = 0.6·(1 − exp(−x²/2)) − 2·exp(−(x + 5)²/2):
// two coordinates that trade their fit between them (the valley runs along
// y = x/2), with a shallow minimum at the origin and a well 1.4 lower at
// x ≈ −5 along the valley.  x is the flattest coordinate, but moved alone
// it climbs the valley's side: its probes at −4 and −8 rise by 3.4 and 16.
Objective a_well_along_a_diagonal_valley() {
  const auto well = [](double x) { return std::exp(-(x + 5) * (x + 5) / 2); };
  Objective obj;
  obj.f = [=](const Vector& v) {
    const double x = v[0], d = v[1] - 0.5 * x;
    return d * d + 0.6 * (1 - std::exp(-x * x / 2)) - 2 * well(x);
  };
  obj.grad = [=](const Vector& v) -> Vector {
    const double x = v[0], d = v[1] - 0.5 * x;
    return vec({-d + 0.6 * x * std::exp(-x * x / 2) + 2 * (x + 5) * well(x), 2 * d});
  };
  obj.hess = [=](const Vector& v) -> Matrix {
    const double x = v[0];
    Matrix h(2, 2);
    h(0, 0) = 0.5 + 0.6 * (1 - x * x) * std::exp(-x * x / 2) + 2 * (1 - (x + 5) * (x + 5)) * well(x);
    h(0, 1) = h(1, 0) = -1.0;
    h(1, 1) = 2.0;
    return h;
  };
  return obj;
}

TEST(SecondLook, AWellAlongTheValleyOfTwoCoupledCoordinatesIsFoundByTheProfileWay) {
  const Objective obj = a_well_along_a_diagonal_valley();
  MockPolicy alone = make_policy(obj, uniform_bounds(2, -30, 30));
  auto first = outer_newton(alone, vec({0.5, 0.5}));
  ASSERT_TRUE(first.ok());
  const Vector end = first.value().x;
  ASSERT_LT(end.norm(), 0.05);
  const auto rise = [&](double x, double y) { return obj.f(vec({x, y})) - first.value().score; };
  ASSERT_GT(rise(end[0] - 4, end[1]), 3.0);
  ASSERT_GT(rise(end[0] - 8, end[1]), 10.0);
  // x's profile way follows the valley: y moves half as far.
  const Matrix h = obj.hess(end);
  const std::optional<Vector> follow = profile_direction(obj.grad(end), h, 0);
  ASSERT_TRUE(follow.has_value());
  EXPECT_NEAR((*follow)[0], 1.0, 0.0);
  EXPECT_NEAR((*follow)[1], 0.5, 1e-9);

  MockPolicy p = make_policy(obj, uniform_bounds(2, -30, 30));
  auto r = outer_search(p, vec({0.5, 0.5}), 2);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().converged);
  EXPECT_NEAR(r.value().x[0], -5.0, 0.1);
  EXPECT_NEAR(r.value().x[1], -2.5, 0.1);
  EXPECT_LT(r.value().score, first.value().score - 1.0);
}

TEST(SecondLook, AProfileWayNeedsACouplingThatMovesAnotherCoordinate) {
  // The other coordinates follow −H_oo⁻¹·H_oi.
  const Matrix coupled{{1.1, -1.0}, {-1.0, 2.0}};
  const Vector level = Vector::Zero(2);
  for (const Index i : {0, 1}) {
    const std::optional<Vector> u = profile_direction(level, coupled, i);
    ASSERT_TRUE(u.has_value());
    const Index o = 1 - i;
    EXPECT_EQ((*u)[i], 1.0);
    EXPECT_NEAR((*u)[o], 1.0 / coupled(o, o), 1e-12);
  }
  const Matrix three{{0.5, 0.3, -0.2}, {0.3, 1.0, 0.1}, {-0.2, 0.1, 0.8}};
  const std::optional<Vector> u = profile_direction(Vector::Zero(3), three, 0);
  ASSERT_TRUE(u.has_value());
  EXPECT_NEAR((three * *u).tail(2).norm(), 0.0, 1e-12);  // the others' gradient stays at zero
  // A coordinate on a plateau does not follow: with the third one's
  // gradient and curvature below the plateau's, the second alone answers.
  Matrix flat_third = three;
  flat_third(2, 2) = 1e-4;
  const std::optional<Vector> held = profile_direction(Vector::Zero(3), flat_third, 0);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ((*held)[2], 0.0);
  EXPECT_NEAR((*held)[1], -0.3, 1e-12);
  // Nothing where another coordinate moves too little over the first move
  // (a weak coupling, or none), where H_oo is not positive definite, or
  // where there is no other coordinate.
  struct Case {
    Matrix h;
    Index i;
  };
  const std::vector<Case> none = {
      {Matrix{{1.0, 0.1}, {0.1, 1.0}}, 0},
      {Matrix{{1.0, 0.0}, {0.0, 1.0}}, 1},
      {Matrix{{1.0, 0.5, 0.2}, {0.5, 0.2, 1.0}, {0.2, 1.0, 0.2}}, 0},
      {Matrix{{0.3}}, 0},
  };
  for (const Case& c : none)
    EXPECT_FALSE(profile_direction(Vector::Zero(c.h.rows()), c.h, c.i).has_value()) << c.h;
  // Every other coordinate on a plateau: nothing follows.
  EXPECT_FALSE(profile_direction(level, Matrix{{1.1, -1.0}, {-1.0, 1e-3}}, 0).has_value());
  EXPECT_THROW((void)profile_direction(level, coupled, 2), InternalFault);
  EXPECT_THROW((void)profile_direction(level, coupled, -1), InternalFault);
  EXPECT_THROW((void)profile_direction(Vector::Zero(3), coupled, 0), InternalFault);
}

// V = a(x) + (y − b(x))²: a(x) = 0.3·(1 − exp(−x²/2)) + exp(−(x − 4)²/2) −
// 0.8·w(x) + 0.05·max(0, x − 10)², b(x) = 0.92·w(x), w(x) = exp(−(x − 8)²/8).
// A shallow minimum at the origin, and behind a barrier at x = 4 a basin at
// x = 8 that lies 0.5 lower only with y moved to b(8) = 0.92: with y held
// at 0 it stands 0.35 above the end.  The coordinates are uncoupled at the
// end, so no profile way runs.
TEST(SecondLook, ASearchStartsFromABracketsLowestPointThatGainsNothingAlone) {
  const auto w = [](double x) { return std::exp(-(x - 8) * (x - 8) / 8); };
  Objective obj;
  obj.f = [=](const Vector& v) {
    const double x = v[0], m = std::max(0.0, x - 10), d = v[1] - 0.92 * w(x);
    return 0.3 * (1 - std::exp(-x * x / 2)) + std::exp(-(x - 4) * (x - 4) / 2) - 0.8 * w(x) + 0.05 * m * m + d * d;
  };
  obj.grad = [=](const Vector& v) -> Vector {
    const double x = v[0], m = std::max(0.0, x - 10), d = v[1] - 0.92 * w(x);
    const double a1 = 0.3 * x * std::exp(-x * x / 2) - (x - 4) * std::exp(-(x - 4) * (x - 4) / 2) +
                      0.2 * (x - 8) * w(x) + 0.1 * m;
    const double b1 = -0.23 * (x - 8) * w(x);
    return vec({a1 - 2 * d * b1, 2 * d});
  };
  obj.hess = [=](const Vector& v) -> Matrix {
    const double x = v[0], d = v[1] - 0.92 * w(x);
    const double a2 = 0.3 * (1 - x * x) * std::exp(-x * x / 2) +
                      ((x - 4) * (x - 4) - 1) * std::exp(-(x - 4) * (x - 4) / 2) + 0.2 * w(x) -
                      0.05 * (x - 8) * (x - 8) * w(x) + (x > 10 ? 0.1 : 0.0);
    const double b1 = -0.23 * (x - 8) * w(x), b2 = -0.23 * w(x) + 0.0575 * (x - 8) * (x - 8) * w(x);
    Matrix h(2, 2);
    h(0, 0) = a2 + 2 * b1 * b1 - 2 * d * b2;
    h(0, 1) = h(1, 0) = -2 * b1;
    h(1, 1) = 2.0;
    return h;
  };
  MockPolicy alone = make_policy(obj, uniform_bounds(2, -30, 30));
  auto first = outer_newton(alone, vec({0.5, 0.1}));
  ASSERT_TRUE(first.ok());
  const Vector end = first.value().x;
  ASSERT_LT(end.norm(), 0.05);
  const auto rise = [&](double x) { return obj.f(vec({x, end[1]})) - first.value().score; };
  ASSERT_GT(rise(end[0] + 4), 1.0);
  ASSERT_NEAR(rise(end[0] + 8), 0.35, 0.02);
  ASSERT_GT(rise(end[0] + 16), 2.0);
  ASSERT_FALSE(profile_direction(obj.grad(end), obj.hess(end), 0).has_value());

  MockPolicy p = make_policy(obj, uniform_bounds(2, -30, 30));
  auto r = outer_search(p, vec({0.5, 0.1}), 2);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().converged);
  EXPECT_NEAR(r.value().x[0], 8.0, 0.2);
  EXPECT_NEAR(r.value().x[1], 0.92, 0.05);
  EXPECT_LT(r.value().score, first.value().score - 0.45);
}

TEST(SecondLook, TheRulesForPointsBetweenProbes) {
  using second_look_detail::bent_down_between;
  using second_look_detail::bracketed_vertex;
  // The secant from the probe to the next is less steep than from the end
  // to the probe; a steadily rising basin and a way that levelled off are not.
  EXPECT_TRUE(bent_down_between(0.0, 4.0, 0.7, 4.0, 1.2));
  EXPECT_TRUE(bent_down_between(0.0, -4.0, 1.9, -4.0, 0.1));
  EXPECT_FALSE(bent_down_between(0.0, 4.0, 0.7, 4.0, 3.0));
  EXPECT_FALSE(bent_down_between(0.0, 4.0, 0.7, 4.0, 0.72));
  EXPECT_FALSE(bent_down_between(0.0, 4.0, -0.1, 4.0, -0.05));
  // A parabola through three points recovers its own vertex, either way along.
  for (const double sign : {1.0, -1.0}) {
    const auto f = [sign](double t) { return 0.3 * (t - sign * 5.2) * (t - sign * 5.2) - 1.0; };
    const std::optional<double> v = bracketed_vertex(sign * 4, f(sign * 4), sign * 6, f(sign * 6), sign * 10,
                                                     f(sign * 10));
    ASSERT_TRUE(v.has_value());
    EXPECT_NEAR(*v, sign * 5.2, 1e-12);
  }
  // No bracket, or a vertex on top of the middle point: nothing.
  EXPECT_FALSE(bracketed_vertex(0, 1, 4, 2, 8, 3).has_value());
  EXPECT_FALSE(bracketed_vertex(0, 1, 4, 0, 8, 1).has_value());
  // A bracket is searched only where both sides rise kProbeGain over its
  // middle; a point inside it narrows it, and the next point lies in its
  // longer side: the parabola's vertex where that is well inside, else the
  // golden-section point.
  using second_look_detail::Bracket;
  EXPECT_FALSE((Bracket{-4, 0.305, -8, 0.3, -16, 9.0}.deep()));
  Bracket b{-4, 1.0, -8, 0.3, -16, 9.0};
  ASSERT_TRUE(b.deep());
  b.take(-7.0, 0.5);  // above the middle, on the side of a: a moves in
  EXPECT_EQ(b.ta, -7.0);
  EXPECT_EQ(b.tb, -8.0);
  const std::optional<double> next = b.next();
  ASSERT_TRUE(next.has_value());
  EXPECT_NEAR(*next, -8.0 - 0.3819660112501051 * 8.0, 1e-12);  // the lopsided vertex sits near the middle
  b.take(*next, 0.1);  // below the middle: it becomes the middle, the old middle the side of a
  EXPECT_EQ(b.ta, -8.0);
  EXPECT_EQ(b.tb, *next);
  EXPECT_EQ(b.tc, -16.0);
  b.take(-20.0, -5.0);  // outside the bracket: ignored
  EXPECT_EQ(b.tc, -16.0);
}

TEST(SecondLook, ProbesOnlyTheSmoothingCoordinates) {
  // With the second coordinate not a smoothing parameter, its deeper basin is
  // not looked for.
  const Objective obj = shallow_and_deep_basin();
  MockPolicy p = make_policy(obj, uniform_bounds(2, -30, 30));
  auto r = outer_search(p, vec({1, 0.5}), 1);
  ASSERT_TRUE(r.ok());
  EXPECT_NEAR(r.value().x[1], 0.0, 1e-4);
  for (const Vector& t : p.trials) EXPECT_GT(t[1], -3.0);
}

TEST(SecondLook, AnOptimumThatIsTheLowestPointCostsOnlyTheProbes) {
  // A convex quadratic over three coordinates: the result is the Newton
  // search's, with no further full evaluation.  The steep coordinate
  // (curvature 4: 32 nats within 4 units) is probed once, upwards, where its
  // curvature predicts 10 nats (√5 units), and left there; the one of
  // curvature 1 rises 8 nats at ±4 and is left there; the one of curvature
  // 0.5 rises 4 nats at ±4 and is probed at ±8 too.
  const Objective obj = quadratic(Matrix(vec({4.0, 0.5, 1.0}).asDiagonal()), vec({1, -2, 3}), 7.0);
  MockPolicy alone = make_policy(obj, uniform_bounds(3, -30, 30));
  auto first = outer_newton(alone, vec({0, 0, 0}));
  MockPolicy p = make_policy(obj, uniform_bounds(3, -30, 30));
  auto r = outer_search(p, vec({0, 0, 0}), 3);
  ASSERT_TRUE(first.ok() && r.ok());
  EXPECT_EQ(r.value().x, first.value().x);
  EXPECT_EQ(r.value().score, first.value().score);
  EXPECT_EQ(r.value().iterations, first.value().iterations);
  EXPECT_TRUE(r.value().converged);
  EXPECT_EQ(p.evaluated.size(), alone.evaluated.size());
  ASSERT_EQ(p.trials.size(), alone.trials.size() + 7);
  EXPECT_EQ(p.counters.line_search_trials, alone.counters.line_search_trials + 7);
  std::vector<Vector> moves;
  for (std::size_t i = alone.trials.size(); i < p.trials.size(); ++i) moves.push_back(p.trials[i] - r.value().x);
  const std::vector<Vector> expected{vec({0, -4, 0}), vec({0, -8, 0}), vec({0, 4, 0}),       vec({0, 8, 0}),
                                     vec({0, 0, -4}), vec({0, 0, 4}),  vec({std::sqrt(5.0), 0, 0})};
  ASSERT_EQ(moves.size(), expected.size());
  for (std::size_t i = 0; i < moves.size(); ++i) EXPECT_LT((moves[i] - expected[i]).norm(), 1e-12) << i;
}

// Two smooths of noise, each on the shoulder of its straight line's plateau,
// which the criterion nears like e^(−ρ): V = 0.007·(e^(4 − a) + e^(4 − b)).
// Under a loose gradient test (that of the families with an estimated
// scale) the search ends at (4, 4) at once: one limited step promises
// 0.007.  Each coordinate alone gains 0.007 at most, under the least gain
// that starts a search; together 0.014.
Objective two_shoulders() {
  Objective obj;
  obj.f = [](const Vector& x) { return 0.007 * (std::exp(4 - x[0]) + std::exp(4 - x[1])); };
  obj.grad = [](const Vector& x) -> Vector { return vec({-0.007 * std::exp(4 - x[0]), -0.007 * std::exp(4 - x[1])}); };
  obj.hess = [](const Vector& x) -> Matrix {
    return Matrix(vec({0.007 * std::exp(4 - x[0]), 0.007 * std::exp(4 - x[1])}).asDiagonal());
  };
  return obj;
}

TEST(SecondLook, TwoShouldersThatGainLittleAloneAreLeftTogether) {
  const Objective obj = two_shoulders();
  MockPolicy alone = make_policy(obj, uniform_bounds(2, -30, 30));
  alone.opts.grad_tol = 1e-2;
  auto first = outer_newton(alone, vec({4, 4}));
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first.value().x, vec({4, 4}));  // the search alone stays on the shoulders

  MockPolicy p = make_policy(obj, uniform_bounds(2, -30, 30));
  p.opts.grad_tol = 1e-2;
  auto r = outer_search(p, vec({4, 4}), 2);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().converged);
  EXPECT_LT(r.value().score, 0.001);
  EXPECT_GT(r.value().x[0], 7.0);
  EXPECT_GT(r.value().x[1], 7.0);
  // Each coordinate alone, moved to its limit, gains less than the least
  // gain that starts a search.
  EXPECT_GT(obj.f(vec({30, 4})), first.value().score - second_look_detail::kProbeGain);
}

TEST(SecondLook, TheCornerMovesEveryLeaningCoordinateWhenTheyGainEnoughTogether) {
  using second_look_detail::kFirstMove;
  const std::vector<Bound> box = uniform_bounds(3, -30, 30);
  const Vector x = vec({1, 20, -2});
  // Coordinate 0 a minimum of its own, 1 and 2 shoulders of plateaus whose
  // gradients fall upwards (|g| + |H| under the least gain).
  Matrix h = Matrix::Zero(3, 3);
  h(0, 0) = 2.0;
  h(1, 1) = 0.003;
  h(2, 2) = 0.003;
  const Vector g = vec({0.0, -0.006, -0.006});
  struct Case {
    const char* what;
    std::vector<LeaningProbe> leaning;
    std::vector<ProbedWay> probed;
    Index smoothing;
    std::optional<Vector> corner;
  };
  const std::vector<Case> cases{
      {"two probes that gain enough together", {{1, 24, 0.006}, {2, 2, 0.005}}, {{1, true}, {2, true}}, 3,
       vec({1, 24, 2})},
      {"two probes that do not", {{1, 24, 0.004}, {2, 2, 0.005}}, {{1, true}, {2, true}}, 3, std::nullopt},
      {"a probe and an unprobed shoulder, moved two first moves", {{2, 6, 0.007}}, {{2, true}}, 3, vec({1, 28, 6})},
      {"a shoulder already probed that way counts nothing", {{2, 6, 0.007}}, {{1, true}, {2, true}}, 3, std::nullopt},
      {"two unprobed shoulders alone", {}, {}, 3, vec({1, 20 + 2 * kFirstMove, -2 + 2 * kFirstMove})},
      {"a shoulder past the smoothing coordinates stays", {{1, 24, 0.008}}, {}, 2, std::nullopt},
      {"one coordinate is no corner", {{1, 24, 0.02}}, {{2, true}}, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Vector> got = corner_probe(x, g, h, c.smoothing, c.leaning, c.probed, box);
    ASSERT_EQ(got.has_value(), c.corner.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(*got, *c.corner) << c.what;
    }
  }
  // A shoulder's move stops at the box; at its bound it does not move, and
  // one coordinate is left.
  EXPECT_EQ(corner_probe(vec({1, 25, -2}), g, h, 3, std::vector<LeaningProbe>{{2, 6, 0.007}},
                         std::vector<ProbedWay>{{2, true}}, box),
            vec({1, 30, 6}));
  EXPECT_FALSE(corner_probe(vec({1, 30, -2}), g, h, 3, std::vector<LeaningProbe>{{2, 6, 0.02}},
                            std::vector<ProbedWay>{{2, true}}, box)
                   .has_value());
  EXPECT_THROW((void)corner_probe(x, g, h, 3, std::vector<LeaningProbe>{{3, 0, 0.1}}, {}, box), InternalFault);
  EXPECT_THROW((void)corner_probe(x, vec({0, 0}), h, 3, {}, {}, box), InternalFault);
}

TEST(SecondLook, ProbesStayInTheBoxAndSkipMovesItCancels) {
  // The minimum sits on the upper bound of the only coordinate: the upward
  // probes are cancelled by the box, the downward one is scored (and rises
  // 48 nats, which ends that way).
  const Objective obj = quadratic(Matrix(vec({1.0}).asDiagonal()), vec({40}), 0.0);
  MockPolicy p = make_policy(obj, uniform_bounds(1, -30, 30));
  auto r = outer_search(p, vec({0}), 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().x[0], 30.0);
  ASSERT_FALSE(p.trials.empty());
  EXPECT_EQ(p.trials.back()[0], 26.0);
  for (const Vector& t : p.trials) EXPECT_LE(t[0], 30.0);
}

TEST(SecondLook, ALowerProbeThatNoSearchCanSettleLeavesTheFitUnconverged) {
  // The deeper basin's points score as trials, but their full evaluation
  // fails: the second search cannot start, and the first end, now known not
  // to be the lowest point, is reported without the converged flag.
  const Objective obj = shallow_and_deep_basin();
  MockPolicy p = make_policy(obj, uniform_bounds(2, -30, 30));
  p.full = [obj](const Vector& x) -> Result<MockEval> {
    if (x[1] < -3) return QuarnError::singular_system("no factor");
    return MockEval{obj.f(x), obj.grad(x), obj.hess(x)};
  };
  auto r = outer_search(p, vec({1, 0.5}), 2);
  ASSERT_TRUE(r.ok());
  EXPECT_NEAR(r.value().x[1], 0.0, 1e-4);
  EXPECT_FALSE(r.value().converged);
}

// A policy whose trials start from (and replace) a kept state, as the
// scaled-t and ocat criteria keep their last linear predictor.
struct StatefulPolicy : MockPolicy {
  double kept = 0.0;
  std::vector<double> seen;  // the kept state each trial started from
  double save_trial_state() const { return kept; }
  void restore_trial_state(double v) { kept = v; }
  Result<double> trial_score(const Vector& x) {
    seen.push_back(kept);
    kept = x[0];
    return MockPolicy::trial_score(x);
  }
};

TEST(SecondLook, EveryProbeStartsFromTheEndPointsStateAndLeavesItAsItWas) {
  const Objective obj = quadratic(Matrix(vec({1.0, 2.0}).asDiagonal()), vec({1, 2}), 0.0);
  StatefulPolicy p;
  p.use(obj);
  p.box = uniform_bounds(2, -30, 30);
  auto r = outer_search(p, vec({0, 0}), 2);
  ASSERT_TRUE(r.ok());
  // Only the first coordinate (curvature 1) is probed, once each way.
  const std::size_t search_trials = p.seen.size() - 2;
  const double at_end = search_trials > 0 ? p.seen[search_trials] : 0.0;
  for (std::size_t i = search_trials; i < p.seen.size(); ++i) EXPECT_EQ(p.seen[i], at_end);
  EXPECT_EQ(p.kept, at_end);
}

TEST(SecondLook, ProbeCoordinatesAreTheFlattestSmoothingOnes) {
  // Curvatures above 1.25 (a rise of 10 nats within 4 units) are not probed;
  // a negative one is.
  Matrix h = Matrix(vec({1.0, -3.0, std::nan(""), 0.0, 1e-9, 2.0}).asDiagonal());
  EXPECT_EQ(probe_coordinates(h, 6), (std::vector<Index>{3, 4}));
  EXPECT_EQ(probe_coordinates(h, 3), (std::vector<Index>{0, 1}));
  EXPECT_EQ(probe_coordinates(h, 1), (std::vector<Index>{0}));
  EXPECT_TRUE(probe_coordinates(Matrix(vec({2.0, 1.3}).asDiagonal()), 2).empty());
  EXPECT_TRUE(probe_coordinates(h, 0).empty());
  EXPECT_THROW((void)probe_coordinates(h, 7), InternalFault);
}

// V = 2·exp(−x₀) + 2·exp(−x₁) + w(x₂), w(y) = 0.3·(1 − exp(−y²/2)) − L(y − 8),
// L the logistic function: two smooths that run onto the plateau of their
// straight lines, flatter than anything else at the end, and a third in a
// shallow basin at y = 0 (curvature 0.3) beside the lower plateau of its
// straight line (0.7 lower, behind a barrier of about 0.3).
Objective plateaus_beside_a_shallow_basin() {
  Objective obj;
  obj.f = [](const Vector& x) {
    const double y = x[2];
    return 2 * std::exp(-x[0]) + 2 * std::exp(-x[1]) + 0.3 * (1 - std::exp(-y * y / 2)) - logistic(y - 8);
  };
  obj.grad = [](const Vector& x) -> Vector {
    const double y = x[2], a = std::exp(-y * y / 2), l = logistic(y - 8);
    return vec({-2 * std::exp(-x[0]), -2 * std::exp(-x[1]), 0.3 * y * a - l * (1 - l)});
  };
  obj.hess = [](const Vector& x) -> Matrix {
    const double y = x[2], a = std::exp(-y * y / 2), l = logistic(y - 8);
    Matrix h = Matrix::Zero(3, 3);
    h(0, 0) = 2 * std::exp(-x[0]);
    h(1, 1) = 2 * std::exp(-x[1]);
    h(2, 2) = 0.3 * (1 - y * y) * a - l * (1 - l) * (1 - 2 * l);
    return h;
  };
  return obj;
}

TEST(SecondLook, AShallowBasinBesideFlatterPlateausIsStillProbed) {
  const Objective obj = plateaus_beside_a_shallow_basin();
  MockPolicy alone = make_policy(obj, uniform_bounds(3, -30, 30));
  auto first = outer_newton(alone, vec({0, 0, 0.5}));
  ASSERT_TRUE(first.ok());
  ASSERT_NEAR(first.value().x[2], 0.0, 0.05);  // the Newton search alone stays in the shallow basin

  MockPolicy p = make_policy(obj, uniform_bounds(3, -30, 30));
  auto r = outer_search(p, vec({0, 0, 0.5}), 3);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().converged);
  EXPECT_GT(r.value().x[2], 12.0);
  EXPECT_LT(r.value().score, first.value().score - 0.6);
}

TEST(SecondLook, EverySmoothInAMinimumOfItsOwnIsMovedOnceToHeavierSmoothing) {
  // Two flatter bowls take the two full probes; the third smooth's basin at
  // y ≈ 0.2, w(y) = 0.3·(1 − exp(−y²/2)) − L(y − 3), lies beside its lower
  // plateau (−0.7 at large y), which one move of 4 to heavier smoothing
  // already reaches below the end.
  Objective obj;
  const auto w = [](double y) { return 0.3 * (1 - std::exp(-y * y / 2)) - logistic(y - 3); };
  obj.f = [w](const Vector& x) { return 0.05 * x[0] * x[0] + 0.05 * x[1] * x[1] + 2 * std::exp(-x[2]) + w(x[3]); };
  obj.grad = [](const Vector& x) -> Vector {
    const double y = x[3], l = logistic(y - 3);
    return vec({0.1 * x[0], 0.1 * x[1], -2 * std::exp(-x[2]), 0.3 * y * std::exp(-y * y / 2) - l * (1 - l)});
  };
  obj.hess = [](const Vector& x) -> Matrix {
    const double y = x[3], l = logistic(y - 3);
    Matrix h = Matrix::Zero(4, 4);
    h(0, 0) = h(1, 1) = 0.1;
    h(2, 2) = 2 * std::exp(-x[2]);
    h(3, 3) = 0.3 * (1 - y * y) * std::exp(-y * y / 2) - l * (1 - l) * (1 - 2 * l);
    return h;
  };
  MockPolicy alone = make_policy(obj, uniform_bounds(4, -30, 30));
  auto first = outer_newton(alone, vec({1, 1, 0, 0.5}));
  ASSERT_TRUE(first.ok());
  ASSERT_LT(first.value().x[3], 1.0);  // the Newton search alone stays in the wiggly basin

  MockPolicy p = make_policy(obj, uniform_bounds(4, -30, 30));
  auto r = outer_search(p, vec({1, 1, 0, 0.5}), 4);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().converged);
  EXPECT_GT(r.value().x[3], 8.0);
  EXPECT_LT(r.value().score, first.value().score - 0.6);
}

TEST(SecondLook, ASteeperSmoothIsProbedTowardsHeavierSmoothingWithAShorterMove) {
  // y's minimum at 0 curves by 1.6, above the cut for the full probes; its
  // straight line's basin at y = 7 lies 3.4 lower behind a barrier of 1.6.
  // w(y) = 1.6·(1 − exp(−y²/2)) − 5·exp(−(y − 7)²/9).
  Objective obj;
  obj.f = [](const Vector& x) {
    const double y = x[1];
    return 2 * x[0] * x[0] + 1.6 * (1 - std::exp(-y * y / 2)) - 5 * std::exp(-(y - 7) * (y - 7) / 9);
  };
  obj.grad = [](const Vector& x) -> Vector {
    const double y = x[1], a = std::exp(-y * y / 2), b = std::exp(-(y - 7) * (y - 7) / 9);
    return vec({4 * x[0], 1.6 * y * a + 10 * (y - 7) / 9 * b});
  };
  obj.hess = [](const Vector& x) -> Matrix {
    const double y = x[1], a = std::exp(-y * y / 2), b = std::exp(-(y - 7) * (y - 7) / 9);
    Matrix h = Matrix::Zero(2, 2);
    h(0, 0) = 4;
    h(1, 1) = 1.6 * (1 - y * y) * a + 10.0 / 9 * (1 - 2 * (y - 7) * (y - 7) / 9) * b;
    return h;
  };
  MockPolicy alone = make_policy(obj, uniform_bounds(2, -30, 30));
  auto first = outer_newton(alone, vec({1, 0.5}));
  ASSERT_TRUE(first.ok());
  ASSERT_LT(std::abs(first.value().x[1]), 0.5);
  const Matrix h = obj.hess(first.value().x);
  ASSERT_GT(h(1, 1), second_look_detail::kSteepCurvature);

  // Both coordinates are steeper than the cut: each is moved up only, from
  // where its curvature predicts a rise of twice the steep rise.
  const std::vector<ProbeWay> ways = probe_ways(first.value().x, vec({1, 0.5}), obj.grad(first.value().x), h, 2);
  ASSERT_EQ(ways.size(), 2u);
  for (const ProbeWay& way : ways) {
    EXPECT_EQ(way.sign, 1.0);
    const double c = h(way.coordinate, way.coordinate);
    EXPECT_NEAR(0.5 * c * way.first_move * way.first_move, 2 * second_look_detail::kSteepRise, 1e-9);
  }
  // Steeper still, the move is shorter than a unit of ρ: no probe.
  EXPECT_TRUE(probe_ways(vec({0}), vec({0}), vec({0}), Matrix{{25.0}}, 1).empty());

  MockPolicy p = make_policy(obj, uniform_bounds(2, -30, 30));
  auto r = outer_search(p, vec({1, 0.5}), 2);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().converged);
  EXPECT_NEAR(r.value().x[1], 7.0, 0.2);
  EXPECT_LT(r.value().score, first.value().score - 3.0);
}

TEST(SecondLook, APlateauIsProbedOnlyOnTheWayOffIt) {
  // Both plateau coordinates were reached from below, so only moves down
  // from the end are scored; the shallow basin's coordinate is probed both
  // ways.  Every probe of the first round is one of the ways named.
  const Objective obj = plateaus_beside_a_shallow_basin();
  MockPolicy alone = make_policy(obj, uniform_bounds(3, -30, 30));
  auto first = outer_newton(alone, vec({0, 0, 0.5}));
  ASSERT_TRUE(first.ok());
  const Vector end = first.value().x;
  ASSERT_GT(end[0], 5.0);
  ASSERT_GT(end[1], 5.0);
  const Matrix h = obj.hess(end);
  const std::vector<ProbeWay> ways = probe_ways(end, vec({0, 0, 0.5}), obj.grad(end), h, 3);
  ASSERT_EQ(ways.size(), 4u);
  EXPECT_EQ(ways[0].coordinate, 2);
  EXPECT_EQ(ways[1].coordinate, 2);
  EXPECT_EQ(ways[0].sign * ways[1].sign, -1.0);
  for (std::size_t i = 2; i < ways.size(); ++i) {
    EXPECT_LT(ways[i].coordinate, 2);
    EXPECT_EQ(ways[i].sign, -1.0);
  }
  // A plateau coordinate that never moved from its start is probed both ways.
  Vector start = end;
  EXPECT_EQ(probe_ways(end, start, obj.grad(end), h, 2).size(), 4u);
  EXPECT_THROW((void)probe_ways(end, vec({0, 0}), obj.grad(end), h, 3), InternalFault);
}

// V(ρ, s) = (s² − 9)²/81 + b(s)·(−½ − ½·exp(−ρ²/8)), b(s) = exp(−(s + 3)²/2):
// a double well in the shape coordinate s, whose well at s = 3 all but
// ignores ρ (b(3) = e⁻¹⁸: every ρ is a plateau there) while the one at s ≈ −3
// falls to about −1 at ρ = 0.  From (10, 2.5) the search settles in the upper
// well with ρ on its plateau.
//
// With `sign` +1 the well at s = −3 is a bump instead: it rises by ½ over
// the two flat ends.
Objective shape_well_beside_a_plateau(double sign = -1.0) {
  Objective obj;
  obj.f = [sign](const Vector& x) {
    const double r = x[0], s = x[1];
    return (s * s - 9) * (s * s - 9) / 81 +
           std::exp(-(s + 3) * (s + 3) / 2) * sign * (0.5 + 0.5 * std::exp(-r * r / 8));
  };
  obj.grad = [sign](const Vector& x) -> Vector {
    const double r = x[0], s = x[1], e = std::exp(-r * r / 8), b = std::exp(-(s + 3) * (s + 3) / 2);
    const double c = sign * (0.5 + 0.5 * e), dc = -sign * 0.125 * r * e, db = -(s + 3) * b;
    return vec({b * dc, 4 * s * (s * s - 9) / 81 + db * c});
  };
  obj.hess = [sign](const Vector& x) -> Matrix {
    const double r = x[0], s = x[1], e = std::exp(-r * r / 8), b = std::exp(-(s + 3) * (s + 3) / 2);
    const double c = sign * (0.5 + 0.5 * e), dc = -sign * 0.125 * r * e, d2c = -sign * 0.125 * e * (1 - r * r / 4);
    const double db = -(s + 3) * b, d2b = ((s + 3) * (s + 3) - 1) * b;
    Matrix h(2, 2);
    h(0, 0) = b * d2c;
    h(0, 1) = h(1, 0) = db * dc;
    h(1, 1) = (12 * s * s - 36) / 81 + d2b * c;
    return h;
  };
  return obj;
}

// The other wells of the shape coordinate (s = ∓3) around x, where an end
// has a smoothing coordinate on a plateau.
std::vector<Vector> other_wells(const Vector& x, bool on_plateau) {
  if (!on_plateau) return {};
  std::vector<Vector> points;
  for (const double s : {-3.0, 3.0}) {
    if (std::abs(x[1] - s) < 0.5) continue;
    Vector point = x;
    point[1] = s;
    points.push_back(point);
  }
  return points;
}

// A policy that offers the other wells of its shape coordinate.
struct BasinPolicy : MockPolicy {
  std::vector<Vector> basin_probes(const Vector& x, bool on_plateau) const { return other_wells(x, on_plateau); }
};

TEST(SecondLook, ShapeBasinsAreProbedWhereASmoothingCoordinateEndsOnAPlateau) {
  const Objective obj = shape_well_beside_a_plateau();
  MockPolicy plain = make_policy(obj, uniform_bounds(2, -30, 30));
  auto stranded = outer_search(plain, vec({10, 2.5}), 1);
  ASSERT_TRUE(stranded.ok());
  EXPECT_GT(stranded.value().x[1], 2.5);

  BasinPolicy p;
  p.use(obj);
  p.box = uniform_bounds(2, -30, 30);
  auto r = outer_search(p, vec({10, 2.5}), 1);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().converged);
  EXPECT_NEAR(r.value().x[0], 0.0, 1e-3);
  EXPECT_LT(r.value().x[1], -2.5);
  EXPECT_LT(r.value().score, -0.99);
}

TEST(SecondLook, ShapeBasinsCostNothingWithoutAPlateau) {
  // A bowl: no smoothing coordinate is flat at its minimum, so the shape
  // probes are not scored.
  const Objective obj = quadratic(Matrix(vec({1.0, 2.0}).asDiagonal()), vec({1, 2}), 0.0);
  MockPolicy plain = make_policy(obj, uniform_bounds(2, -30, 30));
  BasinPolicy p;
  p.use(obj);
  p.box = uniform_bounds(2, -30, 30);
  auto first = outer_search(plain, vec({0, 0}), 1);
  auto r = outer_search(p, vec({0, 0}), 1);
  ASSERT_TRUE(first.ok() && r.ok());
  EXPECT_EQ(p.trials.size(), plain.trials.size());
  EXPECT_EQ(r.value().x, first.value().x);
}

// A policy that estimates its probes from the objective itself, each
// estimate off by `bias` and claiming an error of `claimed`.
struct EstimatingPolicy : MockPolicy {
  double bias = 0.0;
  double claimed = 0.0;
  std::optional<Vector> around;
  int estimates = 0;
  Objective obj;
  void begin_probes(const Vector& x, double) { around = x; }
  std::optional<ProbeEstimate> estimate_probe(const Vector& x) {
    if (!around) return std::nullopt;
    ++estimates;
    return ProbeEstimate{obj.f(x) + bias, claimed};
  }
};
static_assert(OffersProbeEstimates<EstimatingPolicy>);

EstimatingPolicy estimating_policy(const Objective& obj, Index dims, double bias, double claimed) {
  EstimatingPolicy p;
  p.use(obj);
  p.obj = obj;
  p.box = uniform_bounds(dims, -30, 30);
  p.bias = bias;
  p.claimed = claimed;
  return p;
}

TEST(SecondLook, ProbesWhoseEstimateClearlyRisesStartNoFit) {
  // The bowl's seven probes (rises of 4, 8, 10 and 16 nats) are settled by
  // their estimates when the claimed error is below a quarter of the margin,
  // and the result is the one the probes' own fits give.  A claimed error
  // above a quarter of every margin leaves every probe to its fit.  An
  // estimate that falls below the end (the two probes that rise 4 nats,
  // estimated 0.5 below it) is fitted unless it falls there beyond doubt
  // (with a claimed error of 1 they are fitted, and so are the two that rise
  // 8, whose margin of 3.5 the error also spoils); beyond doubt, the search
  // starts again from the lower of them unfitted, and its first trial
  // returns to the end.  An estimate serves the way as its
  // score would: the probes that rise 8 nats, estimated to rise 3.5 (less
  // than half of what the curvature predicts), lead on to two more and, as
  // those rise again steeply, to the midpoints between.
  const Objective obj = quadratic(Matrix(vec({4.0, 0.5, 1.0}).asDiagonal()), vec({1, -2, 3}), 7.0);
  MockPolicy plain = make_policy(obj, uniform_bounds(3, -30, 30));
  auto reference = outer_search(plain, vec({0, 0, 0}), 3);
  ASSERT_TRUE(reference.ok());
  struct Case {
    double bias, claimed;
    std::size_t probe_fits;
    int estimates;
  };
  for (const Case& c : {Case{0.0, 0.1, 0, 7}, Case{0.5, 0.5, 0, 7}, Case{0.0, 5.0, 7, 7}, Case{-4.5, 1.0, 4, 7},
                        Case{-4.5, 0.0, 1, 11}}) {
    SCOPED_TRACE(testing::Message() << "bias " << c.bias << ", claimed error " << c.claimed);
    EstimatingPolicy p = estimating_policy(obj, 3, c.bias, c.claimed);
    auto r = outer_search(p, vec({0, 0, 0}), 3);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().x, reference.value().x);
    EXPECT_EQ(r.value().score, reference.value().score);
    EXPECT_TRUE(r.value().converged);
    EXPECT_EQ(p.estimates, c.estimates);
    EXPECT_EQ(p.trials.size(), plain.trials.size() - 7 + c.probe_fits);
  }
}

TEST(SecondLook, AProbeWhoseEstimateGainsStartsTheSearchAgain) {
  // The deep basin's probes are estimated lower than the end, beyond doubt:
  // the search starts again from the lowest and moves there as without
  // estimates.
  const Objective obj = shallow_and_deep_basin();
  EstimatingPolicy p = estimating_policy(obj, 2, 0.0, 0.0);
  auto r = outer_search(p, vec({1, 0.5}), 2);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().converged);
  EXPECT_NEAR(r.value().x[1], -8.0, 0.05);
  EXPECT_LT(r.value().score, -1.69);
  EXPECT_GT(p.estimates, 0);
}

// A policy that offers the other wells of its shape coordinate and
// estimates every probe, as EstimatingPolicy does.
struct EstimatingBasinPolicy : EstimatingPolicy {
  std::vector<Vector> basin_probes(const Vector& x, bool on_plateau) const { return other_wells(x, on_plateau); }
};

TEST(SecondLook, ShapeBasinPointsWhoseEstimateClearlyRisesStartNoFit) {
  // A search stranded at s ≈ 3 with r on its plateau: the point at s = −3
  // lies ½ below the end in a well (it is fitted, and the search moves
  // there, whatever the estimate claims), or ½ above it on a bump (settled
  // by an estimate whose error is below a quarter of the margin, fitted
  // otherwise).  The ends are those the policy without estimates reaches.
  struct Case {
    double sign, claimed;
    std::size_t basin_fits;
  };
  for (const Case& c : {Case{-1.0, 0.0, 1}, Case{-1.0, 0.1, 1}, Case{1.0, 0.1, 0}, Case{1.0, 0.2, 1}}) {
    SCOPED_TRACE(testing::Message() << (c.sign < 0 ? "well" : "bump") << ", claimed error " << c.claimed);
    const Objective obj = shape_well_beside_a_plateau(c.sign);
    MockPolicy first = make_policy(obj, uniform_bounds(2, -30, 30));
    auto stranded = outer_search(first, vec({10, 2.5}), 1);
    ASSERT_TRUE(stranded.ok());
    const Vector basin_point = vec({stranded.value().x[0], -3.0});
    BasinPolicy plain;
    plain.use(obj);
    plain.box = uniform_bounds(2, -30, 30);
    auto reference = outer_search(plain, vec({10, 2.5}), 1);
    ASSERT_TRUE(reference.ok());
    EstimatingBasinPolicy p;
    static_cast<EstimatingPolicy&>(p) = estimating_policy(obj, 2, 0.0, c.claimed);
    auto r = outer_search(p, vec({10, 2.5}), 1);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().x, reference.value().x);
    EXPECT_EQ(r.value().score, reference.value().score);
    EXPECT_EQ(r.value().converged, reference.value().converged);
    EXPECT_EQ(c.sign < 0, r.value().x[1] < -2.5);
    const auto basin_fits =
        std::count_if(p.trials.begin(), p.trials.end(), [&](const Vector& x) { return x == basin_point; });
    EXPECT_EQ(static_cast<std::size_t>(basin_fits), c.basin_fits);
  }
}

}  // namespace
}  // namespace quarn
