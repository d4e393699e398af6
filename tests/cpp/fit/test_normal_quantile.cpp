#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "core/fault.hpp"
#include "fit/normal_quantile.hpp"

namespace quarn {
namespace {

// The approximation's stated relative accuracy.
constexpr double kRelAcc = 1.15e-9;

// Independent oracle: Φ(z) = ½ erfc(−z/√2), inverted by Newton steps from the
// approximation (quadratic convergence; three steps reach rounding level).
double oracle_quantile(double p, double start) {
  double z = start;
  for (int i = 0; i < 3; ++i) {
    const double cdf = 0.5 * std::erfc(-z / std::sqrt(2.0));
    const double pdf = std::exp(-0.5 * z * z) / std::sqrt(2.0 * std::numbers::pi);
    // For p above ½ work with the upper tail, which keeps full relative precision.
    const double resid = p > 0.5 ? (0.5 * std::erfc(z / std::sqrt(2.0))) - (1.0 - p) : cdf - p;
    z -= (p > 0.5 ? -resid : resid) / pdf;
  }
  return z;
}

TEST(NormalQuantile, KnownValues) {
  struct Row {
    double p;
    double z;
  };
  const std::vector<Row> rows = {
      {0.975, 1.959963984540054},   {0.995, 2.5758293035489004}, {0.9, 1.2815515655446004},
      {0.99, 2.3263478740408408},   {0.999, 3.090232306167813},  {0.01, -2.3263478740408408},
      {0.025, -1.959963984540054},  {1e-10, -6.361340902404056},
  };
  for (const Row& r : rows) EXPECT_NEAR(normal_quantile(r.p), r.z, kRelAcc * std::abs(r.z)) << "p = " << r.p;
  EXPECT_EQ(normal_quantile(0.5), 0.0);
}

TEST(NormalQuantile, RelativeAccuracyAcrossTheRange) {
  // Log-spaced tails down to 1e-300 plus a fine central grid, including both breakpoints.
  std::vector<double> ps = {0.02425, 0.97575, std::nextafter(0.02425, 0.0), std::nextafter(0.97575, 1.0)};
  for (double e = -300; e <= -1; e += 0.25) ps.push_back(std::pow(10.0, e));
  for (int i = 1; i < 1000; ++i) ps.push_back(i / 1000.0);
  for (double e = -12; e <= -1; e += 0.25) ps.push_back(1.0 - std::pow(10.0, e));
  for (double p : ps) {
    const double z = normal_quantile(p);
    if (p == 0.5) continue;
    const double exact = oracle_quantile(p, z);
    // The last term covers the rounding of 1 − p for p near 1.
    const double slack = p > 0.5 ? 4 * std::numeric_limits<double>::epsilon() / ((1 - p) * std::abs(exact)) : 0.0;
    EXPECT_LE(std::abs(z - exact), (kRelAcc + slack) * std::abs(exact)) << "p = " << p;
  }
}

TEST(NormalQuantile, NearlySymmetric) {
  // z(1 − p) = −z(p) to the approximation's accuracy (the two sides may use
  // different formulas, so not exactly).
  for (double p : {1e-8, 0.001, 0.02, 0.02425, 0.1, 0.3, 0.49}) {
    const double lo = normal_quantile(p);
    const double hi = normal_quantile(1.0 - p);
    EXPECT_NEAR(hi, -lo, 2 * kRelAcc * std::abs(lo) + 1e-15) << "p = " << p;
  }
}

TEST(NormalQuantile, OutsideTheOpenIntervalIsInternalFault) {
  struct Row {
    double p;
    const char* shown;
  };
  const std::vector<Row> rows = {{0.0, "0"},   {1.0, "1"},     {std::numeric_limits<double>::quiet_NaN(), "NaN"},
                                 {-0.5, "-0.5"}, {1.5, "1.5"}, {std::numeric_limits<double>::infinity(), "inf"}};
  for (const Row& r : rows) {
    try {
      (void)normal_quantile(r.p);
      ADD_FAILURE() << "no fault for p = " << r.p;
    } catch (const InternalFault& f) {
      EXPECT_EQ(f.text(), std::string("normal_quantile: p must be in (0,1), got ") + r.shown);
    }
  }
}

}  // namespace
}  // namespace quarn
