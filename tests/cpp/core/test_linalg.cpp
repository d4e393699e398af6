// Dense linear-algebra helpers and the LAPACK layer beneath them.
#include <gtest/gtest.h>

#include <Eigen/LU>

#include <cmath>
#include <limits>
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

TEST(FactorWithJitter, IdentityReturnsTheUnjitteredFactorAndTheJitteredSolve) {
  auto r = factor_with_jitter(Matrix::Identity(2, 2), vec({1, 1}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().first, Matrix(Matrix::Identity(2, 2)));
  const double expected = 1.0 / (1.0 + 1e-12);
  // The jitter moves x by 1e-12, far above the few ulps of rounding.
  EXPECT_NEAR(r.value().second[0], expected, 4e-16);
  EXPECT_NEAR(r.value().second[1], expected, 4e-16);
  EXPECT_LT(r.value().second[0], 1.0 - 5e-13);
}

TEST(FactorWithJitter, JitterScalesWithTheLargestDiagonalEntry) {
  // δ = 1e-12 · 1e6 = 1e-6 on every diagonal entry.
  auto r = factor_with_jitter(mat(2, 2, {1e6, 0, 0, 2}), vec({1e6, 2}));
  ASSERT_TRUE(r.ok());
  EXPECT_NEAR(r.value().second[0], 1e6 / (1e6 + 1e-6), 1e-15);
  EXPECT_NEAR(r.value().second[1], 2.0 / (2.0 + 1e-6), 1e-15);
  EXPECT_DOUBLE_EQ(r.value().first(0, 0), 1e3);
}

// The jitter follows the matrix's scale: the same system in other units
// (A and b times c) has the same solution, also where A's diagonal is far
// below 1 (an absolute jitter of 1e-12 would move x by 1e-4 at c = 1e-8).
TEST(FactorWithJitter, SolutionDoesNotDependOnTheUnits) {
  for (double c : {1e-8, 1e-3, 1.0, 1e8}) {
    auto r = factor_with_jitter(mat(2, 2, {1.0 * c, 0, 0, 2.0 * c}), vec({1.0 * c, 2.0 * c}));
    ASSERT_TRUE(r.ok()) << c;
    // δ = 2e-12·c on both diagonal entries.
    EXPECT_NEAR(r.value().second[0], 1.0 / (1.0 + 2e-12), 4e-16) << c;
    EXPECT_NEAR(r.value().second[1], 1.0 / (1.0 + 1e-12), 4e-16) << c;
  }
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
