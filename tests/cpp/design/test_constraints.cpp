// Identifiability constraints, penalty rank and log pseudo-determinant,
// null-space dimension.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "design/constraints.hpp"
#include "design/design.hpp"

namespace quarn {
namespace {

Vector vec(std::vector<double> v) { return Eigen::Map<const Vector>(v.data(), static_cast<Index>(v.size())); }

Matrix diag(std::vector<double> d) { return vec(std::move(d)).asDiagonal(); }

struct NullSpaceCase {
  std::vector<double> c;
  std::vector<std::vector<double>> z;  // rows of the expected Z
};

TEST(ConstraintNullSpace, HouseholderCases) {
  const std::vector<NullSpaceCase> cases = {
      {{3, 4}, {{-0.8}, {0.6}}},         // u = (8, 4), h = 80
      {{-3, 4}, {{0.8}, {0.6}}},         // u = (-8, 4)
      {{0, 1}, {{-1}, {0}}},             // c₀ = 0 counts as non-negative: u = (1, 1)
      {{-0.0, 1}, {{-1}, {0}}},          // and so does -0
      {{1e-17, 0, 0}, {{1, 0}, {0, 1}, {0, 0}}},  // below 2⁻⁵²: identity columns
      {{0, 0, 0}, {{1, 0}, {0, 1}, {0, 0}}},
      {{5}, {{}}},                       // k = 1: a 1 x 0 matrix
  };
  for (const auto& c : cases) {
    const Matrix z = constraint_null_space(vec(c.c));
    ASSERT_EQ(z.rows(), static_cast<Index>(c.c.size()));
    ASSERT_EQ(z.cols(), static_cast<Index>(c.c.size()) - 1);
    for (Index i = 0; i < z.rows(); ++i) {
      for (Index j = 0; j < z.cols(); ++j) {
        EXPECT_NEAR(z(i, j), c.z[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)], 1e-15)
            << "c[0] = " << c.c[0] << " at " << i << "," << j;
      }
    }
  }
}

TEST(ConstraintNullSpace, OrthonormalAndOrthogonalToC) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal(0.0, 10.0);
  for (int k : {2, 3, 7, 20, 60}) {
    for (int sign : {1, -1}) {
      Vector c(k);
      for (Index i = 0; i < k; ++i) c[i] = normal(rng);
      c[0] = sign * std::abs(c[0]);
      const Matrix z = constraint_null_space(c);
      const Matrix ztz = z.transpose() * z;
      EXPECT_LT((ztz - Matrix::Identity(k - 1, k - 1)).cwiseAbs().maxCoeff(), 1e-14) << k;
      EXPECT_LT((c.transpose() * z).cwiseAbs().maxCoeff(), 1e-13 * c.norm()) << k;
    }
  }
}

// Z is fixed entry by entry: e = Σ cᵢ² and h = Σ uᵢ², both summed in index
// order, Zᵢⱼ = δ(i, j+1) − (uᵢ·(2/h))·uⱼ₊₁.  A model's Z is stored and reused,
// so the same constraint must give the same bits, not merely a close basis.
TEST(ConstraintNullSpace, EntriesFollowTheHouseholderFormulaExactly) {
  std::mt19937_64 rng(17);
  std::normal_distribution<double> normal(0.0, 3.0);
  for (int k : {5, 9, 24, 61}) {
    Vector c(k);
    for (Index i = 0; i < k; ++i) c[i] = normal(rng) * std::exp(normal(rng));
    double e = -0.0;
    for (Index i = 0; i < k; ++i) e += c[i] * c[i];
    Vector u = c;
    u[0] = c[0] >= 0.0 ? c[0] + std::sqrt(e) : c[0] - std::sqrt(e);
    double h = 0.0;
    for (Index i = 0; i < k; ++i) h += u[i] * u[i];
    const double two_over_h = 2.0 / h;
    const Matrix z = constraint_null_space(c);
    for (Index i = 0; i < k; ++i) {
      for (Index j = 0; j + 1 < k; ++j) {
        ASSERT_EQ(z(i, j), (i == j + 1 ? 1.0 : 0.0) - (u[i] * two_over_h) * u[j + 1]) << k << ": " << i << "," << j;
      }
    }
  }
}

TEST(ConstraintNullSpace, NaNPropagatesAndEmptyIsAFault) {
  const Matrix z = constraint_null_space(vec({1.0, std::numeric_limits<double>::quiet_NaN(), 2.0}));
  EXPECT_TRUE(z.array().isNaN().all());
  EXPECT_THROW(constraint_null_space(Vector(0)), InternalFault);
}

TEST(ColumnSums, SumsEachColumnAndGivesZerosForNoRows) {
  Matrix x(3, 2);
  x << 1, -1, 2, -2, 3.5, 0;
  const Vector s = column_sums(x);
  EXPECT_EQ(s[0], 6.5);
  EXPECT_EQ(s[1], -3.0);
  EXPECT_EQ(column_sums(Matrix(0, 4)), Vector::Zero(4));
}

TEST(CentringConstraint, CentredColumnsSumToZero) {
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix x(200, 6);
  for (Index i = 0; i < x.rows(); ++i)
    for (Index j = 0; j < x.cols(); ++j) x(i, j) = u(rng) + (j == 0 ? 5.0 : 0.0);
  Vector knots(6);
  knots << 0, 1, 2, 3, 4, 5;
  auto centred = centring_constraint(check_cr_knots(knots).value(), x);
  EXPECT_EQ(centred.basis.knots(), knots);
  ASSERT_EQ(centred.centring.rows(), 6);
  ASSERT_EQ(centred.centring.cols(), 5);
  const Vector sums = column_sums(x * centred.centring);
  EXPECT_LT(sums.cwiseAbs().maxCoeff(), 1e-12 * x.rows());
  // A block whose width is not the basis size is a caller bug.
  EXPECT_THROW(centring_constraint(check_cr_knots(knots).value(), Matrix(3, 4)), InternalFault);
}

TEST(PenaltyRankLogdet, Cases) {
  struct Case {
    Matrix s;
    u64 rank;
    double log_det;
  };
  Matrix rotated(2, 2);  // eigenvalues 1 and 3, not diagonal
  rotated << 2, 1, 1, 2;
  const std::vector<Case> cases = {
      {diag({0, 1, 2}), 2, std::log(2.0)},
      // The scale is floored at 1, so tol = 1e-10 and 1e-11 is left out.
      {diag({0, 1e-11, 1e-9}), 1, std::log(1e-9)},
      {Matrix::Zero(4, 4), 0, 0.0},
      // tol = 1e-10 · 1e12 = 100: only the largest eigenvalue counts.
      {diag({1e12, 50, 1e-3}), 1, std::log(1e12)},
      // Negative eigenvalues never count.
      {diag({-5, 3}), 1, std::log(3.0)},
      {rotated, 2, std::log(3.0)},
      {Matrix(0, 0), 0, 0.0},
  };
  for (const auto& c : cases) {
    auto r = penalty_rank_logdet(c.s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().rank, c.rank);
    EXPECT_NEAR(r.value().log_det, c.log_det, 1e-12 * (1 + std::abs(c.log_det)));
  }
}

// A random-effect penalty is summarised from its structure instead of by an
// eigendecomposition; the decomposition of an embedded identity is exact (its
// reduction to tridiagonal form finds every reflector zero), so both give rank
// w and a log pseudo-determinant of exactly 0, in the unblocked and the
// blocked reduction alike (orders below and above LAPACK's crossover).
TEST(IdentityPenaltySummary, IsWhatTheEigendecompositionGives) {
  struct Case {
    Index first, w, p;
  };
  const std::vector<Case> cases = {{1, 3, 4}, {0, 5, 5}, {5, 4, 9}, {1, 299, 300}, {40, 200, 300}, {1, 1, 400}};
  for (const auto& c : cases) {
    const Matrix s = embedded_identity_penalty(c.first, c.w, c.p, "penalty").value();
    EXPECT_EQ(s, embed_penalty(Matrix::Identity(c.w, c.w), c.first, c.p));
    const PenaltySummary decomposed = penalty_rank_logdet(s).value();
    const PenaltySummary known = identity_penalty_summary(static_cast<u64>(c.w));
    EXPECT_EQ(decomposed.rank, known.rank) << c.first << " " << c.w << " " << c.p;
    EXPECT_EQ(decomposed.log_det, known.log_det) << c.first << " " << c.w << " " << c.p;
    EXPECT_EQ(known.rank, static_cast<u64>(c.w));
    EXPECT_EQ(known.log_det, 0.0);
  }
  EXPECT_THROW((void)embedded_identity_penalty(3, 2, 4, "penalty"), InternalFault);
  const auto big = embedded_identity_penalty(1, (Index{1} << 32) - 1, Index{1} << 32, "re penalty");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "re penalty of 4294967296 x 4294967296 doubles is too large to allocate");
}

TEST(PenaltyRankLogdet, NonSquareIsALinalgError) {
  auto r = penalty_rank_logdet(Matrix::Zero(2, 3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::Linalg);
  EXPECT_EQ(r.error().message(), "penalty eigendecomposition failed: Not square: rows(2) != cols(3)");
}

TEST(EmbedPenalty, PlacesTheBlockAndChecksItFits) {
  Matrix s(2, 2);
  s << 1, 2, 2, 5;
  const Matrix e = embed_penalty(s, 2, 5);
  EXPECT_EQ(e.block(2, 2, 2, 2), s);
  EXPECT_EQ(e.cwiseAbs().sum(), s.cwiseAbs().sum());
  EXPECT_THROW(embed_penalty(s, 4, 5), InternalFault);
}

TEST(NullSpaceDimension, OverlappingPenaltiesDoNotAddTheirRanks) {
  struct Case {
    std::vector<Matrix> penalties;
    Index p;
    u64 expected;
  };
  const std::vector<Case> cases = {
      {{}, 4, 4},                                          // no penalty: everything free
      {{diag({0, 1, 1, 0})}, 4, 2},                         // one penalty: p − rank
      {{diag({0, 1, 0, 0}), diag({0, 0, 1, 1})}, 4, 1},     // disjoint: ranks add
      {{diag({0, 1, 1, 0}), diag({0, 1, 0, 0})}, 4, 2},     // shared column counted once
      {{diag({0, 1, 1}), diag({0, 1, 1}), diag({0, 0, 1})}, 3, 1},
  };
  for (const auto& c : cases) {
    std::vector<u64> ranks;
    for (const auto& s : c.penalties) ranks.push_back(penalty_rank_logdet(s).value().rank);
    auto r = null_space_dimension(c.penalties, ranks, c.p);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), c.expected);
  }
  EXPECT_THROW((void)null_space_dimension({diag({1, 1})}, {}, 2), InternalFault);
}

// The rank of a sum must not depend on the units of its parts: disjoint
// penalties add their own ranks, and penalties that share columns enter at
// unit size, so a penalty 1e12 times smaller than its neighbour still counts.
class NullSpaceDimensionScales : public ::testing::TestWithParam<double> {};

TEST_P(NullSpaceDimensionScales, DisjointAndSharedPenaltiesOfAnySize) {
  const double scale = GetParam();
  // A penalty whose own eigenvalues spread over 1e8 (like a cr penalty of a
  // log-normal column), beside a unit one on other columns: p − 2 − 2 = 3.
  const Matrix wide = diag({0, 1e-4 * scale, scale * 1e4, 0, 0, 0, 0});
  const Matrix unit = diag({0, 0, 0, 1, 2, 0, 0});
  const std::vector<Matrix> disjoint = {wide, unit};
  const std::vector<u64> ranks = {2, 2};
  EXPECT_EQ(null_space_dimension(disjoint, ranks, 7).value(), 3u) << scale;
  // Two penalties on shared columns, of sizes 1 and `scale`: their sum has
  // the union of their ranges (columns 1 … 3), so 5 − 3 = 2 stay free.
  const std::vector<Matrix> shared = {diag({0, 1, 1, 0, 0}), diag({0, 0, scale, scale * 1e-5, 0})};
  EXPECT_EQ(null_space_dimension(shared, {2, 2}, 5).value(), 2u) << scale;
}

INSTANTIATE_TEST_SUITE_P(Scales, NullSpaceDimensionScales, ::testing::Values(1e-6, 1e-3, 1.0, 1e3, 1e6));

}  // namespace
}  // namespace quarn
