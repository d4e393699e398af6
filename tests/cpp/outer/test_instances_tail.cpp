// The tail of the fit paths: summaries of the final fit, the dispersion
// rules, the filling of the model, and the paths without a search.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <random>

#include "core/error.hpp"
#include "core/linalg.hpp"
#include "design/additive.hpp"
#include "outer/assemble.hpp"
#include "outer/gaussian_instance.hpp"
#include "outer/overrides.hpp"
#include "outer/plain_instances.hpp"
#include "outer/summaries.hpp"
#include "test_instances_support.hpp"

namespace quarn {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An inner fit whose factor is that of XᵀWX + S for random X, w > 0 and S.
struct FitFixture {
  Matrix x;
  Vector w;
  Matrix s;
  InnerFit fit;
};

FitFixture make_fit(Index n, Index p, unsigned seed) {
  std::mt19937_64 rng(seed);
  FitFixture f;
  f.x = test::make_design(n, p, rng);
  std::uniform_real_distribution<double> u(0.5, 2.0);
  f.w = Vector(n);
  for (Index i = 0; i < n; ++i) f.w[i] = u(rng);
  f.s = test::make_penalty(p, 0.3, rng);
  const Matrix h = weighted_crossprod(f.x, f.w) + f.s;
  f.fit.factor = std::move(cholesky_factor(h)).expect("positive definite");
  f.fit.working_weights = f.w;
  return f;
}

TEST(Summaries, EdfTotalIsTheTraceOfTheInfluence) {
  const FitFixture f = make_fit(80, 6, 1u);
  const Eigen::MatrixXd xtwx = f.x.transpose() * f.w.asDiagonal() * f.x;
  const Eigen::MatrixXd h = xtwx + Eigen::MatrixXd(f.s);
  const double expected = (h.inverse() * xtwx).trace();
  EXPECT_NEAR(compute_edf_total(f.x, f.w, f.fit), expected, 1e-12 * 6);
  // Without a penalty every coefficient counts fully.
  InnerFit unpenalised;
  unpenalised.factor = std::move(cholesky_factor(weighted_crossprod(f.x, f.w))).expect("positive definite");
  EXPECT_NEAR(compute_edf_total(f.x, f.w, unpenalised), 6.0, 1e-12 * 6);
}

TEST(Summaries, CovarianceIsTheScaledInverse) {
  const FitFixture f = make_fit(50, 5, 2u);
  const Matrix h_inv = cholesky_inverse(f.fit.factor);
  EXPECT_EQ(compute_vcov(f.fit, 1.0), h_inv);  // bit for bit
  EXPECT_EQ(compute_vcov(f.fit, 2.0), (2.0 * h_inv).eval());
  EXPECT_EQ(compute_vcov(f.fit, 0.0), Matrix::Zero(5, 5));
  // A dispersion that could not be estimated leaves no usable covariance.
  const Matrix nan_vcov = compute_vcov(f.fit, kNaN);
  ASSERT_EQ(nan_vcov.rows(), 5);
  EXPECT_TRUE(nan_vcov.array().isNaN().all());
}

TEST(Summaries, EdfPerTermCountsTheTouchedRows) {
  const FitFixture f = make_fit(60, 9, 3u);
  const Matrix h_inv = cholesky_inverse(f.fit.factor);
  // Block on coefficients 4..8; then the same with row 6 zeroed; then a row
  // whose only non-zero entry is NaN.
  Matrix a = Matrix::Zero(9, 9);
  a.block(4, 4, 5, 5) = Matrix::Identity(5, 5);
  Matrix b = a;
  b(6, 6) = 0.0;
  Matrix c = Matrix::Zero(9, 9);
  c(2, 3) = kNaN;
  const std::vector<Matrix> penalties = {a, b, c};
  const Vector rho = (Vector(4) << 0.5, -1.0, 0.0, 99.0).finished();  // the extra entry is not read
  const Vector edf = compute_edf_per_term(penalties, 2, rho, 9, f.fit);
  ASSERT_EQ(edf.size(), 2);
  EXPECT_NEAR(edf[0], 5.0 - std::exp(0.5) * (h_inv * a).trace(), 1e-12);
  EXPECT_NEAR(edf[1], 4.0 - std::exp(-1.0) * (h_inv * b).trace(), 1e-12);
  const Vector with_nan = compute_edf_per_term(penalties, 3, rho, 9, f.fit);
  EXPECT_TRUE(std::isnan(with_nan[2]));  // counted row 2, trace NaN
  EXPECT_EQ(compute_edf_per_term(penalties, 0, Vector(0), 9, f.fit).size(), 0);
}

struct PearsonCase {
  PearsonVariance variance;
  double floor;
};

TEST(PearsonScale, EachVarianceAgainstTheFormula) {
  const Vector y = (Vector(4) << 0.2, 1.5, 0.7, 3.0).finished();
  const Vector mu = (Vector(4) << 0.25, 1.2, kNaN, 2.5).finished();
  const Vector w = (Vector(4) << 1.0, 2.0, 0.5, 0.0).finished();
  const double edf = 1.5;
  for (const PearsonCase pc : {PearsonCase{PearsonVariance::Cube, 1e-300}, PearsonCase{PearsonVariance::Square, 1e-300},
                               PearsonCase{PearsonVariance::Linear, 1e-300},
                               PearsonCase{PearsonVariance::Binomial, 1e-15}}) {
    auto v = [&](double m) {
      switch (pc.variance) {
        case PearsonVariance::Cube: return m * m * m;
        case PearsonVariance::Square: return m * m;
        case PearsonVariance::Linear: return m;
        case PearsonVariance::Binomial: {
          const double c = std::min(m, 0.999999999999999);
          return c * (1.0 - c);
        }
      }
      return 0.0;
    };
    double sum = 0.0;
    for (Index i = 0; i < 4; ++i) {
      const double m = std::isnan(mu[i]) ? pc.floor : mu[i];
      sum += w[i] * (y[i] - m) * (y[i] - m) / v(m);
    }
    const PearsonScaleInput rule{pc.variance, pc.floor};
    // The NaN mean takes the floor, so the sum is finite only when that
    // observation's weight is not zero for the floor to matter.
    const double got = pearson_scale(rule, y, w, mu, 4, edf);
    // Rows of weight 0 are no observations: they leave the residual degrees of freedom.
    const double observed = static_cast<double>((w.array() > 0.0).count());
    if (std::isfinite(sum)) {
      EXPECT_NEAR(got, sum / (observed - edf), 1e-12 * std::abs(sum));
    } else {
      EXPECT_EQ(std::isinf(got), std::isinf(sum));
    }
    // Unit weights when none are given; no residual degrees of freedom: NaN.
    EXPECT_EQ(pearson_scale(rule, y, std::nullopt, mu, 4, edf),
              pearson_scale(rule, y, Vector::Ones(4), mu, 4, edf));
    EXPECT_TRUE(std::isnan(pearson_scale(rule, y, w, mu, 4, observed)));
    // Nor is there a scale when the rows do not outnumber the unpenalised space.
    EXPECT_TRUE(std::isnan(pearson_scale(rule, y, w, mu, 4, 0.5, static_cast<u64>(observed))));
    EXPECT_TRUE(std::isnan(pearson_scale(rule, y, w, mu, 4, kNaN)));
  }
}

TEST(AssembleFittedGam, FillsEveryFieldFromItsSource) {
  FitTail tail;
  tail.search.x = (Vector(3) << -30.0, 1.0, 7.0).finished();
  tail.search.score = 12.5;
  tail.search.iterations = 4;
  tail.smoothing_count = 2;
  tail.final_fit.beta = (Vector(2) << 0.5, -0.5).finished();
  tail.scale = 0.3;
  tail.edf_total = 1.7;
  tail.edf_per_term = (Vector(2) << 0.2, 0.5).finished();
  tail.vcov = Matrix::Identity(2, 2);
  tail.link = LinkKind::Inverse;
  tail.converged = true;
  tail.shape_params = (Vector(1) << 7.0).finished();
  tail.stats = FitStatsSnapshot{5, 6, 2, 1, 9, 30};
  tail.n = 11;
  const FittedGam g = assemble_fitted_gam(Predictor{}, tail);
  EXPECT_EQ(g.rho, (Vector(2) << -30.0, 1.0).finished());
  EXPECT_EQ(g.lambda[0], std::exp(-30.0));  // no floor
  EXPECT_EQ(g.lambda[1], std::exp(1.0));
  EXPECT_EQ(g.beta, tail.final_fit.beta);
  EXPECT_EQ(g.reml_value, 12.5);
  EXPECT_EQ(g.n_iters, 4u);
  EXPECT_EQ(g.n, 11u);
  EXPECT_EQ(g.scale, 0.3);
  EXPECT_EQ(g.edf_total, 1.7);
  EXPECT_EQ(g.edf_per_term, tail.edf_per_term);
  EXPECT_EQ(g.vcov, tail.vcov);
  EXPECT_EQ(g.link_kind, LinkKind::Inverse);
  EXPECT_EQ(g.shape_params, tail.shape_params);
  EXPECT_EQ(g.stats, tail.stats);
  EXPECT_TRUE(g.converged);
}

// tr(H⁻¹XᵀWX) of p = 2 coefficients: rounding just beyond [0, 2] is brought
// back and keeps the verdict; a trace of a factor that does not hold H, far
// outside, is brought back and ends the verdict; NaN stays NaN.
TEST(AssembleFittedGam, EdfTotalStaysInItsRange) {
  struct Case {
    double edf;
    double reported;
    bool converged;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case c : {Case{1.7, 1.7, true}, Case{2.0 + 1e-14, 2.0, true}, Case{-1e-14, 0.0, true},
                       Case{-1.0, 0.0, false}, Case{13.5, 2.0, false}, Case{nan, nan, false}}) {
    FitTail tail;
    tail.search.x = Vector::Zero(1);
    tail.smoothing_count = 1;
    tail.final_fit.beta = Vector::Zero(2);
    tail.edf_per_term = Vector::Zero(1);
    tail.vcov = Matrix::Identity(2, 2);
    tail.edf_total = c.edf;
    tail.converged = true;
    const FittedGam g = assemble_fitted_gam(Predictor{}, tail);
    if (std::isnan(c.reported)) {
      EXPECT_TRUE(std::isnan(g.edf_total));
    } else {
      EXPECT_EQ(g.edf_total, c.reported) << c.edf;
    }
    EXPECT_EQ(g.converged, c.converged) << c.edf;
  }
}

// ---- designs without penalties ------------------------------------------------------

using test::OverridesReset;

Design parametric_design(const Matrix& x) {
  return std::move(build_additive_design({term::Parametric{0}}, x)).expect("parametric design");
}

TEST(UnpenalisedFits, GaussianFitsOnceWithoutASearch) {
  OverridesReset reset;
  set_outer_algorithm(OuterAlgorithm::FellnerSchall);  // not read without a penalty
  std::mt19937_64 rng(5u);
  const Matrix x = test::uniform_covariate(30, rng);
  const Vector y = test::draw_response(test::FamilyKind::Gaussian, x, rng);
  auto r = fit_gaussian_path(parametric_design(x), 30, y, std::nullopt);
  ASSERT_TRUE(r.ok()) << error_to_string(r.error());
  const FittedGam& g = r.value();
  EXPECT_EQ(g.stats, (FitStatsSnapshot{0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(g.n_iters, 0u);
  EXPECT_TRUE(g.converged);
  EXPECT_EQ(g.rho.size(), 0);
  EXPECT_EQ(g.lambda.size(), 0);
  EXPECT_EQ(g.edf_per_term.size(), 0);
  EXPECT_NEAR(g.edf_total, 2.0, 1e-12);
  // The criterion of the unpenalised fit.
  GaussianProblem problem = test::gaussian_problem(parametric_design(x), y);
  const InnerFit fit = std::move(closed_form_solve(problem, Vector(0))).expect("solve");
  EXPECT_EQ(g.reml_value, std::move(envelope_score_value(problem, Vector(0), fit)).expect("score"));
  // Ordinary least squares: the scale is RSS/(n − 2).
  EXPECT_NEAR(g.scale, fit.deviance / 28.0, 1e-12 * g.scale);
}

// With as many coefficients as observations nothing is left to estimate a
// dispersion from: the fit completes, its scale and covariance are NaN and the
// criterion's infeasible-point placeholder is not reported as converged.
TEST(UnpenalisedFits, NoResidualDegreesOfFreedom) {
  OverridesReset reset;
  Matrix x(2, 1);
  x << 0.25, 0.75;
  {
    auto r = fit_gaussian_path(parametric_design(x), 2, (Vector(2) << 1.0, 3.0).finished(), std::nullopt);
    ASSERT_TRUE(r.ok()) << error_to_string(r.error());
    EXPECT_TRUE(std::isnan(r.value().scale));
    EXPECT_TRUE(r.value().vcov.array().isNaN().all());
    EXPECT_FALSE(r.value().converged);
  }
  {
    auto r = fit_plain_path(quasipoisson_log(), parametric_design(x), 2, (Vector(2) << 1.0, 3.0).finished(),
                            std::nullopt);
    ASSERT_TRUE(r.ok()) << error_to_string(r.error());
    EXPECT_TRUE(std::isnan(r.value().scale));
    EXPECT_TRUE(r.value().vcov.array().isNaN().all());
    EXPECT_FALSE(r.value().converged);
  }
}

// The same with a penalty to search: the criterion is infeasible at every ρ
// (n − Mp = 0), its placeholder's zero gradient ends the search at its first
// test, where it started, without a line search, and not converged.
TEST(UnpenalisedFits, NoResidualDegreesOfFreedomEndsTheSearchAtItsStart) {
  OverridesReset reset;
  Matrix x(2, 2);
  x << 0.0, 0.5, 1.0, 0.25;
  Design design = std::move(build_additive_design({term::Parametric{0}, term::Parametric{1}}, x)).expect("design");
  ASSERT_EQ(design.x.cols(), 3);
  Matrix s = Matrix::Zero(3, 3);
  s(2, 2) = 1.0;
  design.penalties = {s};
  design.penalty_ranks = {1};
  design.penalty_log_dets = {0.0};
  design.null_space_dim = 2;
  auto r = fit_gaussian_path(std::move(design), 2, (Vector(2) << 1.0, 3.0).finished(), std::nullopt);
  ASSERT_TRUE(r.ok()) << error_to_string(r.error());
  const FittedGam& g = r.value();
  EXPECT_EQ(g.reml_value, 1e12);
  EXPECT_EQ(g.n_iters, 0u);
  EXPECT_FALSE(g.converged);
  ASSERT_EQ(g.rho.size(), 1);
  EXPECT_EQ(g.rho[0], 0.0);
  EXPECT_EQ(g.stats, (FitStatsSnapshot{1, 0, 0, 0, 1, 1}));
  EXPECT_TRUE(std::isnan(g.scale));
}

}  // namespace
}  // namespace quarn
