// The row structure the cr, cr_stable and all-cr additive designs carry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/fault.hpp"
#include "design/additive.hpp"
#include "design/design_test_support.hpp"
#include "design/single_smooth.hpp"

namespace quarn {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();


// Largest |described − stored| over the sum size of the entry's terms.  The
// stored entry is the same cubic evaluated by Horner's rule in the unscaled
// offset; both evaluations (and the offset's division by the interval
// width) make a few roundings each, so a handful of ε relative to the terms'
// sum size bounds the difference.
double described_row_error(const Design& design) {
  const LocalSpanDesign& span = *design.local_span;
  const Index n = span.n, p = span.p;
  Matrix rows(n, p);
  span.write(0, n, rows.data());
  const Matrix size = test::magnitude_rows(span);
  double worst = 0.0;
  for (Index i = 0; i < n; ++i)
    for (Index j = 0; j < p; ++j) {
      const double bound = std::max(size(i, j), std::abs(design.x(i, j)));
      if (bound > 0.0) worst = std::max(worst, std::abs(rows(i, j) - design.x(i, j)) / bound);
    }
  return worst;
}

struct DesignCase {
  std::string name;
  std::function<Design()> build;
  Index blocks;
};

class LocalSpanDesignTest : public ::testing::TestWithParam<DesignCase> {};

TEST_P(LocalSpanDesignTest, DescribesTheStoredRows) {
  const Design design = GetParam().build();
  ASSERT_TRUE(design.local_span) << "no row structure";
  const LocalSpanDesign& span = *design.local_span;
  check_local_span(span);
  EXPECT_EQ(span.n, design.x.rows());
  EXPECT_EQ(span.p, design.x.cols());
  EXPECT_TRUE(span.intercept);
  ASSERT_EQ(static_cast<Index>(span.blocks.size()), GetParam().blocks);
  for (const LocalSpanBlock& b : span.blocks) {
    EXPECT_EQ(b.span, 4);
    // The weights are the offsets' powers, none stored.
    EXPECT_TRUE(b.has_powers());
    EXPECT_EQ(b.offsets.size(), span.n);
    EXPECT_EQ(b.weights.size(), 0);
    // The offsets into the intervals are scaled to [0, 1] (the fitting
    // rows are all inside the knots, end knots included).
    EXPECT_GE(b.offsets.minCoeff(), 0.0);
    EXPECT_LE(b.offsets.maxCoeff(), 1.0 + 4 * kEps);
  }
  EXPECT_LT(described_row_error(design), 16 * kEps);
}

Matrix with_end_knots_repeated(Matrix x) {
  // Several rows exactly at the first and last knot (the column's minimum
  // and maximum).
  for (Index i = 0; i < 6; ++i) x(i, 0) = i % 2 == 0 ? -2.0 : 5.0;
  return x;
}

INSTANTIATE_TEST_SUITE_P(
    Designs, LocalSpanDesignTest,
    ::testing::Values(
        DesignCase{"cr_k20", [] { return build_design_cr(test::random_matrix(3000, 1, 1), 20).value(); }, 1},
        DesignCase{"cr_stable_k10", [] { return build_design_cr_stable(test::random_matrix(800, 1, 2), 10).value(); }, 1},
        DesignCase{"cr_end_knots_repeated",
                   [] { return build_design_cr(with_end_knots_repeated(test::random_matrix(500, 1, 3, -2.0, 5.0)), 7).value(); },
                   1},
        // Fewer distinct values than knots: evenly spaced knots, empty intervals.
        DesignCase{"cr_few_values",
                   [] {
                     Matrix x(40, 1);
                     for (Index i = 0; i < 40; ++i) x(i, 0) = static_cast<double>(i % 4);
                     return build_design_cr(x, 9).value();
                   },
                   1},
        DesignCase{"cr_far_from_zero",
                   [] { return build_design_cr(test::random_matrix(600, 1, 4, 1e6, 1e6 + 3.0), 8).value(); }, 1},
        DesignCase{"additive_cr_stable_cr",
                   [] {
                     return build_additive_design({term::Cr{0, 20}, term::CrStable{2, 18}, term::Cr{1, 14}},
                                                  test::random_matrix(700, 3, 5, -1.0, 1.0))
                         .value();
                   },
                   3}),
    [](const auto& info) { return info.param.name; });

TEST(LocalSpanDesigns, RowsBeyondTheKnotsFollowTheTangentLines) {
  const Matrix fit_x = test::random_matrix(400, 1, 6, 0.0, 2.0);
  const CrBasis basis = place_knots(fit_x.col(0), 6, 0).value();
  const Matrix proj = Matrix::Identity(6, 6);
  const CrRowWriter writer(basis, proj);
  const double lo = basis.knots()[0], hi = basis.knots()[5];
  Vector v(7);
  v << lo - 3.0, lo - 1e-9, lo, 0.5 * (lo + hi), hi, hi + 1e-9, hi + 40.0;
  Matrix stored(7, 6);
  writer.write(v, stored.data(), 6, false);
  LocalSpanDesign span;
  span.n = 7;
  span.p = 6;
  span.intercept = false;
  span.blocks.push_back(writer.local_span_block(v, 0));
  check_local_span(span);
  const std::vector<std::int32_t> groups = span.blocks[0].group;
  EXPECT_EQ(groups, (std::vector<std::int32_t>{5, 5, 0, groups[3], 4, 6, 6}));
  Matrix rows(7, 6);
  span.write(0, 7, rows.data());
  const Matrix size = test::magnitude_rows(span);
  for (Index i = 0; i < 7; ++i)
    for (Index j = 0; j < 6; ++j)
      EXPECT_LE(std::abs(rows(i, j) - stored(i, j)), 16 * kEps * std::max(size(i, j), std::abs(stored(i, j))))
          << "row " << i << " column " << j;
}

// Rows written with their structure, in pieces from any row: the rows of
// `write` and the groups and offsets of local_span_block, bit for bit, for
// values inside, at and beyond the knots and NaN.
TEST(LocalSpanDesigns, RowsWrittenWithTheirStructureAreBothExactly) {
  const Matrix fit_x = test::random_matrix(300, 1, 9, -1.0, 3.0);
  const CrBasis basis = place_knots(fit_x.col(0), 8, 0).value();
  const Matrix proj = test::random_matrix(8, 9, 10, -1.0, 1.0);
  const CrRowWriter writer(basis, proj);
  const double lo = basis.knots()[0], hi = basis.knots()[7];
  Vector v = test::random_matrix(61, 1, 11, lo - 1.0, hi + 1.0).col(0);
  v[3] = lo;
  v[4] = hi;
  v[5] = std::numeric_limits<double>::quiet_NaN();
  const Index n = v.size(), q = writer.width();
  Matrix alone(n, q + 1), fused(n, q + 1);
  writer.write(v, alone.data() + 1, q + 1, true);
  const LocalSpanBlock want = writer.local_span_block(v, 1);
  LocalSpanBlock got = writer.local_span_tables(1, n);
  for (const auto& [first, count] : {std::pair<Index, Index>{17, 23}, {0, 17}, {40, 21}})
    writer.write(v.segment(first, count), fused.data() + first * (q + 1) + 1, q + 1, true, got, first);
  // NaN rows compare by their bits.
  EXPECT_EQ(std::memcmp(alone.data(), fused.data(), sizeof(double) * static_cast<std::size_t>(alone.size())), 0);
  EXPECT_EQ(got.group, want.group);
  EXPECT_EQ(std::memcmp(got.offsets.data(), want.offsets.data(), sizeof(double) * static_cast<std::size_t>(n)), 0);
  EXPECT_EQ(got.tables, want.tables);
  EXPECT_EQ(want.group[5], 7);  // NaN: the group below the first knot

  // Rows past the block's end, or a block of another writer: faults.
  EXPECT_THROW(writer.write(v.segment(40, 21), fused.data(), q + 1, true, got, 41), InternalFault);
  const CrRowWriter narrow(basis, Matrix(proj.leftCols(4)));
  LocalSpanBlock other = narrow.local_span_tables(1, n);
  EXPECT_THROW(writer.write(v, fused.data() + 1, q + 1, true, other, 0), InternalFault);
}

// The same data in other units (x → a·x + b) gives the same offsets (so
// weights) and tables: both are free of the column's units.  The knots and the offsets
// into the intervals are then computed from values of size |b|, so they
// carry rounding of about ε·|b|/h relative to an interval of width h.
TEST(LocalSpanDesigns, StructureDoesNotDependOnTheUnits) {
  const Matrix x = test::random_matrix(900, 1, 7);
  const Matrix moved = (x.array() * 2.5e4 - 1e4).matrix();
  const Design a = build_design_cr_stable(x, 12).value();
  const Design b = build_design_cr_stable(moved, 12).value();
  const LocalSpanBlock& sa = a.local_span->blocks[0];
  const LocalSpanBlock& sb = b.local_span->blocks[0];
  EXPECT_EQ(sa.group, sb.group);
  const double h = 1.0 / 11.0;  // about the interval width in the first units
  const double rel = 64 * kEps * (1.0 + 1e4 / 2.5e4) / h;
  EXPECT_LT((sa.offsets - sb.offsets).cwiseAbs().maxCoeff(), rel);
  EXPECT_LT((sa.tables - sb.tables).cwiseAbs().maxCoeff(), rel * sa.tables.cwiseAbs().maxCoeff());
}

TEST(LocalSpanDesigns, OtherDesignsHaveNone) {
  const Matrix x = test::random_matrix(200, 3, 8);
  EXPECT_FALSE(build_design_re((x.array() * 4).floor().matrix()).value().local_span);
  EXPECT_FALSE(build_streamed_design_cr(x, 6).value().local_span);
  EXPECT_FALSE(build_additive_design({term::Cr{0, 5}, term::Parametric{1}}, x).value().local_span);
  EXPECT_FALSE(build_additive_design({term::Cr{0, 5}, term::Tensor{1, 2, 3, 3}}, x).value().local_span);
  // Several very narrow cr terms: the structure would cost more than it saves.
  EXPECT_FALSE(build_additive_design({term::Cr{0, 5}, term::Cr{1, 5}, term::Cr{2, 5}}, x).value().local_span);
  EXPECT_TRUE(build_additive_design({term::Cr{0, 10}}, x).value().local_span);
  EXPECT_TRUE(build_additive_design({term::Cr{0, 10}, term::Cr{1, 10}, term::Cr{2, 10}}, x).value().local_span);
  EXPECT_TRUE(build_additive_design({term::Cr{0, 17}, term::Cr{1, 16}}, x).value().local_span);
}

}  // namespace
}  // namespace quarn
