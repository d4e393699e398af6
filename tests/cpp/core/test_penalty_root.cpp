// Penalty products through square roots: S·β and βᵀSβ when β lies almost in
// S's null space, as a smooth's coefficients do under a large λ.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/penalty_root.hpp"

namespace quarn {
namespace {

constexpr Index kP = 12;
constexpr Index kStart = 2;
constexpr Index kWidth = 8;

// A second-difference penalty on coefficients 2..9 of 12 (integer entries,
// so the stored S is exact and its null space is the straight lines), rank 6.
Matrix second_difference_penalty() {
  Matrix d = Matrix::Zero(kWidth - 2, kWidth);
  for (Index i = 0; i < kWidth - 2; ++i) {
    d(i, i) = 1.0;
    d(i, i + 1) = -2.0;
    d(i, i + 2) = 1.0;
  }
  Matrix s = Matrix::Zero(kP, kP);
  s.block(kStart, kStart, kWidth, kWidth) = d.transpose() * d;
  return s;
}

Vector wiggle() {
  Vector r = Vector::Zero(kP);
  const double values[kWidth] = {0.3, -1.1, 0.7, 0.2, -0.9, 1.3, -0.4, 0.6};
  for (Index i = 0; i < kWidth; ++i) r[kStart + i] = values[i];
  return r;
}

TEST(PenaltyRoot, ProductsMatchTheDirectOnesForOrdinaryCoefficients) {
  const Matrix s = second_difference_penalty();
  const PenaltyRoot root = penalty_root(s, kP, kWidth - 2);
  EXPECT_EQ(root.start, kStart);
  EXPECT_EQ(root.width, kWidth);
  EXPECT_EQ(root.kind, PenaltyRoot::Kind::Root);
  Vector beta = wiggle();
  beta[0] = 5.0;  // outside the block: no part in either product
  beta[11] = -3.0;
  Vector s_beta;
  const double q = penalty_products(root, s, beta, s_beta);
  const Vector direct = s * beta;
  const double scale = s.cwiseAbs().maxCoeff() * beta.cwiseAbs().maxCoeff();
  ASSERT_EQ(s_beta.size(), kP);
  for (Index i = 0; i < kP; ++i) EXPECT_NEAR(s_beta[i], direct[i], 1e-13 * scale) << i;
  EXPECT_NEAR(q, beta.dot(direct), 1e-13 * scale * beta.cwiseAbs().maxCoeff());
}

// β = a straight line of size 10 plus 1e-12 of a wiggle: βᵀSβ is 1e-24·rᵀSr
// exactly.  The direct product carries a rounding of some ε·|S|·|β|² ≈ 1e-13
// (a billion times the value, of either sign); through the root the error is
// that of D applied to the line, some ε·|D|·|β| against 1e-12·|D·r|.
TEST(PenaltyRoot, TheQuadraticOfNearlyStraightCoefficientsKeepsItsSize) {
  const Matrix s = second_difference_penalty();
  const PenaltyRoot root = penalty_root(s, kP, kWidth - 2);
  const Vector r = wiggle();
  for (const double slope : {1.0, -7.0, 0.37}) {
    Vector beta = Vector::Zero(kP);
    for (Index i = 0; i < kWidth; ++i) beta[kStart + i] = 10.0 + slope * static_cast<double>(i);
    beta += 1e-12 * r;
    const double exact = 1e-24 * r.dot(s * r);
    Vector s_beta;
    const double q = penalty_products(root, s, beta, s_beta);
    EXPECT_NEAR(q, exact, 1e-2 * exact) << slope;
    // S·β is 1e-12·S·r; its rounding stays within S's range, so it has no
    // part along the line's directions beyond that of D's rounding.
    const Vector want = 1e-12 * (s * r);
    for (Index i = 0; i < kP; ++i) EXPECT_NEAR(s_beta[i], want[i], 1e-2 * want.cwiseAbs().maxCoeff()) << i;
  }
}

TEST(PenaltyRoot, ZeroDiagonalRankZeroLargeAndNonFinitePenalties) {
  Vector beta = wiggle();
  beta[10] = 2.5;
  Vector s_beta;
  // All zero: no block, both products zero.
  const Matrix zero = Matrix::Zero(kP, kP);
  const PenaltyRoot none = penalty_root(zero, kP, 3);
  EXPECT_EQ(none.kind, PenaltyRoot::Kind::Zero);
  EXPECT_EQ(penalty_products(none, zero, beta, s_beta), 0.0);
  EXPECT_EQ(s_beta, Vector::Zero(kP));
  // A diagonal block (a random effect's) keeps its diagonal, however wide.
  Matrix ident = Matrix::Zero(kP, kP);
  for (Index i = 3; i < 11; ++i) ident(i, i) = 1.0;
  const PenaltyRoot diag = penalty_root(ident, kP, 8);
  EXPECT_EQ(diag.kind, PenaltyRoot::Kind::Diagonal);
  EXPECT_EQ(diag.start, 3);
  EXPECT_EQ(diag.width, 8);
  EXPECT_DOUBLE_EQ(penalty_products(diag, ident, beta, s_beta), beta.segment(3, 8).squaredNorm());
  EXPECT_EQ(s_beta, ident * beta);
  // A nonzero block with rank 0, and one holding a NaN, are used as they are.
  const Matrix s = second_difference_penalty();
  const PenaltyRoot unranked = penalty_root(s, kP, 0);
  EXPECT_EQ(unranked.kind, PenaltyRoot::Kind::Direct);
  EXPECT_NEAR(penalty_products(unranked, s, beta, s_beta), beta.dot(s * beta), 1e-12);
  Matrix bad = s;
  bad(kStart + 1, kStart + 1) = std::numeric_limits<double>::quiet_NaN();
  const PenaltyRoot with_nan = penalty_root(bad, kP, kWidth - 2);
  EXPECT_EQ(with_nan.kind, PenaltyRoot::Kind::Direct);
  EXPECT_TRUE(std::isnan(penalty_products(with_nan, bad, beta, s_beta)));
  // A block beyond the largest order factored is used directly too.
  const Index big = kPenaltyRootMaxOrder + 1;
  Matrix wide = Matrix::Zero(big, big);
  for (Index i = 0; i + 1 < big; ++i) {
    wide(i, i) += 1.0;
    wide(i + 1, i + 1) += 1.0;
    wide(i, i + 1) = wide(i + 1, i) = -1.0;
  }
  EXPECT_EQ(penalty_root(wide, big, big - 1).kind, PenaltyRoot::Kind::Direct);
}

TEST(PenaltyRoot, TheCacheIsFormedOnceForTheSamePenalties) {
  std::vector<Matrix> penalties{second_difference_penalty(), 2.0 * second_difference_penalty()};
  const std::vector<std::uint64_t> ranks{6, 6};
  PenaltyRootCache cache;
  const std::vector<PenaltyRoot>* first = &penalty_roots(cache, penalties, ranks, kP);
  ASSERT_EQ(first->size(), 2u);
  const Matrix d0 = (*first)[0].d;
  EXPECT_EQ(&penalty_roots(cache, penalties, ranks, kP), first);
  EXPECT_EQ(cache.roots[0].d, d0);
  // Other storage (a new list of penalties) forms them again.
  std::vector<Matrix> other{3.0 * second_difference_penalty()};
  const std::vector<PenaltyRoot>& again = penalty_roots(cache, other, ranks, kP);
  ASSERT_EQ(again.size(), 1u);
  Vector s_beta;
  const Vector beta = wiggle();
  EXPECT_NEAR(penalty_products(again[0], other[0], beta, s_beta), beta.dot(other[0] * beta), 1e-12);
}

}  // namespace
}  // namespace quarn
