// The probe screen on ordered categorical fits, whose criterion takes the
// observed information of the inner Newton solve for its H: estimates one
// smoothing coordinate away from an end lie within their stated error of
// the exact score, a move of the thresholds has no estimate, and whole
// searches with the screen end where searches that fit every probe end,
// with fewer inner fits.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "design/additive.hpp"
#include "family/ocat.hpp"
#include "fit/shape_starts.hpp"
#include "outer/shape_instances.hpp"
#include "probe_estimate_checks.hpp"

namespace quarn {
namespace {

// Four ordered categories of a latent logistic variable whose mean is a wave
// in the hour of day (x₀), a line in metres (x₁), and nothing in the other
// columns (a year, a temperature).
struct Categories {
  Matrix x;
  Vector y;
};

Categories draw_categories(Index n, Index columns, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Categories c{Matrix(n, columns), Vector(n)};
  for (Index i = 0; i < n; ++i) {
    const double hour = 24.0 * u(rng);
    const double metres = 100.0 + 2900.0 * u(rng);
    c.x(i, 0) = hour;
    c.x(i, 1) = metres;
    for (Index j = 2; j < columns; ++j) c.x(i, j) = j % 2 == 0 ? 1990.0 + 30.0 * u(rng) : -40.0 + 80.0 * u(rng);
    const double v = u(rng);
    const double latent = 1.2 * std::sin(2.0 * std::numbers::pi * hour / 24.0) + 1.5 * metres / 3000.0 +
                          std::log(v / (1.0 - v));
    c.y[i] = latent < -0.5 ? 1.0 : latent < 0.6 ? 2.0 : latent < 1.8 ? 3.0 : 4.0;
  }
  return c;
}

ShapeAwareProblem<Ocat> ocat_problem(const Categories& c, const std::optional<Vector>& w) {
  std::vector<TermSpec> spec;
  for (Index j = 0; j < c.x.cols(); ++j) spec.push_back(term::Cr{static_cast<u64>(j), j == 0 ? u64{10} : u64{8}});
  Design d = build_additive_design(spec, c.x).value();
  return shape_problem(d, c.y, w, ocat_with_thresholds(ocat_start_theta(c.y, 4), 4), 1e-8);
}

TEST(ProbeScreen, OcatEstimatesAreWithinTheirStatedError) {
  for (const bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "weighted" : "unweighted");
    const Index n = 1500;
    const Categories c = draw_categories(n, 3, 31u);
    std::optional<Vector> w;
    if (weighted) w = test::frequency_weights(n, 3u);
    ShapeAwareProblem<Ocat> problem = ocat_problem(c, w);
    ShapeAwareProblem<Ocat> direct = ocat_problem(c, w);
    ShapeCriterion<Ocat> criterion(problem);
    ShapeCriterion<Ocat> exact(direct);

    const Index m = 3;
    Vector end(m + 2);
    end.head(m) = Vector{{1.0, 5.0, 9.0}};
    end.tail(2) = ocat_start_theta(c.y, 4);
    const double score = std::move(criterion.evaluate(end)).expect("end").score;
    criterion.begin_probes(end, score);
    // Each exact score from the end's predictor, as the look's probes start.
    const auto exact_score = [&](const Vector& probe) {
      (void)std::move(exact.evaluate(end)).expect("end");
      return std::move(exact.trial_score(probe)).expect("probe");
    };
    const auto nothing_more = [](const Vector&, const ProbeEstimate&, double) {};
    // Probes that rise a nat or more are mostly settled by their estimates.
    EXPECT_GE(test::count_settled_probes(criterion, problem.stats, m, end, score, exact_score, nothing_more), 4);
    test::expect_no_estimate_off_single_moves(criterion, end, m);
  }
}

// The ordered categorical criterion without its screen: every probe of the
// second look is fitted.
class FitsEveryOcatProbe {
 public:
  explicit FitsEveryOcatProbe(ShapeAwareProblem<Ocat>& problem) : criterion_(problem) {}
  Result<ScoreGradHess> evaluate(const Vector& theta) { return criterion_.evaluate(theta); }
  Result<double> trial_score(const Vector& theta) { return criterion_.trial_score(theta); }
  std::optional<Vector> save_trial_state() const { return criterion_.save_trial_state(); }
  void restore_trial_state(const std::optional<Vector>& eta) { criterion_.restore_trial_state(eta); }
  FitStatsSnapshot& stats() { return criterion_.stats(); }

 private:
  ShapeCriterion<Ocat> criterion_;
};

// Whole searches from the path's start on two and four noise columns beside
// the wave and the line: the screen only skips probes that cannot gain, so
// both searches end on the same point with the same score, and the screened
// one spends fewer inner fits.
TEST(ProbeScreen, OcatSearchEndsWhereItEndsWithoutTheScreen) {
  u64 fits_with = 0;
  u64 fits_without = 0;
  for (const Index columns : {Index{4}, Index{6}}) {
    SCOPED_TRACE(testing::Message() << columns << " columns");
    const Categories c = draw_categories(2000, columns, 40u + static_cast<unsigned>(columns));
    ShapeAwareProblem<Ocat> screened = ocat_problem(c, std::nullopt);
    ShapeAwareProblem<Ocat> unscreened = ocat_problem(c, std::nullopt);
    Vector theta0 = Vector::Zero(columns + 2);
    theta0.tail(2) = ocat_start_theta(c.y, 4);
    const OuterOptions options =
        std::move(resolve_outer_plan(OuterToleranceDefaults{5e-7, 1e-7}, false, "ocat")).expect("options").options;
    ShapeCriterion<Ocat> with(screened);
    FitsEveryOcatProbe without(unscreened);
    const ShapeSearchGeometry geometry = shape_search_geometry(ShapeSearchPath::Ocat, columns, 2);
    const OuterResult a = std::move(shape_search(with, options, geometry, theta0, columns)).expect("screened");
    const OuterResult b = std::move(shape_search(without, options, geometry, theta0, columns)).expect("unscreened");
    EXPECT_EQ(a.score, b.score);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.converged, b.converged);
    EXPECT_LE(screened.stats.inner_pirls_calls, unscreened.stats.inner_pirls_calls);
    fits_with += screened.stats.inner_pirls_calls;
    fits_without += unscreened.stats.inner_pirls_calls;
  }
  EXPECT_LT(fits_with, fits_without);
}

}  // namespace
}  // namespace quarn
