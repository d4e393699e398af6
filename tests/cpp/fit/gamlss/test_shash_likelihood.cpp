// The sinh-arcsinh log-likelihood, its gradient and Hessian: closed forms,
// the density's normalisation, and derivatives against central differences.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "fit/gamlss/shash_test_support.hpp"
#include "gamlss/shash_kernel.hpp"
#include "gamlss/shash_likelihood.hpp"
#include "gamlss/shash_model.hpp"

namespace quarn {
namespace {

using test::central_diff;

// At ε = 0 and η_φ = 0 the model is N(μ, σ²) (δ = 1, s = asinh r).
TEST(ShashLikelihood, GaussianMemberIsTheNormalDensity) {
  for (const double y : {-2.0, 0.0, 0.7, 5.0}) {
    for (const double b : {0.0, 0.01, 0.5}) {
      const double eta[4] = {0.3, -0.2, 0.0, 0.0};
      const double sigma = std::exp(-0.2) + b;
      const double z = (y - 0.3) / sigma;
      const double expected = -0.5 * std::log(2.0 * M_PI) - std::log(sigma) - 0.5 * z * z;
      EXPECT_NEAR(shash::obs_loglik(y, eta, b), expected, 1e-12 * (1.0 + std::abs(expected)));
    }
  }
  // The ridge costs 0.001·η_φ² whatever the data.
  const double eta0[4] = {0.0, 0.0, 0.0, 0.0};
  const double eta1[4] = {0.0, 0.0, 0.0, 0.5};
  const double gap = shash::obs_loglik(0.0, eta0, 0.0) - shash::obs_loglik(0.0, eta1, 0.0);
  EXPECT_NEAR(gap, 0.001 * 0.25, 1e-15);
}

struct DensityCase {
  double eps;
  double phi;
  double b;
};

class ShashDensity : public ::testing::TestWithParam<DensityCase> {};

// exp(l + ridge) integrates to 1 over y, and the quantile formula of the
// fitted model inverts the numerically integrated distribution function.
TEST_P(ShashDensity, IntegratesToOneAndQuantilesInvertTheCdf) {
  const DensityCase c = GetParam();
  const double eta[4] = {0.4, std::log(0.7), c.eps, c.phi};
  const double ridge = shash::kPhiRidge * c.phi * c.phi;
  const auto density = [&](double y) { return std::exp(shash::obs_loglik(y, eta, c.b) + ridge); };
  // Integrate in u with y = 0.4 + 10 sinh(u) so both tails are covered.
  const auto in_u = [&](double u) { return density(0.4 + 10.0 * std::sinh(u)) * 10.0 * std::cosh(u); };
  // Simpson with 20000 pieces on a smooth integrand: error far below 1e-8.
  EXPECT_NEAR(test::simpson(in_u, -8.0, 8.0, 20000), 1.0, 1e-8);

  ShashGamFit model;
  model.blocks[0].beta = Vector::Constant(1, eta[0]);
  model.blocks[1].beta = Vector::Constant(1, eta[1]);
  model.blocks[2].beta = Vector::Constant(1, eta[2]);
  model.blocks[3].beta = Vector::Constant(1, eta[3]);
  model.block_p = {1, 1, 1, 1};
  model.b = c.b;
  const Matrix x(1, 0);
  for (const double p : {0.01, 0.1, 0.5, 0.77, 0.99}) {
    const double q = shash_predict_quantile(model, x, p).value()[0];
    const double cdf = test::simpson(in_u, -8.0, std::asinh((q - 0.4) / 10.0), 20000);
    // The normal quantile's rational approximation is good to about 1.2e-9
    // relative; the integral to 1e-9.
    EXPECT_NEAR(cdf, p, 1e-7) << "p=" << p;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ShashDensity,
                         ::testing::Values(DensityCase{0.0, 0.0, 0.01}, DensityCase{0.8, 0.0, 0.0},
                                           DensityCase{-0.5, 0.4, 0.2}, DensityCase{0.3, -0.6, 0.01}));

struct DerivCase {
  const char* name;
  std::array<Index, 4> p;
  std::array<bool, 4> penalised;
  double b;
  double beta_scale;
};

class ShashDerivatives : public ::testing::TestWithParam<DerivCase> {};

// The gradient against central differences of ℓ_p and the Hessian against
// central differences of the gradient, entry by entry.  Step 1e-5 gives
// truncation and rounding errors near 1e-9 relative to the scale of ℓ_p.
TEST_P(ShashDerivatives, MatchCentralDifferences) {
  const DerivCase c = GetParam();
  std::mt19937_64 rng(17);
  const ShashProblem problem = test::make_shash_problem(60, c.p, c.penalised, c.b, rng);
  const Index total = shash_total_size(problem);
  Vector rho(static_cast<Index>(count_penalised_blocks(problem)));
  for (Index j = 0; j < rho.size(); ++j) rho[j] = -1.0 + 0.7 * static_cast<double>(j);
  const ShashPenalties s = assemble_shash_penalty(problem, rho);
  Vector beta = test::random_beta(total, c.beta_scale, rng);
  const ShashGradHess gh = shash_grad_hess(problem, s, beta);
  const Vector g_only = shash_gradient(problem, s, beta);
  const double scale = std::abs(shash_penalized_loglik(problem, s, beta));
  // The fused value is the same computation as the value alone.
  EXPECT_EQ(shash_grad_hess(problem, s, beta, true).value, shash_penalized_loglik(problem, s, beta));
  for (Index i = 0; i < total; ++i) {
    const auto value_at = [&](double v) {
      Vector b2 = beta;
      b2[i] = v;
      return shash_penalized_loglik(problem, s, b2);
    };
    EXPECT_NEAR(gh.gradient[i], central_diff(value_at, beta[i], 1e-5, 1.0), 1e-7 * scale) << c.name << " i=" << i;
    EXPECT_NEAR(g_only[i], gh.gradient[i], 1e-12 * scale);
    for (Index j = 0; j < total; ++j) {
      const auto grad_at = [&](double v) {
        Vector b2 = beta;
        b2[j] = v;
        return shash_gradient(problem, s, b2)[i];
      };
      EXPECT_NEAR(gh.hessian(i, j), central_diff(grad_at, beta[j], 1e-5, 1.0), 1e-7 * scale)
          << c.name << " (" << i << ", " << j << ")";
      EXPECT_EQ(gh.hessian(i, j), gh.hessian(j, i));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Problems, ShashDerivatives,
    ::testing::Values(DerivCase{"intercepts", {1, 1, 1, 1}, {false, false, false, false}, 0.01, 0.3},
                      DerivCase{"all_penalised", {3, 3, 2, 2}, {true, true, true, true}, 0.01, 0.3},
                      DerivCase{"mixed_b0", {4, 2, 1, 3}, {true, false, false, true}, 0.0, 0.3},
                      DerivCase{"large_b", {2, 3, 2, 1}, {false, true, true, false}, 0.7, 0.5}),
    [](const auto& info) { return std::string(info.param.name); });

// With no observations ℓ_p is the penalty alone: gradient −S_λβ, Hessian −S_λ.
TEST(ShashLikelihood, NoObservationsLeaveThePenalty) {
  std::mt19937_64 rng(3);
  ShashProblem problem = test::make_shash_problem(0, {2, 2, 1, 1}, {true, false, false, false}, 0.01, rng);
  const Vector rho = Vector::Constant(1, 0.5);
  const ShashPenalties s = assemble_shash_penalty(problem, rho);
  const Vector beta = test::random_beta(6, 1.0, rng);
  const ShashGradHess gh = shash_grad_hess(problem, s, beta);
  const auto b0 = beta.head(2);
  EXPECT_NEAR(shash_penalized_loglik(problem, s, beta), -0.5 * b0.dot(s[0] * b0), 1e-14);
  EXPECT_TRUE(gh.gradient.head(2).isApprox(-(s[0] * b0)));
  EXPECT_TRUE(gh.gradient.tail(4).isZero());
  EXPECT_TRUE(gh.hessian.topLeftCorner(2, 2).isApprox(-s[0]));
  EXPECT_TRUE(gh.hessian.bottomRightCorner(4, 4).isZero());
  EXPECT_EQ(shash_linear_predictors(problem.designs, beta).rows(), 0);
}

TEST(ShashLikelihood, PenaltyAssemblyScalesPresentBlocksOnly) {
  std::mt19937_64 rng(5);
  const ShashProblem problem = test::make_shash_problem(10, {3, 2, 2, 3}, {false, true, false, true}, 0.01, rng);
  Vector rho(2);
  rho << 0.5, -2.0;
  const ShashPenalties s = assemble_shash_penalty(problem, rho);
  EXPECT_TRUE(s[0].isZero());
  EXPECT_TRUE(s[2].isZero());
  EXPECT_TRUE(s[1].isApprox(std::exp(0.5) * problem.penalties[1]->matrix));
  EXPECT_TRUE(s[3].isApprox(std::exp(-2.0) * problem.penalties[3]->matrix));
  EXPECT_THROW(assemble_shash_penalty(problem, Vector::Zero(3)), InternalFault);
}

}  // namespace
}  // namespace quarn
