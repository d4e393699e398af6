// The Fellner-Schall branch of the plain-family fit paths: its update rule,
// its scale, its agreement with the damped Newton search on the same
// criterion, and its bookkeeping.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>

#include "core/error.hpp"
#include "design/additive.hpp"
#include "score/envelope/gamma_scale.hpp"
#include "outer/fellner_schall.hpp"
#include "outer/gaussian_instance.hpp"
#include "outer/overrides.hpp"
#include "outer/plain_instances.hpp"
#include "score/envelope/envelope_score.hpp"
#include "test_instances_support.hpp"

namespace quarn {
namespace {

using test::FamilyKind;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr Index kN = 400;
constexpr u64 kK = 10;

using test::OverridesReset;

template <class F>
FittedGam fit_with(const F& family, const Matrix& x, const Vector& y, std::optional<OuterAlgorithm> algorithm) {
  set_outer_algorithm(algorithm);
  auto r = fit_plain_path(family, test::cr_design(x, kK), static_cast<u64>(y.size()), y, std::nullopt);
  set_outer_algorithm(std::nullopt);
  if (!r.ok()) internal_fault(error_to_string(r.error()));
  return std::move(r).value();
}

template <class F>
ScoreGradHess criterion_at(const F& family, const Matrix& x, const Vector& y, const Vector& rho) {
  PirlsProblem<F> problem = test::plain_problem(family, test::cr_design(x, kK), y);
  return std::move(envelope_score_grad_hess(problem, rho)).expect("criterion at a fitted rho");
}

// ---- agreement with Newton -------------------------------------------------------

struct AgreementCase {
  FamilyKind kind;
  double phi;  // Gamma dispersion of the simulated response
  friend void PrintTo(const AgreementCase& c, std::ostream* os) { *os << test::kind_name(c.kind) << " " << c.phi; }
};

class Agreement : public ::testing::TestWithParam<AgreementCase> {
 protected:
  OverridesReset reset_;
};

using test::with_plain_family;

// Both optimise the same criterion, but the Fellner-Schall update holds the
// working weights fixed: its fixed point drops the change of log|H| through
// the weights (zero for the gamma log link, whose expected weights are
// constant).  So its end point lies within a Newton step |g|/H of the
// criterion's optimum, where g and H are the criterion's at that point, and
// the Newton end point lies within its own |g|/H of the same optimum.
TEST_P(Agreement, LandsNearTheNewtonOptimum) {
  const AgreementCase& ac = GetParam();
  std::mt19937_64 rng(4242u + static_cast<unsigned>(ac.kind));
  const Matrix x = test::uniform_covariate(kN, rng);
  const Vector y = test::draw_response(ac.kind, x, rng, ac.phi);
  with_plain_family(ac.kind, [&](const auto& family) {
    using F = std::decay_t<decltype(family)>;
    const FittedGam newton = fit_with(family, x, y, OuterAlgorithm::Newton);
    const FittedGam fs = fit_with(family, x, y, OuterAlgorithm::FellnerSchall);
    ASSERT_TRUE(newton.converged);
    ASSERT_TRUE(fs.converged);
    EXPECT_EQ(fs.reml_value, 0.0);
    const ScoreGradHess at_fs = criterion_at(family, x, y, fs.rho);
    const ScoreGradHess at_newton = criterion_at(family, x, y, newton.rho);
    const double reach = std::abs(at_fs.gradient[0]) / at_fs.hessian(0, 0) +
                         std::abs(at_newton.gradient[0]) / at_newton.hessian(0, 0);
    EXPECT_LE(std::abs(fs.rho[0] - newton.rho[0]), 2.0 * reach);
    // The criterion rises quadratically away from its optimum: by about
    // ½·H·reach² here, far below this bound, while a wrong fixed point (the
    // scale left out, say) moves ρ by units and the score by more than 1.
    EXPECT_NEAR(at_fs.score, newton.reml_value, 1e-5 * (1.0 + std::abs(newton.reml_value)));
    if constexpr (std::is_same_v<F, GammaLog>) {
      // Constant weights: the fixed point is the criterion's stationary point.
      EXPECT_LT(std::abs(at_fs.gradient[0]), 1e-6);
    }
    if (ac.phi > 0.0 || ac.kind == FamilyKind::Poisson) {
      EXPECT_LT(std::abs(fs.rho[0] - newton.rho[0]), ac.kind == FamilyKind::Poisson ? 0.05 : 0.01);
    }
    // The same final fit at nearby ρ: the dispersions agree closely.
    EXPECT_NEAR(fs.scale, newton.scale, 1e-3 * newton.scale);
  });
}

const AgreementCase kAgreementCases[] = {
    {FamilyKind::Poisson, 0.0},     {FamilyKind::QuasiPoisson, 0.0},  {FamilyKind::Bernoulli, 0.0},
    {FamilyKind::QuasiBinomial, 0.0}, {FamilyKind::GammaInverse, 0.05}, {FamilyKind::GammaLog, 0.05},
    {FamilyKind::InverseGaussian, 0.0},
};

INSTANTIATE_TEST_SUITE_P(PlainFamilies, Agreement, ::testing::ValuesIn(kAgreementCases),
                         [](const auto& info) { return std::string(test::kind_name(info.param.kind)); });

// ---- bookkeeping ---------------------------------------------------------------

TEST(FellnerSchallPath, CountsOneStepPerIterationAndIgnoresTheTuningOverride) {
  OverridesReset reset;
  std::mt19937_64 rng(9u);
  const Matrix x = test::uniform_covariate(kN, rng);
  const Vector y = test::draw_response(FamilyKind::Poisson, x, rng);
  const FittedGam plain = fit_with(poisson_log(), x, y, OuterAlgorithm::FellnerSchall);
  // A tolerance override that would stop a Newton search at once.
  set_outer_tuning_override(1e300, 1e300);
  const FittedGam overridden = fit_with(poisson_log(), x, y, OuterAlgorithm::FellnerSchall);

  const u64 k = plain.n_iters;
  EXPECT_GE(k, 2u);
  EXPECT_EQ(plain.stats, (FitStatsSnapshot{k, 0, 0, 0, k, k}));
  EXPECT_EQ(plain.reml_value, 0.0);
  EXPECT_TRUE(plain.converged);
  EXPECT_EQ(overridden.rho, plain.rho);
  EXPECT_EQ(overridden.stats, plain.stats);
}

TEST(FellnerSchallPath, WithoutPenaltiesStopsAfterOneStep) {
  OverridesReset reset;
  std::mt19937_64 rng(10u);
  const Matrix x = test::uniform_covariate(50, rng);
  const Vector y = test::draw_response(FamilyKind::Poisson, x, rng);
  set_outer_algorithm(OuterAlgorithm::FellnerSchall);
  auto r = fit_plain_path(poisson_log(), std::move(build_additive_design({term::Parametric{0}}, x)).expect("design"),
                          50, y, std::nullopt);
  ASSERT_TRUE(r.ok()) << error_to_string(r.error());
  const FittedGam& g = r.value();
  EXPECT_EQ(g.rho.size(), 0);
  EXPECT_EQ(g.edf_per_term.size(), 0);
  EXPECT_EQ(g.n_iters, 1u);
  EXPECT_TRUE(g.converged);
  EXPECT_EQ(g.stats, (FitStatsSnapshot{1, 0, 0, 0, 1, 1}));
  // Unpenalised, every coefficient counts; the final PIRLS factor carries the
  // weights of the previous iterate, which the returned one matches to the
  // inner tolerance.
  EXPECT_NEAR(g.edf_total, 2.0, 1e-6);
}

// A design whose last column is zero leaves XᵀWX + S singular.
Design singular_design(Index n) {
  Design d;
  d.x = Matrix::Zero(n, 3);
  for (Index i = 0; i < n; ++i) {
    d.x(i, 0) = 1.0;
    d.x(i, 1) = static_cast<double>(i) / static_cast<double>(n);
  }
  d.penalties = {Matrix::Zero(3, 3)};
  d.penalty_ranks = {0};
  d.penalty_log_dets = {0.0};
  d.null_space_dim = 3;
  return d;
}

TEST(FellnerSchallPath, SingularStepNamesTheStep) {
  OverridesReset reset;
  const Vector y = Vector::Constant(20, 2.0);
  set_outer_algorithm(OuterAlgorithm::FellnerSchall);
  auto fs = fit_plain_path(poisson_log(), singular_design(20), 20, y, std::nullopt);
  ASSERT_FALSE(fs.ok());
  EXPECT_EQ(fs.error().kind(), QuarnError::Kind::SingularSystem);
  EXPECT_EQ(fs.error().message().rfind("PIRLS single-step factor: Cholesky failed: ", 0), 0u) << fs.error().message();
  // The Newton search fails at its first evaluation with the inner fit's error.
  set_outer_algorithm(OuterAlgorithm::Newton);
  auto newton = fit_plain_path(poisson_log(), singular_design(20), 20, y, std::nullopt);
  ASSERT_FALSE(newton.ok());
  EXPECT_EQ(newton.error().message().rfind("PIRLS factor: Cholesky failed: ", 0), 0u) << newton.error().message();
}

// ---- the update rule -----------------------------------------------------------

struct UpdateCase {
  const char* name;
  double rho;
  u64 rank;
  double trace;
  double bsb;
  double scale;
  double expected_rho;
  friend void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }
};

class UpdateRule : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateRule, MovesRho) {
  const UpdateCase& uc = GetParam();
  const Vector rho = Vector::Constant(1, uc.rho);
  const FellnerSchallUpdate u =
      fellner_schall_update(rho, {uc.rank}, Vector::Constant(1, uc.trace), Vector::Constant(1, uc.bsb), uc.scale);
  EXPECT_DOUBLE_EQ(u.rho[0], uc.expected_rho);
  EXPECT_DOUBLE_EQ(u.max_change, std::abs(uc.expected_rho - uc.rho));
}

const UpdateCase kUpdateCases[] = {
    // λ = 1: ratio (8 − 3)/2.5 = 2.
    {"plain ratio", 0.0, 8, 3.0, 2.5, 1.0, std::log(2.0)},
    // The scale divides β̂ᵀSβ̂: (8 − 3)/(2.5/0.05) = 0.1.
    {"estimated scale", 0.0, 8, 3.0, 2.5, 0.05, std::log(0.1)},
    // β̂ᵀSβ̂ at its floor 1e-10 with a numerator of 5: the step is capped at +3.
    {"flat fit moves up by 3", 1.0, 8, 0.0, 0.0, 1.0, 4.0},
    // Numerator at its floor 1e-10 (r/λ ≤ tr): the step is capped at −3.
    {"rough fit moves down by 3", 1.0, 1, 5.0, 2.0, 1.0, -2.0},
    {"upper bound", 15.0, 8, 0.0, 1e-12, 1.0, kFellnerSchallRhoUpper},
    {"lower bound", -20.0, 0, 5.0, 2.0, 1.0, kFellnerSchallRhoLower},
    // A NaN numerator takes the floor as well.
    {"NaN trace", 0.0, 4, kNaN, 1.0, 1.0, -3.0},
};

INSTANTIATE_TEST_SUITE_P(Cases, UpdateRule, ::testing::ValuesIn(kUpdateCases), [](const auto& info) {
  std::string s = info.param.name;
  for (char& ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return s;
});

TEST(FellnerSchallUpdate, UsesOnePointForAllPenaltiesAndReportsTheLargestChange) {
  const Vector rho = (Vector(2) << 0.0, 1.0).finished();
  const FellnerSchallUpdate u =
      fellner_schall_update(rho, {4, 4}, (Vector(2) << 2.0, 0.0).finished(), (Vector(2) << 1.0, 1.0).finished(), 1.0);
  EXPECT_DOUBLE_EQ(u.rho[0], std::log(2.0));
  EXPECT_DOUBLE_EQ(u.rho[1], 1.0 + std::log(4.0 / std::exp(1.0)));
  EXPECT_DOUBLE_EQ(u.max_change, std::log(2.0));
  EXPECT_EQ(fellner_schall_update(Vector(0), {}, Vector(0), Vector(0), 1.0).max_change, 0.0);
}

TEST(FellnerSchallScale, FollowsTheCriterionsScaleRule) {
  EXPECT_EQ(fellner_schall_scale(ScaleRule::Known, 100, 2, 50.0, 5.0, 10.0), 1.0);
  EXPECT_DOUBLE_EQ(fellner_schall_scale(ScaleRule::Estimated, 100, 2, 50.0, 5.0, 10.0), 55.0 / 98.0);
  // No residual degrees of freedom: the update runs unscaled.
  EXPECT_EQ(fellner_schall_scale(ScaleRule::Estimated, 2, 2, 50.0, 5.0, 1.0), 1.0);
  EXPECT_EQ(fellner_schall_scale(ScaleRule::Estimated, 100, 2, kNaN, 5.0, 10.0), 1.0);
  // The Gamma rule is the criterion's stationarity solve.
  const ScaleSolve solved = solve_scale_newton(100, 2, 5.0, 0.5, 10.0);
  ASSERT_TRUE(solved.found);
  EXPECT_EQ(fellner_schall_scale(ScaleRule::GammaSolved, 100, 2, 5.0, 0.5, 10.0), solved.phi);
  EXPECT_EQ(fellner_schall_scale(ScaleRule::GammaSolved, 100, 2, 0.0, 0.5, 10.0), 1.0);
}

// ---- paths that refuse it ------------------------------------------------------------

TEST(FellnerSchallChoice, GaussianPathRefusesItOnlyWithPenalties) {
  OverridesReset reset;
  std::mt19937_64 rng(12u);
  const Matrix x = test::uniform_covariate(60, rng);
  const Vector y = test::draw_response(FamilyKind::Gaussian, x, rng);
  set_outer_algorithm(OuterAlgorithm::FellnerSchall);
  auto refused = fit_gaussian_path(test::cr_design(x, 6), 60, y, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), QuarnError::Kind::InvalidParameter);
  EXPECT_EQ(refused.error().message(), fellner_schall_refusal_message("gaussian"));
  EXPECT_NE(refused.error().message().find("gaussian fits choose them by damped Newton"), std::string::npos);
  auto parametric =
      fit_gaussian_path(std::move(build_additive_design({term::Parametric{0}}, x)).expect("design"), 60, y, std::nullopt);
  EXPECT_TRUE(parametric.ok());
}

}  // namespace
}  // namespace quarn
