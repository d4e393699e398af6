// The change of coefficients that splits off the penalties' common null
// space: on designs mixing a cr term, a tensor term (two penalties sharing
// columns), a random effect and a parametric column, the null directions
// become coordinates with exactly zero penalty rows and columns, while Xβ,
// every βᵀSⱼβ and every penalty's spectrum stay; a random effect (no null
// direction) and the unpenalised columns are left as they are.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/lapack.hpp"
#include "design/additive.hpp"
#include "design/null_space_basis.hpp"

namespace quarn {
namespace {

struct BasisCase {
  const char* name;
  std::vector<TermSpec> terms;
  std::vector<Index> null_dims;  // per rotated block, in column order
};

class NullSpaceBasisTest : public ::testing::TestWithParam<BasisCase> {};

Matrix covariates(Index n) {
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix x(n, 3);
  for (Index i = 0; i < n; ++i) {
    x(i, 0) = u(rng);
    x(i, 1) = u(rng);
    x(i, 2) = static_cast<double>(i % 6);  // six levels for a random effect
  }
  return x;
}

Vector ascending_eigenvalues(const Matrix& s) { return lapack::syev(s).value().values; }

TEST_P(NullSpaceBasisTest, SplitsOffTheNullSpaceAndKeepsTheModel) {
  const BasisCase& c = GetParam();
  const Matrix cov = covariates(2300);  // more rows than one chunk of the rotation
  Design d = build_additive_design(c.terms, cov).value();
  const Index p = d.x.cols();
  const NullSpaceBasis basis = null_space_basis(d.penalties, d.penalty_ranks, d.null_space_dim, p).value();
  ASSERT_EQ(basis.blocks.size(), c.null_dims.size());
  Index split = 0;
  for (std::size_t b = 0; b < basis.blocks.size(); ++b) {
    const NullSpaceBlock& blk = basis.blocks[b];
    EXPECT_EQ(blk.null_dim, c.null_dims[b]);
    split += blk.null_dim;
    const Index q = static_cast<Index>(blk.cols.size());
    EXPECT_LT((blk.q.transpose() * blk.q - Matrix::Identity(q, q)).cwiseAbs().maxCoeff(), 1e-13);
  }

  Matrix x = d.x;
  std::vector<Matrix> s = d.penalties;
  const std::vector<Index> lost = to_null_space_basis(basis, x, s);
  ASSERT_EQ(lost.size(), s.size());
  // The null directions: rows and columns exactly zero in every penalty.
  for (const NullSpaceBlock& blk : basis.blocks)
    for (Index a = 0; a < blk.null_dim; ++a)
      for (const Matrix& sj : s) {
        EXPECT_TRUE(sj.row(blk.cols[static_cast<std::size_t>(a)]).isZero(0.0));
        EXPECT_TRUE(sj.col(blk.cols[static_cast<std::size_t>(a)]).isZero(0.0));
      }
  // Every penalty keeps its spectrum and loses exactly its block's null rows.
  for (std::size_t j = 0; j < s.size(); ++j) {
    EXPECT_EQ(s[j], s[j].transpose());
    const Vector before = ascending_eigenvalues(d.penalties[j]);
    const Vector after = ascending_eigenvalues(s[j]);
    EXPECT_LT((before - after).cwiseAbs().maxCoeff(), 1e-12 * before.cwiseAbs().maxCoeff());
  }
  Index lost_total = 0;
  for (Index l : lost) lost_total += l;
  EXPECT_GE(lost_total, split);
  // The model: η and every quadratic form of β = Qβ' agree.
  std::mt19937_64 rng(3);
  std::normal_distribution<double> nd(0.0, 1.0);
  Vector beta_new(p);
  for (Index i = 0; i < p; ++i) beta_new[i] = nd(rng);
  const Vector beta = basis.to_design(beta_new);
  EXPECT_LT((x * beta_new - d.x * beta).cwiseAbs().maxCoeff(), 1e-12 * (d.x * beta).cwiseAbs().maxCoeff());
  for (std::size_t j = 0; j < s.size(); ++j) {
    const double want = beta.dot(d.penalties[j] * beta);
    EXPECT_NEAR(beta_new.dot(s[j] * beta_new), want, 1e-12 * std::abs(want) + 1e-12);
  }
  // A matrix maps as Q·V·Qᵀ: V' = I gives I, and a rank-one β'β'ᵀ gives ββᵀ.
  EXPECT_LT((basis.to_design(Matrix(Matrix::Identity(p, p))) - Matrix::Identity(p, p)).cwiseAbs().maxCoeff(), 1e-13);
  const Matrix outer = beta_new * beta_new.transpose();
  const Matrix mapped = basis.to_design(outer);
  EXPECT_LT((mapped - beta * beta.transpose()).cwiseAbs().maxCoeff(), 1e-12 * outer.norm());
  EXPECT_EQ(mapped, mapped.transpose());
}

INSTANTIATE_TEST_SUITE_P(
    Designs, NullSpaceBasisTest,
    ::testing::Values(
        // A cr term (linear part: one null direction), a parametric column untouched.
        BasisCase{"cr_parametric", {term::Cr{0, 8}, term::Parametric{1}}, {1}},
        // Two cr terms, two blocks.
        BasisCase{"two_cr", {term::Cr{0, 8}, term::Cr{1, 6}}, {1, 1}},
        // A tensor product: two penalties on one block, null space of x, z and xz.
        BasisCase{"tensor", {term::Tensor{0, 1, 5, 4}}, {3}},
        // A random effect is full rank: no block; the cr term beside it is split.
        BasisCase{"re_cr", {term::Re{2}, term::Cr{0, 7}}, {1}}),
    [](const ::testing::TestParamInfo<BasisCase>& info) { return std::string(info.param.name); });

// Without penalties nothing is rotated and the design is left bit for bit.
TEST(NullSpaceBasis, NoPenaltiesLeavesTheDesign) {
  const Matrix cov = covariates(30);
  Design d = build_additive_design({term::Parametric{0}}, cov).value();
  const NullSpaceBasis basis = null_space_basis(d.penalties, d.penalty_ranks, d.null_space_dim, d.x.cols()).value();
  EXPECT_TRUE(basis.blocks.empty());
  Matrix x = d.x;
  std::vector<Matrix> s = d.penalties;
  EXPECT_TRUE(to_null_space_basis(basis, x, s).empty());
  EXPECT_EQ(x, d.x);
}

}  // namespace
}  // namespace quarn
