// The gradient and Hessian of every plain family's criterion are the
// derivatives of its score: gradients against differences of the score,
// Hessians against differences of the gradient, on a single smooth, an
// additive model with prior weights and a tensor-product term whose two
// penalties share their columns; and the criterion is unchanged when a
// penalty is rescaled and its log smoothing parameter shifted to match.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <tuple>

#include "score_test_support.hpp"

namespace quarn {
namespace {

using test::Des;
using test::Fam;

struct DerivCase {
  Fam fam;
  Des des;
};

std::string case_name(const ::testing::TestParamInfo<DerivCase>& info) {
  return std::string(test::fam_name(info.param.fam)) + "_" + test::des_name(info.param.des);
}

struct Built {
  Design design;
  Vector y;
  std::optional<Vector> prior;
};

Built build_case(const DerivCase& c, u64 seed) {
  std::mt19937_64 rng(seed);
  const Matrix cov = test::make_covariates(240, rng);
  Built b{test::make_test_design(c.des, cov), test::make_response(c.fam, cov, rng), std::nullopt};
  if (c.des == Des::Additive) {
    std::uniform_real_distribution<double> u(0.5, 1.5);
    Vector a(cov.rows());
    for (Index i = 0; i < a.size(); ++i) a[i] = u(rng);
    b.prior = a;
  }
  return b;
}

// Points of ρ per design: moderate, strongly smoothed, and (with two
// penalties) the two smoothing parameters many orders of magnitude apart.
std::vector<Vector> rho_points(Index m) {
  std::vector<Vector> pts;
  if (m == 1) {
    for (double r : {-1.0, 2.0, 6.0}) pts.push_back(Vector::Constant(1, r));
  } else {
    Vector a(2), b(2), c(2);
    a << 0.5, 1.5;
    b << 4.0, -1.0;
    c << -2.0, 7.0;
    pts = {a, b, c};
  }
  return pts;
}

// |a − b| ≤ rel·(max(|a|, |b|) + scale), scale the largest entry of the
// analytic vector or matrix.  With the inner solve converged to rounding and
// extrapolated differences, the observed discrepancies are 1e-12 to 3e-9
// (the worst where the two λ's of the tensor term are e⁹ apart); 1e-7 keeps a
// margin of 30 while a dropped term of relative size 1e-4 still fails.
using test::near;

class EnvelopeDerivatives : public ::testing::TestWithParam<DerivCase> {};

TEST_P(EnvelopeDerivatives, GradientAndHessianMatchDifferences) {
  const DerivCase c = GetParam();
  Built b = build_case(c, 1234 + static_cast<u64>(c.fam) * 17 + static_cast<u64>(c.des));
  const Index m = static_cast<Index>(b.design.penalties.size());
  test::Criterion crit = test::make_criterion(c.fam, b.design, b.y, b.prior);

  auto score_of = [&](const Vector& r) {
    return Vector::Constant(1, std::move(crit.at(r)).expect("score at rho").score);
  };
  auto grad_of = [&](const Vector& r) { return std::move(crit.at(r)).expect("gradient at rho").gradient; };

  for (const Vector& rho : rho_points(m)) {
    const ScoreGradHess sgh = std::move(crit.full(rho)).expect("full evaluation");
    ASSERT_EQ(sgh.gradient.size(), m);
    ASSERT_EQ(sgh.hessian.rows(), m);
    const double gscale = sgh.gradient.cwiseAbs().maxCoeff() + 1e-3;
    const double hscale = sgh.hessian.cwiseAbs().maxCoeff() + 1e-3;
    for (Index k = 0; k < m; ++k) {
      const Vector ds = test::richardson_diff(score_of, rho, k);
      const Vector dg = test::richardson_diff(grad_of, rho, k);
      std::ostringstream where;
      where << "rho = (" << rho.transpose() << "), k = " << k;
      EXPECT_TRUE(near(sgh.gradient[k], ds[0], 1e-7, gscale, "gradient " + where.str()));
      for (Index j = 0; j < m; ++j)
        EXPECT_TRUE(near(sgh.hessian(j, k), dg[j], 1e-7, hscale, "hessian row " + std::to_string(j) + " " + where.str()));
      for (Index j = 0; j < m; ++j) EXPECT_EQ(sgh.hessian(j, k), sgh.hessian(k, j));
    }
  }
}

// Scaling Sⱼ by c (its log pseudo-determinant moves by rⱼ·log c) and ρⱼ by
// −log c leaves S(ρ), and so the score, gradient and Hessian, unchanged.
TEST_P(EnvelopeDerivatives, PenaltyScalingInvariance) {
  const DerivCase c = GetParam();
  Built b = build_case(c, 99 + static_cast<u64>(c.fam) * 5 + static_cast<u64>(c.des));
  const Index m = static_cast<Index>(b.design.penalties.size());
  Design scaled = b.design;
  const double factors[2] = {1e3, 1e-2};
  Vector shift(m);
  for (Index j = 0; j < m; ++j) {
    const double f = factors[j % 2];
    scaled.penalties[static_cast<std::size_t>(j)] *= f;
    scaled.penalty_log_dets[static_cast<std::size_t>(j)] +=
        static_cast<double>(scaled.penalty_ranks[static_cast<std::size_t>(j)]) * std::log(f);
    shift[j] = -std::log(f);
  }
  test::Criterion base = test::make_criterion(c.fam, b.design, b.y, b.prior);
  test::Criterion other = test::make_criterion(c.fam, scaled, b.y, b.prior);
  for (const Vector& rho : rho_points(m)) {
    const ScoreGradHess a = std::move(base.full(rho)).expect("base");
    const ScoreGradHess o = std::move(other.full(rho + shift)).expect("scaled");
    // Only the rounding of S(ρ) differs, amplified by the inner solve's conditioning.
    EXPECT_NEAR(a.score, o.score, 1e-8 * (1.0 + std::abs(a.score)));
    const double gs = a.gradient.cwiseAbs().maxCoeff() + 1.0;
    const double hs = a.hessian.cwiseAbs().maxCoeff() + 1.0;
    for (Index j = 0; j < m; ++j) {
      EXPECT_NEAR(a.gradient[j], o.gradient[j], 1e-7 * gs);
      for (Index k = 0; k < m; ++k) EXPECT_NEAR(a.hessian(j, k), o.hessian(j, k), 1e-7 * hs);
    }
  }
}

std::vector<DerivCase> all_cases() {
  std::vector<DerivCase> out;
  for (Fam f : {Fam::Gaussian, Fam::Poisson, Fam::QuasiPoisson, Fam::Bernoulli, Fam::QuasiBinomial, Fam::GammaInverse,
                Fam::GammaLog, Fam::InverseGaussian})
    for (Des d : {Des::Cr, Des::Additive, Des::Tensor}) out.push_back({f, d});
  return out;
}

INSTANTIATE_TEST_SUITE_P(AllFamilies, EnvelopeDerivatives, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
}  // namespace quarn
