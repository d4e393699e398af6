// Dense linear-algebra helpers and the LAPACK layer beneath them.
#include <gtest/gtest.h>

#include <Eigen/LU>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/interrupt.hpp"
#include "core/lapack.hpp"
#include "core/linalg.hpp"

namespace quarn {
namespace {

Matrix mat(Index rows, Index cols, std::initializer_list<double> values) {
  Matrix m(rows, cols);
  auto it = values.begin();
  for (Index i = 0; i < rows; ++i)
    for (Index j = 0; j < cols; ++j) m(i, j) = *it++;
  return m;
}

Vector vec(std::initializer_list<double> values) {
  Vector v(static_cast<Index>(values.size()));
  Index i = 0;
  for (double x : values) v[i++] = x;
  return v;
}

// A fixed, well-conditioned SPD matrix: BᵀB + n·I.
Matrix spd(Index n) {
  Matrix b(n, n);
  for (Index i = 0; i < n; ++i)
    for (Index j = 0; j < n; ++j) b(i, j) = std::sin(1.0 + 3.0 * i + 7.0 * j);
  Matrix a = b.transpose() * b;
  a.diagonal().array() += static_cast<double>(n);
  return a;
}

const std::string kFailCode2 = "Computational failure in LAPACK subroutine: return_code = 2";

class CholeskyUpperIgnoredTest : public ::testing::TestWithParam<double> {};

TEST_P(CholeskyUpperIgnoredTest, ReadsOnlyTheLowerTriangle) {
  auto l = cholesky_factor(mat(2, 2, {4, GetParam(), 2, 3}));
  ASSERT_TRUE(l.ok());
  const Matrix expected = mat(2, 2, {2, 0, 1, std::sqrt(2.0)});
  EXPECT_EQ(l.value(), expected);  // upper triangle exactly zero
}

INSTANTIATE_TEST_SUITE_P(UpperEntries, CholeskyUpperIgnoredTest,
                         ::testing::Values(2.0, 0.0, -100.0, std::numeric_limits<double>::quiet_NaN()));

TEST(Cholesky, ReconstructsALargerMatrix) {
  const Matrix a = spd(7);
  auto l = cholesky_factor(a);
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE((l.value() * l.value().transpose()).isApprox(a, 1e-13));
  EXPECT_TRUE(l.value().triangularView<Eigen::StrictlyUpper>().toDenseMatrix().isZero(0.0));
}

struct FailureCase {
  const char* label;
  Matrix a;
  std::string message;
};

class FactorFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Both entry points fail the same way; factor_with_jitter fails at its first
// factorisation, even where the jittered matrix could be factored.
TEST_P(FactorFailureTest, SingularSystemWithLapackText) {
  const FailureCase& c = GetParam();
  auto l = cholesky_factor(c.a);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().kind(), QuarnError::Kind::SingularSystem);
  EXPECT_EQ(l.error().message(), c.message);

  auto j = factor_with_jitter(c.a, Vector::Ones(c.a.rows()));
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().kind(), QuarnError::Kind::SingularSystem);
  EXPECT_EQ(j.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FactorFailureTest,
    ::testing::Values(FailureCase{"indefinite", mat(2, 2, {1, 2, 2, 1}), "Cholesky failed: " + kFailCode2},
                      FailureCase{"semidefinite", mat(2, 2, {1, 1, 1, 1}), "Cholesky failed: " + kFailCode2},
                      FailureCase{"non_square", Matrix::Ones(2, 3), "Cholesky failed: Not square: rows(2) != cols(3)"}),
    [](const auto& info) { return std::string(info.param.label); });

// The solve is refined against A itself: the identity's solution is exact
// (a solve left on the jittered system would be 1e-12 short), and the factor
// is A's own.
TEST(FactorWithJitter, IdentityReturnsTheUnjitteredFactorAndTheExactSolve) {
  auto r = factor_with_jitter(Matrix::Identity(2, 2), vec({1, 1}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().first, Matrix(Matrix::Identity(2, 2)));
  EXPECT_NEAR(r.value().second[0], 1.0, 2.3e-16);
  EXPECT_NEAR(r.value().second[1], 1.0, 2.3e-16);
}

// A well-conditioned system: x is A⁻¹b to the rounding of the solve
// (κ ≈ 10 here), three orders of magnitude inside the 1e-12 the jitter
// alone would leave.
TEST(FactorWithJitter, SolutionIsTheUnjitteredSolve) {
  const Matrix a = spd(6);
  const Vector b = vec({1, -2, 3, 0.5, 4, -1});
  auto r = factor_with_jitter(a, b);
  ASSERT_TRUE(r.ok());
  const Vector exact = a.fullPivLu().solve(b);
  EXPECT_LT((r.value().second - exact).norm(), 1e-15 * 6 * exact.norm());
  EXPECT_TRUE((r.value().first * r.value().first.transpose()).isApprox(a, 1e-14));
}

// Coefficients in other units: A → DAD and b → Db (D diagonal, entries from
// 1e-8 to 1e8, as columns of a design in other units give) must give x →
// D⁻¹x.  A jitter set by the largest diagonal entry would drown the
// coefficient of the 1e-8 column (its diagonal 1e-16 beside a jitter of
// 1e4) and bias every other.
TEST(FactorWithJitter, SolutionFollowsAChangeOfUnits) {
  const Matrix a = spd(4);
  const Vector b = vec({1, 2, -1, 0.5});
  const Vector x = factor_with_jitter(a, b).value().second;
  for (const Vector& d : {vec({1e-8, 1, 1, 1}), vec({1, 1e8, 1e-8, 1}), vec({1e4, 1e-4, 1e6, 1e-6})}) {
    const Matrix scaled = d.asDiagonal() * a * d.asDiagonal();
    const Vector xs = factor_with_jitter(scaled, d.asDiagonal() * b).value().second;
    for (Index i = 0; i < 4; ++i) EXPECT_NEAR(xs[i] * d[i], x[i], 1e-14 * x.cwiseAbs().maxCoeff()) << d.transpose();
  }
}

// A column with a large offset nearly coincides with the intercept: the
// Gram matrix of [1, m + s·u] against that of [1, u] with β = T·β_c, T the
// exact change of variables.  Its condition after equilibration is about
// 12(m/s)², so the solve agrees to about that times the rounding; a jitter
// left in the solve would shrink the slope by δ·12(m/s)² (1e-5 at m/s = 1e3).
TEST(FactorWithJitter, OffsetColumnGivesTheCentredSolutionMappedBack) {
  const Index n = 200;
  Matrix xc(n, 2);
  Vector y(n);
  for (Index i = 0; i < n; ++i) {
    const double u = std::sin(0.37 * static_cast<double>(i) + 0.2);
    xc(i, 0) = 1.0;
    xc(i, 1) = u;
    y[i] = 0.3 + 1.7 * u + 0.1 * std::cos(1.3 * static_cast<double>(i));
  }
  const Vector beta_c = factor_with_jitter(xc.transpose() * xc, xc.transpose() * y).value().second;
  for (const auto& [m, s] : {std::pair{1000.0, 1.0}, std::pair{2e4, 1.8e5}, std::pair{1e-5, 1e-8}}) {
    Matrix x = xc;
    x.col(1) = (m + s * xc.col(1).array()).matrix();
    const Vector beta = factor_with_jitter(x.transpose() * x, x.transpose() * y).value().second;
    // u = (x − m)/s: slope β_c1/s, intercept β_c0 − β_c1·m/s.
    const double ratio = m / s;
    const double tol = 1e-15 * (1.0 + 12.0 * ratio * ratio);
    EXPECT_NEAR(beta[1] * s, beta_c[1], tol * std::abs(beta_c[1])) << m << " " << s;
    EXPECT_NEAR(beta[0] + beta[1] * m, beta_c[0], tol * (std::abs(beta_c[0]) + std::abs(beta_c[1]) * ratio)) << m;
  }
}

// Along a direction whose curvature is far below the jitter (two columns
// equal to 1e-15), the refinement stops where it no longer gains, and x
// stays bounded near the minimum-norm answer instead of following the
// rounding of a pivot of 3e-8; along the other direction A·x = b holds.
TEST(FactorWithJitter, DirectionBelowTheJitterStaysBounded) {
  const Matrix a = mat(2, 2, {1, 1, 1, 1 + 1e-15});
  const Vector b = vec({2, 2});
  auto r = factor_with_jitter(a, b);
  ASSERT_TRUE(r.ok());
  const Vector& x = r.value().second;
  EXPECT_NEAR(x[0], 1.0, 1e-2);
  EXPECT_NEAR(x[1], 1.0, 1e-2);
  EXPECT_LT((a * x - b).norm(), 1e-10);
}

TEST(TriangularSolves, InvertTheFactorAndIgnoreExtraEntries) {
  const Matrix a = spd(5);
  const Matrix l = cholesky_factor(a).value();
  Vector b(7);
  b << 1, -2, 3, 0.5, 4, 99, -99;  // the last two entries lie beyond n
  const Vector y = solve_lower_triangular(l, b);
  const Vector x = solve_upper_triangular(l, y);
  ASSERT_EQ(y.size(), 5);
  EXPECT_TRUE((l * y).isApprox(b.head(5), 1e-14));
  EXPECT_TRUE((a * x).isApprox(b.head(5), 1e-13));
}

TEST(TriangularSolves, ShortRightHandSideIsAnInternalFault) {
  const Matrix l = Matrix::Identity(3, 3);
  EXPECT_THROW(solve_lower_triangular(l, Vector::Ones(2)), InternalFault);
  EXPECT_THROW(solve_upper_triangular(l, Vector::Ones(2)), InternalFault);
}

TEST(CholeskyInverse, ClosedFormAndExactSymmetry) {
  const Matrix inv = cholesky_inverse(mat(2, 2, {2, 0, 1, std::sqrt(2.0)}));
  EXPECT_NEAR(inv(0, 0), 0.375, 1e-15);
  EXPECT_NEAR(inv(0, 1), -0.25, 1e-15);
  EXPECT_NEAR(inv(1, 1), 0.5, 1e-15);
  EXPECT_EQ(inv(0, 1), inv(1, 0));

  const Matrix a = spd(6);
  const Matrix big = cholesky_inverse(cholesky_factor(a).value());
  EXPECT_EQ(big, big.transpose());
  EXPECT_TRUE((a * big).isApprox(Matrix::Identity(6, 6), 1e-13));
}

// A large inverse stops at an interruption (all NaN, at once) and is
// unchanged by polls that answer no; a small one never polls.
TEST(CholeskyInverse, LargeOrdersStopAtAnInterruption) {
  const Matrix l = Matrix::Identity(300, 300) * 2.0;
  int polls = 0;
  {
    InterruptScope no([&] { return ++polls, false; }, InterruptScope::Clock::duration::zero());
    EXPECT_EQ(cholesky_inverse(l), Matrix(Matrix::Identity(300, 300) * 0.25));
    EXPECT_GT(polls, 0);
  }
  {
    polls = 0;
    InterruptScope yes([&] { return ++polls, true; }, InterruptScope::Clock::duration::zero());
    const Matrix stopped = cholesky_inverse(l);
    ASSERT_EQ(stopped.rows(), 300);
    EXPECT_TRUE(stopped.array().isNaN().all());
    EXPECT_EQ(polls, 1);
    polls = 0;
    EXPECT_EQ(cholesky_inverse(Matrix::Identity(3, 3)), Matrix(Matrix::Identity(3, 3)));
    EXPECT_EQ(polls, 0);
  }
}

TEST(TraceAndLogdet, MatchDirectComputation) {
  const Matrix a = spd(6);
  const Matrix l = cholesky_factor(a).value();
  EXPECT_NEAR(trace_inv_product(l, a), 6.0, 1e-12);
  Matrix b = spd(8);  // only the leading 6 x 6 block is read
  EXPECT_NEAR(trace_inv_product(l, b), (a.inverse() * b.topLeftCorner(6, 6)).trace(), 1e-12);
  EXPECT_NEAR(cholesky_logdet(l), std::log(a.determinant()), 1e-12);
  EXPECT_EQ(cholesky_logdet(Matrix(0, 0)), 0.0);
}

TEST(AssemblePenalty, SumsExpRhoTimesEachLeadingBlock) {
  EXPECT_EQ(assemble_penalty({}, Vector(0), 3), Matrix(Matrix::Zero(3, 3)));
  const Matrix s1 = spd(4);
  const Matrix s2 = Matrix::Identity(3, 3);
  const Matrix s = assemble_penalty({s1, s2}, vec({0.5, -1.0, 42.0}), 3);  // extra rho ignored
  EXPECT_TRUE(s.isApprox(std::exp(0.5) * s1.topLeftCorner(3, 3) + std::exp(-1.0) * s2, 1e-15));
  EXPECT_THROW(assemble_penalty({s1, s2}, vec({0.5}), 3), InternalFault);
  EXPECT_THROW(assemble_penalty({s2}, vec({0.5}), 4), InternalFault);
}

TEST(WeightedProducts, MatchTheDiagonalFormula) {
  Matrix x(5, 3);
  for (Index i = 0; i < 5; ++i)
    for (Index j = 0; j < 3; ++j) x(i, j) = std::cos(1.0 + i * 3.0 + j);
  const Vector w = vec({0.5, 2.0, 1.0, 0.0, 3.0});
  const Matrix xtw = weighted_transpose(x, w);
  EXPECT_TRUE(xtw.isApprox(x.transpose() * w.asDiagonal(), 1e-15));
  EXPECT_TRUE(weighted_crossprod(x, w).isApprox(x.transpose() * w.asDiagonal() * x, 1e-14));
  EXPECT_THROW(weighted_crossprod(x, Vector::Ones(4)), InternalFault);
}

TEST(LapackSyev, AscendingValuesWithUnitEigenvectors) {
  // Only the lower triangle is read: the upper entry is junk.
  const Matrix a = mat(3, 3, {2, 1e9, -7, 1, 2, 5, 0, 0, 1});
  auto r = lapack::syev(a);
  ASSERT_TRUE(r.ok());
  const Vector& values = r.value().values;
  const Matrix& vectors = r.value().vectors;
  EXPECT_NEAR(values[0], 1.0, 1e-14);
  EXPECT_NEAR(values[1], 1.0, 1e-14);
  EXPECT_NEAR(values[2], 3.0, 1e-14);
  Matrix sym = a.triangularView<Eigen::Lower>();
  sym.triangularView<Eigen::StrictlyUpper>() = sym.transpose();
  EXPECT_TRUE((sym * vectors).isApprox(vectors * values.asDiagonal(), 1e-14));
  EXPECT_TRUE((vectors.transpose() * vectors).isApprox(Matrix::Identity(3, 3), 1e-14));

  auto bad = lapack::syev(Matrix::Ones(2, 3));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), QuarnError::Kind::Linalg);
  EXPECT_EQ(bad.error().message(), "Not square: rows(2) != cols(3)");
}

TEST(LapackLuSolve, PivotsAndReportsSingularity) {
  auto x = lapack::lu_solve(mat(2, 2, {0, 1, 1, 0}), vec({2, 3}));
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(x.value(), vec({3, 2}));

  const Matrix a = spd(5) + mat(5, 5, {0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 4, 5, 0, 0, 0, 0});
  const Vector b = vec({1, 2, 3, 4, 5});
  auto y = lapack::lu_solve(a, b);
  ASSERT_TRUE(y.ok());
  EXPECT_TRUE((a * y.value()).isApprox(b, 1e-13));

  auto singular = lapack::lu_solve(mat(2, 2, {1, 2, 2, 4}), vec({1, 1}));
  ASSERT_FALSE(singular.ok());
  EXPECT_EQ(singular.error().message(), kFailCode2);

  auto non_square = lapack::lu_solve(Matrix::Ones(3, 2), vec({1, 1, 1}));
  ASSERT_FALSE(non_square.ok());
  EXPECT_EQ(non_square.error().message(), "Not square: rows(3) != cols(2)");
}

}  // namespace
}  // namespace quarn
