// Starting values of the shape-family paths: the ocat cut points and response
// scan, the scaled-t response units and the quantile path's start.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Cholesky>

#include "fit/shape_starts.hpp"

namespace quarn {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Vector vec(std::vector<double> v) { return Eigen::Map<const Vector>(v.data(), static_cast<Index>(v.size())); }

TEST(OcatStart, WorkedExampleAndEmptyCategory) {
  // Counts (3, 2, 2): C₁ = 3/7, C₂ = 5/7, a₂ = logit C₂ − logit C₁ − 1.
  const Vector theta = ocat_start_theta(vec({1, 1, 2, 3}), 3);
  ASSERT_EQ(theta.size(), 1);
  EXPECT_NEAR(theta[0], std::log(std::log(2.5) - std::log(0.75)), 1e-12);
  EXPECT_NEAR(theta[0], 0.185627, 1e-6);
  // An empty middle category among many observations: its gap falls below 0.01.
  std::vector<double> y(4000, 1.0);
  for (std::size_t i = 2000; i < 4000; ++i) y[i] = 4.0;
  y[10] = 3.0;
  const Vector wide = ocat_start_theta(vec(y), 4);
  EXPECT_DOUBLE_EQ(wide[0], std::log(0.01));
  EXPECT_TRUE(std::isfinite(wide[1]));
}

TEST(OcatStart, ResponseScanRefusesNonIntegersAndReportsTheRawValue) {
  EXPECT_TRUE(check_ocat_response(vec({1, 3, 2, 2}), 3).ok());
  struct Case {
    std::vector<double> y;
    std::string message;
  };
  const Case cases[] = {
      {{1, 2, 3.5}, "Ocat requires y to be a whole number from 1 to 3; got y=3.5 at row 2"},
      {{kNaN, 2}, "Ocat requires y to be a whole number from 1 to 3; got y=NaN at row 0"},
      {{1, 0.4}, "Ocat requires y to be a whole number from 1 to 3; got y=0.4 at row 1"},
      {{1, 2, 1.5}, "Ocat requires y to be a whole number from 1 to 3; got y=1.5 at row 2"},
      {{2.5}, "Ocat requires y to be a whole number from 1 to 3; got y=2.5 at row 0"},
      {{3, 2.9999999999999996}, "Ocat requires y to be a whole number from 1 to 3; got y=2.9999999999999996 at row 1"},
      {{1, 1e20}, "Ocat requires y to be a whole number from 1 to 3; got y=100000000000000000000"
                      " at row 1"},
      {{-kInf}, "Ocat requires y to be a whole number from 1 to 3; got y=-inf at row 0"},
  };
  for (const Case& c : cases) {
    const Status s = check_ocat_response(vec(c.y), 3);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.message);
  }
  EXPECT_EQ(ocat_rounded_category(kNaN), 0);
  EXPECT_EQ(ocat_rounded_category(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(ocat_rounded_category(-2.5), -3);
}

// The median and 1.4826 × the median absolute deviation, over the rows of
// positive weight (a weight counts its row that many times), with the
// fallbacks for a response whose weight sits mostly on one value.
TEST(TdistUnits, RobustLocationAndScaleWithTheirFallbacks) {
  constexpr double kMadToSd = 1.482602218505602;
  struct Case {
    std::vector<double> y;
    std::vector<double> w;  // empty: no prior weights
    double location;
    double scale;
  };
  const std::vector<Case> cases = {
      // Median 3, deviations {2, 1, 0, 1, 97}: median deviation 1.
      {{1, 2, 3, 4, 100}, {}, 3.0, kMadToSd},
      // An even count takes the lower middle value.
      {{4, 1, 3, 2}, {}, 2.0, kMadToSd},
      // Weight 3 on y = 4 is that row three times; weight 0 removes y = 1e300.
      {{1, 4, 1e300}, {1, 3, 0}, 4.0, std::sqrt(9.0 / 4.0)},
      // More than half on one value: the root mean square deviation.
      {{5, 5, 5, 8}, {}, 5.0, std::sqrt(9.0 / 4.0)},
      // A constant: its own size; zeros: 1.
      {{-7, -7, -7}, {}, -7.0, 7.0},
      {{0, 0}, {}, 0.0, 1.0},
      // One row.
      {{2.5}, {}, 2.5, 2.5},
  };
  for (const Case& c : cases) {
    const std::optional<Vector> w = c.w.empty() ? std::nullopt : std::optional<Vector>(vec(c.w));
    const TDistResponseUnits u = tdist_response_units(vec(c.y), w);
    EXPECT_EQ(u.location, c.location) << c.y[0];
    EXPECT_DOUBLE_EQ(u.scale, c.scale) << c.y[0];
  }
  // Equivariant at the ends of the range: the same units times 2^±1000,
  // exactly.
  const Vector y = vec({1, 2, 3, 4, 100});
  for (double f : {std::ldexp(1.0, 1000), std::ldexp(1.0, -1000)}) {
    const TDistResponseUnits u = tdist_response_units(y * f, std::nullopt);
    EXPECT_EQ(u.location, 3.0 * f);
    EXPECT_DOUBLE_EQ(u.scale, kMadToSd * f);
  }
  // Non-finite values are left to the entry's checks: units (0, 1).
  for (double bad : {kInf, kNaN}) {
    const TDistResponseUnits u = tdist_response_units(vec({0.0, bad, 3.0}), std::nullopt);
    EXPECT_EQ(u.location, 0.0);
    EXPECT_EQ(u.scale, 1.0);
  }
}

TEST(QuantileStart, ShiftsByTheResidualQuantileAndCalibratesSigma) {
  // Intercept only: β₀ ≈ 0, residuals ±1 (v = 1); index round(0.5) = 1 takes +1.
  const Matrix x = Matrix::Ones(2, 1);
  auto start = quantile_start(x, vec({-1.0, 1.0}), {}, 0.5, 0.0, 0.0);
  ASSERT_TRUE(start.ok());
  EXPECT_NEAR(start.value().beta_start[0], 1.0, 1e-6);
  // The refined solve leaves v at its rounding.
  EXPECT_NEAR(start.value().sigma, 0.09040750452905508, 1e-12);
  EXPECT_EQ(start.value().lambda, start.value().sigma);

  auto given = quantile_start(x, vec({-1.0, 1.0}), {}, 0.5, 2.0, 0.0);
  EXPECT_EQ(given.value().sigma, 2.0);
  EXPECT_EQ(given.value().lambda, 2.0);
  auto lambda_only = quantile_start(x, vec({-1.0, 1.0}), {}, 0.5, -1.0, 3.0);
  EXPECT_NEAR(lambda_only.value().sigma, 0.09040750452905508, 1e-12);
  EXPECT_EQ(lambda_only.value().lambda, 3.0);
}

// The data's scale is proportional to y in any units, so the calibrated
// width is too; the floors that keep it positive are fractions of the
// data's own size.
TEST(QuantileStart, DataScaleAndWidthFollowTheUnitsOfY) {
  const Matrix x = (Matrix(4, 2) << 1.0, 0.0, 1.0, 1.0, 1.0, 2.0, 1.0, 3.0).finished();
  const Vector y = vec({0.3, 0.9, 2.4, 2.7});
  const QuantileStart base = quantile_start(x, y, {}, 0.8, 0.0, 0.0).value();
  const Vector resid = y - x * (x.transpose() * x).ldlt().solve(x.transpose() * y);
  EXPECT_NEAR(base.data_scale, resid.norm() / 2.0, 1e-6 * base.data_scale);
  for (double c : {1e-150, 1e-6, 1e-4, 1e4, 1e150}) {
    SCOPED_TRACE(c);
    const QuantileStart s = quantile_start(x, y * c, {}, 0.8, 0.0, 0.0).value();
    EXPECT_NEAR(s.data_scale / c, base.data_scale, 1e-12 * base.data_scale);
    EXPECT_NEAR(s.sigma / c, base.sigma, 1e-12 * base.sigma);
    EXPECT_EQ(s.lambda, s.sigma);
    EXPECT_NEAR(quantile_data_scale(y * c, resid * c) / c, resid.norm() / 2.0, 1e-12);
  }
  // Residuals of 0 (an exact fit): a thousandth of the spread of y about
  // its mean; with every value equal, 1e-7 of it, and 1e-3 for zeros; a
  // scale that is not finite, a thousandth of the size of y.
  struct Case {
    std::vector<double> y;
    double want;
  };
  for (const Case& k : std::vector<Case>{{{1.0, 3.0, 5.0, 7.0}, 1e-3 * std::sqrt(5.0)},
                                         {{-4e-9, -4e-9, -4e-9, -4e-9}, 4e-16},
                                         {{0.0, 0.0, 0.0, 0.0}, 1e-3},
                                         {{kNaN, 2.0, -6.0, 1.0}, 6e-3}}) {
    EXPECT_DOUBLE_EQ(quantile_data_scale(vec(k.y), Vector::Zero(4)), k.want);
  }
  // The rounding left in the residuals of a response without spread does
  // not set its scale.
  EXPECT_DOUBLE_EQ(quantile_data_scale(vec({5.0, 5.0, 5.0, 5.0}), vec({1e-15, -2e-15, 0.0, 4e-16})), 5e-7);
}

TEST(QuantileStart, ResidualIndexRoundsHalvesAwayFromZeroAndSortsNaNLast) {
  // Six residuals 0 … 5 around a zero fit: τ = 0.1 gives 0.5 → index 1.
  const Matrix x = Matrix::Ones(6, 1);
  std::vector<double> y = {5, 3, 0, 1, 4, 2};
  for (double& v : y) v -= 2.5;  // mean zero, so β₀ ≈ 0
  auto at = [&](double tau) { return quantile_start(x, vec(y), {}, tau, 1.0, 1.0).value().beta_start[0]; };
  EXPECT_NEAR(at(0.1), 1.0 - 2.5, 1e-5);
  EXPECT_NEAR(at(0.3), 2.0 - 2.5, 1e-5);
  // A NaN response makes the least-squares fit NaN; the sort still completes.
  y[0] = kNaN;
  auto nan_start = quantile_start(x, vec(y), {}, 0.5, 1.0, 1.0);
  ASSERT_TRUE(nan_start.ok());
}

}  // namespace
}  // namespace quarn
