// The Tweedie density series and the closed-form shape gradient: known
// values, an independent compound Poisson–gamma density, total probability,
// derivatives against central differences, and the guards on extreme
// (p, φ, y).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "family/shape_families.hpp"
#include "inner_test_support.hpp"
#include "shape_test_support.hpp"

namespace quarn {
namespace {

using test::close;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TweedieSeries, KnownValuesAndTheCasesWithoutSeries) {
  EXPECT_NEAR(tweedie_log_density_series(1.5, 1.0, 1.0), -1.028615, 1e-6);
  EXPECT_NEAR(tweedie_log_density_series(1.5, 2.0, 3.0), -2.220336, 1e-6);
  EXPECT_NEAR(tweedie_log_density_series(1.2, 0.5, 0.3), 0.06670426, 1e-8);
  for (double y : {0.0, -2.0}) EXPECT_EQ(tweedie_log_density_series(1.4, 0.7, y), 0.0);
  EXPECT_NEAR(tweedie_log_density_series(2.5, 1.0, 1.0), 1.0 / 0.75, 1e-14);
  // φ below 1e-12 is floored there.
  for (double tiny : {0.0, 1e-15}) {
    EXPECT_EQ(tweedie_log_density_series(1.6, tiny, 0.4), tweedie_log_density_series(1.6, 1e-12, 0.4));
  }
  EXPECT_TRUE(std::isnan(tweedie_log_density_series(1.5, 1.0, kNaN)));
}

// ln f(y; μ) = series(y) − d(y, μ)/(2φ) must be the compound Poisson–gamma
// density; the sum over N there is formed independently (its own
// parameterisation, std::lgamma).  Both sums are exact to rounding; their
// terms are of the size of the modal index (the `size` below), so the log
// densities agree to a few hundred ulps of it (1e-13 relative; measured up
// to 3e-15 at a modal index near 10⁸, where the walk strides).
struct DensityCase {
  double p, phi, mu, y;
};
class TweedieDensity : public ::testing::TestWithParam<DensityCase> {};

TEST_P(TweedieDensity, MatchesTheCompoundPoissonGammaDensity) {
  const auto c = GetParam();
  const Tweedie f = tweedie_log(c.p, c.phi);
  const double ours = tweedie_log_density_series(c.p, c.phi, c.y) - f.unit_deviance(c.y, c.mu) / (2.0 * c.phi);
  const double oracle = test::tweedie_compound_poisson_logf(c.y, c.mu, c.phi, c.p);
  const double size = std::abs(std::pow(c.y, 2.0 - c.p) / ((2.0 - c.p) * c.phi)) + std::abs(std::log(c.y)) + 1.0;
  EXPECT_NEAR(ours, oracle, 1e-13 * size) << ours << " vs " << oracle;
}

INSTANTIATE_TEST_SUITE_P(
    Grid, TweedieDensity,
    ::testing::Values(DensityCase{1.5, 1.0, 1.0, 1.0}, DensityCase{1.5, 1.0, 2.0, 0.05}, DensityCase{1.5, 0.3, 4.0, 7.0},
                      DensityCase{1.06, 1.0, 3.0, 2.5}, DensityCase{1.06, 0.05, 1.0, 1.3},
                      DensityCase{1.94, 1.0, 1.0, 0.2}, DensityCase{1.94, 4.0, 20.0, 35.0},
                      DensityCase{1.2, 0.5, 0.3, 0.3}, DensityCase{1.8, 2.0, 0.5, 1e-4},
                      // A modal index near 10⁸: the strided walk (limit beyond 10⁵ indices).
                      DensityCase{1.5, 1e-4, 2.0e7, 2.1e7}));

// Simpson's rule over y = u^m on (0, U]: with a = (2 − p)/(p − 1) the density
// behaves like y^(a−1) near 0, and m = 2⌈1/a⌉ makes the integrand in u
// vanish there like u^(m·a − 1), u^1 or smoother.  Plus the mass at zero, the
// total is 1.
struct MassCase {
  double p, phi, mu;
};
class TweedieMass : public ::testing::TestWithParam<MassCase> {};

TEST_P(TweedieMass, DensityAndTheMassAtZeroSumToOne) {
  const auto c = GetParam();
  const Tweedie f = tweedie_log(c.p, c.phi);
  auto density = [&](double y) {
    return std::exp(tweedie_log_density_series(c.p, c.phi, y) - f.unit_deviance(y, c.mu) / (2.0 * c.phi));
  };
  const double y_max = c.mu + 60.0 * std::sqrt(c.phi * std::pow(c.mu, c.p)) + 40.0 * c.phi;
  const double a = (2.0 - c.p) / (c.p - 1.0);
  const double pw = 2.0 * std::ceil(1.0 / a);
  const double u_max = std::pow(y_max, 1.0 / pw);
  const int m = 20000;  // even
  const double h = u_max / m;
  double total = 0.0;
  for (int k = 1; k <= m; ++k) {
    const double u = k * h;
    const double weight = (k == m) ? 1.0 : (k % 2 == 1 ? 4.0 : 2.0);
    total += weight * density(std::pow(u, pw)) * pw * std::pow(u, pw - 1.0);
  }
  total *= h / 3.0;
  const double zero = std::exp(-std::pow(c.mu, 2.0 - c.p) / (c.phi * (2.0 - c.p)));
  if (c.p == 1.5 && c.phi == 1.0 && c.mu == 1.0) {
    EXPECT_NEAR(total, 1.0 - std::exp(-2.0), 1e-7);
  }
  EXPECT_NEAR(total + zero, 1.0, 1e-7);
}

INSTANTIATE_TEST_SUITE_P(Grid, TweedieMass,
                         ::testing::Values(MassCase{1.5, 1.0, 1.0}, MassCase{1.3, 0.7, 2.0}, MassCase{1.7, 1.5, 0.8},
                                           MassCase{1.1, 0.4, 3.0}, MassCase{1.9, 2.0, 5.0}));

// Extreme arguments: no overflow in the modal index, the walks stay short
// (strided when the bell is wide), and the result is finite where the
// density is.
TEST(TweedieSeries, ExtremeArgumentsStayBoundedAndFinite) {
  struct Case {
    double p, phi, y;
  };
  const std::vector<Case> cases = {{1.5, 1e-12, 1e300}, {1.05, 1e-12, 1e200}, {1.95, 1e-12, 1e250},
                                   {1.5, 1e12, 1e-300}, {1.01, 1e-6, 1e6},    {1.99, 1e3, 1e-3},
                                   {1.5, 1.0, 1e10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "p=" << c.p << " phi=" << c.phi << " y=" << c.y);
    const u64 terms = tweedie_series_terms(c.p, c.phi, c.y);
    EXPECT_GE(terms, 1u);
    EXPECT_LE(terms, 1500u);
    EXPECT_FALSE(std::isnan(tweedie_log_density_series(c.p, c.phi, c.y)));
  }
  // The modal index saturates instead of overflowing.
  EXPECT_EQ(tweedie_modal_index(1.5, 1e-12, 1e300), static_cast<u64>(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(tweedie_modal_index(1.5, 1.0, kNaN), 1u);
  // A NaN response stops at its first term; a NaN power gives NaN quickly.
  EXPECT_LE(tweedie_series_terms(1.5, 1.0, kNaN), 2u);
  EXPECT_TRUE(std::isnan(tweedie_log_density_series(kNaN, 1.0, 2.0)));
  const Vector gp = analytic_shape_score_gradient(true, Vector{{2.0, 0.0}}, Vector{{1.0, 1.0}}, kNaN, 1.0, 1.0, 1.0);
  EXPECT_TRUE(std::isnan(gp[0]));
  // The gradient on extreme data: finite and quick (tables capped).
  const Vector y{{1e300, 3.0, 0.0, 1e-300}};
  const Vector mu{{1e300, 2.0, 0.5, 1e-3}};
  const auto t0 = std::chrono::steady_clock::now();
  const Vector g = analytic_shape_score_gradient(true, y, mu, 1.5, 10.0, 2.0, 1e-12);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
  EXPECT_EQ(g.size(), 2);
}

// On ordinary data the walks visit few terms.
TEST(TweedieSeries, OrdinaryDataNeedsFewTerms) {
  std::mt19937_64 rng(3);
  std::gamma_distribution<double> gd(2.0, 1.0);
  for (double p : {1.05, 1.5, 1.95}) {
    double total = 0.0;
    for (int i = 0; i < 200; ++i) total += static_cast<double>(tweedie_series_terms(p, 1.0, gd(rng)));
    EXPECT_LT(total / 200.0, 100.0) << "p=" << p;
  }
}

// The score part the gradient differentiates: Dp/(2φ) − ls − ((n − r)/2)·ln(2πφ)
// with Dp = D(p) + a fixed penalty term, D unweighted.
double shape_score(const Vector& y, const Vector& mu, double p, double phi, double penalty, double r) {
  const Tweedie f = tweedie_log(p, phi);
  const Index n = y.size();
  double dev = 0.0;
  double ls = 0.0;
  for (Index i = 0; i < n; ++i) {
    dev += f.unit_deviance(y[i], mu[i]);
    ls += tweedie_log_density_series(p, phi, y[i]);
  }
  return (dev + penalty) / (2.0 * phi) - ls - 0.5 * (static_cast<double>(n) - r) * std::log(2.0 * M_PI * phi);
}

struct GradCase {
  double p, phi;
  bool profile;
  double scale;  // of the response
};
class TweedieGradient : public ::testing::TestWithParam<GradCase> {};

// Central differences with step 1e-5 in log φ and p_transform: truncation
// O(h²) ≈ 1e-10 and rounding ε·|score|/h ≈ 1e-10 relative; 1e-7 relative
// leaves room for the series' own 2⁻⁵² truncation without hiding a wrong term.
TEST_P(TweedieGradient, AgreesWithCentralDifferencesOfTheScore) {
  const auto c = GetParam();
  std::mt19937_64 rng(11);
  std::gamma_distribution<double> gd(1.5, 1.0);
  std::bernoulli_distribution zero(0.3);
  const Index n = 40;
  Vector y(n), mu(n);
  for (Index i = 0; i < n; ++i) {
    y[i] = zero(rng) ? 0.0 : c.scale * gd(rng);
    mu[i] = c.scale * (0.5 + gd(rng));
  }
  const double penalty = 3.7;
  const double r = static_cast<double>(n) - 4.0;
  const double v0 = std::log(c.phi);
  const double v1 = std::log((c.p - 1.0) / (2.0 - c.p));
  auto score = [&](double lv0, double lv1) {
    const double pp = 1.0 + 1.0 / (1.0 + std::exp(-lv1));
    return shape_score(y, mu, pp, std::exp(lv0), penalty, r);
  };
  Tweedie f = tweedie_log(c.p, c.phi, c.profile);
  double dev = 0.0;
  for (Index i = 0; i < n; ++i) dev += f.unit_deviance(y[i], mu[i]);
  const Vector g = f.analytic_shape_score_gradient(y, mu, dev + penalty, r);
  ASSERT_EQ(g.size(), c.profile ? 2 : 1);
  const double h = 1e-5;
  const double d0 = (score(v0 + h, v1) - score(v0 - h, v1)) / (2.0 * h);
  EXPECT_TRUE(close(g[0], d0, 1e-7, 1e-7 * std::abs(score(v0, v1)))) << g[0] << " vs " << d0;
  if (c.profile) {
    const double d1 = (score(v0, v1 + h) - score(v0, v1 - h)) / (2.0 * h);
    EXPECT_TRUE(close(g[1], d1, 1e-7, 1e-7 * std::abs(score(v0, v1)))) << g[1] << " vs " << d1;
  }
}

INSTANTIATE_TEST_SUITE_P(Grid, TweedieGradient,
                         ::testing::Values(GradCase{1.5, 1.0, true, 1.0}, GradCase{1.5, 1.0, false, 1.0},
                                           GradCase{1.2, 0.3, true, 2.0}, GradCase{1.85, 3.0, true, 0.5},
                                           GradCase{1.08, 0.05, true, 5.0}, GradCase{1.6, 0.002, true, 30.0}));

TEST(TweedieGradient, EdgeCases) {
  // No observations.
  const Vector none(0);
  const Vector g0 = analytic_shape_score_gradient(true, none, none, 1.5, 3.0, 2.0, 0.5);
  ASSERT_EQ(g0.size(), 2);
  EXPECT_NEAR(g0[0], 2.0 / 2.0 - 3.0 / (2.0 * 0.5), 1e-15);
  EXPECT_EQ(g0[1], 0.0);
  // Every response zero.
  const Vector zeros = Vector::Zero(5);
  const Vector mu = Vector::Constant(5, 0.7);
  const Vector gz = analytic_shape_score_gradient(false, zeros, mu, 1.4, 2.5, 3.0, 2.0);
  ASSERT_EQ(gz.size(), 1);
  EXPECT_NEAR(gz[0], -(5.0 - 3.0) / 2.0 - 2.5 / 4.0, 1e-14);
  // At the ends of the clamp the score is flat in p_transform.
  const Vector y{{0.0, 1.0, 2.5}};
  const Vector m{{0.5, 1.0, 2.0}};
  for (double p : {1.05, 1.95}) EXPECT_EQ(analytic_shape_score_gradient(true, y, m, p, 2.0, 1.0, 1.0)[1], 0.0);
  // A NaN response gives NaN in every entry.
  const Vector yn{{1.0, kNaN}};
  const Vector gn = analytic_shape_score_gradient(true, yn, Vector::Ones(2), 1.5, 2.0, 1.0, 1.0);
  EXPECT_TRUE(std::isnan(gn[0]) && std::isnan(gn[1]));
  EXPECT_THROW(analytic_shape_score_gradient(true, y, Vector(m.head(2)), 1.5, 2.0, 1.0, 1.0), InternalFault);
}

}  // namespace
}  // namespace quarn
