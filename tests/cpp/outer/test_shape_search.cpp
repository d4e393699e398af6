// The searches of the shape paths (scaled t, Tweedie with the power fixed or
// estimated, ordered categorical) driven on a quadratic stand-in for the
// criterion: each path's step caps and bounds as the search meets them, the
// stop rules and what the search adds to the fit counters.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

#include "core/fault.hpp"
#include "outer/shape_instances.hpp"

namespace quarn {
namespace {

// V(θ) = ½·Σ aᵢ(θᵢ − cᵢ)²; each full evaluation counts `fits_per_eval`
// inner fits and each trial one, as the real criterion does.
struct QuadraticCriterion {
  Vector c;
  Vector a;
  u64 fits_per_eval = 3;
  FitStatsSnapshot counters;
  std::vector<Vector> evaluated;
  std::vector<Vector> trials;
  int fail_first_evaluation = 0;  // 1: the first full evaluation fails
  int failing_trials = 0;         // the first this many trials fail

  double f(const Vector& t) const { return 0.5 * (a.array() * (t - c).array().square()).sum(); }
  Result<ScoreGradHess> evaluate(const Vector& t) {
    evaluated.push_back(t);
    if (fail_first_evaluation-- > 0) return QuarnError::linalg("stand-in failure");
    counters.inner_pirls_calls += fits_per_eval;
    return ScoreGradHess{(a.array() * (t - c).array()).matrix(), f(t), Matrix(a.asDiagonal())};
  }
  Result<double> trial_score(const Vector& t) {
    trials.push_back(t);
    if (failing_trials-- > 0) return QuarnError::linalg("stand-in trial failure");
    counters.inner_pirls_calls += 1;
    return f(t);
  }
  FitStatsSnapshot& stats() { return counters; }
};

// Each path's shape coordinates as its fits define them.
struct PathCase {
  const char* name;
  ShapeSearchPath path;
  Index m;
  std::vector<double> shape_caps;
  std::vector<Bound> shape_bounds;
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};

const std::vector<PathCase> kPaths = {
    {"scaled_t_two_penalties", ShapeSearchPath::ScaledT, 2, {1.0, 1.0}, {{-50.0, 50.0}, {-10.0, 10.0}}},
    {"tweedie_fixed_power", ShapeSearchPath::Tweedie, 1, {1.0}, {{-10.0, 10.0}}},
    {"tweedie_power_estimated_no_penalty", ShapeSearchPath::TweedieProfileP, 0, {1.0, 2.0},
     {{-10.0, 10.0}, {tweedie_p_transform_range().lower, tweedie_p_transform_range().upper}}},
    {"ocat_three_categories", ShapeSearchPath::Ocat, 2, {0.5}, {{-3.0, 3.0}}},
    {"ocat_five_categories_no_penalty", ShapeSearchPath::Ocat, 0, {0.5, 0.5, 0.5}, {{-3.0, 3.0}, {-3.0, 3.0}, {-3.0, 3.0}}},
};

Index dim(const PathCase& pc) { return pc.m + static_cast<Index>(pc.shape_caps.size()); }
double cap_of(const PathCase& pc, Index i) { return i < pc.m ? 5.0 : pc.shape_caps[static_cast<std::size_t>(i - pc.m)]; }
Bound bound_of(const PathCase& pc, Index i) {
  return i < pc.m ? Bound{-50.0, 50.0} : pc.shape_bounds[static_cast<std::size_t>(i - pc.m)];
}

Result<OuterResult> run(const PathCase& pc, QuadraticCriterion& crit, const Vector& x0, OuterOptions opts = {}) {
  return shape_search(crit, opts, shape_search_geometry(pc.path, pc.m, static_cast<Index>(pc.shape_caps.size())), x0,
                      pc.m);
}

class ShapeSearch : public testing::TestWithParam<PathCase> {};

// A minimum far outside the box in every coordinate: the first step moves
// every coordinate by the smallest cap (the Newton step shrunk as a whole),
// no point ever leaves the box, and the search ends pressed against the
// bounds, converged: where every coordinate may be held on its bound the
// gradient test would end the search at the top of an iteration; on these
// paths (each has a dispersion or cut points, never held) the line search
// fails and the stall verdict decides.  The search adds one trial count per trial and nothing to the
// inner-fit or no-refresh counters.
TEST_P(ShapeSearch, CapsAndBoundsHoldAlongTheSearch) {
  const PathCase& pc = GetParam();
  const Index d = dim(pc);
  QuadraticCriterion crit;
  crit.c.resize(d);
  for (Index i = 0; i < d; ++i) crit.c[i] = i % 2 == 0 ? 1000.0 : -1000.0;
  crit.a = Vector::Ones(d);
  Result<OuterResult> res = run(pc, crit, Vector::Zero(d));
  ASSERT_TRUE(res.ok());
  const OuterResult& r = res.value();

  double smallest_cap = 5.0;
  for (Index i = 0; i < d; ++i) smallest_cap = std::min(smallest_cap, cap_of(pc, i));
  ASSERT_FALSE(crit.trials.empty());
  for (Index i = 0; i < d; ++i) EXPECT_NEAR(crit.trials[0][i], (i % 2 == 0 ? 1.0 : -1.0) * smallest_cap, 1e-12) << i;

  auto inside = [&](const Vector& t) {
    for (Index i = 0; i < d; ++i)
      if (!(t[i] >= bound_of(pc, i).lower && t[i] <= bound_of(pc, i).upper)) return false;
    return true;
  };
  for (const Vector& t : crit.trials) EXPECT_TRUE(inside(t)) << t.transpose();
  for (const Vector& t : crit.evaluated) EXPECT_TRUE(inside(t)) << t.transpose();
  // Between accepted points no coordinate moves further than its cap.
  for (std::size_t s = 1; s < crit.evaluated.size(); ++s)
    for (Index i = 0; i < d; ++i)
      EXPECT_LE(std::abs(crit.evaluated[s][i] - crit.evaluated[s - 1][i]), cap_of(pc, i) * (1.0 + 1e-12));

  for (Index i = 0; i < d; ++i)
    EXPECT_EQ(r.x[i], i % 2 == 0 ? bound_of(pc, i).upper : bound_of(pc, i).lower) << i;
  EXPECT_TRUE(r.converged);
  EXPECT_EQ(crit.counters.line_search_trials, crit.trials.size());
  // The gradient test ends the search only when every coordinate is held.
  const std::vector<bool> holdable =
      shape_search_geometry(pc.path, pc.m, static_cast<Index>(pc.shape_caps.size())).holdable;
  const bool held = !holdable.empty() && std::all_of(holdable.begin(), holdable.end(), [](bool h) { return h; });
  EXPECT_EQ(r.grad_norm == 0.0, held);
  EXPECT_EQ(crit.counters.outer_iterations, r.iterations + (held ? 1u : 0u));
  EXPECT_EQ(crit.counters.inner_pirls_calls, crit.fits_per_eval * crit.evaluated.size() + crit.trials.size());
  EXPECT_EQ(crit.counters.no_refresh_attempts, 0u);
  EXPECT_EQ(crit.counters.no_refresh_hits, 0u);
}

// A Newton step that asks the last shape coordinate to move four times its
// cap, every other coordinate within its own, is taken at a quarter of its
// length in every coordinate.
TEST_P(ShapeSearch, OneCoordinateOverItsCapShrinksTheWholeStep) {
  const PathCase& pc = GetParam();
  const Index d = dim(pc);
  Vector delta(d);
  for (Index i = 0; i < d; ++i) delta[i] = (i % 2 == 0 ? 0.5 : -0.5) * cap_of(pc, i);
  delta[d - 1] = 4.0 * cap_of(pc, d - 1);
  QuadraticCriterion crit;
  crit.c = delta;
  crit.a = Vector::Ones(d);
  ASSERT_TRUE(run(pc, crit, Vector::Zero(d)).ok());
  ASSERT_GE(crit.evaluated.size(), 2u);
  for (Index i = 0; i < d; ++i) {
    EXPECT_NEAR(crit.trials[0][i], 0.25 * delta[i], 1e-12) << i;
    EXPECT_NEAR(crit.evaluated[1][i], 0.25 * delta[i], 1e-12) << i;
  }
}

// A start outside the box is clamped before the first evaluation; the
// options' max_step never limits a step here (every coordinate has a cap).
TEST_P(ShapeSearch, StartIsClampedAndMaxStepPlaysNoPart) {
  const PathCase& pc = GetParam();
  const Index d = dim(pc);
  Vector x0(d);
  for (Index i = 0; i < d; ++i) x0[i] = 4.0 * bound_of(pc, i).upper;
  std::vector<std::vector<Vector>> seen;
  for (double max_step : {5.0, 1e-3}) {
    QuadraticCriterion crit;
    crit.c = Vector::Constant(d, 0.25);
    crit.a = Vector::LinSpaced(d, 1.0, 3.0);
    OuterOptions opts;
    opts.max_step = max_step;
    Result<OuterResult> res = run(pc, crit, x0, opts);
    ASSERT_TRUE(res.ok());
    EXPECT_TRUE(res.value().converged);
    for (Index i = 0; i < d; ++i) {
      EXPECT_EQ(crit.evaluated[0][i], bound_of(pc, i).upper) << i;
      EXPECT_NEAR(res.value().x[i], 0.25, 1e-6) << i;
    }
    seen.push_back(crit.trials);
  }
  ASSERT_EQ(seen[0].size(), seen[1].size());
  for (std::size_t s = 0; s < seen[0].size(); ++s) EXPECT_EQ(seen[0][s], seen[1][s]);
}

// V(θ) = ½·(θ − c)ᵀA(θ − c) with A coupling every coordinate and the minimum
// beyond the upper bound of the last shape coordinate only.  The optimum in
// the box holds that coordinate on its bound and the others at their
// minimum given it, c_F − A_FF⁻¹A_Fj(b − c_j); the paths that hold pinned
// coordinates reach it and stop on the gradient test (the free gradient
// below grad_tol), converged, with that coordinate's gradient still pointing
// out of the box.
class HeldShapeSearch : public testing::TestWithParam<PathCase> {};

TEST_P(HeldShapeSearch, CoordinatePinnedOnItsBoundIsHeldWhileTheOthersConverge) {
  const PathCase& pc = GetParam();
  const Index d = dim(pc);
  const Index j = d - 1;
  const double b = bound_of(pc, j).upper;
  Matrix a = Matrix::Constant(d, d, 0.3);
  a.diagonal() = Vector::LinSpaced(d, 1.0, 2.0);
  Vector c = Vector::LinSpaced(d, -0.4, 0.4);
  c[j] = b + 1.5;
  struct Coupled {
    Matrix a;
    Vector c;
    FitStatsSnapshot counters;
    double f(const Vector& t) const { return 0.5 * (t - c).dot(a * (t - c)); }
    Result<ScoreGradHess> evaluate(const Vector& t) { return ScoreGradHess{a * (t - c), f(t), a}; }
    Result<double> trial_score(const Vector& t) { return f(t); }
    FitStatsSnapshot& stats() { return counters; }
  } crit{a, c, {}};
  OuterOptions opts;
  Result<OuterResult> res =
      shape_search(crit, opts, shape_search_geometry(pc.path, pc.m, static_cast<Index>(pc.shape_caps.size())),
                   Vector::Zero(d), pc.m);
  ASSERT_TRUE(res.ok());
  const OuterResult& r = res.value();
  EXPECT_TRUE(r.converged);
  EXPECT_EQ(r.x[j], b);
  const Index f = d - 1;
  const Vector expected = c.head(f) - a.topLeftCorner(f, f).ldlt().solve(a.col(j).head(f) * (b - c[j]));
  for (Index i = 0; i < f; ++i) EXPECT_NEAR(r.x[i], expected[i], 1e-6) << i;
  EXPECT_LT(r.grad_norm, opts.grad_tol * (1.0 + std::abs(r.score)));
  EXPECT_LT((a * (r.x - c))[j], -0.1);  // still falling past the bound
  EXPECT_EQ(crit.counters.outer_iterations, r.iterations + 1);  // ended by the gradient test
}

// The paths whose last coordinate is held when pinned: ln(ν − 3) of the
// scaled t and the power's transform of the Tweedie path.
INSTANTIATE_TEST_SUITE_P(Paths, HeldShapeSearch, testing::Values(kPaths[0], kPaths[2]),
                         [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// Which coordinates each path may hold on a bound: every ρ and the shapes
// whose bound stands for a limit of the model, never a dispersion.
TEST(ShapeSearchHold, DispersionsAreNeverHeld) {
  EXPECT_EQ(shape_search_geometry(ShapeSearchPath::ScaledT, 2, 2).holdable,
            (std::vector<bool>{true, true, false, true}));  // ρ₁, ρ₂, ln σ², ln(ν − 3)
  EXPECT_EQ(shape_search_geometry(ShapeSearchPath::Tweedie, 1, 1).holdable,
            (std::vector<bool>{true, false}));  // ρ, ln φ
  EXPECT_EQ(shape_search_geometry(ShapeSearchPath::TweedieProfileP, 1, 2).holdable,
            (std::vector<bool>{true, false, true}));  // ρ, ln φ, the power's transform
  EXPECT_TRUE(shape_search_geometry(ShapeSearchPath::Ocat, 2, 1).holdable.empty());
}

TEST(ShapeSearchHold, PinnedCoordinatesLoseGradientAndCouplings) {
  const std::vector<Bound> bounds = {{-1.0, 1.0},   {-1.0, 1.0}, {-1.0, 1.0}, {-1.0, 1.0},
                                     {-50.0, 50.0}, {-1.0, 1.0}, {-1.0, 1.0}};
  struct Case {
    double x, g;
    bool holdable, held;
  };
  // Upper end with descent outwards, lower end likewise, an end with the
  // gradient pointing inwards, an interior point, within 1e-9·max(|x|, 1) of
  // a bound of 50, a NaN gradient at a bound, and a coordinate pinned but
  // not one that may be held.
  const std::vector<Case> cases = {{1.0, -2.0, true, true},
                                   {-1.0, 3.0, true, true},
                                   {1.0, 2.0, true, false},
                                   {0.5, -2.0, true, false},
                                   {50.0 - 4e-8, -1.0, true, true},
                                   {1.0, std::numeric_limits<double>::quiet_NaN(), true, false},
                                   {1.0, -2.0, false, false}};
  const Index n = static_cast<Index>(cases.size());
  Vector x(n), g(n);
  std::vector<bool> holdable(static_cast<std::size_t>(n));
  for (Index i = 0; i < n; ++i) {
    x[i] = cases[static_cast<std::size_t>(i)].x;
    g[i] = cases[static_cast<std::size_t>(i)].g;
    holdable[static_cast<std::size_t>(i)] = cases[static_cast<std::size_t>(i)].holdable;
  }
  Matrix h = Matrix::Constant(n, n, 0.25);
  h.diagonal() = Vector::LinSpaced(n, 1.0, 6.0);
  ScoreGradHess e{g, 3.0, h};
  hold_pinned_coordinates(x, bounds, holdable, e);
  for (Index i = 0; i < n; ++i) {
    const bool held_i = cases[static_cast<std::size_t>(i)].held;
    if (held_i) {
      EXPECT_EQ(e.gradient[i], 0.0) << i;
    } else if (!std::isnan(g[i])) {
      EXPECT_EQ(e.gradient[i], g[i]) << i;
    }
    EXPECT_EQ(e.hessian(i, i), h(i, i)) << i;
    for (Index k = 0; k < n; ++k) {
      if (k == i) continue;
      const bool either = held_i || cases[static_cast<std::size_t>(k)].held;
      EXPECT_EQ(e.hessian(i, k), either ? 0.0 : h(i, k)) << i << "," << k;
    }
  }
  EXPECT_EQ(e.score, 3.0);
  ScoreGradHess short_gradient{Vector::Zero(2), 0.0, Matrix::Zero(n, n)};
  EXPECT_THROW(hold_pinned_coordinates(x, bounds, holdable, short_gradient), InternalFault);
  ScoreGradHess fine{g, 3.0, h};
  EXPECT_THROW(hold_pinned_coordinates(x, bounds, std::vector<bool>(2, true), fine), InternalFault);
}

INSTANTIATE_TEST_SUITE_P(Paths, ShapeSearch, testing::ValuesIn(kPaths),
                         [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// How the search stops, on one path per case (the stop rules are the
// search's own and do not depend on the path).
struct StopCase {
  const char* name;
  ShapeSearchPath path;
  Index m, k;
  double target;           // every coordinate of the minimum
  u64 max_outer_iter;
  int fail_first_evaluation;
  int failing_trials;
  // expected
  bool ok;
  QuarnError::Kind error;
  bool converged;
  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class ShapeSearchStops : public testing::TestWithParam<StopCase> {};

TEST_P(ShapeSearchStops, Table) {
  const StopCase& sc = GetParam();
  const Index d = sc.m + sc.k;
  QuadraticCriterion crit;
  crit.c = Vector::Constant(d, sc.target);
  crit.a = Vector::LinSpaced(d, 0.5, 2.0);
  crit.fail_first_evaluation = sc.fail_first_evaluation;
  crit.failing_trials = sc.failing_trials;
  OuterOptions opts;
  opts.max_outer_iter = sc.max_outer_iter;
  Result<OuterResult> res = shape_search(crit, opts, shape_search_geometry(sc.path, sc.m, sc.k), Vector::Zero(d), sc.m);
  ASSERT_EQ(res.ok(), sc.ok);
  if (!sc.ok) {
    EXPECT_EQ(res.error().kind(), sc.error);
    if (sc.error == QuarnError::Kind::NotConverged) {
      EXPECT_EQ(res.error().iters(), sc.max_outer_iter);
    }
    if (sc.fail_first_evaluation > 0 || sc.max_outer_iter == 0) {
      EXPECT_TRUE(crit.trials.empty());
    }
    return;
  }
  const OuterResult& r = res.value();
  EXPECT_EQ(r.converged, sc.converged);
  for (Index i = 0; i < d; ++i) EXPECT_NEAR(r.x[i], sc.target, 1e-6) << i;
  EXPECT_LT(r.grad_norm, opts.grad_tol * (1.0 + std::abs(r.score)));
  // Ended at the top of an iteration by the gradient test: one more
  // iteration begun than steps accepted, one full evaluation per accepted
  // step besides the start.
  EXPECT_EQ(crit.counters.outer_iterations, r.iterations + 1);
  EXPECT_EQ(crit.evaluated.size(), r.iterations + 1);
  EXPECT_EQ(crit.counters.line_search_trials, crit.trials.size());
  if (sc.failing_trials > 0) {
    // The failed trial is dropped and the step halved: the next trial lies
    // halfway along the same step.
    ASSERT_GE(crit.trials.size(), 2u);
    EXPECT_TRUE(crit.trials[1].isApprox(0.5 * crit.trials[0], 1e-12));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeSearchStops,
    testing::Values(
        StopCase{"minimum_inside_reached", ShapeSearchPath::Ocat, 1, 2, 0.3, 200, 0, 0, true, QuarnError::Kind::Linalg, true},
        StopCase{"failed_trial_is_halved", ShapeSearchPath::ScaledT, 1, 2, 0.3, 200, 0, 1, true, QuarnError::Kind::Linalg,
                 true},
        StopCase{"no_iteration_allowed", ShapeSearchPath::TweedieProfileP, 2, 2, 0.3, 0, 0, 0, false,
                 QuarnError::Kind::NotConverged, false},
        StopCase{"iteration_limit", ShapeSearchPath::Tweedie, 1, 1, 9.0, 1, 0, 0, false, QuarnError::Kind::NotConverged,
                 false},
        StopCase{"first_evaluation_fails", ShapeSearchPath::Ocat, 0, 1, 0.3, 200, 1, 0, false, QuarnError::Kind::Linalg,
                 false}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST(ShapeSearchGeometry, ShapeSizesOtherThanThePathsAreInternalFaults) {
  EXPECT_THROW(shape_search_geometry(ShapeSearchPath::ScaledT, 1, 1), InternalFault);
  EXPECT_THROW(shape_search_geometry(ShapeSearchPath::Tweedie, 1, 2), InternalFault);
  EXPECT_THROW(shape_search_geometry(ShapeSearchPath::TweedieProfileP, 0, 1), InternalFault);
  EXPECT_THROW(shape_search_geometry(ShapeSearchPath::Ocat, 2, 0), InternalFault);
  QuadraticCriterion crit;
  crit.c = Vector::Zero(3);
  crit.a = Vector::Ones(3);
  EXPECT_THROW((void)shape_search(crit, OuterOptions{}, shape_search_geometry(ShapeSearchPath::ScaledT, 2, 2),
                                  Vector::Zero(3), 2),
               InternalFault);
}

}  // namespace
}  // namespace quarn
