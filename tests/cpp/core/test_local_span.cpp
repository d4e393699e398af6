// The local-span record: its consistency check and its dense rows.
#include <gtest/gtest.h>

#include <cmath>

#include "core/fault.hpp"
#include "core/local_span.hpp"

namespace quarn {
namespace {

// Intercept plus one block of width 2 with span 2 and two groups.
LocalSpanDesign small_design() {
  LocalSpanDesign d;
  d.n = 3;
  d.p = 3;
  LocalSpanBlock b;
  b.offset = 1;
  b.width = 2;
  b.span = 2;
  b.tables.resize(2, 4);
  b.tables << 1, 2, 3, 4,  //
      5, 6, 7, 8;
  b.group = {0, 1, 0};
  b.weights.resize(3, 2);
  b.weights << 1, 0,  //
      0.5, 2,        //
      -1, 1;
  d.blocks.push_back(b);
  return d;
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

// Intercept plus one block of width 2 whose four weights per row are the
// powers of its offsets.
LocalSpanDesign power_design() {
  LocalSpanDesign d;
  d.n = 3;
  d.p = 3;
  LocalSpanBlock b;
  b.offset = 1;
  b.width = 2;
  b.span = 4;
  b.tables = Matrix::Ones(2, 8);
  b.group = {0, 1, 1};
  b.offsets = Vector::LinSpaced(3, 0.1, 0.9);
  b.weights.resize(3, 4);
  for (Index i = 0; i < 3; ++i) {
    const double s = b.offsets[i];
    b.weights.row(i) << 1.0, s, s * s, s * s * s;
  }
  d.blocks.push_back(b);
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
