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

// Four weights per row, the powers of the row's offset.
LocalSpanDesign power_design() {
  const Vector offsets = Vector::LinSpaced(3, 0.1, 0.9);
  Matrix weights(3, 4);
  for (Index i = 0; i < 3; ++i) {
    const double s = offsets[i];
    weights.row(i) << 1.0, s, s * s, s * s * s;
  }
  LocalSpanDesign d = three_rows(Matrix::Ones(2, 8), {0, 1, 1}, std::move(weights));
  d.blocks[0].offsets = offsets;
  return d;
}

TEST(LocalSpan, OffsetsMustGiveTheWeights) {
  check_local_span(power_design());
  struct Case {
    const char* what;
    void (*spoil)(LocalSpanDesign&);
  };
  const Case cases[] = {
      {"a weight one ulp off its power",
       [](LocalSpanDesign& d) { d.blocks[0].weights(1, 2) = std::nextafter(d.blocks[0].weights(1, 2), 1.0); }},
      {"first weight not one", [](LocalSpanDesign& d) { d.blocks[0].weights(2, 0) = 0.5; }},
      {"short offsets", [](LocalSpanDesign& d) { d.blocks[0].offsets.resize(2); }},
  };
  for (const Case& c : cases) {
    LocalSpanDesign d = power_design();
    c.spoil(d);
    EXPECT_THROW(check_local_span(d), InternalFault) << c.what;
  }
  LocalSpanDesign two = small_design();  // two vectors per group: no powers to hold
  two.blocks[0].offsets = Vector::Zero(3);
  EXPECT_THROW(check_local_span(two), InternalFault);
}

}  // namespace
}  // namespace quarn
