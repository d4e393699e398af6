// The sinh-arcsinh inner Newton, the diagonal-shift repair, the analytic LAML
// gradient and the outer search.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstdint>
#include <random>

#include "core/linalg.hpp"
#include "fit/gamlss/shash_test_support.hpp"
#include "gamlss/shash_fit.hpp"
#include "gamlss/shash_inner.hpp"
#include "gamlss/shash_outer.hpp"
#include "gamlss/shash_shift.hpp"

namespace quarn {
namespace {

TEST(ShashSpdRepair, ShiftLadder) {
  Matrix pd(2, 2);
  pd << 4.0, 1.0, 1.0, 3.0;
  const ShiftedFactor plain = shash_spd_repair(pd).value();
  EXPECT_EQ(plain.shift, 0.0);
  EXPECT_TRUE((plain.factor * plain.factor.transpose()).isApprox(pd));

  // Smallest eigenvalue −1: the first shift above 1 in the ladder
  // f·10^k with f = 1e-8·max|A_ii| = 2e-8 is 2.
  Matrix indefinite(2, 2);
  indefinite << 2.0, 0.0, 0.0, -1.0;
  const ShiftedFactor shifted = shash_spd_repair(indefinite).value();
  EXPECT_DOUBLE_EQ(shifted.shift, 2.0);

  // Eigenvalues ±1e300: no shift of the ladder (at most 1e-8·10³⁹) reaches them.
  Matrix hopeless(2, 2);
  hopeless << 0.0, 1e300, 1e300, 0.0;
  const auto failed = shash_spd_repair(hopeless);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(error_to_string(failed.error()),
            "singular system: shash REML: \u2212Hess (Hp) could not be stabilised to SPD even with a large "
            "diagonal perturbation");
}

class ShashInner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937_64 rng(11);
    problem = test::make_shash_problem(300, {3, 3, 2, 2}, {true, true, false, true}, 0.01, rng);
    rho = Vector::Zero(3);
  }
  ShashProblem problem;
  Vector rho;
  ShashFitOptions options;
};

// The solve reaches a stationary point, its V is the sum of its parts, and a
// second solve from there takes no step.
TEST_F(ShashInner, ConvergesAndReportsItsParts) {
  const Index total = shash_total_size(problem);
  const ShashInnerFit fit = shash_inner_newton(problem, rho, Vector::Zero(total), options).value();
  ASSERT_TRUE(fit.converged);
  const ShashPenalties s = assemble_shash_penalty(problem, rho);
  EXPECT_LT(shash::max_abs(shash_gradient(problem, s, fit.beta)), 1e-7);
  const double lp = shash_penalized_loglik(problem, s, fit.beta);
  Matrix neg_h = -shash_grad_hess(problem, s, fit.beta).hessian;
  const double log_det = cholesky_logdet(cholesky_factor(neg_h).value());
  EXPECT_NEAR(fit.log_det_hp, log_det, 1e-9 * std::abs(log_det));
  const double rank_rho = 0.0;  // ρ = 0
  const double mp = static_cast<double>(total - (2 + 2 + 1));
  EXPECT_NEAR(fit.laml, lp + 0.5 * rank_rho - 0.5 * log_det + 0.5 * mp * std::log(2.0 * M_PI), 1e-9 * std::abs(lp));
  EXPECT_GT(fit.edf, 0.0);
  EXPECT_LT(fit.edf, static_cast<double>(total));

  const ShashInnerFit again = shash_inner_newton(problem, rho, fit.beta, options).value();
  EXPECT_EQ(again.beta, fit.beta);
  EXPECT_EQ(again.laml, fit.laml);
}

TEST_F(ShashInner, ZeroIterationsEvaluateTheStart) {
  options.inner_max_iter = 0;
  std::mt19937_64 rng(2);
  const Vector start = test::random_beta(shash_total_size(problem), 0.1, rng);
  const ShashInnerFit fit = shash_inner_newton(problem, rho, start, options).value();
  EXPECT_FALSE(fit.converged);
  EXPECT_EQ(fit.beta, start);
  EXPECT_TRUE(std::isfinite(fit.laml));
}

// A response with a NaN poisons every value: nothing may report convergence.
TEST_F(ShashInner, NonFiniteDataNeverConverges) {
  problem.y[5] = std::numeric_limits<double>::quiet_NaN();
  const auto fit = shash_inner_newton(problem, rho, Vector::Zero(shash_total_size(problem)), options);
  if (fit.ok()) {
    EXPECT_FALSE(fit.value().converged);
  }
}

// The screen of a line-search trial ends a solve only when its V cannot
// reach the bar: below the solve's own V it changes nothing, above it the
// solve stops early, reporting a V below the bar.
TEST_F(ShashInner, ScreenEndsOnlySolvesThatCannotReachTheBar) {
  const Vector start = Vector::Zero(shash_total_size(problem));
  const ShashInnerFit full = shash_inner_newton(problem, rho, start, options).value();
  ASSERT_TRUE(full.converged);
  ASSERT_GT(full.iterations, 2u);

  const ShashInnerFit below = shash_inner_newton(problem, rho, start, options, full.laml - 0.5).value();
  EXPECT_FALSE(below.screened_out);
  EXPECT_EQ(below.beta, full.beta);
  EXPECT_EQ(below.laml, full.laml);
  EXPECT_EQ(below.iterations, full.iterations);

  const ShashInnerFit above = shash_inner_newton(problem, rho, start, options, full.laml + 50.0).value();
  EXPECT_TRUE(above.screened_out);
  EXPECT_LE(above.iterations, full.iterations);
  EXPECT_LT(above.laml, full.laml + 50.0);
}

struct GradientCase {
  const char* name;
  std::array<Index, 4> p;
  std::array<bool, 4> penalised;
  double b;
};

class ShashLamlGradientCheck : public ::testing::TestWithParam<GradientCase> {};

// ∂V/∂ρ against central differences of V with tightly converged inner
// solves: h = 1e-3 keeps the O(h²) truncation near 2e-7·V'''; V itself is
// resolved to about 1e-10, which adds 1e-7 after dividing by 2h.
TEST_P(ShashLamlGradientCheck, MatchesCentralDifferencesOfV) {
  const GradientCase c = GetParam();
  std::mt19937_64 rng(23);
  const ShashProblem problem = test::make_shash_problem(400, c.p, c.penalised, c.b, rng);
  ShashFitOptions options;
  options.inner_grad_tol = 1e-11;
  const Index m = static_cast<Index>(count_penalised_blocks(problem));
  Vector rho(m);
  for (Index j = 0; j < m; ++j) rho[j] = 0.5 - 0.8 * static_cast<double>(j);
  const Vector start = Vector::Zero(shash_total_size(problem));
  const ShashInnerFit fit = shash_inner_newton(problem, rho, start, options).value();
  ASSERT_EQ(fit.shift, 0.0);
  const ShashLamlGradient grad = shash_laml_gradient(problem, rho, fit);
  const double h = 1e-3;
  for (Index j = 0; j < m; ++j) {
    Vector up = rho, down = rho;
    up[j] += h;
    down[j] -= h;
    const double vu = shash_inner_newton(problem, up, fit.beta, options).value().laml;
    const double vd = shash_inner_newton(problem, down, fit.beta, options).value().laml;
    EXPECT_NEAR(grad.gradient[j], (vu - vd) / (2.0 * h), 2e-6 * (1.0 + std::abs(grad.gradient[j]))) << c.name << j;
    // dβ̂/dρ_j against the difference of the solutions.
    const Vector bu = shash_inner_newton(problem, up, fit.beta, options).value().beta;
    const Vector bd = shash_inner_newton(problem, down, fit.beta, options).value().beta;
    EXPECT_TRUE(grad.dbeta_drho.col(j).isApprox((bu - bd) / (2.0 * h), 1e-5)) << c.name << j;
  }
}

INSTANTIATE_TEST_SUITE_P(Problems, ShashLamlGradientCheck,
                         ::testing::Values(GradientCase{"all_blocks", {3, 3, 3, 3}, {true, true, true, true}, 0.01},
                                           GradientCase{"mu_phi", {4, 1, 2, 3}, {true, false, false, true}, 0.0},
                                           GradientCase{"tau_only", {1, 4, 1, 1}, {false, true, false, false}, 0.3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShashOuter, NoPenalisedBlockStopsAtTheFirstIteration) {
  std::mt19937_64 rng(4);
  const ShashProblem problem = test::make_shash_problem(200, {2, 1, 1, 1}, {false, false, false, false}, 0.01, rng);
  const ShashFitResult r = shash_reml_fit(problem, Vector(0), Vector::Zero(5), ShashFitOptions{}).value();
  EXPECT_EQ(r.outer_iterations, 1u);
  EXPECT_TRUE(r.converged);
  EXPECT_TRUE(r.inner_converged);
  EXPECT_EQ(r.rho.size(), 0);
  EXPECT_NEAR(r.edf, 5.0, 1e-12);
}

TEST(ShashOuter, ZeroIterationsReportNotConverged) {
  std::mt19937_64 rng(4);
  const ShashProblem problem = test::make_shash_problem(200, {3, 1, 1, 1}, {true, false, false, false}, 0.01, rng);
  ShashFitOptions options;
  options.outer_max_iter = 0;
  const ShashFitResult r = shash_reml_fit(problem, Vector::Zero(1), Vector::Zero(6), options).value();
  EXPECT_EQ(r.outer_iterations, 0u);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.rho[0], 0.0);
}

// The search ends at a stationary point of V: its gradient is below the
// tolerance and V is no worse than at the start.
TEST(ShashOuter, EndsAtAStationaryPoint) {
  std::mt19937_64 rng(8);
  const ShashProblem problem = test::make_shash_problem(500, {4, 3, 1, 2}, {true, true, false, true}, 0.01, rng);
  const ShashFitOptions options;
  const Vector beta0 = Vector::Zero(shash_total_size(problem));
  const ShashFitResult r = shash_reml_fit(problem, Vector::Zero(3), beta0, options).value();
  ASSERT_TRUE(r.converged);
  ASSERT_TRUE(r.inner_converged);
  const ShashInnerFit at_end = shash_inner_newton(problem, r.rho, r.beta, options).value();
  const Vector g = shash_laml_gradient(problem, r.rho, at_end).gradient;
  for (Index j = 0; j < g.size(); ++j) {
    if (std::abs(r.rho[j]) < 29.0) {
      EXPECT_LT(std::abs(g[j]), 1e-3) << j;
    }
  }
  const double v0 = shash_inner_newton(problem, Vector::Zero(3), beta0, options).value().laml;
  EXPECT_GE(r.laml, v0);
}

// A sine-shaped location with shash noise and one cr smooth of the location,
// the other blocks intercepts only.
ShashProblem sine_location_problem(Index n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix x(n, 1);
  ShashProblem problem;
  problem.y.resize(n);
  for (Index i = 0; i < n; ++i) {
    x(i, 0) = u(rng);
    problem.y[i] = test::draw_shash(std::sin(2.0 * M_PI * x(i, 0)), 0.3, 0.2, 1.1, rng);
  }
  ShashBlockDesign mu = build_shash_designs({term::Cr{0, 10}}, x, "mu").value();
  problem.designs[0] = std::move(mu.x);
  problem.penalties[0] = std::move(mu.penalty);
  for (int k = 1; k < 4; ++k) problem.designs[k] = Matrix::Ones(n, 1);
  problem.b = 0.01;
  return problem;
}

// Started on the plateau of V where the smooth is a straight line (ρ = 28,
// near its bound 30) and the gradient passes the search's test, the search
// still ends at the optimum it reaches from ρ = 0, converged: the plateau is
// not mistaken for a maximum.  (At the bound itself the inner solve under
// λ = e^30 leaves a gradient of rounding, 1e-4 to 1e-3 on some processors;
// at 28 the plateau's own gradient, about 5e-7, is far below the test.)
TEST(ShashOuter, LeavesTheStraightLinePlateauForTheOptimum) {
  const ShashProblem problem = sine_location_problem(1500, 31);
  const ShashFitOptions options;
  const Vector beta0 = Vector::Zero(shash_total_size(problem));
  const ShashFitResult from_zero = shash_reml_fit(problem, Vector::Zero(1), beta0, options).value();
  ASSERT_TRUE(from_zero.converged);
  ASSERT_LT(std::abs(from_zero.rho[0]), 20.0);

  const Vector start = Vector::Constant(1, 28.0);
  const ShashInnerFit at_start = shash_inner_newton(problem, start, beta0, options).value();
  ASSERT_LT(std::abs(shash_laml_gradient(problem, start, at_start).gradient[0]), options.outer_grad_tol);
  ASSERT_LT(at_start.laml, from_zero.laml - 1.0);

  const ShashFitResult r = shash_reml_fit(problem, start, at_start.beta, options).value();
  EXPECT_TRUE(r.converged);
  EXPECT_NEAR(r.rho[0], from_zero.rho[0], 1e-2);
  EXPECT_NEAR(r.laml, from_zero.laml, 1e-6 * std::abs(from_zero.laml));
}

// Restarted at the interior maximum it found, the search stays there (within
// its tolerance): the second look leaves such an end alone.
TEST(ShashOuter, InteriorMaximumStaysPut) {
  const ShashProblem problem = sine_location_problem(1500, 31);
  const ShashFitOptions options;
  const Vector beta0 = Vector::Zero(shash_total_size(problem));
  const ShashFitResult first = shash_reml_fit(problem, Vector::Zero(1), beta0, options).value();
  ASSERT_TRUE(first.converged);
  const ShashFitResult again = shash_reml_fit(problem, first.rho, first.beta, options).value();
  EXPECT_TRUE(again.converged);
  EXPECT_NEAR(again.rho[0], first.rho[0], 1e-3);
  EXPECT_NEAR(again.laml, first.laml, 1e-8 * std::abs(first.laml));
}

// A step shorter than outer_step_tol is a stall: it stands for a maximum
// only where the gradient and the difference Hessian say so.  With a step
// tolerance so loose that every step is short, searches from starts on
// either side of the optimum may stop early, but any that says it converged
// is at the optimum.
TEST(ShashOuter, AShortStepIsAMaximumOnlyWhereTheGradientSaysSo) {
  const ShashProblem problem = sine_location_problem(1500, 31);
  const Vector beta0 = Vector::Zero(shash_total_size(problem));
  const ShashFitResult optimum = shash_reml_fit(problem, Vector::Zero(1), beta0, ShashFitOptions{}).value();
  ASSERT_TRUE(optimum.converged);
  ShashFitOptions loose;
  loose.outer_step_tol = 100.0;
  for (const double offset : {-8.0, -4.0, 0.0, 4.0, 8.0}) {
    const Vector start = Vector::Constant(1, optimum.rho[0] + offset);
    const ShashFitResult r = shash_reml_fit(problem, start, optimum.beta, loose).value();
    if (!r.converged) continue;
    EXPECT_NEAR(r.laml, optimum.laml, 1e-8 * std::abs(optimum.laml)) << offset;
    EXPECT_NEAR(r.rho[0], optimum.rho[0], 1e-2) << offset;
  }
}

// From a start that smooths far too much, the search comes down to the same
// optimum as from ρ = 0 without crawling: a plain Newton step moves an
// over-smoothed ρ_j by less than 1 per iteration (8 iterations from 4 units
// above the optimum here; 6 with the step for a gradient linear in λ).
TEST(ShashOuter, ComesDownFromOversmoothingInFewIterations) {
  const ShashProblem problem = sine_location_problem(3000, 31);
  const ShashFitOptions options;
  const Vector beta0 = Vector::Zero(shash_total_size(problem));
  const ShashFitResult from_zero = shash_reml_fit(problem, Vector::Zero(1), beta0, options).value();
  ASSERT_TRUE(from_zero.converged);
  ASSERT_LT(std::abs(from_zero.rho[0]), 20.0);
  const ShashFitResult from_above =
      shash_reml_fit(problem, Vector::Constant(1, from_zero.rho[0] + 4.0), from_zero.beta, options).value();
  ASSERT_TRUE(from_above.converged);
  EXPECT_NEAR(from_above.rho[0], from_zero.rho[0], 1e-2);
  EXPECT_NEAR(from_above.laml, from_zero.laml, 1e-6 * std::abs(from_zero.laml));
  EXPECT_LE(from_above.outer_iterations, 7u);
}

}  // namespace
}  // namespace quarn
