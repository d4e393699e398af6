// Starting log smoothing parameters from the spread of the response and the
// sizes of the design and the penalties.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

// An unpenalised column (a parametric term) is left out of ‖X‖²: the start,
// and with it the search's path, is the same whatever its units or offset,
// and the same as without the column.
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
}

}  // namespace
}  // namespace quarn
