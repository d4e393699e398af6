// Thin-plate regression terms.  Eigenvector signs are not part of the
// contract, so the builder is checked through spans, sign-free eigenvalues
// and penalised fitted values.
#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <functional>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/fault.hpp"
#include "design/tps.hpp"

namespace quarn {
namespace {

Matrix random_points(Index n, Index d, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Matrix x(n, d);
  for (Index i = 0; i < n; ++i)
    for (Index j = 0; j < d; ++j) x(i, j) = u(gen);
  return x;
}

TEST(TpsKnotRows, EvenlySpreadOverRowOrder) {
  struct Case {
    u64 n, k;
    std::vector<Index> rows;
  };
  const std::vector<Case> cases = {
      {10, 4, {0, 3, 6, 9}},
      {11, 4, {0, 3, 7, 10}},
      {6, 5, {0, 1, 3, 4, 5}},  // 2.5 rounds away from zero
      {5, 5, {0, 1, 2, 3, 4}},  // k = n: every row in order
      {2, 1, {0}},              // a single knot: the division is 0/0, clamped to row 0
  };
  for (const Case& c : cases) EXPECT_EQ(tps_knot_rows(c.n, c.k), c.rows) << c.n << "," << c.k;
  EXPECT_THROW(tps_knot_rows(3, 4), InternalFault);
  EXPECT_THROW(tps_knot_rows(3, 0), InternalFault);
}

TEST(TpsKnotRows, LargeCountsStayInRangeAndEndAtTheLastRow) {
  const u64 n = 1'000'003;
  for (const u64 k : {u64{7}, u64{997}, n - 1}) {
    const std::vector<Index> rows = tps_knot_rows(n, k);
    ASSERT_EQ(rows.size(), k);
    EXPECT_EQ(rows.front(), 0);
    EXPECT_EQ(rows.back(), static_cast<Index>(n - 1));
    for (std::size_t i = 1; i < rows.size(); ++i) ASSERT_GE(rows[i], rows[i - 1]);
  }
}

TEST(TpsEta, ClosedForms) {
  const double e = std::numbers::e;
  struct Case {
    u64 d;
    double r, expected;
  };
  const std::vector<Case> cases = {
      {2, 1.0, 0.0},
      {2, e, e * e / (8.0 * std::numbers::pi)},
      {3, 2.0, -0.25},
      {4, e, 1.0},
      {7, 1.0, 0.0},
      {1, 2.0, 8.0 / 12.0},
      {0, 3.0, 0.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(tps_eta(c.d, c.r), c.expected, 1e-15) << c.d << " " << c.r;
  for (u64 d = 0; d <= 5; ++d) EXPECT_EQ(tps_eta(d, 5e-13), 0.0) << d;
}

TEST(MaxAbs, SkipsNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(max_abs(Vector{{-3.0, nan, 2.0}}), 3.0);
  EXPECT_EQ(max_abs(Vector(0)), 0.0);
  EXPECT_EQ(max_abs(Vector{{nan}}), 0.0);
}

TEST(TpsRadialBasis, ReadsOnlyItsColumns) {
  TpsPredictor pred;
  pred.cols = {2, 0};
  pred.knots = Matrix{{0.0, 0.0}, {3.0, 4.0}};
  Matrix x{{0.0, 99.0, 0.0}, {4.0, -7.0, 3.0}};
  const Matrix e = tps_radial_basis(pred, x);
  const double eta5 = 25.0 * std::log(5.0) / (8.0 * std::numbers::pi);
  EXPECT_EQ(e(0, 0), 0.0);
  EXPECT_NEAR(e(0, 1), eta5, 1e-14);
  EXPECT_NEAR(e(1, 0), eta5, 1e-14);
  EXPECT_EQ(e(1, 1), 0.0);
  x.col(1).setConstant(-1e300);  // an unread column
  EXPECT_EQ(tps_radial_basis(pred, x), e);

  pred.cols = {0, 3};
  EXPECT_THROW(tps_radial_basis(pred, x), InternalFault);
  pred.cols = {0, 1, 2};  // more cols than knot columns
  EXPECT_THROW(tps_radial_basis(pred, x), InternalFault);
}

struct ErrorCase {
  const char* name;
  std::vector<u64> cols;
  u64 k;
  Index n;
  std::optional<std::pair<Index, Index>> nan_at;
  std::string message;
};

class TpsErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Each case also breaks a later check, so the order of the checks is pinned.
TEST_P(TpsErrorTest, FirstFailingCheckReports) {
  const ErrorCase& c = GetParam();
  Matrix x = random_points(c.n, 3, 4);
  if (c.nan_at) x(c.nan_at->first, c.nan_at->second) = std::numeric_limits<double>::quiet_NaN();
  const auto r = build_tps_term(x, c.cols, c.k);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::InvalidParameter);
  EXPECT_EQ(r.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Order, TpsErrorTest,
    ::testing::Values(
        ErrorCase{"one_column", {0}, 1, 5, std::nullopt, "tp term needs at least 2 columns (got 1)"},
        ErrorCase{"no_columns", {}, 0, 5, std::nullopt, "tp term needs at least 2 columns (got 0)"},
        ErrorCase{"repeat_before_k", {0, 2, 0}, 2, 3, std::nullopt,
                  "tp term of columns (0, 2, 0): column 0 is given twice; a tp term takes distinct columns"},
        ErrorCase{"k_too_small_before_n", {0, 1}, 3, 2, std::nullopt,
                  "tp term of columns (0, 1) needs k > 3, more basis functions than its unpenalised constant and 2 "
                  "slopes; got k=3"},
        ErrorCase{"k_exceeds_n_before_nan", {0, 1}, 20, 15, std::pair<Index, Index>{0, 0},
                  "tp term of columns (0, 1): k=20 cannot exceed the 15 rows of x, from which its knots are taken"},
        ErrorCase{"nan_in_second_column", {0, 2}, 5, 15, std::pair<Index, Index>{9, 2},
                  "column 2 has a non-finite value at row 9"},
        ErrorCase{"nan_in_a_non_knot_row", {0, 1}, 4, 10, std::pair<Index, Index>{1, 0},
                  "column 0 has a non-finite value at row 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TpsTerm, AcceptsTheSmallestK) {
  EXPECT_TRUE(build_tps_term(random_points(10, 2, 1), {0, 1}, 4).ok());
}

// Penalised least-squares fitted values X (XᵀX + λ S)⁻¹ Xᵀ y: invariant to the
// signs and the choice of eigenvectors within an eigenspace (S is constant on it).
Vector penalised_fit(const Matrix& block, const Matrix& penalty, const Vector& y, double lambda) {
  const Eigen::MatrixXd h = block.transpose() * block + lambda * penalty;
  const Eigen::VectorXd coef = h.ldlt().solve(block.transpose() * y);
  return block * coef;
}

// Median of |entry| of each column over the rows (the lower one of an even count).
Vector column_median_abs(const Matrix& m) {
  Vector out(m.cols());
  for (Index j = 0; j < m.cols(); ++j) {
    std::vector<double> v(static_cast<std::size_t>(m.rows()));
    for (Index i = 0; i < m.rows(); ++i) v[static_cast<std::size_t>(i)] = std::abs(m(i, j));
    std::sort(v.begin(), v.end());
    out[j] = v[static_cast<std::size_t>((m.rows() - 1) / 2)];
  }
  return out;
}

TEST(TpsTerm, BlockPenaltyAndKnots) {
  const Index n = 40;
  const u64 k = 12;
  const Matrix x = random_points(n, 3, 21);
  const TpsTerm t = build_tps_term(x, {2, 0}, k).value();
  ASSERT_EQ(t.block.rows(), n);
  ASSERT_EQ(t.block.cols(), 12);
  ASSERT_EQ(t.penalties.size(), 1u);
  EXPECT_EQ(t.predictor.cols, (std::vector<u64>{2, 0}));

  // Knots are the data rows chosen by tps_knot_rows, coordinates in cols order.
  const std::vector<Index> rows = tps_knot_rows(n, k);
  ASSERT_EQ(t.predictor.knots.rows(), 12);
  ASSERT_EQ(t.predictor.knots.cols(), 2);
  for (Index i = 0; i < 12; ++i) {
    EXPECT_EQ(t.predictor.knots(i, 0), x(rows[i], 2));
    EXPECT_EQ(t.predictor.knots(i, 1), x(rows[i], 0));
  }

  // Distances are measured in units of the knots' median distance.
  ASSERT_TRUE(t.predictor.coord_scale.has_value());
  const double scale = *t.predictor.coord_scale;
  EXPECT_EQ(scale, tps_coord_scale(t.predictor.knots));
  const Matrix e = tps_radial_basis(t.predictor, x);
  for (Index i = 0; i < n; ++i) {
    for (Index j = 0; j < 12; ++j) {
      const double r = std::hypot(x(i, 2) - t.predictor.knots(j, 0), x(i, 0) - t.predictor.knots(j, 1));
      EXPECT_NEAR(e(i, j), tps_eta(2, r / scale), 1e-14) << i << "," << j;
    }
  }

  // The rotation is V·diag(c): orthonormal directions, each of length cⱼ,
  // and the block is E·v_rot, every column of median size 1.
  const Matrix& v = t.predictor.v_rot;
  const Vector c = v.colwise().norm().transpose();
  const Matrix directions = v * c.cwiseInverse().asDiagonal();
  EXPECT_LE((directions.transpose() * directions - Matrix::Identity(12, 12)).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LE((t.block - e * v).cwiseAbs().maxCoeff(), 1e-12 * t.block.cwiseAbs().maxCoeff());
  const Vector typical = column_median_abs(t.block);
  for (Index j = 0; j < 12; ++j) EXPECT_NEAR(typical[j], 1.0, 1e-12) << j;

  // At a knot's own row, E's row is that knot's row of the radial matrix: 0 on the knot.
  for (Index i = 0; i < 12; ++i) EXPECT_EQ(e(rows[i], i), 0.0);

  // The penalty is diag(cⱼ²·Dⱼ), Dⱼ = |λⱼ| / max |λ| in decreasing order,
  // floored at 1e-4, with λ the eigenvalues of the knot radial matrix
  // (sign-free quantities): the same smooth and penalty as with unit-length
  // directions.
  Eigen::MatrixXd kk(12, 12);
  for (Index i = 0; i < 12; ++i)
    for (Index j = 0; j < 12; ++j) kk(i, j) = e(rows[i], j);
  Eigen::VectorXd abs_lambda = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(kk).eigenvalues().cwiseAbs();
  std::sort(abs_lambda.data(), abs_lambda.data() + 12, std::greater<>());
  const Matrix& s = t.penalties[0];
  Vector d(12);
  for (Index j = 0; j < 12; ++j) {
    d[j] = s(j, j) / (c[j] * c[j]);
    EXPECT_NEAR(d[j], std::max(abs_lambda[j] / abs_lambda[0], 1e-4), 1e-12);
    if (j > 0) {
      EXPECT_LE(d[j], d[j - 1] * (1.0 + 1e-14));
    }
    for (Index l = 0; l < 12; ++l) {
      if (l != j) {
        EXPECT_EQ(s(j, l), 0.0);
      }
    }
  }
  EXPECT_NEAR(d[0], 1.0, 1e-14);
  // Each rotated direction is an eigenvector of the knot matrix for its eigenvalue.
  for (Index j = 0; j < 12; ++j) {
    const Eigen::VectorXd col = directions.col(j);
    const Eigen::VectorXd image = kk * col;
    const double rayleigh = std::abs(image.dot(col)) / abs_lambda[0];
    EXPECT_NEAR(std::max(rayleigh, 1e-4), d[j], 1e-10);
    EXPECT_LE((image - image.dot(col) * col).norm(), 1e-10 * abs_lambda[0]);
  }
}

TEST(TpsCoordScale, MedianOfTheDistancesBetweenDistinctKnots) {
  // The unit square's corners: four sides of 1 and two diagonals of √2.
  EXPECT_EQ(tps_coord_scale(Matrix{{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}}), 1.0);
  // Distances 1, 3, 2: the median 2; an even count takes the lower middle one.
  EXPECT_EQ(tps_coord_scale(Matrix{{0.0, 0.0}, {1.0, 0.0}, {3.0, 0.0}}), 2.0);
  EXPECT_EQ(tps_coord_scale(Matrix{{0.0, 0.0}, {1.0, 0.0}, {3.0, 0.0}, {7.0, 0.0}}), 3.0);
  // Coincident knots are left out; when every knot coincides the scale is 1.
  EXPECT_EQ(tps_coord_scale(Matrix{{5.0, 5.0}, {5.0, 5.0}, {5.0, 6.5}}), 1.5);
  EXPECT_EQ(tps_coord_scale(Matrix{{5.0, 5.0}, {5.0, 5.0}, {5.0, 5.0}}), 1.0);
  // Distances beyond the range of their squares are still measured; those
  // beyond the double range give +inf.
  EXPECT_DOUBLE_EQ(tps_coord_scale(Matrix{{0.0, 0.0}, {3e200, 4e200}, {6e200, 8e200}}), 5e200);
  EXPECT_EQ(tps_coord_scale(Matrix{{-1e308, 0.0}, {1e308, 0.0}}), std::numeric_limits<double>::infinity());
  // One outlying knot among many leaves the median where the rest put it.
  Matrix knots = random_points(20, 2, 3);
  const double scale = tps_coord_scale(knots);
  knots(7, 0) = 1e12;
  EXPECT_LE(std::abs(tps_coord_scale(knots) - scale), 0.3 * scale);
}

TEST(TpsRadialBasis, StoredScaleDividesTheDistances) {
  TpsPredictor pred;
  pred.cols = {0, 1};
  pred.knots = Matrix{{0.0, 0.0}, {3.0, 4.0}};
  pred.coord_scale = 2.0;
  const Matrix e = tps_radial_basis(pred, Matrix{{3.0, 4.0}});
  EXPECT_NEAR(e(0, 0), 6.25 * std::log(2.5) / (8.0 * std::numbers::pi), 1e-15);
  EXPECT_EQ(e(0, 1), 0.0);
  pred.coord_scale = 0.0;  // only a damaged record could hold it
  EXPECT_THROW(tps_radial_basis(pred, Matrix{{3.0, 4.0}}), InternalFault);
}

// The same points in other units, shifted or not: one coordinate scale for
// every coordinate, an offset for each.
struct UnitCase {
  const char* name;
  u64 d;
  double factor;
  double offset_a;
  double offset_b;
};

class TpsUnitsTest : public ::testing::TestWithParam<UnitCase> {};

// The basis, its penalty and every penalised fit are those of the unit data;
// only the coordinate scale follows the units.
TEST_P(TpsUnitsTest, BasisAndFitsAreTheUnitOnes) {
  const UnitCase& c = GetParam();
  const Index n = 80;
  const Index d = static_cast<Index>(c.d);
  Matrix x = random_points(n, d, 17);
  x = (x.array() + 1.0) * 0.5;  // the unit cube
  Matrix moved = x * c.factor;
  moved.col(0).array() += c.offset_a;
  moved.col(1).array() += c.offset_b;
  std::vector<u64> cols(c.d);
  for (u64 j = 0; j < c.d; ++j) cols[j] = j;
  const u64 k = 10 * c.d;
  const TpsTerm a = build_tps_term(x, cols, k).value();
  const TpsTerm b = build_tps_term(moved, cols, k).value();

  // The coordinates' own rounding, ulp(offset) against a spread of `factor`,
  // bounds the relative change of every distance.
  const double coordinate_rounding =
      std::max({1.0, std::abs(c.offset_a), std::abs(c.offset_b)}) / c.factor * 1e-16 + 1e-16;
  EXPECT_NEAR(*b.predictor.coord_scale / (c.factor * *a.predictor.coord_scale), 1.0, 8 * coordinate_rounding);
  // Radial values and penalties are well conditioned in the distances; the
  // eigenvectors and so the fitted values are amplified by the conditioning
  // of the knot matrix and of the penalised system, well below 1e4.
  const double tol = 1e4 * coordinate_rounding;
  const Vector da = a.penalties[0].diagonal().cwiseQuotient(a.predictor.v_rot.colwise().squaredNorm().transpose());
  const Vector db = b.penalties[0].diagonal().cwiseQuotient(b.predictor.v_rot.colwise().squaredNorm().transpose());
  EXPECT_LE((da - db).cwiseAbs().maxCoeff(), tol);
  Vector y(n);
  for (Index i = 0; i < n; ++i) y[i] = std::sin(3.0 * x(i, 0)) * std::cos(4.0 * x(i, 1));
  for (const double lambda : {1e-4, 1e-2, 1.0}) {
    const Vector fa = penalised_fit(a.block, a.penalties[0], y, lambda);
    const Vector fb = penalised_fit(b.block, b.penalties[0], y, lambda);
    EXPECT_LE((fa - fb).cwiseAbs().maxCoeff(), tol) << lambda;
  }
  // New rows in the moved units give the rows of the unit points.
  const Matrix ea = tps_radial_basis(a.predictor, x);
  const Matrix eb = tps_radial_basis(b.predictor, moved);
  EXPECT_LE((ea - eb).cwiseAbs().maxCoeff(), tol * std::max(1.0, ea.cwiseAbs().maxCoeff()));
}

INSTANTIATE_TEST_SUITE_P(
    Units, TpsUnitsTest,
    ::testing::Values(UnitCase{"d2_milli", 2, 1e-3, 0.0, 0.0}, UnitCase{"d2_mega", 2, 1e6, 0.0, 0.0},
                      UnitCase{"d2_utm_metres", 2, 1e5, 4e5, 5.1e6}, UnitCase{"d2_degrees", 2, 0.01, 10.0, 50.0},
                      UnitCase{"d3_milli", 3, 1e-3, 0.0, 0.0}, UnitCase{"d3_utm_metres", 3, 1e5, 4e5, 5.1e6},
                      UnitCase{"d3_degrees", 3, 0.01, 10.0, 50.0}, UnitCase{"d4_mega", 4, 1e6, 0.0, 0.0},
                      UnitCase{"d4_utm_metres", 4, 1e5, 4e5, 5.1e6}, UnitCase{"d4_degrees", 4, 0.01, 10.0, 50.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Distances do not change under a rotation and a shift of the covariates, so
// neither do the penalised fitted values (eigenvector signs may).
TEST(TpsTerm, FittedValuesInvariantUnderRigidMotion) {
  const Index n = 50;
  const Matrix x = random_points(n, 2, 8);
  const double angle = 0.7;
  Matrix moved(n, 2);
  for (Index i = 0; i < n; ++i) {
    moved(i, 0) = std::cos(angle) * x(i, 0) - std::sin(angle) * x(i, 1) + 3.0;
    moved(i, 1) = std::sin(angle) * x(i, 0) + std::cos(angle) * x(i, 1) - 1.5;
  }
  Vector y(n);
  for (Index i = 0; i < n; ++i) y[i] = std::sin(3.0 * x(i, 0)) + x(i, 1) * x(i, 1);
  const TpsTerm a = build_tps_term(x, {0, 1}, 15).value();
  const TpsTerm b = build_tps_term(moved, {0, 1}, 15).value();
  for (const double lambda : {1e-3, 1.0}) {
    const Vector fa = penalised_fit(a.block, a.penalties[0], y, lambda);
    const Vector fb = penalised_fit(b.block, b.penalties[0], y, lambda);
    // Rounding in the distances (1e-16 relative) is amplified by at most the
    // conditioning of the penalised system; 1e-8 leaves ample room.
    EXPECT_LE((fa - fb).cwiseAbs().maxCoeff(), 1e-8) << lambda;
  }
}

// Two knot rows that coincide make the radial matrix singular: the zero
// eigenvalue gets the floor 1e-4, so the penalty keeps full rank.
TEST(TpsTerm, CoincidentKnotsKeepFullRank) {
  Matrix x = random_points(6, 2, 30);
  x.row(1) = x.row(0);
  const TpsTerm t = build_tps_term(x, {0, 1}, 6).value();
  // The penalty of a direction is its floored |λ| / max |λ| times the square
  // of the direction's length (the column balancing).
  const Matrix& s = t.penalties[0];
  const Vector length2 = t.predictor.v_rot.colwise().squaredNorm().transpose();
  EXPECT_NEAR(s(5, 5) / length2[5], 1e-4, 1e-4 * 1e-14);
  for (Index j = 0; j < 6; ++j) {
    EXPECT_GE(s(j, j) / length2[j], 1e-4 * (1.0 - 1e-14));
    EXPECT_TRUE(std::isfinite(s(j, j)));
  }
}

}  // namespace
}  // namespace quarn
