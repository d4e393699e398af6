// Design rows for new data from cr, cr_stable, re and additive predictors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "design/predictor.hpp"
#include "design/rows.hpp"
#include "design/design_test_support.hpp"
#include "design/single_smooth.hpp"

namespace quarn {
namespace {

using test::random_matrix;

// Checks that a stored predictor gives back the rows of the design it came with, and that it
// handles new, empty or malformed input as agreed. The builders supply a design and its predictor;
// rows_of evaluates the predictor and records a failure, while row_error demands an
// InvalidParameter error and hands back its text. Predictors filled in by hand serve where a
// stored invariant has to be broken. The random inputs take constant seeds, so repeated runs see
// the same data.
Matrix level_column(Index n, int levels, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> u(0, levels - 1);
  Matrix x(n, 1);
  // The levels lie on a grid of step 0.5 from -3.0: draw 0 gives -3.0 and draw 3 gives -1.5. These
  // values are exact in binary, so equal draws compare equal. A small n need not draw every level.
  for (Index i = 0; i < n; ++i) x(i, 0) = 0.5 * u(rng) - 3.0;
  return x;
}

// ASSERT macros need a void function, so a failure is recorded with EXPECT and a 0 x 0 matrix
// returned; the caller's own comparison then runs without touching the value of a failed result.
Matrix rows_of(const Predictor& p, const Matrix& x) {
  auto r = predictor_design_rows(p, x);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : Matrix();
}

// Sets the fields without a build step, so that a test can pair knots with a centring of any
// shape.
Predictor cr_predictor(Vector knots, Matrix centring) {
  CrPredictor p;
  p.knots = std::move(knots);
  p.centring = std::move(centring);
  return p;
}

Predictor cr_stable_predictor(Vector knots, Matrix centring, Matrix v) {
  CrStablePredictor p;
  p.knots = std::move(knots);
  p.centring = std::move(centring);
  p.reparam_v = std::move(v);
  return p;
}

// On unexpected success the empty string is returned, so the caller's text comparison fails as
// well.
std::string row_error(const Predictor& p, const Matrix& x) {
  auto r = predictor_design_rows(p, x);
  EXPECT_FALSE(r.ok());
  if (r.ok()) return "";
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::InvalidParameter);
  return r.error().message();
}

// Rows rebuilt from the stored predictor at the fitting covariates are the
// design matrix itself, for every single-smooth kind and several sizes.
TEST(PredictorRows, ReproduceTheFittingDesign) {
  for (Index n : {1, 7, 500, 3000}) {
    const Matrix x = random_matrix(n, 1, static_cast<unsigned>(n), -5.0, 5.0);
    // With n = 7 the requested k of 10 and 25 exceed the number of rows; the builds are still
    // expected to succeed.
    for (u64 k : {3, 10, 25}) {
      // Skips only the spline kinds: at n = 1 the random effect check below must still run.
      if (n < 3) continue;
      const Design cr = build_design_cr(x, k).value();
      EXPECT_TRUE(same_array(rows_of(cr.predictor, x), cr.x)) << "cr n=" << n << " k=" << k;
      const Design st = build_design_cr_stable(x, k).value();
      EXPECT_TRUE(same_array(rows_of(st.predictor, x), st.x)) << "cr_stable n=" << n << " k=" << k;
    }
    const Matrix lv = level_column(n, 9, static_cast<unsigned>(n) + 1);
    if (n == 1) {  // one row is one level, which the intercept already is
      EXPECT_FALSE(build_design_re(lv).ok());
      continue;
    }
    const Design re = build_design_re(lv).value();
    EXPECT_TRUE(same_array(rows_of(re.predictor, lv), re.x)) << "re n=" << n;
  }
}

TEST(PredictorRows, SingleColumnKindsReadColumnZeroOnly) {
  const Matrix fit = random_matrix(50, 1, 3);
  const Design cr = build_design_cr(fit, 6).value();
  const Design st = build_design_cr_stable(fit, 6).value();
  const Design re = build_design_re(level_column(50, 4, 5)).value();
  Matrix a = random_matrix(5, 3, 7);
  // A continuous random value would hardly ever equal a level, so row 1 is given the one that
  // level_column makes from draw 0.
  a(1, 0) = -3.0;  // the re level value
  Matrix b = a;
  b.rightCols(2) = random_matrix(5, 2, 8);
  // If any kind read past column 0, this NaN could spread into row 2 and the comparison with a
  // would fail.
  b(2, 2) = std::numeric_limits<double>::quiet_NaN();
  for (const Design* d : {&cr, &st, &re}) {
    EXPECT_TRUE(same_array(rows_of(d->predictor, a), rows_of(d->predictor, b)));
    EXPECT_TRUE(same_array(rows_of(d->predictor, a), rows_of(d->predictor, a.leftCols(1))));
  }
}

TEST(PredictorRows, EmptyAndColumnlessInputs) {
  const Design cr = build_design_cr(random_matrix(40, 1, 9), 5).value();
  const Design re = build_design_re(level_column(40, 3, 10)).value();
  for (const Design* d : {&cr, &re}) {
    // The count includes the intercept column, as the fitted design does.
    const Index p = d->x.cols();
    // n = 0 keeps p, with or without a column to read.
    for (Index cols : {0, 1, 4}) {
      const Matrix rows = rows_of(d->predictor, Matrix(0, cols));
      EXPECT_EQ(rows.rows(), 0);
      EXPECT_EQ(rows.cols(), p);
    }
  }
  // The column check depends on there being rows to evaluate: 0 x 0 input passes above, 2 x 0
  // input is an error.
  EXPECT_EQ(row_error(cr.predictor, Matrix(2, 0)), "CrPredictor: x has no column 0 to read");
  EXPECT_EQ(row_error(re.predictor, Matrix(2, 0)), "RePredictor: x has no column 0 to read");
}

TEST(PredictorRows, RandomEffectRowsForNewValues) {
  const Predictor p = RePredictor{{1, 2, 3}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Matrix x(7, 1);
  x << 2.5, 2, 7, 1, nan, inf, -inf;
  // A finite value of no level: the population level (a zero block row).
  Matrix expected(4, 4);
  // Column 0 is the intercept and columns 1 to 3 stand for the levels 1, 2 and 3. The value 2
  // therefore sets column 2, while 2.5 and 7 match no level and leave the block at zero.
  expected << 1, 0, 0, 0,  //
      1, 0, 1, 0,          //
      1, 0, 0, 0,          //
      1, 1, 0, 0;
  const Matrix rows = rows_of(p, x);
  // Only the finite rows can be compared with ==, because NaN is unequal to itself; the last three
  // rows are tested by isNaN.
  EXPECT_EQ(rows.topRows(4), expected);
  // No number, no group: the block row is NaN, so the prediction is too.
  EXPECT_TRUE((rows.bottomRows(3).col(0).array() == 1.0).all());
  EXPECT_TRUE(rows.bottomRows(3).rightCols(3).array().isNaN().all());
  // -0.0 meets the level 0.
  const Predictor zero = RePredictor{{0.0, 1.0}};
  Matrix z(1, 1);
  z << -0.0;
  // -0.0 and 0.0 compare equal but differ in their sign bit, so the level lookup has to go by
  // value and not by bits.
  EXPECT_EQ(rows_of(zero, z), (Matrix(1, 3) << 1, 1, 0).finished());
}

// Beyond the knots the rows continue along straight lines: second differences
// in x vanish, and the rows at the last knot join them continuously.
TEST(PredictorRows, CrExtrapolatesLinearly) {
  const Matrix fit = random_matrix(100, 1, 12, 0.0, 1.0);
  const Design cr = build_design_cr(fit, 7).value();
  const Vector& kn = std::get<CrPredictor>(cr.predictor.value).knots;
  for (double edge : {kn[0], kn[kn.size() - 1]}) {
    // Steps lead away from the knots: downwards from the first, upwards from the last. The exact
    // comparison works because edge is a copy of kn[0].
    const double dir = edge == kn[0] ? -1.0 : 1.0;
    Matrix x(4, 1);
    x << edge, edge + dir * 0.5, edge + dir * 1.0, edge + dir * 1.5;
    const Matrix r = rows_of(cr.predictor, x);
    // Rows 1 to 3 all lie outside the knots, so this tests the straight line alone.
    const Matrix second = r.row(1) - 2 * r.row(2) + r.row(3);
    EXPECT_LT(second.cwiseAbs().maxCoeff(), 1e-12);
    // Row 0 sits on the knot itself, so a jump between the inner curve and the outer line would
    // show here.
    const Matrix first = r.row(0) - 2 * r.row(1) + r.row(2);
    EXPECT_LT(first.cwiseAbs().maxCoeff(), 1e-12);
  }
}

TEST(PredictorRows, StoredPredictorsThatBreakTheirInvariants) {
  Vector bad(4);
  bad << 0, 0.5, 0.5, 1;
  const Matrix x = random_matrix(3, 1, 1);
  // The centring has the right shape for four knots, 4 x 3, which leaves the repeated knot 0.5 as
  // the only error.
  EXPECT_EQ(row_error(cr_predictor(bad, Matrix::Zero(4, 3)), x), "CR spline knots must be strictly increasing");
  EXPECT_EQ(row_error(cr_stable_predictor(Vector::LinSpaced(2, 0, 1), Matrix::Zero(2, 1), Matrix::Zero(1, 1)), x),
            "CR spline needs k ≥ 3 (got 2)");
  const Vector good = Vector::LinSpaced(5, 0, 1);
  EXPECT_EQ(row_error(cr_predictor(good, Matrix::Zero(4, 4)), x),
            "CrPredictor: stored centring is 4 x 4, expected 5 x 4");
  EXPECT_EQ(row_error(cr_predictor(good, Matrix::Zero(5, 5)), x),
            "CrPredictor: stored centring is 5 x 5, expected 5 x 4");
  // Here reparam_v already has the expected 4 x 4 shape and the centring is one column short; the
  // next check swaps the roles.
  EXPECT_EQ(row_error(cr_stable_predictor(good, Matrix::Zero(5, 3), Matrix::Zero(4, 4)), x),
            "CrStablePredictor: stored centring is 5 x 3, expected 5 x 4");
  EXPECT_EQ(row_error(cr_stable_predictor(good, Matrix::Zero(5, 4), Matrix::Zero(3, 4)), x),
            "CrStablePredictor: stored reparam_v is 3 x 4, expected 4 x 4");
}

// ---------------------------------------------------------------------------
// Additive predictors over single-column terms

TEST(AdditiveRows, NoTermsGiveTheInterceptColumn) {
  const Predictor p = AdditivePredictor{};
  for (Index cols : {0, 2}) {
    const Matrix r = rows_of(p, Matrix::Zero(4, cols));
    EXPECT_EQ(r, Matrix::Ones(4, 1));
  }
  EXPECT_EQ(rows_of(p, Matrix(0, 0)).cols(), 1);
}

TEST(AdditiveRows, EachTermGetsItsOwnColumn) {
  Matrix x = random_matrix(60, 3, 21);
  x.col(0) = level_column(60, 5, 22).col(0);
  const Design cr = build_design_cr(x.col(2), 6).value();
  const Design re = build_design_re(x.col(0)).value();
  AdditivePredictor add;
  add.term_predictors = {cr.predictor, re.predictor};
  // Term 0 reads column 2 and term 1 reads column 0, so taking the term's position for its column
  // would give other rows.
  add.cols_used = {{2}, {0}};
  // Ranges are half-open and start after the shared intercept: k = 6 leaves five cr columns, 1 to
  // 5, and the random effect begins at 6.
  add.term_col_ranges = {{1, 6}, {6, 6 + re.x.cols() - 1}};
  const Matrix r = rows_of(add, x);
  ASSERT_EQ(r.cols(), 1 + 5 + re.x.cols() - 1);
  EXPECT_TRUE((r.col(0).array() == 1.0).all());
  EXPECT_TRUE(same_array(Matrix(r.middleCols(1, 5)), Matrix(cr.x.rightCols(5))));
  EXPECT_TRUE(same_array(Matrix(r.rightCols(re.x.cols() - 1)), Matrix(re.x.rightCols(re.x.cols() - 1))));
}

TEST(AdditiveRows, ErrorsComeInTermOrder) {
  const Matrix x = random_matrix(10, 2, 31);
  const Predictor cr = build_design_cr(x.col(0), 4).value().predictor;
  Vector bad(3);
  bad << 1, 0, 2;
  const Predictor broken = cr_predictor(bad, Matrix::Zero(3, 2));

  AdditivePredictor second_reads_2;
  second_reads_2.term_predictors = {cr, cr};
  second_reads_2.cols_used = {{0}, {2}};
  second_reads_2.term_col_ranges = {{1, 4}, {4, 7}};
  EXPECT_EQ(row_error(second_reads_2, x), "AdditivePredictor: term 1 expects column 2 but x has only 2 columns");

  // An error while evaluating an earlier term is reported instead of a later
  // term's column error.
  AdditivePredictor first_broken = second_reads_2;
  // Both terms are now in error, term 0 by its knots and term 1 by its column; the first one must
  // be reported.
  first_broken.term_predictors[0] = broken;
  EXPECT_EQ(row_error(first_broken, x), "CR spline knots must be strictly increasing");

  AdditivePredictor short_lists = second_reads_2;
  short_lists.cols_used.pop_back();
  EXPECT_EQ(row_error(short_lists, x), "AdditivePredictor: stored lists hold 2 term predictors but 1 column lists");

  AdditivePredictor no_column = second_reads_2;
  no_column.cols_used[1].clear();
  EXPECT_EQ(row_error(no_column, x), "AdditivePredictor: term 1 reads no column");

  AdditivePredictor nested;
  nested.term_predictors = {cr, Predictor(AdditivePredictor{})};
  nested.cols_used = {{0}, {0}};
  nested.term_col_ranges = {{1, 4}, {4, 4}};
  EXPECT_EQ(row_error(nested, x), "AdditivePredictor: term 1 is itself an additive predictor");
}

// ---------------------------------------------------------------------------
// The record itself

TEST(PredictorRecord, VariantOrderAndCopies) {
  // These numbers pin the order of the variant's alternatives, so inserting or moving a kind fails
  // here.
  EXPECT_EQ(Predictor(CrPredictor{}).index(), 0u);
  EXPECT_EQ(Predictor(RePredictor{}).index(), 1u);
  EXPECT_EQ(Predictor(CrStablePredictor{}).index(), 2u);
  EXPECT_EQ(Predictor(AdditivePredictor{}).index(), 3u);
  EXPECT_EQ(Predictor(TensorPredictor{}).index(), 4u);
  EXPECT_EQ(Predictor(TensorMultiPredictor{}).index(), 5u);
  EXPECT_EQ(Predictor(TpsPredictor{}).index(), 6u);
  EXPECT_EQ(Predictor(ParametricPredictor{}).index(), 7u);

  const Matrix x = random_matrix(30, 2, 41);
  AdditivePredictor add;
  add.term_predictors = {build_design_cr_stable(x.col(0), 5).value().predictor,
                         build_design_re(level_column(30, 3, 42)).value().predictor};
  add.cols_used = {{0}, {1}};
  add.term_col_ranges = {{1, 5}, {5, 8}};
  const Predictor original = add;
  Predictor copy = original;
  EXPECT_TRUE(copy == original);
  // Changes one number deep inside a nested term. Were the storage shared, the original would
  // change too and the two would still compare equal.
  std::get<CrStablePredictor>(std::get<AdditivePredictor>(copy.value).term_predictors[0].value).reparam_v(1, 1) += 0.25;
  EXPECT_FALSE(copy == original);
  // Both hold default values, so it is the kind alone that makes them unequal.
  EXPECT_FALSE(Predictor(CrPredictor{}) == Predictor(CrStablePredictor{}));
}

}  // namespace
}  // namespace quarn
