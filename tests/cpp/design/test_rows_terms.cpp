// Prediction rows of the tensor, thin-plate and parametric predictors, alone
// and inside additive models.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "basis/cr_basis.hpp"
#include "design/additive.hpp"
#include "design/constraints.hpp"
#include "design/rows.hpp"
#include "design/rows_terms.hpp"
#include "design/tensor.hpp"
#include "design/tps.hpp"

namespace quarn {
namespace {

// Tests the rows of tensor, thin-plate and parametric predictors against three references: the
// design or block built along with the predictor, products worked out here from the margin bases,
// and exact error texts. The usual path is to draw covariates, build a term or a whole model, take
// its stored predictor and evaluate that at the same or other points, in some tests after changing
// one stored field. predictor_design_rows is the entry that accepts any kind, while tensor_rows,
// tensor_multi_rows, tps_rows and parametric_rows are also called directly. The table-driven tests
// at the start and end share their bodies across many models and errors.
Matrix covariates(Index n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix x(n, 4);
  for (Index i = 0; i < n; ++i) {
    // The three random columns are drawn in turn from one generator, so adding or moving a draw
    // changes the values of the other columns too.
    x(i, 0) = u(gen);
    x(i, 1) = 4.0 * u(gen) - 2.0;
    // The ranges differ on purpose of scale: [0, 1), [-2, 2) and [0, 100), so mixing up two
    // columns gives clearly different rows.
    x(i, 2) = 100.0 * u(gen);
    // Cycles through 0, 1, 2, which gives the random effect in the mixed model three repeated
    // levels.
    x(i, 3) = static_cast<double>(i % 3);
  }
  return x;
}

std::vector<MarginBasis> cr_margins(std::size_t m) { return std::vector<MarginBasis>(m, MarginBasis::Cr); }

// The name becomes part of the test's name, so it must be unique in the suite and hold only
// letters, digits and underscores.
struct ModelCase {
  const char* name;
  std::vector<TermSpec> terms;
};

class RebuildTest : public ::testing::TestWithParam<ModelCase> {};

// The stored predictor rebuilds the design matrix at the fitting covariates
// exactly: builder and rows share one evaluation path.
TEST_P(RebuildTest, RowsAtTrainingDataEqualDesign) {
  const ModelCase& c = GetParam();
  // At n = 12 some models have more columns than rows: te_multi alone has a product of 3 · 4 · 5 =
  // 60 columns before centring. Rebuilding the rows does not need a full-rank design.
  for (const Index n : {Index{12}, Index{300}, Index{600}}) {  // one block, and several row blocks
    const Matrix x = covariates(n, 3);
    const Design d = build_additive_design(c.terms, x).value();
    const Matrix rows = predictor_design_rows(d.predictor, x).value();
    // The shapes are asserted first because Eigen's == requires operands of equal size.
    ASSERT_EQ(rows.rows(), d.x.rows()) << c.name;
    ASSERT_EQ(rows.cols(), d.x.cols()) << c.name;
    EXPECT_EQ(rows, d.x) << c.name << " n=" << n;

    // No rows: the same width.
    const Matrix none = predictor_design_rows(d.predictor, Matrix(0, 4)).value();
    EXPECT_EQ(none.rows(), 0);
    EXPECT_EQ(none.cols(), d.x.cols()) << c.name;
  }
}

// The mixed model sets eight kinds of term side by side, with covariates shared between terms and
// column lists out of order, such as {2, 0}. A wrong width or offset in one block would therefore
// displace the blocks after it.
INSTANTIATE_TEST_SUITE_P(
    Models, RebuildTest,
    ::testing::Values(ModelCase{"te", {term::Tensor{0, 2, 4, 5}}},
                      ModelCase{"te_multi", {term::TensorMulti{{2, 0, 1}, {3, 4, 5}, cr_margins(3)}}},
                      ModelCase{"ti", {term::TensorInteraction{{1, 2}, {5, 4}, cr_margins(2)}}},
                      ModelCase{"tp", {term::Tps{{0, 1, 2}, 9}}},
                      ModelCase{"parametric", {term::Parametric{3}}},
                      ModelCase{"mixed", {term::Cr{0, 5}, term::Tensor{1, 2, 3, 4}, term::Re{3}, term::Parametric{1},
                                          term::TensorInteraction{{0, 1, 2}, {3, 3, 4}, cr_margins(3)},
                                          term::CrStable{2, 6}, term::Tps{{2, 0}, 7},
                                          term::TensorMulti{{0, 2}, {3, 3}, cr_margins(2)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The top-level row builders give [1 | block] of their own term builder.
TEST(TermRows, TopLevelRowsEqualTermBlocks) {
  const Matrix x = covariates(50, 4);
  const TensorTerm te = build_tensor_term(x, 1, 0, 5, 3).value();
  // The 3 is the number of margins, matching the two lists, and true asks for the interaction form
  // with centred margins.
  const TensorMultiTerm ti = build_tensor_multi_term(x, {0, 1, 2}, {3, 4, 3}, 3, true).value();
  const TpsTerm tp = build_tps_term(x, {0, 2}, 6).value();
  const std::vector<std::pair<Matrix, Matrix>> pairs = {
      {tensor_rows(te.predictor, x).value(), te.block},
      {tensor_multi_rows(ti.predictor, x).value(), ti.block},
      {tps_rows(tp.predictor, x).value(), tp.block},
  };
  for (const auto& [rows, block] : pairs) {
    // A term's block carries no intercept; the row functions put it in front, hence one column
    // more.
    ASSERT_EQ(rows.cols(), block.cols() + 1);
    EXPECT_TRUE(rows.col(0).isOnes());
    EXPECT_EQ(rows.rightCols(block.cols()), block);
  }
}

// A ti predictor saved with the product centred again (W x (W − 1), as ti
// terms were once built) keeps that centring: its rows are the product of
// the centred margins times the stored matrix, one column fewer than the
// product, and the rows of a new ti predictor are the product itself.
TEST(TermRows, TiRowsFollowTheStoredCentring) {
  const Matrix x = covariates(70, 8);
  const Matrix probe = covariates(25, 9);
  TensorMultiPredictor pred = build_tensor_multi_term(x, {2, 0}, {5, 4}, 2, true).value().predictor;
  // A single column of ones is the neutral start for the row-wise product, so the loop can treat
  // the first margin like the others.
  Matrix product = Matrix::Ones(probe.rows(), 1);
  // The same product at the fitting covariates, needed because the centring below comes from the
  // column sums of the fit and not from those of the probe points.
  Matrix fitted = Matrix::Ones(x.rows(), 1);
  for (std::size_t i = 0; i < 2; ++i) {
    const CrBasis basis = check_cr_knots(pred.knots[i]).value();
    const Index col = static_cast<Index>(pred.cols[i]);
    // The margins must be multiplied in stored order, since that order fixes which product column
    // is which. The dereference relies on a ti predictor having a centring for each margin.
    product = row_tensor_product(product, cr_basis_matrix(basis, probe.col(col)) * *pred.margin_centrings[i]);
    fitted = row_tensor_product(fitted, cr_basis_matrix(basis, x.col(col)) * *pred.margin_centrings[i]);
  }
  const Matrix whole = tensor_multi_rows(pred, probe).value();
  // Centring takes one column from each margin, 5 to 4 and 4 to 3, so the product has 4 · 3 = 12
  // columns besides the intercept.
  ASSERT_EQ(whole.cols(), 1 + 12);
  EXPECT_LE((whole.rightCols(12) - product).cwiseAbs().maxCoeff(), 1e-13);

  // One sum-to-zero constraint on 12 columns leaves an 12 x 11 matrix, so the stored shape alone
  // tells this form from the square one.
  pred.centring = constraint_null_space(column_sums(fitted));
  ASSERT_EQ(pred.centring.cols(), 11);
  const Matrix centred = tensor_multi_rows(pred, probe).value();
  ASSERT_EQ(centred.cols(), 1 + 11);
  EXPECT_TRUE(centred.col(0).isOnes());
  EXPECT_LE((centred.rightCols(11) - product * pred.centring).cwiseAbs().maxCoeff(), 1e-13);
}

TEST(TermRows, ParametricReadsColumnZero) {
  Matrix x{{2.0, 5.0}, {-1.0, 6.0}};
  // The predictor holds 4 although x has just two columns: rows are read from column 0 whatever
  // that number is. The values 5 and 6 must not appear.
  const Matrix rows = parametric_rows(ParametricPredictor{4}, x).value();
  EXPECT_EQ(rows, (Matrix{{1.0, 2.0}, {1.0, -1.0}}));
  EXPECT_EQ(predictor_design_rows(Predictor{ParametricPredictor{4}}, x).value(), rows);
  // With no rows there is nothing to read, so even a matrix without columns gives the full width
  // of intercept and covariate.
  EXPECT_EQ(parametric_rows(ParametricPredictor{}, Matrix(0, 0)).value().cols(), 2);
}

// A stored xp_a multiplies margin a's basis from the right.
TEST(TermRows, StoredMarginProjectionIsApplied) {
  const Matrix x = covariates(40, 5);
  TensorPredictor pred = build_tensor_term(x, 0, 1, 4, 3).value().predictor;
  Matrix xp(4, 4);
  // Filled row by row. The matrix is not symmetric, so using its transpose would give different
  // rows.
  xp << 1, 2, 0, 0, 0, 1, 0, 3, 1, 0, 1, 0, 0, 0, -1, 1;
  pred.xp_a = xp;
  const Matrix rows = tensor_rows(pred, x).value();
  const Matrix ba = cr_basis_matrix(check_cr_knots(pred.knots_a).value(), x.col(0)) * xp;
  // Margin b keeps its plain basis, as no xp_b is set here; the projection of one margin must not
  // touch the other.
  const Matrix bb = cr_basis_matrix(check_cr_knots(pred.knots_b).value(), x.col(1));
  const Matrix expected = row_tensor_product(ba, bb) * pred.centring;
  // Margins of 4 and 3 knots give 12 product columns and centring leaves 11; taking the right 11
  // skips the intercept.
  EXPECT_LE((rows.rightCols(11) - expected).cwiseAbs().maxCoeff(), 1e-12);
}

// Beyond the knots every margin continues linearly, so second differences
// along one covariate vanish there; no error is raised.
TEST(TermRows, TensorRowsExtrapolateLinearly) {
  const Matrix x = covariates(60, 6);
  const TensorMultiTerm t = build_tensor_multi_term(x, {0, 1}, {4, 4}, 2, false).value();
  // The margin has four knots, so index 3 is the last.
  const double last = t.predictor.knots[0][3];
  Matrix probe(3, 4);
  probe.setZero();
  for (Index i = 0; i < 3; ++i) {
    // The points lie 0.5, 1.0 and 1.5 beyond the last knot: evenly spaced, as a second difference
    // requires, and all on the outer line.
    probe(i, 0) = last + 0.5 * static_cast<double>(i + 1);
    // The other covariate stays fixed. If both moved beyond their knots, the product of two linear
    // functions would be quadratic and its second difference would not vanish.
    probe(i, 1) = 0.3;
  }
  const Matrix rows = tensor_multi_rows(t.predictor, probe).value();
  const Matrix second = rows.row(2) - 2.0 * rows.row(1) + rows.row(0);
  EXPECT_LE(second.cwiseAbs().maxCoeff(), 1e-12);
}

// The predictor is made by a function so that it is built inside the test body, from that test's
// covariates, and not while the cases are being registered.
struct RowsErrorCase {
  const char* name;
  std::function<Predictor(const Matrix&)> make;  // from the training covariates
  // With 4 all the covariates are passed on, so the error has to come from the stored fields; a
  // smaller number takes away columns the term reads.
  Index columns;                                 // of the matrix handed to the rows
  std::string message;
};

class RowsErrorTest : public ::testing::TestWithParam<RowsErrorCase> {};

TEST_P(RowsErrorTest, Message) {
  const RowsErrorCase& c = GetParam();
  const Matrix train = covariates(30, 7);
  // Built from all four columns before x is cut down, so that the build succeeds and only the
  // evaluation can fail.
  const Predictor pred = c.make(train);
  const Matrix x = train.leftCols(c.columns);
  const auto r = predictor_design_rows(pred, x);
  // Stops here on success, since there would be no error to read below.
  ASSERT_FALSE(r.ok()) << c.name;
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::InvalidParameter) << c.name;
  EXPECT_EQ(r.error().message(), c.message) << c.name;
}

// The margins have 4 and 5 knots, which gives the 20 product columns named in the messages below;
// unequal sizes also show which margin a message means.
Predictor te_of(const Matrix& x, u64 a, u64 b) { return build_tensor_term(x, a, b, 4, 5).value().predictor; }
// Gives every margin 4 knots and returns the concrete type, so that a case can change a field
// before wrapping it in a Predictor.
TensorMultiPredictor multi_of(const Matrix& x, std::vector<u64> cols, bool ti) {
  return build_tensor_multi_term(x, cols, std::vector<u64>(cols.size(), 4), cols.size(), ti).value().predictor;
}
TpsPredictor tps_of(const Matrix& x, std::vector<u64> cols) { return build_tps_term(x, cols, 6).value().predictor; }

INSTANTIATE_TEST_SUITE_P(
    Texts, RowsErrorTest,
    ::testing::Values(
        RowsErrorCase{"tensor_missing_column", [](const Matrix& x) { return te_of(x, 0, 3); }, 3,
                      "TensorPredictor: term reads columns (0, 3) but x has only 3 columns"},
        RowsErrorCase{"tensor_missing_first_column", [](const Matrix& x) { return te_of(x, 3, 1); }, 2,
                      "TensorPredictor: term reads columns (3, 1) but x has only 2 columns"},
        RowsErrorCase{"multi_first_missing_in_list_order",
                      [](const Matrix& x) { return Predictor{multi_of(x, {0, 3, 2}, false)}; }, 2,
                      "TensorMultiPredictor: term reads column 3 but x has only 2 columns"},
        RowsErrorCase{"tps_missing_column", [](const Matrix& x) { return Predictor{tps_of(x, {1, 3})}; }, 3,
                      "TpsPredictor: term reads column 3 but x has only 3 columns"},
        RowsErrorCase{"parametric_without_columns", [](const Matrix&) { return Predictor{ParametricPredictor{}}; },
                      0, "ParametricPredictor: x has no column 0 to read"},
        RowsErrorCase{"additive_second_term",
                      [](const Matrix& x) {
                        return build_additive_design({term::Tensor{0, 1, 3, 3}, term::Parametric{2}}, x)
                            .value()
                            .predictor;
                      },
                      2, "AdditivePredictor: term 1 expects column 2 but x has only 2 columns"},
        RowsErrorCase{"additive_tps_term",
                      [](const Matrix& x) {
                        // The additive predictor checks the columns of its terms itself, so the
                        // message names the term by its position from 0 and not the thin-plate
                        // kind.
                        return build_additive_design({term::Tps{{2, 0}, 5}}, x).value().predictor;
                      },
                      2, "AdditivePredictor: term 0 expects column 2 but x has only 2 columns"},
        RowsErrorCase{"bad_stored_knots_a",
                      [](const Matrix& x) {
                        TensorPredictor p = std::get<TensorPredictor>(te_of(x, 0, 1).value);
                        // Still four knots, so every stored shape fits and only the repeated 0.5
                        // is wrong.
                        p.knots_a = Vector{{0.0, 0.5, 0.5, 1.0}};
                        return Predictor{p};
                      },
                      4, "invalid stored knots_a: InvalidParameter(\"CR spline knots must be strictly increasing\")"},
        RowsErrorCase{"bad_stored_knots_b",
                      [](const Matrix& x) {
                        TensorPredictor p = std::get<TensorPredictor>(te_of(x, 0, 1).value);
                        // Two knots would also make the 20 x 19 centring unfit, but the knots are
                        // checked first and theirs is the message expected.
                        p.knots_b = Vector{{0.0, 1.0}};
                        return Predictor{p};
                      },
                      4, "invalid stored knots_b: InvalidParameter(\"CR spline needs k ≥ 3 (got 2)\")"},
        RowsErrorCase{"bad_stored_multi_knots",
                      [](const Matrix& x) {
                        TensorMultiPredictor p = multi_of(x, {0, 1}, true);
                        p.knots[1][2] = p.knots[1][1];
                        return Predictor{p};
                      },
                      4, "invalid stored knots: InvalidParameter(\"CR spline knots must be strictly increasing\")"},
        RowsErrorCase{"multi_without_margins",
                      [](const Matrix&) { return Predictor{TensorMultiPredictor{}}; }, 4,
                      "tensor must have >= 1 margin"},
        RowsErrorCase{"tensor_centring_shape",
                      [](const Matrix& x) {
                        TensorPredictor p = std::get<TensorPredictor>(te_of(x, 0, 1).value);
                        // The eval is needed because the right side is a view into the matrix
                        // being assigned, which is resized by the assignment.
                        p.centring = p.centring.leftCols(18).eval();
                        return Predictor{p};
                      },
                      4, "TensorPredictor: stored centring is 20 x 18, expected 20 x 19"},
        RowsErrorCase{"tensor_xp_b_shape",
                      [](const Matrix& x) {
                        TensorPredictor p = std::get<TensorPredictor>(te_of(x, 0, 1).value);
                        p.xp_b = Matrix::Identity(4, 4);
                        return Predictor{p};
                      },
                      4, "TensorPredictor: stored xp_b is 4 x 4, expected 5 x 5"},
        RowsErrorCase{"multi_margin_centring_shape",
                      [](const Matrix& x) {
                        TensorMultiPredictor p = multi_of(x, {0, 1}, true);
                        // A margin of 4 knots needs a centring that drops one column, 4 x 3; a
                        // square identity is not accepted as meaning no centring.
                        p.margin_centrings[1] = Matrix::Identity(4, 4);
                        return Predictor{p};
                      },
                      4, "TensorMultiPredictor: stored margin centring is 4 x 4, expected 4 x 3"},
        RowsErrorCase{"ti_centring_square_but_not_identity",
                      [](const Matrix& x) {
                        TensorMultiPredictor p = multi_of(x, {0, 1}, true);
                        // A square centring must equal the identity exactly: even 1e-300 off the
                        // diagonal is refused, so no tolerance applies.
                        p.centring(3, 4) = 1e-300;
                        return Predictor{p};
                      },
                      4, "TensorMultiPredictor: stored centring is 9 x 9 but not the identity"},
        RowsErrorCase{"ti_centring_shape",
                      [](const Matrix& x) {
                        TensorMultiPredictor p = multi_of(x, {0, 1}, true);
                        // Two margins of 3 centred columns give a product of 9. The centring may
                        // keep all 9 columns or drop one, but 7 fits neither form.
                        p.centring = p.centring.leftCols(7).eval();
                        return Predictor{p};
                      },
                      4, "TensorMultiPredictor: stored centring is 9 x 7, expected 9 x 8 or 9 x 9"},
        RowsErrorCase{"te_multi_product_must_be_centred",
                      [](const Matrix& x) {
                        TensorMultiPredictor p = multi_of(x, {0, 1}, false);
                        // The identity that a ti term may store is refused here: without centred
                        // margins the 4 · 4 = 16 product columns must lose one.
                        p.centring = Matrix::Identity(16, 16);
                        return Predictor{p};
                      },
                      4, "TensorMultiPredictor: stored centring is 16 x 16, expected 16 x 15"},
        RowsErrorCase{"multi_short_lists",
                      [](const Matrix& x) {
                        TensorMultiPredictor p = multi_of(x, {0, 1}, false);
                        p.margin_centrings.pop_back();
                        return Predictor{p};
                      },
                      4, "TensorMultiPredictor: stored knots and margin_centrings list 2 and 1 margins, expected 2"},
        RowsErrorCase{"tps_knot_columns",
                      [](const Matrix& x) {
                        TpsPredictor p = tps_of(x, {0, 1});
                        // Column 2 exists in x, so the column check passes and the mismatch with
                        // the two-column knots is what gets reported.
                        p.cols.push_back(2);
                        return Predictor{p};
                      },
                      4, "TpsPredictor: stored knots is 6 x 2, expected 6 x 3"},
        RowsErrorCase{"tps_rotation_shape",
                      [](const Matrix& x) {
                        TpsPredictor p = tps_of(x, {0, 1});
                        // Six knots call for a 6 x 6 rotation; dropping a row leaves 5 x 6, again
                        // with eval because source and target are the same matrix.
                        p.v_rot = p.v_rot.topRows(5).eval();
                        return Predictor{p};
                      },
                      4, "TpsPredictor: stored v_rot is 5 x 6, expected 6 x 6"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn
