// The rows' quadratic forms xᵢᵀ·A·xᵢ and c = Xᵀ(v ⊙ h) through a design's
// row structure against the same sums on the stored matrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/fault.hpp"
#include "core/local_span_forms.hpp"
#include "design/additive.hpp"
#include "design/design_test_support.hpp"
#include "design/single_smooth.hpp"

namespace quarn {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

using test::magnitude_rows;
using test::weights_read;
using test::without_intercept;

struct FormsCase {
  std::string name;
  std::function<Design()> build;
};

void PrintTo(const FormsCase& c, std::ostream* os) { *os << c.name; }

// A random symmetric p × p matrix of entries spread over four decades, its
// strict upper triangle NaN: only the lower one may be read.
Matrix lower_only(Index p, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  Matrix a = Matrix::Constant(p, p, std::numeric_limits<double>::quiet_NaN());
  for (Index j = 0; j < p; ++j)
    for (Index k = 0; k <= j; ++k) a(j, k) = nd(rng) * std::pow(10.0, static_cast<double>((j + k) % 4) - 2.0);
  return a;
}

// h and c of `forms` over all rows, handed over in pieces of growing sizes
// starting at `piece`.
void run_rows(SpanRowForms& forms, Index n, Index piece, const Vector& v, Vector& h, Vector& c) {
  h.resize(n);
  for (Index start = 0, m = piece; start < n; start += m, m = m * 2 + 1)
    forms.rows(start, std::min(m, n - start), v.data(), h.data() + start);
  forms.finish(c);
}

class SpanRowFormsTest : public ::testing::TestWithParam<FormsCase> {};

// hᵢ is a sum of the row's terms φ·F·φ over its cells (16 lane products per
// cell, at most kSpanSystemBlocks + 1 cells per block, each entry of a
// cell itself a sum of q_a + q_b products of tables and A) against the
// stored row's p² products: (4p + 32·(blocks + 1))·ε relative to
// Σ_jk |xᵢⱼ|·|A_jk|·|xᵢₖ| (|x| the larger of the stored row and the
// structure's magnitude row) covers both roundings and the rows' own
// difference.  c adds its sum over the n rows and the assembly over the
// groups, (n + 4·G + 2p)·ε more relative to Σᵢ |vᵢ|·|xᵢⱼ|·size(hᵢ).
TEST_P(SpanRowFormsTest, FormsMatchTheStoredRows) {
  const Design design = GetParam().build();
  ASSERT_NE(design.local_span, nullptr);
  const LocalSpanDesign& span = *design.local_span;
  ASSERT_TRUE(span_system_fits(span));
  const Index n = span.n, p = span.p;
  const Matrix a = lower_only(p, 31);
  const Matrix full = a.selfadjointView<Eigen::Lower>();
  std::mt19937_64 rng(32);
  std::uniform_real_distribution<double> u(-0.5, 2.0);
  Vector v(n);
  for (Index i = 0; i < n; ++i) v[i] = u(rng);

  SpanRowForms forms(span, a);
  Vector h, c;
  run_rows(forms, n, 1, v, h, c);

  const Matrix& x = design.x;
  const Vector h_dense = (x * full).cwiseProduct(x).rowwise().sum();
  const Vector c_dense = x.transpose() * v.cwiseProduct(h_dense);
  const Matrix mag = x.cwiseAbs().cwiseMax(magnitude_rows(span));
  const Vector size_h = (mag * full.cwiseAbs()).cwiseProduct(mag).rowwise().sum();
  const Vector size_c = mag.transpose() * v.cwiseAbs().cwiseProduct(size_h);
  Index groups = 0;
  for (const LocalSpanBlock& b : span.blocks) groups = std::max(groups, b.tables.rows());
  const auto blocks = static_cast<Index>(span.blocks.size());
  const double rel_h = static_cast<double>(4 * p + 32 * (blocks + 1)) * kEps;
  const double rel_c = rel_h + static_cast<double>(n + 4 * groups + 2 * p) * kEps;
  for (Index i = 0; i < n; ++i) ASSERT_LE(std::abs(h[i] - h_dense[i]), rel_h * size_h[i]) << "row " << i;
  ASSERT_EQ(c.size(), p);
  for (Index j = 0; j < p; ++j) EXPECT_LE(std::abs(c[j] - c_dense[j]), rel_c * size_c[j]) << "c " << j;

  // A row's form does not depend on the rows around it, and c's terms are
  // summed in row order: other pieces, the same arithmetic, the same bits.
  SpanRowForms again(span, a);
  Vector h2, c2;
  run_rows(again, n, 37, v, h2, c2);
  EXPECT_EQ(h2, h);
  EXPECT_EQ(c2, c);

  // Without v the forms alone; c stays zero.
  SpanRowForms bare(span, a);
  Vector h3(n), c3;
  bare.rows(0, n, nullptr, h3.data());
  bare.finish(c3);
  EXPECT_EQ(h3, h);
  EXPECT_EQ(c3, Vector::Zero(p));
}

// An A that is zero outside one block's own columns gives that block's
// forms: the same as the structure of that block alone, whatever the other
// blocks' rows (their tables hold exact zeros).  Both sides round the same
// terms; the tolerance allows only a differently contracted product.
TEST_P(SpanRowFormsTest, OneBlockOfAGivesThatBlocksForms) {
  const Design design = GetParam().build();
  ASSERT_NE(design.local_span, nullptr);
  const LocalSpanDesign& span = *design.local_span;
  const Index n = span.n, p = span.p;
  const Matrix a = lower_only(p, 33);
  for (std::size_t b = 0; b < span.blocks.size(); ++b) {
    const LocalSpanBlock& blk = span.blocks[b];
    Matrix only = Matrix::Zero(p, p);
    only.block(blk.offset, blk.offset, blk.width, blk.width) = a.block(blk.offset, blk.offset, blk.width, blk.width);
    LocalSpanDesign alone;
    alone.n = n;
    alone.p = blk.width;
    alone.intercept = false;
    alone.blocks.push_back(blk);
    alone.blocks[0].offset = 0;
    check_local_span(alone);

    SpanRowForms forms(span, only);
    SpanRowForms one(alone, Matrix(a.block(blk.offset, blk.offset, blk.width, blk.width)));
    Vector h(n), h_one(n);
    forms.rows(0, n, nullptr, h.data());
    one.rows(0, n, nullptr, h_one.data());
    const Matrix mag = magnitude_rows(alone);
    const Matrix a_abs = Matrix(a.block(blk.offset, blk.offset, blk.width, blk.width))
                             .selfadjointView<Eigen::Lower>();
    const Vector size = (mag * a_abs.cwiseAbs()).cwiseProduct(mag).rowwise().sum();
    for (Index i = 0; i < n; ++i) ASSERT_LE(std::abs(h[i] - h_one[i]), 40.0 * kEps * size[i]) << b << " row " << i;
  }
}

const FormsCase kCr{"cr_k20", [] { return build_design_cr(test::random_matrix(1500, 1, 41), 20).value(); }};
const FormsCase kCrStable{"cr_stable_k9", [] {
                            return build_design_cr_stable(test::random_matrix(700, 1, 42, -5.0, 40.0), 9).value();
                          }};
const FormsCase kAdditive{"additive_three_blocks", [] {
                            return build_additive_design({term::Cr{0, 20}, term::CrStable{1, 18}, term::Cr{2, 14}},
                                                         test::random_matrix(1200, 3, 43))
                                .value();
                          }};
const FormsCase kAdditiveWeights{"additive_weights_read", [] { return weights_read(kAdditive.build()); }};
const FormsCase kNoIntercept{"additive_without_intercept", [] { return without_intercept(kAdditive.build()); }};
// Eleven blocks: more than the unrolled loops take; the first covariate
// sorted (long runs of rows in one group), the third a copy of the second.
const FormsCase kElevenBlocks{"additive_eleven_blocks", [] {
                                Matrix x = test::random_matrix(900, 11, 44);
                                Vector first = x.col(0);
                                std::sort(first.data(), first.data() + first.size());
                                x.col(0) = first;
                                x.col(2) = x.col(1);
                                std::vector<TermSpec> terms;
                                for (u64 j = 0; j < 11; ++j) terms.push_back(term::Cr{j, 12 + j % 3});
                                return build_additive_design(terms, x).value();
                              }};
// Six and seven blocks: the most whose c terms the row sweep adds as it
// goes, and the fewest it adds in a pass of their own (both unrolled).  The
// seven need sixteen columns or more each for the design to carry its row
// structure.
FormsCase blocks_of_cr(const char* name, u64 count, u64 k, std::uint64_t seed) {
  return {name, [count, k, seed] {
            Matrix x = test::random_matrix(800, static_cast<Index>(count), seed);
            Vector first = x.col(0);
            std::sort(first.data(), first.data() + first.size());
            x.col(0) = first;
            std::vector<TermSpec> terms;
            for (u64 j = 0; j < count; ++j) terms.push_back(term::Cr{j, k + j % 4});
            return build_additive_design(terms, x).value();
          }};
}
const FormsCase kSixBlocks = blocks_of_cr("additive_six_blocks", 6, 9, 46);
const FormsCase kSevenBlocks = blocks_of_cr("additive_seven_blocks", 7, 17, 47);
const FormsCase kElevenWeights{"additive_eleven_blocks_weights_read",
                               [] { return weights_read(kElevenBlocks.build()); }};
// Some blocks' weights stored, the others' formed from their offsets.
const FormsCase kAdditiveMixed{"additive_weights_of_one_block_read",
                               [] { return weights_read(kAdditive.build(), {1}); }};
const FormsCase kElevenMixed{"additive_eleven_blocks_weights_of_four_read",
                             [] { return weights_read(kElevenBlocks.build(), {0, 4, 5, 10}); }};

INSTANTIATE_TEST_SUITE_P(Designs, SpanRowFormsTest,
                         ::testing::Values(kCr, kCrStable, kAdditive, kAdditiveWeights, kAdditiveMixed, kNoIntercept,
                                           kSixBlocks, kSevenBlocks, kElevenBlocks, kElevenWeights, kElevenMixed),
                         [](const auto& info) { return info.param.name; });

TEST(SpanRowForms, MisuseIsAnInternalFault) {
  const Design design =
      build_additive_design({term::Cr{0, 20}, term::Cr{1, 19}}, test::random_matrix(60, 2, 45)).value();
  ASSERT_NE(design.local_span, nullptr);
  const LocalSpanDesign& span = *design.local_span;
  const Index p = span.p;
  EXPECT_THROW(SpanRowForms(span, Matrix::Zero(p - 1, p - 1)), InternalFault);
  EXPECT_THROW(SpanRowForms(span, Matrix::Zero(p, p + 1)), InternalFault);
  // Two vectors per group: not a structure of blocks of four.
  LocalSpanDesign narrow = span;
  test::store_weights(narrow.blocks[0], narrow.n);
  narrow.blocks[0].span = 2;
  narrow.blocks[0].weights = Matrix(narrow.blocks[0].weights.leftCols(2));
  narrow.blocks[0].tables = Matrix(narrow.blocks[0].tables.leftCols(2 * narrow.blocks[0].width));
  EXPECT_FALSE(span_system_fits(narrow));
  EXPECT_THROW(SpanRowForms(narrow, Matrix::Zero(p, p)), InternalFault);
  // Arrays shorter than the rows.
  LocalSpanDesign short_groups = span;
  short_groups.blocks[1].group.pop_back();
  EXPECT_THROW(SpanRowForms(short_groups, Matrix::Zero(p, p)), InternalFault);
  LocalSpanDesign short_offsets = span;
  short_offsets.blocks[0].offsets.conservativeResize(30);
  EXPECT_THROW(SpanRowForms(short_offsets, Matrix::Zero(p, p)), InternalFault);
  // Both forms of weights in one block, and neither.
  LocalSpanDesign both = span;
  test::store_weights(both.blocks[1], both.n);
  both.blocks[1].offsets = span.blocks[1].offsets;
  EXPECT_THROW(SpanRowForms(both, Matrix::Zero(p, p)), InternalFault);
  LocalSpanDesign neither = span;
  neither.blocks[0].offsets.resize(0);
  EXPECT_THROW(SpanRowForms(neither, Matrix::Zero(p, p)), InternalFault);

  SpanRowForms forms(span, Matrix::Identity(p, p));
  Vector h(60);
  EXPECT_THROW(forms.rows(-1, 2, nullptr, h.data()), InternalFault);
  EXPECT_THROW(forms.rows(50, 11, nullptr, h.data()), InternalFault);
  EXPECT_THROW(forms.rows(0, -1, nullptr, h.data()), InternalFault);
}

}  // namespace
}  // namespace quarn
