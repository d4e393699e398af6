// The Gamma scale: digamma and trigamma, the Newton solve on cases whose
// root is known, its infeasible inputs, and the implicit derivative.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "score/envelope/gamma_scale.hpp"

namespace quarn {
namespace {

// The asymptotic series stops at the 1/x⁸ (ψ) and 1/x⁹ (ψ′) terms after the
// argument is raised to at least 6, so the first omitted term bounds the
// error by about 4e-10 (ψ) and 2e-9 (ψ′).
TEST(GammaScale, DigammaTrigammaKnownValues) {
  constexpr double kEuler = 0.5772156649015329;
  constexpr double kPi2 = 9.869604401089358;
  EXPECT_NEAR(criterion_digamma(1.0), -kEuler, 4e-10);
  EXPECT_NEAR(criterion_digamma(0.5), -kEuler - 2.0 * std::log(2.0), 4e-10);
  EXPECT_NEAR(criterion_digamma(10.0), 2.251752589066721, 1e-12);
  EXPECT_NEAR(criterion_trigamma(1.0), kPi2 / 6.0, 2e-9);
  EXPECT_NEAR(criterion_trigamma(0.5), kPi2 / 2.0, 2e-9);
  EXPECT_NEAR(criterion_trigamma(10.0), 0.10516633568168575, 1e-12);
  EXPECT_TRUE(std::isnan(criterion_digamma(0.0)));
  EXPECT_TRUE(std::isnan(criterion_trigamma(-1.0)));
}

struct RootCase {
  u64 n;
  u64 mp;
  double phi;
};

class GammaScaleRoot : public ::testing::TestWithParam<RootCase> {};

// With Dp chosen as −Mp·φ* − 2n·(log φ* + ψ(1/φ*)) the equation's root is φ*;
// for Mp = 0 that is log(1/φ̂) − ψ(1/φ̂) = Dp/(2n).  Newton converges
// quadratically, so the root comes out to rounding.
TEST_P(GammaScaleRoot, RecoversTheRoot) {
  const RootCase rc = GetParam();
  const double n = static_cast<double>(rc.n);
  const double mp = static_cast<double>(rc.mp);
  const double dp = -mp * rc.phi - 2.0 * n * (std::log(rc.phi) + criterion_digamma(1.0 / rc.phi));
  ASSERT_GT(dp, 0.0);
  // Split Dp between deviance and penalty; the solve only sees the sum.
  const ScaleSolve s = solve_scale_newton(rc.n, rc.mp, 0.75 * dp, 0.25 * dp, 3.0);
  ASSERT_TRUE(s.found);
  EXPECT_NEAR(s.phi, rc.phi, 1e-9 * rc.phi);
  if (rc.mp == 0) EXPECT_NEAR(std::log(1.0 / s.phi) - criterion_digamma(1.0 / s.phi), dp / (2.0 * n), 1e-10 * dp / n);
}

INSTANTIATE_TEST_SUITE_P(Table, GammaScaleRoot,
                         ::testing::Values(RootCase{50, 0, 0.05}, RootCase{50, 0, 0.5}, RootCase{50, 0, 2.0},
                                           RootCase{200, 0, 8.0}, RootCase{40, 3, 0.3}, RootCase{40, 3, 1.5},
                                           RootCase{12, 5, 0.01}));

TEST(GammaScale, InfeasibleInputs) {
  EXPECT_FALSE(solve_scale_newton(10, 2, 0.0, 1.0, 3.0).found);    // D ≤ 0
  EXPECT_FALSE(solve_scale_newton(10, 2, 1.0, -2.0, 3.0).found);   // Dp ≤ 0
  EXPECT_FALSE(solve_scale_newton(10, 2, 1.0, 1.0, 10.0).found);   // edf ≥ n
  EXPECT_FALSE(solve_scale_newton(10, 10, 1.0, 1.0, 3.0).found);   // n − Mp ≤ 0
  // NaN passes the ordered comparisons.
  const ScaleSolve nan = solve_scale_newton(10, 2, std::numeric_limits<double>::quiet_NaN(), 1.0, 3.0);
  EXPECT_TRUE(nan.found);
}

// ∂φ̂/∂ρⱼ = λⱼ·bsbⱼ·∂φ̂/∂Dp, the latter checked by differences of the solve;
// positive here (F′ < 0): a larger λ raises the estimated scale.
TEST(GammaScale, DerivativeMatchesDifferencesOfTheSolve) {
  const u64 n = 60, mp = 2;
  const double dp = 9.0;
  const double h = 1e-4;
  const double phi = solve_scale_newton(n, mp, dp, 0.0, 4.0).phi;
  const double up = solve_scale_newton(n, mp, dp + h, 0.0, 4.0).phi;
  const double dn = solve_scale_newton(n, mp, dp - h, 0.0, 4.0).phi;
  const double dphi_ddp = (up - dn) / (2.0 * h);
  Vector bsb(2), lambda(2);
  bsb << 0.3, 2.0;
  lambda << 5.0, 0.25;
  const std::optional<Vector> d = scale_derivative(n, bsb, lambda, phi, mp);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->size(), 2);
  for (Index j = 0; j < 2; ++j) {
    EXPECT_NEAR((*d)[j], lambda[j] * bsb[j] * dphi_ddp, 1e-7 * std::abs((*d)[j]));
    EXPECT_GT((*d)[j], 0.0);
  }
  EXPECT_FALSE(scale_derivative(5, bsb, lambda, phi, 5).has_value());
  // The shorter of the two vectors sets the length.
  EXPECT_EQ(scale_derivative(n, bsb, lambda.head(1), phi, mp)->size(), 1);
}

}  // namespace
}  // namespace quarn
