// Starting log smoothing parameters from the spread of the response and the
// sizes of the design and the penalties, and the balanced start that compares
// each penalised column with its own penalty entry.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "fit/initial_rho.hpp"

namespace quarn {
namespace {

constexpr double kLnFloor = -13.815510557964274;  // ln 1e-6
constexpr double kLnCeiling = 13.815510557964274;  // ln 1e6

TEST(InitialRho, ClosedForm) {
  // y = [0, 2]: mean 1, v = 1; X the 2 x 1 ones (‖X‖² = 2); one penalty with
  // Frobenius norm 1: w = 1·1·2/(2 + 1e-10).
  const Vector y = (Vector(2) << 0.0, 2.0).finished();
  const Matrix x = Matrix::Ones(2, 1);
  Matrix s = Matrix::Zero(2, 2);
  s(1, 1) = 0.6;
  s(0, 1) = s(1, 0) = std::sqrt(0.32);  // 0.36 + 2·0.32 = 1
  const Vector rho = initial_rho(y, x, {s});
  ASSERT_EQ(rho.size(), 1);
  EXPECT_NEAR(rho[0], std::log(2.0 / (2.0 + 1e-10)), 1e-15);
  EXPECT_LT(rho[0], 0.0);
}

TEST(InitialRho, EachPenaltyScaledByItsOwnNorm) {
  const Vector y = (Vector(4) << 1.0, 3.0, 2.0, 6.0).finished();  // mean 3, v = 3.5
  Matrix x(4, 2);
  x << 1, 0.5, 1, -1, 1, 2, 1, 0;  // ‖X‖² = 4 + 5.25
  const Matrix s1 = 2.0 * Matrix::Identity(2, 2);  // ‖S‖ = √8
  const Matrix s2 = Matrix::Zero(2, 2);
  const Vector rho = initial_rho(y, x, {s1, s2});
  ASSERT_EQ(rho.size(), 2);
  EXPECT_NEAR(rho[0], std::log(3.5 * std::sqrt(8.0) * 4.0 / (9.25 + 1e-10)), 1e-14);
  EXPECT_EQ(rho[1], kLnFloor);  // a zero penalty starts at the floor
}

// An unpenalised column (a parametric term) does not count: the start, and
// with it the search's path, is the same whatever its units or offset, and
// the same as without the column.
TEST(InitialRho, UnpenalisedColumnsInAnyUnitsLeaveTheStart) {
  const Vector y = (Vector(4) << 1.0, 3.0, 2.0, 6.0).finished();
  Matrix x(4, 2);
  x << 1, 0.5, 1, -1, 1, 2, 1, 0;
  const Matrix s = 2.0 * Matrix::Identity(2, 2);
  const double without = initial_rho(y, x, {s})[0];
  const Vector u = (Vector(4) << 0.3, 0.9, 0.1, 0.6).finished();
  for (const auto& [offset, scale] : {std::pair{0.0, 1e-8}, std::pair{1e3, 1.0}, std::pair{1990.0, 30.0}, std::pair{0.0, 1e8}}) {
    Matrix wide(4, 3);
    wide.leftCols(2) = x;
    wide.col(2) = (offset + scale * u.array()).matrix();
    Matrix s3 = Matrix::Zero(3, 3);
    s3.topLeftCorner(2, 2) = s;
    EXPECT_EQ(initial_rho(y, wide, {s3})[0], without) << offset << " " << scale;
  }
}

TEST(InitialRho, ClampsAndDegenerateInputs) {
  const Matrix x = Matrix::Ones(3, 1);
  const Matrix s = Matrix::Identity(1, 1);
  // Constant response: v = 0.
  EXPECT_EQ(initial_rho(Vector::Constant(3, 4.0), x, {s})[0], kLnFloor);
  // A huge spread clamps at the ceiling, an infinite one as well.
  EXPECT_EQ(initial_rho((Vector(3) << -1e9, 0.0, 1e9).finished(), x, {s})[0], kLnCeiling);
  // No penalties, no starting values.
  EXPECT_EQ(initial_rho(Vector::Ones(3), x, {}).size(), 0);
  // Empty response: v = 0.
  EXPECT_EQ(initial_rho(Vector(0), Matrix(0, 1), {s})[0], kLnFloor);
  // A NaN anywhere gives a NaN start that the clamps keep.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(initial_rho((Vector(3) << 1.0, nan, 2.0).finished(), x, {s})[0]));
  Matrix s_nan = s;
  s_nan(0, 0) = nan;
  EXPECT_TRUE(std::isnan(initial_rho((Vector(3) << 1.0, 3.0, 2.0).finished(), x, {s_nan})[0]));
  Matrix x_nan = x;
  x_nan(1, 0) = nan;
  EXPECT_TRUE(std::isnan(initial_rho((Vector(3) << 1.0, 3.0, 2.0).finished(), x_nan, {s})[0]));
}

// The balanced start of the negative-binomial path: each penalised column
// against its own penalty entry.

TEST(BalancedInitialRho, ClosedForm) {
  // Weight 1.5.  Column 1 of X has ‖X_1‖² = 1 + 9 = 10 and the penalty's
  // diagonal entry there is 5 (the unpenalised intercept does not count):
  // w = 1.5·10/5.
  const Matrix x = (Matrix(2, 2) << 1.0, 1.0, 1.0, 3.0).finished();
  const Matrix s = (Matrix(2, 2) << 0.0, 0.0, 0.0, 5.0).finished();
  const Vector rho = balanced_initial_rho(1.5, x, std::nullopt, {s});
  ASSERT_EQ(rho.size(), 1);
  EXPECT_NEAR(rho[0], std::log(3.0), 1e-15);
  // Frequency weights: a row of weight 2 counts as the row twice.
  const Matrix twice = (Matrix(3, 2) << 1.0, 1.0, 1.0, 3.0, 1.0, 3.0).finished();
  const Vector w = (Vector(2) << 1.0, 2.0).finished();
  EXPECT_NEAR(balanced_initial_rho(1.5, x, w, {s})[0], balanced_initial_rho(1.5, twice, std::nullopt, {s})[0], 1e-15);
}

// Each penalty is balanced against its own columns by the median ratio
// ‖X_c‖²/S_cc, so a few very heavily or very lightly penalised columns (a
// thin-plate basis sized to unit columns has penalty entries over several
// decades) do not set it, and a zero penalty starts at the floor.
TEST(BalancedInitialRho, MedianRatioOverEachPenaltysColumns) {
  Matrix x(4, 4);
  x << 1, 1, 2, 0,  //
      1, 1, 0, 1,   //
      1, 1, 0, 1,   //
      1, 1, 0, 0;   // ‖X_c‖² = 4, 4, 4, 2
  Matrix s1 = Matrix::Zero(4, 4);
  s1.diagonal() << 0.0, 1e-9, 2.0, 1e9;  // ratios 4e9, 2, 2e-9: the median is 2
  s1(1, 2) = s1(2, 1) = 1e-3;
  const Matrix s2 = Matrix::Zero(4, 4);
  const Vector rho = balanced_initial_rho(3.5, x, std::nullopt, {s1, s2});
  ASSERT_EQ(rho.size(), 2);
  EXPECT_NEAR(rho[0], std::log(3.5 * 2.0), 1e-14);
  EXPECT_EQ(rho[1], kLnFloor);
  // An even count takes the lower of the two middle ratios.
  Matrix s3 = Matrix::Zero(4, 4);
  s3.diagonal() << 8.0, 1.0, 4.0, 0.25;  // ratios 0.5, 4, 1, 8: the lower middle is 1
  EXPECT_NEAR(balanced_initial_rho(3.5, x, std::nullopt, {s3})[0], std::log(3.5 * 1.0), 1e-14);
}

// The same smooth in another basis gives the same start: a penalised column
// rescaled by f with its penalty row and column by f (the coefficient takes
// 1/f); a penalty scaled as a whole by c moves ρ₀ by −ln c, so λS is the same.
TEST(BalancedInitialRho, SameStartForTheSameSmoothInAnotherBasis) {
  Matrix x(5, 3);
  x << 1, 0.2, -0.7, 1, 0.9, 0.1, 1, -0.4, 0.5, 1, 0.3, 0.8, 1, -1.1, -0.2;
  Matrix s = Matrix::Zero(3, 3);
  s.bottomRightCorner(2, 2) << 2.0, -0.5, -0.5, 0.3;
  const double base = balanced_initial_rho(2.0, x, std::nullopt, {s})[0];
  for (const double f : {1e-6, 0.3, 1e4}) {
    Matrix xf = x;
    xf.col(1) *= f;
    Matrix sf = s;
    sf.row(1) *= f;
    sf.col(1) *= f;
    EXPECT_NEAR(balanced_initial_rho(2.0, xf, std::nullopt, {sf})[0], base, 1e-13) << f;
  }
  for (const double c : {1e-3, 7.0, 1e3}) {
    const Matrix sc = c * s;
    EXPECT_NEAR(balanced_initial_rho(2.0, x, std::nullopt, {sc})[0], base - std::log(c), 1e-13) << c;
  }
}

TEST(BalancedInitialRho, UnpenalisedColumnsClampsAndDegenerateInputs) {
  Matrix x(4, 3);
  x << 1, 0.5, 1990.3, 1, -1, 1990.9, 1, 2, 1990.1, 1, 0, 1990.6;
  Matrix s = Matrix::Zero(3, 3);
  s(1, 1) = 2.0;
  const Matrix narrow = x.leftCols(2);
  const Matrix s_narrow = s.topLeftCorner(2, 2);
  // A column no penalty acts on, in any units, leaves the start.
  EXPECT_EQ(balanced_initial_rho(0.7, x, std::nullopt, {s})[0],
            balanced_initial_rho(0.7, narrow, std::nullopt, {s_narrow})[0]);
  EXPECT_EQ(balanced_initial_rho(0.7, x, std::nullopt, {Matrix::Zero(3, 3)})[0], kLnFloor);
  EXPECT_EQ(balanced_initial_rho(1e9, x, std::nullopt, {s})[0], kLnCeiling);
  EXPECT_EQ(balanced_initial_rho(0.7, x, std::nullopt, {}).size(), 0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(balanced_initial_rho(nan, x, std::nullopt, {s})[0]));
  Matrix s_nan = s;
  s_nan(0, 2) = nan;
  EXPECT_TRUE(std::isnan(balanced_initial_rho(0.7, x, std::nullopt, {s_nan})[0]));
  Matrix x_nan = x;
  x_nan(2, 1) = nan;
  EXPECT_TRUE(std::isnan(balanced_initial_rho(0.7, x_nan, std::nullopt, {s})[0]));
}

}  // namespace
}  // namespace quarn
