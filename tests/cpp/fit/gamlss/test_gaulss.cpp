// The Gaussian location-scale fit: recovery of a known variance function,
// the alternation's stopping rules and the checks of its data.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/error.hpp"
#include "gamlss/gaulss.hpp"

namespace quarn {
namespace {

struct Data {
  Matrix x;
  Vector y;
};

double true_mu(double x) { return 2.0 + std::cos(3.0 * x); }
double true_log_sigma(double x) { return -1.0 + 1.5 * x * x; }

Data simulate(Index n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> nd(0.0, 1.0);
  Data d{Matrix(n, 1), Vector(n)};
  for (Index i = 0; i < n; ++i) {
    const double xi = u(rng);
    d.x(i, 0) = xi;
    d.y[i] = true_mu(xi) + std::exp(true_log_sigma(xi)) * nd(rng);
  }
  return d;
}

const std::vector<TermSpec> kCr{term::Cr{0, 8}};

TEST(Gaulss, RecoversAKnownVarianceFunction) {
  const Data d = simulate(5000, 7);
  const GaulssFit fit = fit_gaulss_model(kCr, kCr, d.x, d.y, 50, 1e-6).value();
  ASSERT_TRUE(fit.converged);
  EXPECT_GT(fit.passes, 1u);
  Matrix grid(9, 1);
  for (Index i = 0; i < 9; ++i) grid(i, 0) = 0.1 * static_cast<double>(i + 1);
  const Vector mu = block_linear_predictor(fit.mean, grid).value();
  const Vector log_sigma = block_linear_predictor(fit.log_sigma, grid).value();
  for (Index i = 0; i < 9; ++i) {
    const double xi = grid(i, 0);
    // The log-σ fit of n = 5000 squared residuals has standard errors near
    // 0.05 pointwise; μ's are below σ/20.
    EXPECT_NEAR(log_sigma[i], true_log_sigma(xi), 0.15) << xi;
    EXPECT_NEAR(mu[i], true_mu(xi), 0.05 + 0.2 * std::exp(true_log_sigma(xi))) << xi;
  }
}

TEST(Gaulss, StoppingRules) {
  const Data d = simulate(400, 8);
  const GaulssFit none = fit_gaulss_model(kCr, kCr, d.x, d.y, 0, 1e-6).value();
  EXPECT_EQ(none.passes, 0u);
  EXPECT_FALSE(none.converged);
  // The start's log-σ fit is of the log absolute residuals, unweighted.
  EXPECT_EQ(none.mean.n, 400u);

  // tol = 0 (or NaN) is never met: every pass is made.
  for (const double tol : {0.0, std::numeric_limits<double>::quiet_NaN()}) {
    const GaulssFit capped = fit_gaulss_model(kCr, kCr, d.x, d.y, 3, tol).value();
    EXPECT_EQ(capped.passes, 3u);
    EXPECT_FALSE(capped.converged);
  }
}

TEST(Gaulss, DataChecks) {
  const Data d = simulate(30, 9);
  const auto message_of = [](const Result<GaulssFit>& r) { return r.ok() ? std::string("ok") : r.error().message(); };
  EXPECT_EQ(message_of(fit_gaulss_model(kCr, kCr, d.x, Vector(0), 5, 1e-6)), "gaulss: empty response");
  Vector y = d.y;
  y[4] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(message_of(fit_gaulss_model(kCr, kCr, d.x, y, 5, 1e-6)), "gaulss: y must be finite; got y=inf at row 4");
  Matrix x = d.x;
  x(3, 0) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(message_of(fit_gaulss_model(kCr, kCr, x, d.y, 5, 1e-6)),
            "gaulss: x must be finite; got x=NaN at row 3, column 0");
  EXPECT_EQ(message_of(fit_gaulss_model(kCr, kCr, d.x, d.y.head(29), 5, 1e-6)),
            "y must have one value per row of x; got 29 values of y for the 30 rows of x");
}

}  // namespace
}  // namespace quarn
