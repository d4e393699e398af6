// The local-span record: its consistency check and its dense rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/fault.hpp"
#include "core/local_span.hpp"

namespace quarn {
namespace {

// Intercept plus one block of width 2 over three rows with the given tables
// (two groups), groups and weights.
LocalSpanDesign three_rows(Matrix tables, std::vector<std::int32_t> group, Matrix weights) {
  LocalSpanDesign d;
  d.n = 3;
  d.p = 3;
  LocalSpanBlock b;
  b.offset = 1;
  b.width = 2;
  b.span = weights.cols();
  b.tables = std::move(tables);
  b.group = std::move(group);
  b.weights = std::move(weights);
  d.blocks.push_back(std::move(b));
  return d;
}

// Span 2 and two groups.
LocalSpanDesign small_design() {
  Matrix tables(2, 4);
  tables << 1, 2, 3, 4,  //
      5, 6, 7, 8;
  Matrix weights(3, 2);
  weights << 1, 0,  //
      0.5, 2,       //
      -1, 1;
  return three_rows(std::move(tables), {0, 1, 0}, std::move(weights));
}

TEST(LocalSpan, WritesTheRowsItDescribes) {
  const LocalSpanDesign d = small_design();
  check_local_span(d);
  Matrix rows(2, 3);
  d.write(1, 2, rows.data());
  // row 1: group 1, 0.5·(5, 6) + 2·(7, 8); row 2: group 0, −(1, 2) + (3, 4)
  EXPECT_EQ(rows(0, 0), 1.0);
  EXPECT_DOUBLE_EQ(rows(0, 1), 16.5);
  EXPECT_DOUBLE_EQ(rows(0, 2), 19.0);
  EXPECT_EQ(rows(1, 0), 1.0);
  EXPECT_DOUBLE_EQ(rows(1, 1), 2.0);
  EXPECT_DOUBLE_EQ(rows(1, 2), 2.0);
}

TEST(LocalSpan, InconsistentRecordsAreFaults) {
  struct Case {
    const char* what;
    void (*spoil)(LocalSpanDesign&);
  };
  const Case cases[] = {
      {"group out of range", [](LocalSpanDesign& d) { d.blocks[0].group[2] = 2; }},
      {"negative group", [](LocalSpanDesign& d) { d.blocks[0].group[0] = -1; }},
      {"columns not covered", [](LocalSpanDesign& d) { d.p = 4; }},
      {"block past the end", [](LocalSpanDesign& d) { d.blocks[0].offset = 2; }},
      {"short weights", [](LocalSpanDesign& d) { d.blocks[0].weights.resize(2, 2); }},
      {"tables of the wrong width", [](LocalSpanDesign& d) { d.blocks[0].tables.resize(2, 3); }},
  };
  for (const Case& c : cases) {
    LocalSpanDesign d = small_design();
    c.spoil(d);
    EXPECT_THROW(check_local_span(d), InternalFault) << c.what;
  }
}

// Four weights per row, the powers of the row's offset: as offsets alone,
// or (`stored`) as the n × 4 weights they stand for.
LocalSpanDesign power_design(bool stored) {
  const Vector offsets = Vector::LinSpaced(3, -0.7, 1.3);
  Matrix weights(3, 4);
  for (Index i = 0; i < 3; ++i) {
    const double s = offsets[i];
    weights.row(i) << 1.0, s, s * s, s * s * s;
  }
  Matrix tables(2, 8);
  tables << 1, -2, 3, 0.5, -1, 4, 2, -3,  //
      0.25, 6, -5, 1, 7, -0.5, 3, 2;
  LocalSpanDesign d = three_rows(std::move(tables), {0, 1, 1}, stored ? std::move(weights) : Matrix());
  d.blocks[0].span = 4;
  if (!stored) d.blocks[0].offsets = offsets;
  return d;
}

// The rows of offsets are those of their powers stored: the same products
// in the same order.
TEST(LocalSpan, OffsetsStandForTheirPowers) {
  const LocalSpanDesign powers = power_design(false);
  const LocalSpanDesign stored = power_design(true);
  check_local_span(powers);
  check_local_span(stored);
  EXPECT_TRUE(powers.blocks[0].has_powers());
  EXPECT_FALSE(stored.blocks[0].has_powers());
  Matrix a(3, 3), b(3, 3);
  powers.write(0, 3, a.data());
  stored.write(0, 3, b.data());
  EXPECT_EQ(a, b);
  // row 2: s = 1.3, group 1: (0.25, 6) + s·(−5, 1) + s²·(7, −0.5) + s³·(3, 2)
  const double s = 1.3;
  EXPECT_NEAR(a(2, 1), 0.25 - 5 * s + 7 * s * s + 3 * s * s * s, 1e-13);
  EXPECT_NEAR(a(2, 2), 6 + s - 0.5 * s * s + 2 * s * s * s, 1e-13);
}

// A block holds exactly one form of weights, at its size.
TEST(LocalSpan, OneFormOfWeightsAtItsSize) {
  struct Case {
    const char* what;
    void (*spoil)(LocalSpanDesign&);
  };
  const Case cases[] = {
      {"neither offsets nor weights", [](LocalSpanDesign& d) { d.blocks[0].offsets.resize(0); }},
      {"both offsets and weights",
       [](LocalSpanDesign& d) { d.blocks[0].weights = power_design(true).blocks[0].weights; }},
      {"short offsets", [](LocalSpanDesign& d) { d.blocks[0].offsets.resize(2); }},
      {"long offsets", [](LocalSpanDesign& d) { d.blocks[0].offsets.resize(4); }},
      {"offsets of other than four vectors", [](LocalSpanDesign& d) {
         d.blocks[0].span = 2;
         d.blocks[0].tables.resize(2, 4);
       }},
      {"weights wider than the span", [](LocalSpanDesign& d) {
         d.blocks[0] = power_design(true).blocks[0];
         d.blocks[0].weights.resize(3, 5);
       }},
      {"short groups", [](LocalSpanDesign& d) { d.blocks[0].group.pop_back(); }},
  };
  for (const Case& c : cases) {
    LocalSpanDesign d = power_design(false);
    c.spoil(d);
    EXPECT_THROW(check_local_span(d), InternalFault) << c.what;
  }
  LocalSpanDesign two = small_design();  // stored weights and offsets besides
  two.blocks[0].offsets = Vector::Zero(3);
  EXPECT_THROW(check_local_span(two), InternalFault);
}

}  // namespace
}  // namespace quarn
