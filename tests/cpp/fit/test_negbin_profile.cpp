// The negative-binomial profile-shape search on closed-form objectives: the
// criterion is a smooth function V(ρ, t) whose "fit" is the point itself, so
// the profile step's fixed-fit score is V at the fit's ρ and the probe's t.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <Eigen/LU>

#include "fit/negbin_profile.hpp"

namespace quarn {
namespace {

struct Eval {
  double score = 0.0;
  Vector gradient;
  Matrix hessian;
  Vector fit;  // the point the evaluation was made at
};

// V(ρ, t) = ½ (ρ − c)ᵀA(ρ − c) + ½ b (t − t*)² + coupling·(ρ₀ − c₀)(t − t*) + offset.
struct Bowl {
  Matrix a;
  Vector c;
  double b = 2.0;
  double t_star = 0.7;
  double coupling = 0.0;
  double offset = 10.0;

  double value(const Vector& x) const {
    const Index k = c.size();
    const Vector r = x.head(k) - c;
    const double dt = x[k] - t_star;
    const double cross = k > 0 ? coupling * r[0] * dt : 0.0;
    // Empty products are skipped: BLAS refuses zero leading dimensions.
    const double quad = k > 0 ? 0.5 * r.dot(a * r) : 0.0;
    return offset + quad + 0.5 * b * dt * dt + cross;
  }
  Vector grad_rho(const Vector& x) const {
    const Index k = c.size();
    if (k == 0) return Vector();
    Vector g = a * (x.head(k) - c);
    g[0] += coupling * (x[k] - t_star);
    return g;
  }
};

struct MockCriterion {
  Bowl bowl;
  FitStatsSnapshot counters;
  std::function<std::optional<double>(const Vector&)> screener = [](const Vector&) { return std::nullopt; };
  std::optional<QuarnError> fail_first;
  int evaluations = 0;
  int trials = 0;
  std::vector<Vector> evaluated;

  Result<Eval> evaluate(const Vector& x) {
    ++evaluations;
    evaluated.push_back(x);
    if (fail_first && evaluations == 1) return *fail_first;
    return Eval{bowl.value(x), bowl.grad_rho(x), bowl.a, x};
  }
  std::optional<double> screen(const Vector& x) { return screener(x); }
  Result<double> trial(const Vector& x) {
    ++trials;
    return bowl.value(x);
  }
  double score_at_fit(const Vector& fit, const Vector& x) {
    Vector at = fit;
    at[at.size() - 1] = x[x.size() - 1];
    return bowl.value(at);
  }
  FitStatsSnapshot& stats() { return counters; }
};

Vector vec(std::initializer_list<double> v) {
  Vector out(static_cast<Index>(v.size()));
  Index i = 0;
  for (double d : v) out[i++] = d;
  return out;
}

OuterOptions nb_options() {
  OuterOptions o;
  o.grad_tol = 5e-6;
  o.reml_tol = 1e-6;
  return o;
}

struct BowlSize {
  const char* name;
  double offset;
  double rho_tol;  // distance to the minimum the gradient test allows in ρ
  double t_tol;    // and in t
  friend void PrintTo(const BowlSize& b, std::ostream* os) { *os << b.name; }
};

class JointMinimum : public ::testing::TestWithParam<BowlSize> {};

TEST_P(JointMinimum, FindsTheJointMinimumAndCountsEveryTrialAsAnAttempt) {
  MockCriterion crit;
  crit.bowl.a = Matrix{{3.0, 0.5}, {0.5, 1.0}};
  crit.bowl.c = vec({1.0, -2.0});
  crit.bowl.coupling = 0.4;
  crit.bowl.offset = GetParam().offset;
  auto result = fit_profile_shape(nb_options(), crit, vec({0.0, 0.0, 0.0}));
  ASSERT_TRUE(result.ok()) << error_to_string(result.error());
  const OuterResult& r = result.value();
  EXPECT_TRUE(r.converged);
  // The joint minimum of the coupled bowl: solve the 3 x 3 system.
  Matrix full = Matrix::Zero(3, 3);
  full.topLeftCorner(2, 2) = crit.bowl.a;
  full(0, 2) = full(2, 0) = crit.bowl.coupling;
  full(2, 2) = crit.bowl.b;
  const Vector rhs = vec({crit.bowl.a.row(0).dot(crit.bowl.c), crit.bowl.a.row(1).dot(crit.bowl.c), 0.0}) +
                     vec({crit.bowl.coupling * crit.bowl.t_star, 0.0, crit.bowl.b * crit.bowl.t_star +
                                                                          crit.bowl.coupling * crit.bowl.c[0]});
  const Vector expected = full.lu().solve(rhs);
  // The gradient test at grad_tol·(1 + min(V, 2000)) bounds the distance to
  // the minimum by that over the smallest curvature (≈ 0.9): ≈ 6e-5 at
  // V ≈ 10, 1.1e-2 at V ≈ 2e6 (the size of a fit of a million rows), where a
  // test relative to V alone would pass at the start, 2 units away.
  EXPECT_NEAR(r.x[0], expected[0], GetParam().rho_tol);
  EXPECT_NEAR(r.x[1], expected[1], GetParam().rho_tol);
  EXPECT_NEAR(r.x[2], expected[2], GetParam().t_tol);
  EXPECT_EQ(crit.counters.no_refresh_attempts, crit.counters.line_search_trials);
  EXPECT_EQ(crit.counters.no_refresh_hits, 0u);
  EXPECT_EQ(crit.counters.outer_iterations, r.iterations + 1);
  EXPECT_EQ(r.score, crit.bowl.value(r.x));
}

INSTANTIATE_TEST_SUITE_P(Sizes, JointMinimum,
                         ::testing::Values(BowlSize{"small_score", 10.0, 1e-4, 1e-3},
                                           BowlSize{"score_of_a_million_rows", 2.1e6, 1.2e-2, 1.2e-1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NegBinProfile, EstimatesThetaWithoutAnyPenalty) {
  MockCriterion crit;
  crit.bowl.a = Matrix(0, 0);
  crit.bowl.c = Vector(0);
  crit.bowl.t_star = -1.3;
  auto result = fit_profile_shape(nb_options(), crit, vec({1.0}));
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result.value().converged);
  EXPECT_NEAR(result.value().x[0], -1.3, 1e-3);
  EXPECT_GT(result.value().iterations, 0u);
  EXPECT_EQ(crit.counters.line_search_trials, 0u);
}

TEST(NegBinProfile, ThetaOptimumBeyondItsBoundSettlesAtTheBound) {
  MockCriterion crit;
  crit.bowl.a = Matrix{{2.0}};
  crit.bowl.c = vec({0.5});
  crit.bowl.t_star = 14.0;  // a Poisson-like limit: θ → ∞
  auto result = fit_profile_shape(nb_options(), crit, vec({0.0, 9.0}));
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result.value().converged);
  EXPECT_EQ(result.value().x[1], 10.0);
  EXPECT_NEAR(result.value().x[0], 0.5, 1e-4);
}

TEST(NegBinProfile, StartIsClampedAndZeroIterationsIsNotConverged) {
  MockCriterion crit;
  crit.bowl.a = Matrix{{1.0}};
  crit.bowl.c = vec({0.0});
  OuterOptions o = nb_options();
  o.max_outer_iter = 0;
  auto result = fit_profile_shape(o, crit, vec({60.0, std::log(1e6)}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), QuarnError::Kind::NotConverged);
  ASSERT_EQ(crit.evaluated.size(), 1u);
  EXPECT_EQ(crit.evaluated[0][0], 50.0);
  EXPECT_EQ(crit.evaluated[0][1], 10.0);
  EXPECT_EQ(crit.counters.outer_iterations, 0u);
}

TEST(NegBinProfile, FirstEvaluationErrorIsReturned) {
  MockCriterion crit;
  crit.bowl.a = Matrix{{1.0}};
  crit.bowl.c = vec({0.0});
  crit.fail_first = QuarnError::singular_system("PIRLS factor: boom");
  auto result = fit_profile_shape(nb_options(), crit, vec({0.0, 0.0}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(error_to_string(result.error()), "singular system: PIRLS factor: boom");
}

TEST(NegBinProfile, ScreenedTrialsAboveTheThresholdSkipTheInnerFit) {
  MockCriterion crit;
  // So steep that the second look probes nothing here (its curvature
  // predicts a rise of 10 nats within a unit of ρ; a shallower bowl is
  // probed out of the stall).
  crit.bowl.a = Matrix{{30.0}};
  crit.bowl.c = vec({3.0});
  // A screen that always predicts a worse score: no trial reaches an inner fit,
  // every line search fails and the search stops on the stall verdict.
  crit.screener = [](const Vector&) -> std::optional<double> { return 1e9; };
  auto result = fit_profile_shape(nb_options(), crit, vec({0.0, 0.7}));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(crit.trials, 0);
  EXPECT_EQ(crit.counters.no_refresh_hits, crit.counters.line_search_trials);
  // Ten halvings of the Newton step, then the trust-region steps, all screened out.
  EXPECT_GT(crit.counters.line_search_trials, 10u);
  EXPECT_LE(crit.counters.line_search_trials, 10u + static_cast<u64>(kTrustRegionTrials));
  EXPECT_FALSE(result.value().converged);
  EXPECT_EQ(result.value().iterations, 1u);
  EXPECT_EQ(crit.counters.outer_iterations, 1u);
}

// Records every trial point; the criterion is the bowl.
struct RecordingCriterion : MockCriterion {
  std::vector<Vector> tried;
  Result<double> trial(const Vector& x) {
    tried.push_back(x);
    return MockCriterion::trial(x);
  }
};

TEST(NegBinProfile, NegativeCurvatureStepIsCappedAtFive) {
  RecordingCriterion crit;
  crit.bowl.a = Matrix{{-0.1}};  // a hill: the score falls either way
  crit.bowl.c = vec({0.0});
  auto result = fit_profile_shape(nb_options(), crit, vec({8.0, 0.7}));
  ASSERT_TRUE(result.ok());
  ASSERT_FALSE(crit.tried.empty());
  // The repaired curvature |H| gives the step |g/H| = 8 downhill, away from
  // the top at 0, capped at 5; t is not moved by a trial.
  EXPECT_DOUBLE_EQ(crit.tried[0][0], 13.0);
  EXPECT_DOUBLE_EQ(crit.tried[0][1], 0.7);
  // Downhill all the way to the bound, where the search stops converged.
  EXPECT_TRUE(result.value().converged);
  EXPECT_EQ(result.value().x[0], 50.0);
}

// V(ρ, t) = ½ a (ρ₁ − c)² + ε·softplus(ρ₀ − r) + ½ b (t − t*)²: ρ₀ lies on
// the rising shoulder of a plateau, where its gradient and curvature are
// tiny beside ρ₁'s.  A Newton step with the repaired curvature of ρ₀ at the
// floor is all ρ₀ and, capped, leaves ρ₁ almost where it was; the search
// must still bring ρ₁ to its minimum and say converged only there.
struct ShoulderCriterion {
  double a = 0.8, c = 3.0, eps = 2e-5, r = 2.0, b = 2.0, t_star = 0.7;
  FitStatsSnapshot counters;

  double plateau(double u) const { return eps * std::log1p(std::exp(u - r)); }
  double value(const Vector& x) const {
    return 500.0 + 0.5 * a * (x[1] - c) * (x[1] - c) + plateau(x[0]) + 0.5 * b * (x[2] - t_star) * (x[2] - t_star);
  }
  Result<Eval> evaluate(const Vector& x) {
    const double s = 1.0 / (1.0 + std::exp(r - x[0]));
    return Eval{value(x), vec({eps * s, a * (x[1] - c)}), Matrix{{eps * s * (1.0 - s), 0.0}, {0.0, a}}, x};
  }
  std::optional<double> screen(const Vector&) { return std::nullopt; }
  Result<double> trial(const Vector& x) { return value(x); }
  double score_at_fit(const Vector& fit, const Vector& x) { return value(vec({fit[0], fit[1], x[2]})); }
  FitStatsSnapshot& stats() { return counters; }
};

TEST(NegBinProfile, FlatCoordinateDoesNotHoldBackTheOthers) {
  for (const double start : {8.0, 0.0, -6.0}) {
    ShoulderCriterion crit;
    auto result = fit_profile_shape(nb_options(), crit, vec({start, -4.0, 0.0}));
    ASSERT_TRUE(result.ok()) << error_to_string(result.error());
    const OuterResult& r = result.value();
    EXPECT_TRUE(r.converged) << start;
    // ρ₁ to within the gradient test's reach: grad_tol·(1 + V)/a ≈ 3e-3.
    EXPECT_NEAR(r.x[1], crit.c, 5e-3) << start;
    EXPECT_NEAR(r.x[2], crit.t_star, 5e-3) << start;
    // ρ₀ may rest anywhere the plateau's slope is negligible, never above
    // where the search began.
    EXPECT_LE(r.x[0], start + 1e-12) << start;
  }
}

// V(ρ, t) = V∞ − A·exp(−(ρ₀ − c)²/(2s²)) + ½ (ρ₁ − d)² + ½ b (t − t*)²: a
// narrow well in ρ₀ six widths from a start on its plateau, where the
// gradient and curvature in ρ₀ are far below every test: the first search
// ends where it began, and the second look finds the well.
struct FarWellCriterion {
  double v_inf = 700.0, depth = 3.0, centre = 6.0, width = 1.0, d = -1.0, b = 2.0, t_star = 0.7;
  FitStatsSnapshot counters;
  int trials = 0;

  double well(double u) const { return depth * std::exp(-(u - centre) * (u - centre) / (2.0 * width * width)); }
  double value(const Vector& x) const {
    return v_inf - well(x[0]) + 0.5 * (x[1] - d) * (x[1] - d) + 0.5 * b * (x[2] - t_star) * (x[2] - t_star);
  }
  Result<Eval> evaluate(const Vector& x) {
    const double u = x[0] - centre, s2 = width * width, e = well(x[0]);
    return Eval{value(x), vec({e * u / s2, x[1] - d}), Matrix{{e * (1.0 / s2 - u * u / (s2 * s2)), 0.0}, {0.0, 1.0}},
                x};
  }
  std::optional<double> screen(const Vector&) { return std::nullopt; }
  Result<double> trial(const Vector& x) {
    ++trials;
    return value(x);
  }
  double score_at_fit(const Vector& fit, const Vector& x) { return value(vec({fit[0], fit[1], x[2]})); }
  FitStatsSnapshot& stats() { return counters; }
};

TEST(NegBinProfile, SecondLookFindsTheBasinBelowAPlateau) {
  // The start is also the anchor, so the ladders go both ways (at the bound
  // 50 only downwards).
  for (const double start : {20.0, 50.0, -40.0}) {
    FarWellCriterion crit;
    crit.centre = start > 0.0 ? start - 6.0 : start + 6.0;
    auto result = fit_profile_shape(nb_options(), crit, vec({start, 0.0, 0.0}));
    ASSERT_TRUE(result.ok()) << error_to_string(result.error());
    const OuterResult& r = result.value();
    EXPECT_TRUE(r.converged) << start;
    EXPECT_NEAR(r.x[0], crit.centre, 5e-3) << start;
    EXPECT_NEAR(r.x[1], crit.d, 5e-3) << start;
    EXPECT_NEAR(r.score, crit.v_inf - crit.depth, 1e-4) << start;
  }
}

// V(ρ, t) = h(ρ₀² − 4)²/16 + (ε + γ(t − t*))·ρ₀ + ½ ρ₁² + ½ b (t − t*)²: two
// wells in ρ₀, at about ±2, tilted by θ.  From the start (ρ₀ = 2, t = 0) the
// search stays in the upper well at ρ₀ ≈ 2 and t̂ ≈ 0.2; the lower one, 4ε
// nats below, lies at ρ₀ ≈ −2 and t ≈ 1.2.  Two units above t̂ the tilt
// exceeds the barrier's steepest slope and the upper well is gone: the look
// across θ̂ must find the lower well from there.
struct TiltedWellsCriterion {
  double h = 8.0, eps = 5.0, gamma = 8.0, b = 32.0, t_star = 0.7;
  FitStatsSnapshot counters;

  double value(const Vector& x) const {
    const double q = x[0] * x[0] - 4.0, dt = x[2] - t_star;
    return 300.0 + h * q * q / 16.0 + (eps + gamma * dt) * x[0] + 0.5 * x[1] * x[1] + 0.5 * b * dt * dt;
  }
  Result<Eval> evaluate(const Vector& x) {
    const double u = x[0], dt = x[2] - t_star;
    const double g0 = h * u * (u * u - 4.0) / 4.0 + eps + gamma * dt;
    return Eval{value(x), vec({g0, x[1]}), Matrix{{h * (3.0 * u * u - 4.0) / 4.0, 0.0}, {0.0, 1.0}}, x};
  }
  std::optional<double> screen(const Vector&) { return std::nullopt; }
  Result<double> trial(const Vector& x) { return value(x); }
  double score_at_fit(const Vector& fit, const Vector& x) { return value(vec({fit[0], fit[1], x[2]})); }
  FitStatsSnapshot& stats() { return counters; }
};

TEST(NegBinProfile, LookAcrossThetaFindsTheWellThatTheStartsSideHides) {
  TiltedWellsCriterion crit;
  auto result = fit_profile_shape(nb_options(), crit, vec({2.0, 1.0, 0.0}));
  ASSERT_TRUE(result.ok()) << error_to_string(result.error());
  const OuterResult& r = result.value();
  EXPECT_TRUE(r.converged);
  EXPECT_LT(r.x[0], -1.5);
  EXPECT_NEAR(r.x[1], 0.0, 5e-3);
  // Both wells reach the same profile depth in t; ε sets them 4ε apart.
  EXPECT_LT(r.score, crit.value(vec({2.0, 0.0, crit.t_star - crit.gamma * 2.0 / crit.b})) - 3.0 * crit.eps);
}

TEST(NegBinProfile, SecondLookSpendsNothingAwayFromPlateaus) {
  // A bowl so steep in every coordinate that its curvature predicts a rise
  // of 10 nats within a unit of ρ has no plateau and no shallow minimum: no
  // probe, the same trials as without the look.  A shallower bowl (a
  // curvature of 2, probed towards heavier smoothing from √2.5 units, or of
  // 0.5, probed both ways) is probed, and its end stays.
  struct Case {
    double curvature;
    bool probed;
  };
  for (const Case c : {Case{25.0, false}, Case{2.0, true}, Case{0.5, true}}) {
    MockCriterion crit;
    crit.bowl.a = Matrix{{30.0, 0.5}, {0.5, c.curvature}};
    crit.bowl.c = vec({1.0, -2.0});
    auto result = fit_profile_shape(nb_options(), crit, vec({0.0, 0.0, 0.0}));
    ASSERT_TRUE(result.ok());
    const bool probed = static_cast<u64>(crit.trials) > crit.counters.line_search_trials;
    EXPECT_EQ(probed, c.probed) << c.curvature;
    EXPECT_NEAR(result.value().x[0], crit.bowl.c[0], 1e-3) << c.curvature;
    EXPECT_NEAR(result.value().x[1], crit.bowl.c[1], 1e-3) << c.curvature;
  }
}

// V(ρ, t) = −A·exp(−ρ²/(2s²)) − D·σ(ρ − c) + ½ b (t − t*)²: a shallow well
// at ρ = 0 (a smooth with a spurious wiggle) and, behind a barrier, the
// plateau of its straight line D − A lower, where σ(ρ − c) → 1.
struct WellAndLineCriterion {
  double a = 0.5, s = 1.5, d = 1.5, c = 8.0, b = 2.0, t_star = 0.3;
  FitStatsSnapshot counters;
  int trials = 0;

  static double sigmoid(double u) { return 1.0 / (1.0 + std::exp(-u)); }
  double value(const Vector& x) const {
    return -a * std::exp(-x[0] * x[0] / (2.0 * s * s)) - d * sigmoid(x[0] - c) +
           0.5 * b * (x[1] - t_star) * (x[1] - t_star);
  }
  Result<Eval> evaluate(const Vector& x) {
    const double s2 = s * s;
    const double e = a * std::exp(-x[0] * x[0] / (2.0 * s2));
    const double q = sigmoid(x[0] - c);
    const double g = e * x[0] / s2 - d * q * (1.0 - q);
    const double h = e * (1.0 / s2 - x[0] * x[0] / (s2 * s2)) - d * q * (1.0 - q) * (1.0 - 2.0 * q);
    return Eval{value(x), vec({g}), Matrix{{h}}, x};
  }
  std::optional<double> screen(const Vector&) { return std::nullopt; }
  Result<double> trial(const Vector& x) {
    ++trials;
    return value(x);
  }
  double score_at_fit(const Vector& fit, const Vector& x) { return value(vec({fit[0], x[1]})); }
  FitStatsSnapshot& stats() { return counters; }
};

// The same shape with the straight line's θ elsewhere: V(ρ, t) = −A·w(ρ) −
// D·q + ½ b (t − δ·q)², q = σ(ρ − c).  At the well's θ (t = 0) the line's
// plateau, −D + ½·b·δ², lies above the well's floor −A; at its own θ
// (t = δ) it lies D − A below.  The trials hand back their fit (here the
// point itself), against which ln θ is profiled.
struct WellAndLineElsewhereCriterion {
  double a = 0.5, s = 1.5, d = 0.7, c = 8.0, b = 2.0, delta = 0.5;
  FitStatsSnapshot counters;
  int trials = 0;
  struct TrialFit {
    double score = 0.0;
    Vector fit;
  };

  static double sigmoid(double u) { return 1.0 / (1.0 + std::exp(-u)); }
  double value(const Vector& x) const {
    const double q = sigmoid(x[0] - c);
    const double u = x[1] - delta * q;
    return -a * std::exp(-x[0] * x[0] / (2.0 * s * s)) - d * q + 0.5 * b * u * u;
  }
  Result<Eval> evaluate(const Vector& x) {
    const double s2 = s * s;
    const double e = a * std::exp(-x[0] * x[0] / (2.0 * s2));
    const double q = sigmoid(x[0] - c);
    const double q1 = q * (1.0 - q);
    const double q2 = q1 * (1.0 - 2.0 * q);
    const double u = x[1] - delta * q;
    const double g = e * x[0] / s2 - d * q1 - b * u * delta * q1;
    const double h = e * (1.0 / s2 - x[0] * x[0] / (s2 * s2)) - d * q2 + b * delta * delta * q1 * q1 - b * u * delta * q2;
    return Eval{value(x), vec({g}), Matrix{{h}}, x};
  }
  std::optional<double> screen(const Vector&) { return std::nullopt; }
  Result<double> trial(const Vector& x) {
    ++trials;
    return value(x);
  }
  Result<TrialFit> trial_with_fit(const Vector& x) {
    ++trials;
    return TrialFit{value(x), x};
  }
  double score_at_fit(const Vector& fit, const Vector& x) { return value(vec({fit[0], x[1]})); }
  FitStatsSnapshot& stats() { return counters; }
};

TEST(NegBinProfile, SecondLookProfilesThetaAtAShallowMinimumsProbes) {
  WellAndLineElsewhereCriterion crit;
  // The line's plateau at the well's θ lies above the well's floor.
  ASSERT_GT(-crit.d + 0.5 * crit.b * crit.delta * crit.delta, -crit.a);
  auto result = fit_profile_shape(nb_options(), crit, vec({0.5, 0.0}));
  ASSERT_TRUE(result.ok()) << error_to_string(result.error());
  const OuterResult& r = result.value();
  EXPECT_TRUE(r.converged);
  EXPECT_LT(r.score, -crit.d + 0.01);
  EXPECT_GT(r.x[0], crit.c + 3.0);
  EXPECT_NEAR(r.x[1], crit.delta, 5e-3);
}

TEST(NegBinProfile, SecondLookLeavesAShallowMinimumForTheLowerStraightLine) {
  WellAndLineCriterion crit;
  auto result = fit_profile_shape(nb_options(), crit, vec({0.5, 0.0}));
  ASSERT_TRUE(result.ok()) << error_to_string(result.error());
  const OuterResult& r = result.value();
  // The well's floor is −A; the straight line's plateau is −D.
  EXPECT_LT(r.score, -crit.d + 0.01);
  EXPECT_GT(r.x[0], crit.c + 3.0);
  EXPECT_NEAR(r.x[1], crit.t_star, 5e-3);
  EXPECT_GT(crit.trials, 0);
}

TEST(NegBinProfile, PlateauLaddersWalkTowardsTheAnchorWithinTheBox) {
  const Vector x = vec({18.0, 4.0, 49.0, 2.5});  // three ρ, then log θ
  const Vector g = vec({1e-5, 0.3, 0.0});
  const Matrix h = Matrix{{1e-5, 0.0, 0.0}, {0.0, 0.7, 0.0}, {0.0, 0.0, 0.0}};
  const Vector anchor = vec({4.0, 4.0, 48.0});
  const std::vector<std::vector<Vector>> ladders = plateau_ladders(x, g, h, anchor, 50.0);
  // ρ₁ is not on a plateau; ρ₀ walks down to one rung past its anchor
  // (capped at five rungs); ρ₂, within a rung of its anchor, both ways,
  // clamped at the bound (a rung that would repeat the last is dropped).
  ASSERT_EQ(ladders.size(), 3u);
  ASSERT_EQ(ladders[0].size(), 5u);
  for (std::size_t r = 0; r < 5; ++r) {
    EXPECT_DOUBLE_EQ(ladders[0][r][0], 18.0 - 3.0 * static_cast<double>(r + 1));
    EXPECT_EQ(ladders[0][r].tail(3), x.tail(3));
  }
  ASSERT_EQ(ladders[1].size(), 1u);
  EXPECT_DOUBLE_EQ(ladders[1][0][2], 50.0);
  ASSERT_EQ(ladders[2].size(), 2u);
  EXPECT_DOUBLE_EQ(ladders[2][0][2], 46.0);
  EXPECT_DOUBLE_EQ(ladders[2][1][2], 43.0);
}

// A gradient the search's test let stand (here up to 0.03) adds one rung
// downhill, as far as its linear decrease reaches the look's least gain
// (0.01 nats), one to four units; a small gradient, one beyond the test's
// bound, or a smooth on its plateau, adds none.
TEST(NegBinProfile, ShallowLaddersStepDownhillWhereTheGradientStood) {
  const Vector x = vec({5.0, 3.0, 0.5});  // two ρ, then log θ
  const Vector anchor = vec({5.0, 3.0});
  const Matrix h = Matrix{{0.5, 0.0}, {0.0, 0.5}};
  const double stood = 0.03;
  const std::vector<std::vector<Vector>> plain = shallow_ladders(x, vec({0.0, 0.0}), h, anchor, 50.0, stood);
  struct Case {
    double g0;
    std::optional<double> rung;  // the downhill rung's ρ₀, if any
  };
  for (const Case c : {Case{0.004, 2.5}, Case{-0.02, 6.0}, Case{0.0015, 1.0}, Case{5e-4, std::nullopt},
                       Case{0.05, std::nullopt}}) {
    SCOPED_TRACE(c.g0);
    const std::vector<std::vector<Vector>> ladders = shallow_ladders(x, vec({c.g0, 0.0}), h, anchor, 50.0, stood);
    if (!c.rung) {
      EXPECT_EQ(ladders.size(), plain.size());
      continue;
    }
    ASSERT_EQ(ladders.size(), plain.size() + 1);
    ASSERT_EQ(ladders.back().size(), 1u);
    EXPECT_DOUBLE_EQ(ladders.back()[0][0], *c.rung);
    EXPECT_EQ(ladders.back()[0].tail(2), x.tail(2));
  }
  // On its plateau (no curvature, a gradient of 0.004 moving the model by
  // 0.02 over a step of five) the smooth has a plateau ladder instead.
  const Matrix flat = Matrix{{0.0, 0.0}, {0.0, 0.5}};
  const std::size_t without = shallow_ladders(x, vec({0.0, 0.0}), flat, anchor, 50.0, stood).size();
  EXPECT_EQ(shallow_ladders(x, vec({0.004, 0.0}), flat, anchor, 50.0, stood).size(), without);
}

// Scores one smooth's ρ (the first entry; the log θ after it is ignored)
// by a given curve; every trial is counted.
struct CurveCriterion {
  std::function<double(double)> curve;
  int trials = 0;
  std::vector<double> at;
  Result<double> trial(const Vector& x) {
    ++trials;
    at.push_back(x[0]);
    return curve(x[0]);
  }
};

TEST(NegBinProfile, SecondLookProbesBetweenRungsWhereTheCurveTurns) {
  // A plateau (a straight line for ρ ≥ 10) whose shoulder hides a dip of 0.1
  // at ρ = 8.4, between the rungs 9.9 and 6.9 of the ladder from 15.9
  // towards its anchor: the midpoint of the last flat rung and the first
  // risen one lands in it.
  CurveCriterion plateau;
  plateau.curve = [](double r) {
    const double rise = std::max(0.0, 7.5 - r);
    return rise * rise - 0.1 * std::exp(-(r - 8.4) * (r - 8.4) / (2.0 * 0.3 * 0.3));
  };
  const Vector end = vec({15.9, 0.5});
  const double v = plateau.curve(15.9);
  std::optional<LowerProbe> found =
      probe_plateaus(plateau, end, v, vec({0.0}), Matrix{{0.0}}, vec({0.0}), 50.0, 10.0);
  ASSERT_TRUE(found.has_value());
  EXPECT_DOUBLE_EQ(found->x[0], 8.4);
  EXPECT_NEAR(found->score, v - 0.1, 1e-9);
  // Rungs 12.9, 9.9, 6.9 and 3.9 (where the ladder stops), and the midpoint.
  EXPECT_EQ(plateau.trials, 5) << ::testing::PrintToString(plateau.at);

  // A barrier of 0.03 at 10.2 before the dip, now at 8.7: the rungs 10.2 and
  // 7.2 fall, so the three last points bracket a minimum, and the vertex of
  // their parabola (8.67) is probed; the midpoint of 7.2 and 4.2 would miss.
  CurveCriterion barrier;
  barrier.curve = [](double r) {
    const double rise = std::max(0.0, 6.5 - r);
    return 0.5 * rise * rise + 0.03 * std::exp(-(r - 10.2) * (r - 10.2) / (2.0 * 0.8 * 0.8)) -
           0.08 * std::exp(-(r - 8.7) * (r - 8.7) / (2.0 * 0.4 * 0.4));
  };
  const Vector high = vec({16.2, 0.5});
  found = probe_plateaus(barrier, high, barrier.curve(16.2), vec({0.0}), Matrix{{0.0}}, vec({0.0}), 50.0, 10.0);
  ASSERT_TRUE(found.has_value()) << ::testing::PrintToString(barrier.at);
  EXPECT_NEAR(found->x[0], 8.7, 0.1);
  EXPECT_LT(found->score, barrier.curve(16.2) - 0.07);

  // A shallow minimum at 0 whose curvature, 0.3, predicts a rise of 2.4 at the
  // first move of 4; the curve rises by 0.2 only, having turned down through
  // a lower well at 2.  Its midpoint with the end is probed and found.
  CurveCriterion shallow;
  shallow.curve = [](double r) { return 0.0125 * r * r - 0.1 * std::exp(-(r - 2.0) * (r - 2.0) / (2.0 * 0.5 * 0.5)); };
  const Vector at = vec({0.0, 0.5});
  found = probe_plateaus(shallow, at, shallow.curve(0.0), vec({0.0}), Matrix{{0.3}}, vec({0.0}), 50.0, 10.0);
  ASSERT_TRUE(found.has_value());
  EXPECT_DOUBLE_EQ(found->x[0], 2.0);
  EXPECT_LT(found->score, shallow.curve(0.0) - 0.04);

  // The same end, curvature 0.35, with the well at 3 units beside it and a
  // barrier's top near the midpoint (as on a subset of the publications
  // data): the first move rises 0.43 of a predicted 2.8, the midpoint 0.10 of
  // a predicted 0.7, and the point three quarters of the way lands in the
  // well.
  CurveCriterion beyond;
  beyond.curve = [](double r) { return 0.027 * r * r - 0.3 * std::exp(-(r + 3.0) * (r + 3.0) / (2.0 * 0.35 * 0.35)); };
  found = probe_plateaus(beyond, at, beyond.curve(0.0), vec({0.0}), Matrix{{0.35}}, vec({0.0}), 50.0, 10.0);
  ASSERT_TRUE(found.has_value()) << ::testing::PrintToString(beyond.at);
  EXPECT_DOUBLE_EQ(found->x[0], -3.0);
  EXPECT_LT(found->score, beyond.curve(0.0) - 0.05);

  // Where the first move rises as the curvature predicts, nothing is probed
  // between: the bowl is probed at 4 and 8 either way (8 rises past the
  // steep rise, which ends the way), and nothing is lower.
  CurveCriterion bowl;
  bowl.curve = [](double r) { return 0.15 * r * r; };
  found = probe_plateaus(bowl, at, 0.0, vec({0.0}), Matrix{{0.3}}, vec({0.0}), 50.0, 10.0);
  EXPECT_FALSE(found.has_value());
  EXPECT_EQ(bowl.trials, 4) << ::testing::PrintToString(bowl.at);
}

TEST(NegBinProfile, SecondLookProbesTheWellBehindAShallowMinimumsBarrier) {
  // A shallow minimum at 0 with a barrier of 0.8 at −3 and, behind it, a
  // well 0.4 below the end at −7.3, narrower than the moves: the way down
  // scores 0.84 at −4, 0.22 at −8 (on the well's flank) and 3.8 at −16, so
  // the rung at −8 lies below both its neighbours.  The midpoint of −4 and
  // −8 (probed as the way bends down there) stands 0.46 above the end; the
  // vertex of the parabola through the three rungs, at −7.5, lands in the
  // well.  A search's ladders used to stop at the rungs.
  CurveCriterion behind;
  behind.curve = [](double r) {
    return 0.015 * r * r + std::exp(-(r + 3.0) * (r + 3.0) / 2.0) -
           1.2 * std::exp(-(r + 7.4) * (r + 7.4) / (2.0 * 0.6 * 0.6));
  };
  const Vector at = vec({0.0, 0.5});
  const double v = behind.curve(0.0);
  std::optional<LowerProbe> found =
      probe_plateaus(behind, at, v, vec({0.0}), Matrix{{0.12}}, vec({0.0}), 50.0, 10.0);
  ASSERT_TRUE(found.has_value()) << ::testing::PrintToString(behind.at);
  EXPECT_NEAR(found->x[0], -7.5, 0.1);
  EXPECT_LT(found->score, v - 0.3);
  EXPECT_NE(std::find(behind.at.begin(), behind.at.end(), -6.0), behind.at.end())
      << ::testing::PrintToString(behind.at);

  // The well narrower, at −10.5, beside a steep wall from −13 on (as on a
  // Tweedie subset of the publications data): the rungs score 0.94 at −4,
  // 0.05 at −8 and 9.0 at −16, whose lopsided parabola has its vertex at −7.0,
  // 0.24 above the end.  The bracket is narrowed: its golden-section point on
  // the longer side, −11.06, lands in the well.
  CurveCriterion walled;
  walled.curve = [](double r) {
    const double wall = std::max(0.0, -13.0 - r), right = std::max(0.0, r);
    return std::exp(-(r + 4.5) * (r + 4.5) / 4.5) + 0.1 * right * right -
           0.8 * std::exp(-(r + 10.5) * (r + 10.5) / 0.98) + wall * wall;
  };
  const double w0 = walled.curve(0.0);
  found = probe_plateaus(walled, at, w0, vec({0.0}), Matrix{{0.12}}, vec({0.0}), 50.0, 10.0);
  ASSERT_TRUE(found.has_value()) << ::testing::PrintToString(walled.at);
  EXPECT_LT(found->x[0], -10.0);
  EXPECT_GT(found->x[0], -12.0);
  EXPECT_LT(found->score, w0 - 0.5);
}

TEST(NegBinProfile, SecondLookFollowsTheValleyOfTwoSmoothsThatTradeTheirFit) {
  // V = (ρ₁ − ρ₀/2)² + 0.6·(1 − exp(−ρ₀²/2)) − 2·exp(−(ρ₀ + 5)²/2): the
  // valley runs along ρ₁ = ρ₀/2, with a well 1.4 below the shallow minimum
  // at the origin at ρ₀ ≈ −5.  Moved alone, ρ₀ climbs the valley's side
  // (3.4 at −4); its profile ladder, ρ₁ following by half, reaches the well.
  struct PlaneCriterion {
    int trials = 0;
    static double value(const Vector& x) {
      const double r = x[0], d = x[1] - 0.5 * r;
      return d * d + 0.6 * (1 - std::exp(-r * r / 2)) - 2 * std::exp(-(r + 5) * (r + 5) / 2);
    }
    Result<double> trial(const Vector& x) {
      ++trials;
      return value(x);
    }
  } valley;
  const Vector at = vec({0.0, 0.0, 0.5});
  const double v = PlaneCriterion::value(at);
  const Matrix h{{1.1, -1.0}, {-1.0, 2.0}};
  ASSERT_GT(PlaneCriterion::value(vec({-4.0, 0.0, 0.5})) - v, 3.0);
  const std::vector<std::vector<Vector>> profiles = profile_ladders(at, vec({0.0, 0.0}), h, vec({0.0, 0.0}), 50.0);
  ASSERT_FALSE(profiles.empty());
  for (const std::vector<Vector>& ladder : profiles)
    for (const Vector& rung : ladder) EXPECT_EQ(rung[2], 0.5);  // θ kept
  const std::optional<LowerProbe> found =
      probe_plateaus(valley, at, v, vec({0.0, 0.0}), h, vec({0.0, 0.0}), 50.0, 10.0);
  ASSERT_TRUE(found.has_value());
  EXPECT_NEAR(found->x[0], -4.0, 1e-12);
  EXPECT_NEAR(found->x[1], -2.0, 1e-12);
  EXPECT_LT(found->score, v - 0.5);
  // Without a coupling there is no profile ladder.
  EXPECT_TRUE(profile_ladders(at, vec({0.0, 0.0}), Matrix{{1.1, 0.0}, {0.0, 2.0}}, vec({0.0, 0.0}), 50.0).empty());
}

// The plateau of SecondLookProbesBetweenRungsWhereTheCurveTurns with its dip
// at 8.4 lower only at another θ: V(ρ, t) = max(0, 7.5 − ρ)² − D·w(ρ) +
// ½ b (t − δ·w(ρ))², w the dip's bump.  At the end's θ (t = 0) the dip lies
// ½ b δ² − D = 0.04 above the plateau; at its own θ, D below.  The trials
// hand back their fit (the point itself), against which ln θ is profiled.
// A criterion over one ρ and ln θ given by its value (Derived::value): its
// trials exact and counted, a trial's "fit" the point itself.
template <class Derived>
struct OneSmoothThetaCriterion {
  int trials = 0;
  struct TrialFit {
    double score = 0.0;
    Vector fit;
  };
  double value_at(const Vector& x) const { return static_cast<const Derived&>(*this).value(x); }
  Result<double> trial(const Vector& x) {
    ++trials;
    return value_at(x);
  }
  Result<TrialFit> trial_with_fit(const Vector& x) {
    ++trials;
    return TrialFit{value_at(x), x};
  }
  double score_at_fit(const Vector& fit, const Vector& x) { return value_at(vec({fit[0], x[1]})); }
};

struct DipAtAnotherThetaCriterion : OneSmoothThetaCriterion<DipAtAnotherThetaCriterion> {
  double d = 0.05, b = 2.0, delta = 0.3;
  double value(const Vector& x) const {
    const double rise = std::max(0.0, 7.5 - x[0]);
    const double w = std::exp(-(x[0] - 8.4) * (x[0] - 8.4) / (2.0 * 0.3 * 0.3));
    const double u = x[1] - delta * w;
    return rise * rise - d * w + 0.5 * b * u * u;
  }
};

TEST(NegBinProfile, SecondLookProfilesThetaAtAShouldersDip) {
  DipAtAnotherThetaCriterion crit;
  const Vector end = vec({15.9, 0.0});
  const double v = crit.value(end);
  // Rungs 12.9, 9.9 and 6.9; the shoulder point 8.4 scores 0.04 above the end
  // at its θ, and its profile step in ln θ lands in the dip.
  const std::optional<LowerProbe> found =
      probe_plateaus(crit, end, v, vec({0.0}), Matrix{{0.0}}, vec({0.0}), 50.0, 10.0);
  ASSERT_TRUE(found.has_value());
  EXPECT_DOUBLE_EQ(found->x[0], 8.4);
  EXPECT_NEAR(found->x[1], crit.delta, 1e-6);
  EXPECT_NEAR(found->score, v - crit.d, 1e-9);
}

// A plateau whose bank leaves it 0.06 above the end from ρ ≈ 11 down to a
// wall below ρ = 6, with a dip at 8.4 between two rungs, lower only at
// another θ: V(ρ, t) = 0.06/(1 + e^(4(ρ − 11.5))) + ½ max(0, 6 − ρ)² − D·w(ρ)
// + ½ b (t − δ·w(ρ))².  From the end at 15.9 the rungs are 12.9, 9.9, 6.9
// and 3.9: 9.9 and 6.9 both stand 0.06 above the end, so the shoulder the
// ladder probes lies at 11.4, far from the dip, and 3.9 is the wall.  At the
// end's θ the dip scores level with the end; at its own, 0.09 below.
struct DipBeforeTheWallCriterion : OneSmoothThetaCriterion<DipBeforeTheWallCriterion> {
  double d = 0.15, b = 2.0, delta = 0.3;
  double value(const Vector& x) const {
    const double bank = 0.06 / (1.0 + std::exp(4.0 * (x[0] - 11.5)));
    const double wall = std::max(0.0, 6.0 - x[0]);
    const double w = std::exp(-(x[0] - 8.4) * (x[0] - 8.4) / (2.0 * 0.3 * 0.3));
    const double u = x[1] - delta * w;
    return bank + 0.5 * wall * wall - d * w + 0.5 * b * u * u;
  }
};

TEST(NegBinProfile, SecondLookProbesTheDipBeforeTheWallALadderStopsAt) {
  DipBeforeTheWallCriterion crit;
  const Vector end = vec({15.9, 0.0});
  const double v = crit.value(end);
  const std::optional<LowerProbe> found =
      probe_plateaus(crit, end, v, vec({0.0}), Matrix{{0.0}}, vec({0.0}), 50.0, 10.0);
  ASSERT_TRUE(found.has_value());
  // The parabola through 9.9, 6.9 and 3.9 has its vertex at 8.4 (to the
  // bank's last 10⁻⁴ at 9.9).
  EXPECT_NEAR(found->x[0], 8.4, 1e-3);
  EXPECT_NEAR(found->x[1], crit.delta, 1e-6);
  EXPECT_NEAR(found->score, v + 0.06 - crit.d, 1e-6);
}

TEST(NegBinProfile, FarWallDipOnlyWhereTheRungsBeforeTheWallCanHoldOne) {
  const Vector before = vec({9.9, 0.0}), previous = vec({6.9, 0.0}), rung = vec({3.9, 0.0});
  struct Case {
    const char* what;
    double f0, f1, f2;
    bool dips;
  };
  // Scores relative to the end (v = 0).
  const Case cases[] = {
      {"level rungs before a wall (a negative-binomial ozone subset)", 0.0939, 0.1084, 4.4722, true},
      {"a ladder rising steadily into its wall: the dip would be 0.003 deep", 0.0189, 0.2466, 1.3122, false},
      {"rising faster each rung: the vertex lies beyond the rung before", 0.1, 0.5, 1.5, false},
      {"the lowest point at the last rung before the wall, already scored", 1.0, -0.2, 1.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Vector> dip = far_wall_dip(&before, c.f0, previous, c.f1, rung, c.f2, 0.0);
    ASSERT_EQ(dip.has_value(), c.dips);
    if (!dip) continue;
    // Only the ladder's coordinate moves, to the vertex of the parabola.
    const double curvature = c.f0 - 2.0 * c.f1 + c.f2;
    EXPECT_NEAR((*dip)[0], 6.9 - 3.0 * (c.f0 - c.f2) / (2.0 * curvature), 1e-12);
    EXPECT_EQ((*dip)[1], 0.0);
  }
  // Without a rung before the last two (the wall at the ladder's second
  // rung), or with rungs of unequal spacing, there is no parabola to read.
  EXPECT_FALSE(far_wall_dip(nullptr, 0.0, previous, 0.06, rung, 2.0, 0.0).has_value());
  const Vector nearer = vec({8.9, 0.0});
  EXPECT_FALSE(far_wall_dip(&nearer, 0.06, previous, 0.06, rung, 2.2, 0.0).has_value());
}

// Two smooths trading one signal: w(ρ₀) = 1/(1 + e^(ρ₀ − 8)) is about 0 on
// the first smooth's plateau (a straight line) and about 1 where it is free;
// V = f(w) + ½(ρ₁ − 4 + w)² + ½ b (t − t*)², f(w) = 0.02w − 0.3w² + 0.25w⁴.
// With ρ₁ held, every rung of the first smooth's ladder rises (f + ½w² > 0);
// with ρ₁ following (ρ₁ = 4 − w) the profile f falls to −0.075 at w 0.76.
// The trials hand back their fit (the point), and the evaluation's
// derivatives over ρ are central differences.  With `narrow`, the valley
// term is 0.3((ρ₁ − 4 + w)² + 10⁻⁶)^0.6 instead, whose curvature falls away
// from its floor: a Newton step in ρ₁ from the side of the valley goes five
// times as far as the floor and lands higher on the other side.
// The score of f at x (two ρ then ln θ) with its gradient and Hessian over
// the two ρ by central differences.
template <class F>
Eval two_smooth_eval(const F& f, const Vector& x) {
  const double h = 1e-4;
  Vector g(2);
  Matrix hess(2, 2);
  const auto at = [&](double d0, double d1) {
    Vector y = x;
    y[0] += d0;
    y[1] += d1;
    return f(y);
  };
  for (int i = 0; i < 2; ++i) {
    const double di = i == 0 ? h : 0.0, dj = i == 1 ? h : 0.0;
    g[i] = (at(di, dj) - at(-di, -dj)) / (2.0 * h);
    hess(i, i) = (at(di, dj) - 2.0 * f(x) + at(-di, -dj)) / (h * h);
  }
  hess(0, 1) = hess(1, 0) = (at(h, h) - at(h, -h) - at(-h, h) + at(-h, -h)) / (4.0 * h * h);
  return Eval{f(x), g, hess, x};
}

// A criterion over two ρ and ln θ given by its value (Derived::value): its
// evaluations by central differences, its trials exact, a trial's "fit" the
// point's ρ.
template <class Derived>
struct TwoSmoothCriterion {
  int evaluations = 0;
  FitStatsSnapshot counters;
  struct TrialFit {
    double score = 0.0;
    Vector fit;
  };
  double value_at(const Vector& x) const { return static_cast<const Derived&>(*this).value(x); }
  Result<Eval> evaluate(const Vector& x) {
    ++evaluations;
    return two_smooth_eval([this](const Vector& y) { return value_at(y); }, x);
  }
  std::optional<double> screen(const Vector&) { return std::nullopt; }
  Result<double> trial(const Vector& x) { return value_at(x); }
  Result<TrialFit> trial_with_fit(const Vector& x) { return TrialFit{value_at(x), x}; }
  double score_at_fit(const Vector& fit, const Vector& x) { return value_at(vec({fit[0], fit[1], x[2]})); }
  FitStatsSnapshot& stats() { return counters; }
};

struct TradedSignalCriterion : TwoSmoothCriterion<TradedSignalCriterion> {
  double b = 2.0, t_star = 0.5;
  bool narrow = false;
  static double w(double r) { return 1.0 / (1.0 + std::exp(r - 8.0)); }
  double value(const Vector& x) const {
    const double u = w(x[0]);
    const double f = 0.02 * u - 0.3 * u * u + 0.25 * u * u * u * u;
    const double e = x[1] - 4.0 + u;
    const double valley = narrow ? 0.3 * std::pow(e * e + 1e-6, 0.6) : 0.5 * e * e;
    return f + valley + 0.5 * b * (x[2] - t_star) * (x[2] - t_star);
  }
};

TEST(NegBinProfile, SecondLookMovesTheOtherSmoothsAtAPlateausShoulder) {
  // The end: the first smooth on its plateau, the second at its optimum
  // there, θ at its optimum.  Rungs 13, 10 and 7 rise with ρ₁ held: the last
  // by far more than the plateau's change, so the shoulder 8.5 between 10
  // and 7 is probed.  In the wide valley a Newton step in ρ₁ there lands in
  // the traded basin; in the narrow one it crosses the valley (0.49 above
  // the shoulder's valley term of 0.09, and still above it when halved
  // once), and halved twice it lands near the floor.
  struct Case {
    bool narrow;
    double reach;  // how far from the valley's floor ρ₁ may land
    double gain;   // how far below the end the probe must score
  };
  for (const Case& c : {Case{false, 1e-4, 0.02}, Case{true, 0.2, 0.01}}) {
    TradedSignalCriterion crit;
    crit.narrow = c.narrow;
    const Vector end = vec({16.0, 4.0 - TradedSignalCriterion::w(16.0), crit.t_star});
    const double v = crit.value(end);
    const Eval at_end = crit.evaluate(end).value();
    const std::optional<LowerProbe> found =
        probe_plateaus(crit, end, v, at_end.gradient, at_end.hessian, vec({4.0, 4.0}), 50.0, 10.0);
    ASSERT_TRUE(found.has_value()) << c.narrow;
    EXPECT_DOUBLE_EQ(found->x[0], 8.5) << c.narrow;
    EXPECT_NEAR(found->x[1], 4.0 - TradedSignalCriterion::w(8.5), c.reach) << c.narrow;
    EXPECT_LT(found->score, v - c.gain) << c.narrow;
    EXPECT_GE(crit.evaluations, 2) << c.narrow;
  }
}

// A shallow minimum of the first smooth at ρ₀ = 4.3 with a valley at 7.3
// behind a barrier: g(ρ₀) = 0.3(1 − e^(−(ρ₀ − 4.3)²/1.62)) − 0.35 e^(−2(ρ₀ − 7.3)²),
// and a second smooth whose best ρ₁ = 4 − u(ρ₀), u = 1/(1 + e^(−(ρ₀ − 6)/0.3)),
// moves with it: V = g(ρ₀) + ½ c (ρ₁ − 4 + u)² + ½ b (t − t*)².  With ρ₁
// held at the end's, the valley stands 0.1 above the end; with ρ₁ following,
// 0.05 below it.
struct ValleyBehindABarrierCriterion : TwoSmoothCriterion<ValleyBehindABarrierCriterion> {
  double depth = 0.35, c = 0.3, b = 2.0, t_star = 0.5;
  static double u(double r) { return 1.0 / (1.0 + std::exp(-(r - 6.0) / 0.3)); }
  double value(const Vector& x) const {
    const double g = 0.3 * (1.0 - std::exp(-(x[0] - 4.3) * (x[0] - 4.3) / 1.62)) -
                     depth * std::exp(-2.0 * (x[0] - 7.3) * (x[0] - 7.3));
    const double e = x[1] - 4.0 + u(x[0]);
    return g + 0.5 * c * e * e + 0.5 * b * (x[2] - t_star) * (x[2] - t_star);
  }
};

TEST(NegBinProfile, SecondLookDescendsFromAValleyThatIsLowerOnlyWithTheOtherSmoothMoved) {
  // The first smooth's ladder upwards turns (8.3 rises 0.40, a quarter of
  // what the end's curvature predicts), so its midpoint 6.3 and the point
  // three quarters of the way, 7.3, are probed: 7.3 lies below both its
  // neighbours, 0.1 above the end.  Newton moves of both ρ from it free the
  // second smooth's share and land below the end.
  ValleyBehindABarrierCriterion crit;
  const Vector end = vec({4.3, 4.0 - ValleyBehindABarrierCriterion::u(4.3), crit.t_star});
  const double v = crit.value(end);
  const Eval at_end = crit.evaluate(end).value();
  ASSERT_NEAR(at_end.gradient.norm(), 0.0, 1e-6);
  const std::optional<LowerProbe> found =
      probe_plateaus(crit, end, v, at_end.gradient, at_end.hessian, vec({4.0, 4.0}), 50.0, 10.0);
  ASSERT_TRUE(found.has_value());
  EXPECT_NEAR(found->x[0], 7.3, 0.3);
  EXPECT_LT(found->x[1], 3.3);
  EXPECT_LT(found->score, v - 0.03);

  // With a shallower valley (0.05 above the end even with ρ₁ following)
  // nothing lies below.
  ValleyBehindABarrierCriterion shallow;
  shallow.depth = 0.25;
  const Eval at_shallow = shallow.evaluate(end).value();
  EXPECT_FALSE(probe_plateaus(shallow, end, shallow.value(end), at_shallow.gradient, at_shallow.hessian,
                              vec({4.0, 4.0}), 50.0, 10.0)
                   .has_value());
}

struct TwoSmoothBowlCriterion : TwoSmoothCriterion<TwoSmoothBowlCriterion> {
  double value(const Vector& x) const {
    return 0.5 * (x[0] - 2.0) * (x[0] - 2.0) + 0.5 * (x[1] - 3.0) * (x[1] - 3.0) + (x[2] - 0.5) * (x[2] - 0.5);
  }
};

TEST(NegBinProfile, NewtonDescentKeepsAwayFromAValueAndJudgesItsFirstStepWhenAsked) {
  // From (5, 5) one Newton step reaches the bowl's floor, 6.5 below.
  const Vector from = vec({5.0, 5.0, 0.5});
  {
    TwoSmoothBowlCriterion crit;
    const std::optional<LowerProbe> found = newton_descent(crit, from, 1.0, 50.0, 10.0, ProfileLookOptions{});
    ASSERT_TRUE(found.has_value());
    EXPECT_NEAR(found->x[0], 2.0, 1e-6);
    EXPECT_NEAR(found->x[1], 3.0, 1e-6);
  }
  // A step that brings the first ρ nearer 0 is not taken; nearer 10 is not
  // what it does, so then it is.
  {
    TwoSmoothBowlCriterion crit;
    EXPECT_FALSE(newton_descent(crit, from, 1.0, 50.0, 10.0, ProfileLookOptions{}, false,
                                std::pair<Index, double>{0, 0.0})
                     .has_value());
    EXPECT_TRUE(newton_descent(crit, from, 1.0, 50.0, 10.0, ProfileLookOptions{}, false,
                               std::pair<Index, double>{0, 10.0})
                    .has_value());
  }
  // A target the model cannot reach (10 below a floor 6.5 down): judged, the
  // first step spends no trial and no further evaluation; unjudged, it is
  // taken and the second evaluation stops the descent.
  for (const bool judged : {true, false}) {
    TwoSmoothBowlCriterion crit;
    EXPECT_FALSE(newton_descent(crit, from, -10.0, 50.0, 10.0, ProfileLookOptions{}, judged).has_value());
    EXPECT_EQ(crit.evaluations, judged ? 1 : 2) << judged;
  }
}

// V = a·(u₀ + u₁) − c·u₀u₁ + ½ b (t − t*)², u_j = w(ρ_j) the freedom of
// smooth j: the two smooths take up one signal only together.  Freeing
// either alone costs a·u_j; with c > 2a both free lie below both straight.
struct SharedSignalCriterion : TwoSmoothCriterion<SharedSignalCriterion> {
  double a = 0.3, c = 1.0, b = 2.0, t_star = 0.5;
  double value(const Vector& x) const {
    const double u0 = TradedSignalCriterion::w(x[0]), u1 = TradedSignalCriterion::w(x[1]);
    return a * (u0 + u1) - c * u0 * u1 + 0.5 * b * (x[2] - t_star) * (x[2] - t_star);
  }
};

TEST(NegBinProfile, SecondLookFreesSmoothsThatShareOneSignalTogether) {
  // The end: both smooths straight (ρ 16), θ at its optimum.  Each ladder
  // towards the anchors (8, 8) rises, and so does the Newton step of the
  // other smooth from either shoulder; from both at their anchors (a = 0.3,
  // c = 1: 0.05 above the end) a Newton step frees both, 0.06 below the end.
  // Where the shared signal is too weak (c = 0.5) nothing lies below.
  struct Case {
    double c;
    bool lower;
  };
  for (const Case& k : {Case{1.0, true}, Case{0.5, false}}) {
    SharedSignalCriterion crit;
    crit.c = k.c;
    const Vector end = vec({16.0, 16.0, crit.t_star});
    const double v = crit.value(end);
    const Eval at_end = crit.evaluate(end).value();
    const std::optional<LowerProbe> found =
        probe_plateaus(crit, end, v, at_end.gradient, at_end.hessian, vec({8.0, 8.0}), 50.0, 10.0);
    ASSERT_EQ(found.has_value(), k.lower) << k.c;
    if (!found) continue;
    EXPECT_LT(found->x[0], 8.0);
    EXPECT_LT(found->x[1], 8.0);
    EXPECT_LT(found->score, v - 0.05);
  }
}

// V(ρ, t) = V∞ − A·exp(−(ρ − c)²/(2s²)) + ½ b (t − t*)²: a well in ρ whose
// sides flatten towards V∞.  High on its side the gradient is far below
// grad_tol·(1 + |V|) while the score still curves downwards towards the well.
struct WellCriterion {
  double v_inf = 1000.0, depth = 20.0, centre = -4.0, width = 3.0, b = 2.0, t_star = 0.7;
  FitStatsSnapshot counters;

  double value(const Vector& x) const {
    const double u = x[0] - centre;
    return v_inf - depth * std::exp(-u * u / (2.0 * width * width)) + 0.5 * b * (x[1] - t_star) * (x[1] - t_star);
  }
  Result<Eval> evaluate(const Vector& x) {
    const double u = x[0] - centre;
    const double s2 = width * width;
    const double e = depth * std::exp(-u * u / (2.0 * s2));
    return Eval{value(x), vec({e * u / s2}), Matrix{{e * (1.0 / s2 - u * u / (s2 * s2))}}, x};
  }
  std::optional<double> screen(const Vector&) { return std::nullopt; }
  Result<double> trial(const Vector& x) { return value(x); }
  double score_at_fit(const Vector& fit, const Vector& x) { return value(vec({fit[0], x[1]})); }
  FitStatsSnapshot& stats() { return counters; }
};

TEST(NegBinProfile, SmallGradientOnTheSideOfAWellIsNotTheOptimum) {
  for (const double start : {10.0, 6.0, -1.0, -9.0}) {
    WellCriterion crit;
    auto result = fit_profile_shape(nb_options(), crit, vec({start, 0.0}));
    ASSERT_TRUE(result.ok()) << error_to_string(result.error());
    const OuterResult& r = result.value();
    EXPECT_TRUE(r.converged) << start;
    // The gradient test allows |ρ − c| up to about grad_tol·(1 + V)/V″ = 5e-3·9/20.
    EXPECT_NEAR(r.x[0], crit.centre, 5e-3) << start;
    EXPECT_NEAR(r.x[1], crit.t_star, 5e-3) << start;
  }
  // At ρ = 10 the gradient (6e-4) passes the gradient test and the curvature
  // is negative: one capped step along it promises about 0.014 nats.
  WellCriterion crit;
  const Eval at = crit.evaluate(vec({10.0, 0.7})).value();
  EXPECT_LT(at.gradient[0], nb_options().grad_tol * (1.0 + at.score));
  EXPECT_LT(at.hessian(0, 0), 0.0);
}

}  // namespace
}  // namespace quarn
