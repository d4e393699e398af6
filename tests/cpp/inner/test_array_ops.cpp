// The vector exp and log and the families' array operations built on them:
// within a few ulp of the scalar functions and operations, the same special
// values, and every element on the same path whatever the length.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "family/families.hpp"
#include "family/vector_math.hpp"

namespace quarn {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// a and b agree to `ulps` units in the last place of the larger, or are the
// same special value (NaN with NaN, the same infinity, both zero).
::testing::AssertionResult within_ulps(double a, double b, double ulps) {
  if (std::isnan(a) && std::isnan(b)) return ::testing::AssertionSuccess();
  if (a == b) return ::testing::AssertionSuccess();
  if (std::isfinite(a) && std::isfinite(b) &&
      std::abs(a - b) <= ulps * std::numeric_limits<double>::epsilon() * std::max(std::abs(a), std::abs(b)))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a << " vs " << b;
}

// libmvec promises 4 ulp for exp and log (the scalar functions 1).
constexpr double kUlps = 8.0;

TEST(VectorMath, AgreesWithTheScalarFunctionsOnEveryLength) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-30.0, 30.0);
  // Lengths around the 2, 4 and 8 lanes, so every partial tail is taken.
  for (const Index n : {Index{0}, Index{1}, Index{3}, Index{7}, Index{8}, Index{9}, Index{17}, Index{1000}}) {
    SCOPED_TRACE(n);
    std::vector<double> x(static_cast<std::size_t>(n)), e(x.size()), l(x.size());
    for (double& v : x) v = u(rng);
    exp_n(x.data(), e.data(), n);
    for (Index i = 0; i < n; ++i) EXPECT_TRUE(within_ulps(e[i], std::exp(x[i]), kUlps));
    log_n(e.data(), l.data(), n);
    for (Index i = 0; i < n; ++i) EXPECT_TRUE(within_ulps(l[i], std::log(e[i]), kUlps));
    // In place.
    std::vector<double> in_place = x;
    exp_n(in_place.data(), in_place.data(), n);
    EXPECT_EQ(in_place, e);
  }
}

TEST(VectorMath, SpecialValuesFollowTheScalarFunctions) {
  const std::vector<double> x = {0.0, -0.0, 1.0, -1.0, kInf, -kInf, kNaN, 710.0, -746.0, 1e-310, 1e300};
  const Index n = static_cast<Index>(x.size());
  std::vector<double> e(x.size()), l(x.size());
  exp_n(x.data(), e.data(), n);
  log_n(x.data(), l.data(), n);
  for (Index i = 0; i < n; ++i) {
    SCOPED_TRACE(x[i]);
    EXPECT_TRUE(within_ulps(e[i], std::exp(x[i]), kUlps));
    // log of a negative number is a NaN of either sign.
    EXPECT_TRUE(within_ulps(l[i], std::log(x[i]), kUlps));
  }
}

// Each family's array operations against its scalar ones, over means and
// linear predictors that reach the floors and clamps, and NaN.
template <class F>
void expect_array_ops_match(const F& family, const std::vector<double>& ys, const std::vector<double>& mus,
                            const std::vector<double>& etas) {
  const Index nm = static_cast<Index>(mus.size());
  std::vector<double> out(mus.size());
  family.link_n(mus.data(), out.data(), nm);
  for (Index i = 0; i < nm; ++i) EXPECT_TRUE(within_ulps(out[i], family.link(mus[i]), kUlps)) << "link " << mus[i];
  const Index ne = static_cast<Index>(etas.size());
  out.resize(etas.size());
  family.linkinv_n(etas.data(), out.data(), ne);
  for (Index i = 0; i < ne; ++i)
    EXPECT_TRUE(within_ulps(out[i], family.linkinv(etas[i]), kUlps)) << "linkinv " << etas[i];
  std::vector<double> y, mu;
  for (const double yv : ys)
    for (const double mv : mus) {
      y.push_back(yv);
      mu.push_back(mv);
    }
  // More pairs than one chunk of the logit's two-log loop.
  while (y.size() < 600) {
    y.insert(y.end(), y.begin(), y.end());
    mu.insert(mu.end(), mu.begin(), mu.end());
  }
  out.resize(y.size());
  family.unit_deviance_n(y.data(), mu.data(), out.data(), static_cast<Index>(y.size()));
  for (std::size_t i = 0; i < y.size(); ++i)
    EXPECT_TRUE(within_ulps(out[i], family.unit_deviance(y[i], mu[i]), 4 * kUlps)) << y[i] << ", " << mu[i];
}

TEST(FamilyArrayOps, PoissonMatchesTheScalarOperations) {
  static_assert(ArrayFamilyOps<Poisson> && ArrayFamilyOps<QuasiPoisson>);
  expect_array_ops_match(poisson_log(), {0.0, 1.0, 3.0, 2.5, 1e6, kNaN, -1.0},
                         {0.0, 1e-320, 1e-300, 0.3, 1.0, 7.5, 1e8, kInf, kNaN, -2.0},
                         {-800.0, -700.0, -2.0, 0.0, 0.5, 3.0, 700.0, 710.0, kInf, -kInf, kNaN});
}

TEST(FamilyArrayOps, LogitMatchesTheScalarOperations) {
  static_assert(ArrayFamilyOps<Bernoulli> && ArrayFamilyOps<QuasiBinomial>);
  expect_array_ops_match(bernoulli_logit(), {0.0, 1.0, 0.3, 0.5},
                         {0.0, 1e-16, 1e-15, 0.2, 0.5, 0.9, 1.0 - 1e-15, 1.0, kNaN},
                         {-800.0, -40.0, -2.0, -0.0, 0.0, 1.5, 40.0, 800.0, kInf, -kInf, kNaN});
  // Responses all 0 or 1 (−0 among them): the deviance's one-term form.
  expect_array_ops_match(bernoulli_logit(), {0.0, 1.0, -0.0},
                         {0.0, 1e-16, 1e-15, 0.2, 0.5, 0.9, 1.0 - 1e-15, 1.0, kNaN}, {0.0});
}

// A response vector whose deviance chunks are some 0/1 only and some not
// (one-term and two-term forms side by side): every row as the scalar
// deviance gives it.
TEST(FamilyArrayOps, LogitDevianceOverBinaryAndProportionChunks) {
  const LogitOps family;
  const Index n = 1100;
  std::vector<double> y(static_cast<std::size_t>(n)), mu(y.size()), out(y.size());
  for (Index i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    y[k] = i % 3 == 0 ? 1.0 : 0.0;
    if (i >= 600 && i < 700 && i % 7 == 0) y[k] = 0.25;
    if (i == 1000) y[k] = kNaN;
    mu[k] = 0.5 + 0.49 * std::sin(0.37 * static_cast<double>(i));
  }
  family.unit_deviance_n(y.data(), mu.data(), out.data(), n);
  for (std::size_t i = 0; i < y.size(); ++i)
    EXPECT_TRUE(within_ulps(out[i], family.unit_deviance(y[i], mu[i]), 4 * kUlps)) << y[i] << ", " << mu[i];
}

// NaN with NaN, else equal: the same value from the same operations.
::testing::AssertionResult same_value(double a, double b) {
  if ((std::isnan(a) && std::isnan(b)) || a == b) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a << " vs " << b;
}

// The closed-form working point: the array form gives exactly the scalar
// form's values (with and without prior weights), its weights alone are the
// same bits as its weights with z, and both equal the general
// expected-information form 1/(V·g′²)·a, η + g′·(y − μ) up to rounding,
// across the floors and clamps.  The general form's weight takes four
// roundings and the closed form's one, so 4 ulp; the response is a sum, so
// its rounding is relative to the larger of its two terms.
template <class F>
void expect_fisher_point_matches(const F& family, const std::vector<double>& ys, const std::vector<double>& mus,
                                 const std::vector<double>& etas) {
  std::vector<double> y, mu, eta, a;
  for (const double yv : ys)
    for (const double mv : mus)
      for (const double ev : etas) {
        y.push_back(yv);
        mu.push_back(mv);
        eta.push_back(ev);
        a.push_back(0.25 + static_cast<double>(a.size() % 7));
      }
  const Index n = static_cast<Index>(y.size());
  for (const bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "prior weights" : "no prior weights");
    std::vector<double> w(y.size()), z(y.size());
    family.fisher_point_n(y.data(), mu.data(), eta.data(), weighted ? a.data() : nullptr, w.data(), z.data(), n);
    std::vector<double> w_alone(y.size());
    family.fisher_weight_n(mu.data(), weighted ? a.data() : nullptr, w_alone.data(), n);
    for (Index i = 0; i < n; ++i) {
      const double ai = weighted ? a[i] : 1.0;
      const WorkingPoint wp = working_point(family, y[i], mu[i], eta[i], ai);
      EXPECT_TRUE(same_value(w[i], wp.w)) << "w at " << y[i] << ", " << mu[i];
      EXPECT_TRUE(same_value(w_alone[i], w[i])) << "weights alone at " << y[i] << ", " << mu[i];
      EXPECT_TRUE(same_value(z[i], wp.z)) << "z at " << y[i] << ", " << mu[i];
      const double g1 = family.link_deriv(mu[i]);
      const double v = family.variance(mu[i]);
      const double w_general = (1.0 / (v * g1 * g1)) * ai;
      const double step = g1 * (y[i] - mu[i]);
      if (!std::isfinite(w_general) || !std::isfinite(step)) continue;  // μ or y out of range: no reference
      EXPECT_TRUE(within_ulps(w[i], w_general, 4.0)) << y[i] << ", " << mu[i];
      const double eps = std::numeric_limits<double>::epsilon();
      EXPECT_LE(std::abs(z[i] - (eta[i] + step)), 4.0 * eps * (std::abs(eta[i]) + std::abs(step)))
          << y[i] << ", " << mu[i];
    }
  }
}

TEST(FamilyArrayOps, ClosedFormWorkingPointsMatchTheGeneralForm) {
  static_assert(ArrayFisherPoint<Poisson> && ArrayFisherPoint<QuasiPoisson>);
  static_assert(ArrayFisherPoint<Bernoulli> && ArrayFisherPoint<QuasiBinomial>);
  expect_fisher_point_matches(poisson_log(), {0.0, 1.0, 3.0, 1e6, kNaN},
                              {0.0, 1e-320, 1e-300, 0.3, 1.0, 7.5, 1e8, kInf, kNaN}, {-3.0, 0.0, 2.5});
  expect_fisher_point_matches(bernoulli_logit(), {0.0, 1.0, 0.3, kNaN},
                              {0.0, 1e-16, 1e-15, 0.2, 0.5, 0.9, 1.0 - 1e-15, 1.0, kNaN}, {-40.0, 0.0, 1.5});
}

}  // namespace
}  // namespace quarn
