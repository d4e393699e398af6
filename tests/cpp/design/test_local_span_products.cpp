// Products through a design's row structure against the same products on
// the stored matrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/local_span_pass.hpp"
#include "core/weighted_gram.hpp"
#include "design/additive.hpp"
#include "design/design_test_support.hpp"
#include "design/single_smooth.hpp"

namespace quarn {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

using test::magnitude_rows;
using test::weights_read;
using test::without_intercept;

struct ProductCase {
  std::string name;
  std::function<Design()> build;
};

class LocalSpanProductTest : public ::testing::TestWithParam<ProductCase> {};

// Standard normal draws scaled by 10^(k mod period − period/2) at entry k:
// entries of several orders of magnitude.
Vector spread_normals(Index size, unsigned seed, int period) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  Vector out(size);
  for (Index k = 0; k < size; ++k)
    out[k] = nd(rng) * std::pow(10.0, static_cast<double>(k % period) - static_cast<double>(period / 2));
  return out;
}

// X·b in uneven blocks.  Each value is a sum of m products per block of
// collapsed tables, themselves sums of q products, against the p products
// of the stored row: with (p + 8)·ε relative to the sum of the terms'
// sizes, (|X| + |rows|)·|b|, both roundings are covered.
TEST_P(LocalSpanProductTest, ProductMatchesTheStoredRows) {
  const Design design = GetParam().build();
  const LocalSpanDesign& span = *design.local_span;
  const Index n = span.n, p = span.p;
  const Vector b = spread_normals(p, 11, 5);
  SpanProductTables tables;
  span_prepare_product(span, b, tables);
  Vector got(n);
  for (Index start = 0, m = 1; start < n; start += m, m = m * 3 + 1)
    span_block_product(span, tables, start, std::min(m, n - start), got.data() + start);
  const Vector want = design.x * b;
  const Vector size = (design.x.cwiseAbs() + magnitude_rows(span)) * b.cwiseAbs();
  for (Index i = 0; i < n; ++i)
    ASSERT_LE(std::abs(got[i] - want[i]), static_cast<double>(p + 8) * kEps * size[i]) << "row " << i;
}

// Xᵀv.  Each entry is a sum over the n rows (recursive summation, in four
// interleaved parts: within n·ε of the sum of the terms' sizes) followed by
// the assembly over the block's groups (at most 4·G terms, G its groups):
// against the dense product, (n + 4·G + 8)·ε relative to Σᵢ |vᵢ|·|xᵢⱼ|, |x|
// the larger of the stored row and the structure's magnitude row, covers
// both.
TEST_P(LocalSpanProductTest, TransposedProductMatchesTheStoredRows) {
  const Design design = GetParam().build();
  const LocalSpanDesign& span = *design.local_span;
  const Index n = span.n, p = span.p;
  Vector v = spread_normals(n, 13, 7);
  Vector got = Vector::Constant(3, 1.0);  // resized and overwritten
  span_transposed_product(span, v, got);
  ASSERT_EQ(got.size(), p);
  const Vector want = design.x.transpose() * v;
  const Vector size = design.x.cwiseAbs().cwiseMax(magnitude_rows(span)).transpose() * v.cwiseAbs();
  Index groups = 0;
  for (const LocalSpanBlock& b : span.blocks) groups = std::max(groups, b.tables.rows());
  const double rel = static_cast<double>(n + 4 * groups + 8) * kEps;
  for (Index j = 0; j < p; ++j) EXPECT_LE(std::abs(got[j] - want[j]), rel * size[j]) << "column " << j;
  // The same sums taken a piece of rows at a time, pieces of uneven sizes
  // added last piece first.
  std::vector<std::pair<Index, Index>> pieces;
  for (Index start = 0, m = 1; start < n; start += m, m = m * 3 + 1) pieces.emplace_back(start, std::min(m, n - start));
  SpanTransposedSums sums;
  span_transposed_begin(span, sums);
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)
    span_transposed_add_block(span, it->first, it->second, v.data() + it->first, sums);
  Vector pieced = Vector::Constant(2, 1.0);  // resized and overwritten
  span_transposed_finish(span, sums, pieced);
  ASSERT_EQ(pieced.size(), p);
  for (Index j = 0; j < p; ++j) EXPECT_LE(std::abs(pieced[j] - want[j]), rel * size[j]) << "pieced, column " << j;
  // A NaN entry reaches the columns of its row.
  v[n / 2] = std::numeric_limits<double>::quiet_NaN();
  span_transposed_product(span, v, got);
  for (Index j = 0; j < p; ++j)
    if (design.x(n / 2, j) != 0.0) EXPECT_TRUE(std::isnan(got[j])) << "column " << j;
}

// h = S + XᵀWX and r = XᵀWz from the group tables.  Each entry is a sum over
// the n rows (recursive summation: within n·ε of the sum of the terms'
// sizes) followed by an assembly over the groups of the two blocks (sums
// of at most 4·(groups_a + groups_b) terms per entry, each bounded by the
// structure's magnitude rows); against the dense sums, (n + 8·G + 16)·ε
// relative to Σᵢ |wᵢ|·|xᵢⱼ|·|xᵢₖ| (G the most groups of a block, |x| the
// larger of the stored row and the structure's magnitude row) covers both.
class LocalSpanSystemTest : public ::testing::TestWithParam<ProductCase> {};

TEST_P(LocalSpanSystemTest, SystemMatchesTheDenseSystem) {
  const Design design = GetParam().build();
  const LocalSpanDesign& span = *design.local_span;
  ASSERT_TRUE(span_system_fits(span));
  const Index n = span.n, p = span.p;
  std::mt19937_64 rng(12);
  std::uniform_real_distribution<double> u(-0.2, 3.0);  // some negative weights
  std::normal_distribution<double> nd(0.0, 1.0);
  Vector w(n), wz(n);
  for (Index i = 0; i < n; ++i) {
    w[i] = u(rng);
    wz[i] = w[i] * nd(rng);
  }
  const Matrix s = design.penalties[0] * 3.0;

  SpanSystemSums sums;
  span_system_begin(span, sums);
  for (Index start = 0, m = 5; start < n; start += m, m = m * 2 + 3)
    span_system_add_block(span, start, std::min(m, n - start), w.data() + start, wz.data() + start, sums);
  Matrix h;
  Vector r;
  span_system_finish(span, sums, s, h, &r);

  GramWorkspace ws;
  Matrix h_dense;
  Vector r_dense;
  weighted_system(design.x, w, &wz, s, ws, h_dense, &r_dense);

  const Matrix mag = design.x.cwiseAbs().cwiseMax(magnitude_rows(span));
  const Matrix size_h = mag.transpose() * w.cwiseAbs().asDiagonal() * mag + s.cwiseAbs();
  const Vector size_r = mag.transpose() * wz.cwiseAbs();
  Index groups = 0;
  for (const LocalSpanBlock& b : span.blocks) groups = std::max(groups, b.tables.rows());
  const double rel = static_cast<double>(n + 8 * groups + 16) * kEps;
  EXPECT_EQ(h, h.transpose());
  for (Index j = 0; j < p; ++j) {
    EXPECT_LE(std::abs(r[j] - r_dense[j]), rel * size_r[j]) << "r " << j;
    for (Index k = 0; k < p; ++k) EXPECT_LE(std::abs(h(j, k) - h_dense(j, k)), rel * size_h(j, k)) << j << "," << k;
  }
  // The penalty-free form the tail uses.
  const Matrix g = span_weighted_crossprod(span, w);
  const Matrix g_dense = h_dense - s;
  for (Index j = 0; j < p; ++j)
    for (Index k = 0; k < p; ++k) EXPECT_LE(std::abs(g(j, k) - g_dense(j, k)), rel * size_h(j, k)) << j << "," << k;
}

const ProductCase kCr{"cr_k20", [] { return build_design_cr(test::random_matrix(2500, 1, 21), 20).value(); }};
const ProductCase kCrStable{"cr_stable_k9",
                            [] { return build_design_cr_stable(test::random_matrix(900, 1, 22, -5.0, 40.0), 9).value(); }};
// Several blocks: the system from per-block and per-pair tables.
const ProductCase kAdditive{"additive_three_blocks", [] {
                              return build_additive_design({term::Cr{0, 20}, term::CrStable{1, 18}, term::Cr{2, 14}},
                                                           test::random_matrix(1200, 3, 23))
                                  .value();
                            }};

// The covariates with the first one sorted: long runs of rows in one group
// of its block.
Matrix first_sorted(Matrix x) {
  Vector first = x.col(0);
  std::sort(first.data(), first.data() + first.size());
  x.col(0) = first;
  return x;
}

// Seven blocks, more than the unrolled sweeps take (and than the inner
// solve forms its system from, so only this test reaches them), the first covariate
// sorted (long runs of rows in one group) and the third a copy of the
// second (most pairs of their groups empty).
const ProductCase kSevenBlocks{"additive_seven_blocks", [] {
                                 Matrix x = first_sorted(test::random_matrix(1500, 7, 27));
                                 x.col(2) = x.col(1);
                                 std::vector<TermSpec> terms;
                                 for (u64 j = 0; j < 7; ++j) terms.push_back(term::Cr{j, 14 + j});
                                 return build_additive_design(terms, x).value();
                               }};

// Four and six blocks, the unrolled sweeps' counts the inner solves use
// most: with the first covariate sorted, consecutive rows meet in one group
// of its block (and of the pairs with it), and the fourth covariate a copy
// of the second.
const ProductCase kFourBlocks{"additive_four_blocks", [] {
                                Matrix x = first_sorted(test::random_matrix(1300, 4, 28));
                                x.col(3) = x.col(1);
                                return build_additive_design({term::Cr{0, 10}, term::Cr{1, 12}, term::CrStable{2, 9},
                                                              term::Cr{3, 10}},
                                                             x)
                                    .value();
                              }};
const ProductCase kSixBlocks{"additive_six_blocks", [] {
                               std::vector<TermSpec> terms;
                               for (u64 j = 0; j < 6; ++j) terms.push_back(term::Cr{j, 8 + 2 * j});
                               return build_additive_design(terms, test::random_matrix(1100, 6, 29)).value();
                             }};

// Group counts (k + 1 per cr term) at the edges of the eight-row product's
// lookups: 16 groups fit one pair of lines, 17 to 32 take two, 33 are
// left to the row loop; and more blocks than the sweeps unroll.
const ProductCase kCr16Groups{"cr_k15", [] { return build_design_cr(test::random_matrix(613, 1, 31), 15).value(); }};
const ProductCase kCr17Groups{"cr_k16", [] { return build_design_cr(test::random_matrix(613, 1, 32), 16).value(); }};
const ProductCase kCr32Groups{"cr_k31", [] { return build_design_cr(test::random_matrix(613, 1, 33), 31).value(); }};
const ProductCase kCr33Groups{"cr_k32", [] { return build_design_cr(test::random_matrix(613, 1, 34), 32).value(); }};
const ProductCase kSeventeenBlocks{"additive_seventeen_blocks", [] {
                                     std::vector<TermSpec> terms;
                                     for (u64 j = 0; j < 17; ++j) terms.push_back(term::Cr{j, 20});
                                     return build_additive_design(terms, test::random_matrix(403, 17, 35)).value();
                                   }};

const ProductCase kNoIntercept{"additive_without_intercept", [] { return without_intercept(kAdditive.build()); }};

const ProductCase kAdditiveWeights{"additive_weights_read", [] { return weights_read(kAdditive.build()); }};

// The same design read through its weights: the kernels' other form.
const ProductCase kCrWeights{"cr_k20_weights_read", [] { return weights_read(kCr.build()); }};
// Some blocks' weights stored, the others' formed from their offsets.
const ProductCase kAdditiveMixed{"additive_weights_of_one_block_read",
                                 [] { return weights_read(kAdditive.build(), {1}); }};
const ProductCase kSevenMixed{"additive_seven_blocks_weights_of_three_read",
                              [] { return weights_read(kSevenBlocks.build(), {0, 3, 6}); }};

INSTANTIATE_TEST_SUITE_P(Designs, LocalSpanProductTest,
                         ::testing::Values(kCr, kCrWeights, kCrStable, kAdditive, kAdditiveWeights, kAdditiveMixed,
                                           kFourBlocks, kSixBlocks, kSevenBlocks, kSevenMixed, kNoIntercept,
                                           kCr16Groups, kCr17Groups, kCr32Groups, kCr33Groups, kSeventeenBlocks),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Designs, LocalSpanSystemTest,
                         ::testing::Values(kCr, kCrWeights, kCrStable, kAdditive, kAdditiveWeights, kAdditiveMixed,
                                           kFourBlocks, kSixBlocks, kSevenBlocks, kSevenMixed, kNoIntercept),
                         [](const auto& info) { return info.param.name; });

// A row's place in the sums depends on its index alone, so the pass may
// hand its rows over in any blocks: the same arithmetic, the same bits.
// A NaN weight reaches the system, as it does on the stored matrix.
TEST(LocalSpanSystem, BlocksDoNotChangeTheSumsAndNaNPropagates) {
  const Design design = build_design_cr(test::random_matrix(700, 1, 24), 12).value();
  const LocalSpanDesign& span = *design.local_span;
  Vector w = Vector::LinSpaced(span.n, 0.5, 2.0);
  const Matrix whole = span_weighted_crossprod(span, w);
  SpanSystemSums sums;
  span_system_begin(span, sums);
  for (Index start = 0; start < span.n; start += 13)
    span_system_add_block(span, start, std::min<Index>(13, span.n - start), w.data() + start, nullptr, sums);
  Matrix pieces;
  span_system_finish(span, sums, Matrix::Zero(span.p, span.p), pieces, nullptr);
  EXPECT_EQ(pieces, whole);

  w[345] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(span_weighted_crossprod(span, w)(0, 0)));
}

TEST(LocalSpanSystem, MisuseIsAnInternalFault) {
  const Design one = build_design_cr(test::random_matrix(50, 1, 25), 5).value();
  const Design three = build_additive_design({term::Cr{0, 17}, term::Cr{1, 16}}, test::random_matrix(50, 2, 26)).value();
  SpanSystemSums sums;
  // Two vectors per group: no tables of four.
  LocalSpanDesign narrow = *one.local_span;
  test::store_weights(narrow.blocks[0], narrow.n);
  narrow.blocks[0].span = 2;
  narrow.blocks[0].weights = Matrix(narrow.blocks[0].weights.leftCols(2));
  narrow.blocks[0].tables = Matrix(narrow.blocks[0].tables.leftCols(2 * narrow.blocks[0].width));
  check_local_span(narrow);
  EXPECT_FALSE(span_system_fits(narrow));
  EXPECT_THROW(span_system_begin(narrow, sums), InternalFault);
  span_system_begin(*one.local_span, sums);
  const Vector w = Vector::Ones(60);
  EXPECT_THROW(span_system_add_block(*one.local_span, 40, 11, w.data(), nullptr, sums), InternalFault);
  // Sums begun for another design.
  EXPECT_THROW(span_system_add_block(*three.local_span, 0, 10, w.data(), nullptr, sums), InternalFault);
  Matrix h;
  EXPECT_THROW(span_system_finish(*three.local_span, sums, Matrix::Zero(three.local_span->p, three.local_span->p), h,
                                  nullptr),
               InternalFault);
  SpanProductTables t;
  EXPECT_THROW(span_prepare_product(*one.local_span, Vector::Ones(3), t), InternalFault);
  span_prepare_product(*one.local_span, Vector::Ones(one.local_span->p), t);
  Vector out(60);
  EXPECT_THROW(span_block_product(*one.local_span, t, -1, 2, out.data()), InternalFault);
  EXPECT_THROW(span_block_product(*three.local_span, t, 0, 2, out.data()), InternalFault);
  Vector tp;
  EXPECT_THROW(span_transposed_product(*one.local_span, Vector::Ones(one.local_span->n + 1), tp), InternalFault);
  // Pieces outside the rows, and sums begun for another design.
  SpanTransposedSums pieces;
  span_transposed_begin(*one.local_span, pieces);
  const Vector ones = Vector::Ones(one.local_span->n + 1);
  EXPECT_THROW(span_transposed_add_block(*one.local_span, -1, 2, ones.data(), pieces), InternalFault);
  EXPECT_THROW(span_transposed_add_block(*one.local_span, one.local_span->n - 1, 2, ones.data(), pieces), InternalFault);
  ASSERT_NE(three.local_span->blocks.size(), one.local_span->blocks.size());
  EXPECT_THROW(span_transposed_add_block(*three.local_span, 0, 2, ones.data(), pieces), InternalFault);
  EXPECT_THROW(span_transposed_finish(*three.local_span, pieces, tp), InternalFault);
  // A block's offsets shorter than the rows, and a block with no weights in
  // either form: the kernels index neither.
  LocalSpanDesign short_offsets = *one.local_span;
  short_offsets.blocks[0].offsets.conservativeResize(20);
  LocalSpanDesign no_weights = *one.local_span;
  no_weights.blocks[0].offsets.resize(0);
  for (const LocalSpanDesign* bad : {&short_offsets, &no_weights}) {
    EXPECT_THROW(span_block_product(*bad, t, 0, 2, out.data()), InternalFault);
    EXPECT_THROW(span_transposed_product(*bad, Vector::Ones(bad->n), tp), InternalFault);
    EXPECT_THROW(span_transposed_begin(*bad, pieces), InternalFault);
    span_system_begin(*bad, sums);
    EXPECT_THROW(span_system_add_block(*bad, 0, 2, w.data(), nullptr, sums), InternalFault);
  }
}

}  // namespace
}  // namespace quarn
