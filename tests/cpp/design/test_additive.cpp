// The additive design: column placement, embedded penalties, null space and
// error precedence.
#include <gtest/gtest.h>

#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "core/interrupt.hpp"
#include "design/additive.hpp"
#include "design/single_smooth.hpp"
#include "design/tensor.hpp"

namespace quarn {
namespace {

// Columns 0–2 continuous on different ranges, column 3 a factor with 4 levels.
Matrix mixed_x(Index n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix x(n, 4);
  for (Index i = 0; i < n; ++i) {
    x(i, 0) = u(gen);
    x(i, 1) = 10.0 * u(gen) - 5.0;
    x(i, 2) = 0.01 * u(gen);
    x(i, 3) = static_cast<double>(i % 4) + 1.0;
  }
  return x;
}

std::vector<MarginBasis> cr_margins(std::size_t m) { return std::vector<MarginBasis>(m, MarginBasis::Cr); }

const AdditivePredictor& additive_of(const Design& d) { return std::get<AdditivePredictor>(d.predictor.value); }

// Every embedded penalty is symmetric and zero outside its term's columns (so
// row and column 0 are zero).
void expect_embedded(const Design& d, const std::vector<std::pair<u64, u64>>& ranges_per_penalty) {
  ASSERT_EQ(d.penalties.size(), ranges_per_penalty.size());
  const Index p = d.x.cols();
  for (std::size_t j = 0; j < d.penalties.size(); ++j) {
    const Matrix& s = d.penalties[j];
    ASSERT_EQ(s.rows(), p);
    ASSERT_EQ(s.cols(), p);
    EXPECT_LE((s - s.transpose()).cwiseAbs().maxCoeff(), 1e-12);
    const auto [first, end] = ranges_per_penalty[j];
    for (Index r = 0; r < p; ++r) {
      for (Index c = 0; c < p; ++c) {
        const bool inside = static_cast<u64>(r) >= first && static_cast<u64>(r) < end &&
                            static_cast<u64>(c) >= first && static_cast<u64>(c) < end;
        if (!inside) {
          ASSERT_EQ(s(r, c), 0.0) << "penalty " << j << " at " << r << "," << c;
        }
      }
    }
    EXPECT_GT(s.block(first, first, end - first, end - first).cwiseAbs().maxCoeff(), 0.0);
  }
}

TEST(AdditiveDesign, SingleParametricTerm) {
  const Matrix x = mixed_x(20, 1);
  const Design d = build_additive_design({term::Parametric{2}}, x).value();
  ASSERT_EQ(d.x.cols(), 2);
  EXPECT_TRUE(d.x.col(0).isOnes());
  EXPECT_EQ(d.x.col(1), x.col(2));
  EXPECT_TRUE(d.penalties.empty());
  EXPECT_TRUE(d.penalty_ranks.empty());
  EXPECT_TRUE(d.penalty_log_dets.empty());
  EXPECT_EQ(d.null_space_dim, 2u);
  const AdditivePredictor& pred = additive_of(d);
  ASSERT_EQ(pred.term_predictors.size(), 1u);
  EXPECT_EQ(std::get<ParametricPredictor>(pred.term_predictors[0].value).col, 0u);
  EXPECT_EQ(pred.cols_used, (std::vector<std::vector<u64>>{{2}}));
  EXPECT_EQ(pred.term_col_ranges, (std::vector<std::pair<u64, u64>>{{1, 2}}));
}

TEST(AdditiveDesign, CrThenRe) {
  const Matrix x = mixed_x(40, 2);
  const Design d = build_additive_design({term::Cr{0, 5}, term::Re{3}}, x).value();
  ASSERT_EQ(d.x.cols(), 9);
  const AdditivePredictor& pred = additive_of(d);
  EXPECT_EQ(pred.term_col_ranges, (std::vector<std::pair<u64, u64>>{{1, 5}, {5, 9}}));
  EXPECT_EQ(pred.cols_used, (std::vector<std::vector<u64>>{{0}, {3}}));
  expect_embedded(d, {{1, 5}, {5, 9}});
  EXPECT_EQ(d.penalties[1].block(5, 5, 4, 4), Matrix::Identity(4, 4));
  EXPECT_EQ(d.penalty_ranks, (std::vector<u64>{3, 4}));
  EXPECT_EQ(d.penalty_log_dets[1], 0.0);
  EXPECT_EQ(d.null_space_dim, 2u);  // intercept and the cr term's straight line
}

// The design writes the single-column terms' rows straight into its matrix:
// each term's columns are, bit for bit, the block its term builder returns
// (over more rows than one cache block, so that the writing order shows).
TEST(AdditiveDesign, TermColumnsAreTheTermBuildersBlocks) {
  const Matrix x = mixed_x(5000, 7);
  const Design d = build_additive_design({term::Cr{0, 7}, term::Parametric{2}, term::CrStable{1, 6}, term::Re{3},
                                          term::Tensor{0, 2, 4, 3}},
                                         x)
                       .value();
  const AdditivePredictor& pred = additive_of(d);
  auto cols = [&](std::size_t term) {
    const auto [first, end] = pred.term_col_ranges[term];
    return Matrix(d.x.middleCols(static_cast<Index>(first), static_cast<Index>(end - first)));
  };
  const CrTerm cr = build_cr_term(x, 0, 7).value();
  EXPECT_EQ(cols(0), cr.block);
  EXPECT_EQ(std::get<CrPredictor>(pred.term_predictors[0].value).centring, cr.centring);
  EXPECT_EQ(cols(1), Matrix(x.col(2)));
  const CrStableTerm stable = build_cr_stable_term(x, 1, 6).value();
  EXPECT_EQ(cols(2), stable.block);
  EXPECT_EQ(std::get<CrStablePredictor>(pred.term_predictors[2].value).reparam_v, stable.reparam_v);
  EXPECT_EQ(d.penalties[1].block(8, 8, 5, 5), stable.penalty);
  const ReTerm re = build_re_term(x, 3).value();
  EXPECT_EQ(cols(3), re.block);
  EXPECT_EQ(cols(4), build_tensor_term(x, 0, 2, 4, 3).value().block);
  EXPECT_TRUE(d.x.col(0).isOnes());
}

// T cr terms give T penalties, each of rank k − 2, and leave the intercept and
// one straight line per term unpenalised.
TEST(AdditiveDesign, SeveralCrTerms) {
  const Matrix x = mixed_x(60, 3);
  for (std::size_t t = 1; t <= 3; ++t) {
    std::vector<TermSpec> terms;
    std::vector<std::pair<u64, u64>> ranges;
    for (std::size_t j = 0; j < t; ++j) {
      terms.push_back(term::Cr{j, 6});
      ranges.emplace_back(1 + 5 * j, 6 + 5 * j);
    }
    const Design d = build_additive_design(terms, x).value();
    EXPECT_EQ(d.x.cols(), static_cast<Index>(1 + 5 * t));
    expect_embedded(d, ranges);
    EXPECT_EQ(d.penalty_ranks, std::vector<u64>(t, 4));
    EXPECT_EQ(d.null_space_dim, 1 + t);
    EXPECT_EQ(additive_of(d).term_col_ranges, ranges);
  }
}

// Tensor margins share their columns, so their ranks do not add: the null
// space is that of the summed penalty.
TEST(AdditiveDesign, NullSpaceOfTensorTerms) {
  struct Case {
    const char* name;
    std::vector<TermSpec> terms;
    u64 null_space_dim;
  };
  const std::vector<Case> cases = {
      // {1, x_a} ⊗ {1, x_b} minus the removed constant, plus the intercept.
      {"te_4x5", {term::Tensor{0, 1, 4, 5}}, 4},
      {"te_3x3", {term::Tensor{1, 2, 3, 3}}, 4},
      {"te_multi_4_5_6", {term::TensorMulti{{0, 1, 2}, {4, 5, 6}, cr_margins(3)}}, 8},
      {"te_and_cr", {term::Tensor{0, 1, 4, 5}, term::Cr{2, 6}}, 5},
      {"tps_adds_nothing", {term::Tps{{0, 1}, 8}, term::Parametric{2}}, 2},
      {"te_beside_cr", {term::Cr{2, 6}, term::Tensor{0, 1, 4, 5}}, 5},
      {"te_multi_beside_te", {term::Tensor{0, 1, 4, 5}, term::TensorMulti{{2, 3}, {3, 4}, cr_margins(2)}}, 7},
  };
  const Matrix x = mixed_x(100, 4);
  for (const Case& c : cases) {
    const Design d = build_additive_design(c.terms, x).value();
    EXPECT_EQ(d.null_space_dim, c.null_space_dim) << c.name;
  }
}

// Penalties on disjoint columns add their own ranks whatever their sizes: a
// cr term of a log-normal column (σ = 3, its penalty's eigenvalues spread over
// many orders of magnitude) beside a cr term of a uniform column leaves the
// intercept and one straight line per term.
TEST(AdditiveDesign, NullSpaceOfDisjointPenaltiesOfAnySize) {
  std::mt19937_64 gen(7);
  std::lognormal_distribution<double> wide(0.0, 3.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix x(10000, 2);
  for (Index i = 0; i < x.rows(); ++i) {
    x(i, 0) = wide(gen);
    x(i, 1) = u(gen);
  }
  const Design d = build_additive_design({term::Cr{0, 12}, term::Cr{1, 20}}, x).value();
  ASSERT_EQ(d.penalty_ranks.size(), 2u);
  EXPECT_EQ(d.penalty_ranks[1], 18u);
  EXPECT_EQ(d.null_space_dim, static_cast<u64>(d.x.cols()) - d.penalty_ranks[0] - d.penalty_ranks[1]);
}

// A design whose matrix or penalties cannot fit in memory is refused before
// any term is built, naming its sizes.
TEST(AdditiveDesign, RefusesDesignsThatCannotFitInMemory) {
  const Matrix x = mixed_x(50, 9);
  const auto r = build_additive_design({term::Cr{2, 5}, term::TensorMulti{{0, 1}, {100000, 100000}, cr_margins(2)}}, x);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::InvalidParameter);
  EXPECT_EQ(r.error().message(),
            "additive design of 50 x 10000000004 with 3 penalties of 10000000004 x 10000000004 is too large to "
            "allocate");
}

// A re term's width is its number of levels, counted before any term is
// built: the size refusal and the caller's check see the design's true p,
// and the caller's refusal ends the build before a later term's own error.
// The caller's check runs only where the build will decompose a penalty of
// order p; re identities and parametric columns need no decomposition.
TEST(AdditiveDesign, SizeChecksSeeEveryLevelBeforeAnyTermIsBuilt) {
  Matrix x = mixed_x(200, 4);
  for (Index i = 0; i < x.rows(); ++i) x(i, 2) = static_cast<double>(i % 150);  // 150 levels
  struct Case {
    std::vector<TermSpec> terms;
    DesignSize expected;
    bool checked;
  };
  const std::vector<Case> cases = {
      {{term::Re{2}, term::Parametric{1}}, {200, 152, 1}, false},
      {{term::Cr{0, 5}, term::Re{2}, term::Re{3}, term::Tensor{0, 1, 3, 3}}, {200, 1 + 4 + 150 + 4 + 8, 5}, true},
      // The cr term's own error would come first if the terms were built.
      {{term::Re{2}, term::Cr{0, 2}}, {200, 152, 2}, true},
  };
  for (const auto& c : cases) {
    std::vector<DesignSize> seen;
    const auto refuse = [&](const DesignSize& size) -> Status {
      seen.push_back(size);
      return QuarnError::invalid_parameter("refused");
    };
    const auto r = build_additive_design(c.terms, x, std::nullopt, refuse);
    if (!c.checked) {
      ASSERT_TRUE(r.ok());
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(static_cast<u64>(r.value().x.cols()), c.expected.cols);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "refused");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rows, c.expected.rows);
    EXPECT_EQ(seen[0].cols, c.expected.cols);
    EXPECT_EQ(seen[0].penalties, c.expected.penalties);
    // A check that passes changes nothing, and its p is the design's.
    if (c.expected.cols == 152) continue;
    u64 checked_p = 0;
    const Design with = build_additive_design(c.terms, x, std::nullopt, [&](const DesignSize& size) -> Status {
                          checked_p = size.cols;
                          return ok_status();
                        }).value();
    const Design without = build_additive_design(c.terms, x).value();
    EXPECT_EQ(checked_p, static_cast<u64>(with.x.cols()));
    EXPECT_EQ(with.x, without.x);
    EXPECT_EQ(with.penalty_ranks, without.penalty_ranks);
    EXPECT_EQ(with.penalty_log_dets, without.penalty_log_dets);
  }
  // A column the re term cannot read is reported by its builder, in order.
  Matrix bad = x;
  bad(7, 2) = std::numeric_limits<double>::quiet_NaN();
  const auto r = build_additive_design({term::Cr{0, 2}, term::Re{2}}, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "CR spline needs k ≥ 3 (got 2)");
  const auto r2 = build_additive_design({term::Re{2}, term::Cr{0, 2}}, bad);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "column 2 has a non-finite value at row 7");
}

TEST(AdditiveDesign, TensorPenaltiesShareTheirRange) {
  const Matrix x = mixed_x(80, 5);
  const Design d = build_additive_design(
      {term::Cr{2, 4}, term::Tensor{0, 1, 3, 4}, term::TensorMulti{{0, 1, 2}, {3, 3, 3}, cr_margins(3)},
       term::TensorInteraction{{1, 2}, {4, 5}, cr_margins(2)}},
      x).value();
  // Widths: 3, 11, 26, 12.
  const std::vector<std::pair<u64, u64>> ranges = {{1, 4}, {4, 15}, {15, 41}, {41, 53}};
  EXPECT_EQ(additive_of(d).term_col_ranges, ranges);
  EXPECT_EQ(additive_of(d).cols_used, (std::vector<std::vector<u64>>{{2}, {0, 1}, {0, 1, 2}, {1, 2}}));
  expect_embedded(d, {ranges[0], ranges[1], ranges[1], ranges[2], ranges[2], ranges[2], ranges[3], ranges[3]});
  EXPECT_EQ(d.penalty_ranks.size(), 8u);
  EXPECT_EQ(d.penalty_log_dets.size(), 8u);
  EXPECT_EQ(d.x.cols(), 53);
  EXPECT_TRUE(d.x.col(0).isOnes());
}

// A tp term's diagonal penalty has full rank k and log pseudo-determinant
// Σ log of its diagonal, even when coincident knot rows give a zero
// eigenvalue (its floor is checked with the term itself).
TEST(AdditiveDesign, TpsPenaltyHasFullRank) {
  Matrix x = mixed_x(30, 6);
  x.row(10) = x.row(0);  // rows 0 and 10 are both knots for k = 4 (rows 0, 10, 19, 29)
  const Design d = build_additive_design({term::Tps{{0, 1}, 4}}, x).value();
  ASSERT_EQ(d.penalties.size(), 1u);
  EXPECT_EQ(d.penalty_ranks[0], 4u);
  const Vector diag = d.penalties[0].diagonal().tail(4);
  EXPECT_GT(diag.minCoeff(), 0.0);
  EXPECT_TRUE(diag.allFinite());
  EXPECT_NEAR(d.penalty_log_dets[0], diag.array().log().sum(), 1e-12 * std::max(1.0, diag.array().log().abs().sum()));
  EXPECT_EQ(d.null_space_dim, 1u);
}

struct ErrorCase {
  const char* name;
  std::vector<TermSpec> terms;
  bool nan_in_column_1;
  std::string message;
};

class AdditiveErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(AdditiveErrorTest, FirstFailingCheckReports) {
  const ErrorCase& c = GetParam();
  Matrix x = mixed_x(30, 7);
  if (c.nan_in_column_1) x(12, 1) = std::numeric_limits<double>::infinity();
  const auto r = build_additive_design(c.terms, x);
  ASSERT_FALSE(r.ok()) << c.name;
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::InvalidParameter) << c.name;
  EXPECT_EQ(r.error().message(), c.message) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Precedence, AdditiveErrorTest,
    ::testing::Values(
        ErrorCase{"empty", {}, false, "Additive: terms list must be non-empty"},
        ErrorCase{"columns_before_any_builder", {term::Cr{0, 2}, term::Re{7}}, true,
                  "Additive term 1 reads column 7 but x has only 4 columns"},
        ErrorCase{"tensor_second_column", {term::Tensor{0, 4, 4, 4}}, false,
                  "Additive term 0 reads column 4 but x has only 4 columns"},
        ErrorCase{"tps_columns_in_list_order", {term::Cr{0, 4}, term::Tps{{1, 9, 5}, 6}}, false,
                  "Additive term 1 reads column 9 but x has only 4 columns"},
        ErrorCase{"columns_before_repeats", {term::Cr{0, 4}, term::Cr{0, 4}, term::Re{7}}, false,
                  "Additive term 2 reads column 7 but x has only 4 columns"},
        ErrorCase{"repeats_before_any_builder", {term::Cr{0, 2}, term::Re{3}, term::Cr{0, 2}}, true,
                  "Additive term 2 repeats term 0: the copies share their unpenalised part, so the "
                  "coefficients are not identifiable"},
        ErrorCase{"repeated_tensor", {term::Tensor{0, 1, 3, 4}, term::Cr{0, 4}, term::Tensor{0, 1, 3, 4}}, false,
                  "Additive term 2 repeats term 0: the copies share their unpenalised part, so the "
                  "coefficients are not identifiable"},
        ErrorCase{"repeated_ti", {term::TensorInteraction{{0, 1}, {4, 4}, cr_margins(2)}, term::Re{3},
                                  term::TensorInteraction{{0, 1}, {4, 4}, cr_margins(2)}},
                  false,
                  "Additive term 2 repeats term 0: the copies share their unpenalised part, so the "
                  "coefficients are not identifiable"},
        ErrorCase{"repeated_parametric", {term::Parametric{2}, term::Parametric{2}}, false,
                  "Additive term 1 repeats term 0: the copies share their unpenalised part, so the "
                  "coefficients are not identifiable"},
        ErrorCase{"builder_errors_unchanged", {term::Cr{0, 4}, term::Cr{2, 2}}, true,
                  "CR spline needs k ≥ 3 (got 2)"},
        ErrorCase{"first_builder_error_wins", {term::Tensor{1, 1, 4, 4}, term::Cr{0, 2}}, false,
                  "Tensor term must have distinct margin columns (got col_a == col_b == 1)"},
        ErrorCase{"non_finite_in_tensor_margin", {term::Cr{0, 4}, term::Tensor{0, 1, 3, 3}}, true,
                  "column 1 has a non-finite value at row 12"},
        ErrorCase{"non_finite_parametric", {term::Parametric{1}}, true, "column 1 has a non-finite value at row 12"},
        ErrorCase{"non_finite_tps", {term::Tps{{0, 1}, 5}}, true, "column 1 has a non-finite value at row 12"},
        ErrorCase{"tps_checks", {term::Parametric{0}, term::Tps{{0, 1}, 3}}, false,
                  "tp term of columns (0, 1) needs k > 3, more basis functions than its unpenalised constant "
                  "and 2 slopes; got k=3"},
        ErrorCase{"multi_checks", {term::TensorInteraction{{0, 1}, {4}, cr_margins(2)}}, false,
                  "n-margin tensor term: cols (2), k (1), bs (2) lengths must match"}),
    [](const auto& info) { return std::string(info.param.name); });

// A term penalised in every direction may be repeated: re and tp.
TEST(AdditiveDesign, RepeatsPenalisedInEveryDirectionAreBuilt) {
  const Matrix x = mixed_x(40, 9);
  const Design d =
      build_additive_design({term::Re{3}, term::Re{3}, term::Tps{{0, 1}, 6}, term::Tps{{0, 1}, 6}}, x).value();
  EXPECT_EQ(d.x.cols(), 1 + 4 + 4 + 6 + 6);
  EXPECT_EQ(d.null_space_dim, 1u);  // the intercept alone
}

// Largest relative distance of a column of `b` from the column span of `a`
// (a of full column rank, which is asserted through its smallest singular
// value), and the numerical rank of `a`.
double distance_from_span(const Matrix& a, const Matrix& b) {
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU);
  const Vector sv = svd.singularValues();
  EXPECT_GT(sv[sv.size() - 1], 1e-8 * sv[0]) << "the first design is not of full column rank";
  const Eigen::MatrixXd u = svd.matrixU();
  const Eigen::MatrixXd residual = b - u * (u.transpose() * b);
  double worst = 0.0;
  for (Index j = 0; j < b.cols(); ++j) worst = std::max(worst, residual.col(j).norm() / b.col(j).norm());
  return worst;
}

// The functional ANOVA decomposition spans the full tensor product: main
// effects plus ti interactions (each margin centred, the product used whole)
// hold every column of te over the same margins, with as many columns, for
// two margins and for three.
TEST(AdditiveDesign, MainEffectsAndTiInteractionsSpanTheTensorProduct) {
  Matrix x = mixed_x(600, 11);
  const auto ti = [](std::vector<u64> cols, std::vector<u64> k) {
    const std::size_t m = cols.size();
    return term::TensorInteraction{std::move(cols), std::move(k), cr_margins(m)};
  };
  {
    const Design anova = build_additive_design({term::Cr{0, 5}, term::Cr{1, 5}, ti({0, 1}, {5, 5})}, x).value();
    const Design te = build_additive_design({term::Tensor{0, 1, 5, 5}}, x).value();
    EXPECT_EQ(anova.x.cols(), 1 + 4 + 4 + 16);
    EXPECT_EQ(anova.x.cols(), te.x.cols());
    EXPECT_LE(distance_from_span(anova.x, te.x), 1e-9);
  }
  {
    const Design anova = build_additive_design({term::Cr{0, 4}, term::Cr{1, 4}, term::Cr{2, 4}, ti({0, 1}, {4, 4}),
                                                ti({0, 2}, {4, 4}), ti({1, 2}, {4, 4}), ti({0, 1, 2}, {4, 4, 4})},
                                               x)
                             .value();
    const Design te = build_additive_design({term::TensorMulti{{0, 1, 2}, {4, 4, 4}, cr_margins(3)}}, x).value();
    EXPECT_EQ(additive_of(anova).term_col_ranges.back(), (std::pair<u64, u64>{37, 64}));  // 27 = 3·3·3 columns
    EXPECT_EQ(anova.x.cols(), te.x.cols());
    EXPECT_LE(distance_from_span(anova.x, te.x), 1e-9);
  }
}

// The design build ends with Interrupted at whichever of its checks (between
// terms, the tensor term's row blocks, the design's row blocks and penalties)
// first sees the interruption; a poll that never answers yes changes nothing.
class InterruptedDesign : public ::testing::TestWithParam<int> {};

TEST_P(InterruptedDesign, EndsWithInterrupted) {
  const Matrix x = mixed_x(3000, 10);
  const std::vector<TermSpec> terms{term::Cr{0, 6}, term::Re{3}, term::Tensor{1, 2, 3, 3}};
  int polls = 0;
  const int yes_at = GetParam();
  InterruptScope scope([&] { return ++polls >= yes_at; }, InterruptScope::Clock::duration::zero());
  const auto r = build_additive_design(terms, x);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::Interrupted);
  EXPECT_EQ(polls, yes_at);
}

// p = 18: 3 terms (the te term's 12 blocks of 256 rows within the third),
// then 7 row blocks of the design (455 rows each), then 4 penalties (the te
// term has two); the first and last check of each loop.
INSTANTIATE_TEST_SUITE_P(AtEachLoop, InterruptedDesign, ::testing::Values(1, 3, 4, 15, 16, 22, 23, 26));

TEST(AdditiveDesign, APollThatAnswersNoChangesNothing) {
  const Matrix x = mixed_x(3000, 10);
  const std::vector<TermSpec> terms{term::Cr{0, 6}, term::Re{3}, term::Tensor{1, 2, 3, 3}};
  const Design plain = build_additive_design(terms, x).value();
  int polls = 0;
  InterruptScope scope([&] { return ++polls < 0; }, InterruptScope::Clock::duration::zero());
  const Design polled = build_additive_design(terms, x).value();
  EXPECT_GT(polls, 3);
  EXPECT_EQ(polled.x, plain.x);
  ASSERT_EQ(polled.penalties.size(), plain.penalties.size());
  for (std::size_t j = 0; j < plain.penalties.size(); ++j) EXPECT_EQ(polled.penalties[j], plain.penalties[j]);
  EXPECT_EQ(polled.penalty_ranks, plain.penalty_ranks);
  EXPECT_EQ(polled.penalty_log_dets, plain.penalty_log_dets);
}

// Two terms may read the same column.
TEST(AdditiveDesign, TermsMayShareAColumn) {
  const Matrix x = mixed_x(30, 8);
  const Design d = build_additive_design({term::Cr{0, 4}, term::Parametric{0}}, x).value();
  EXPECT_EQ(d.x.cols(), 5);
  EXPECT_EQ(d.x.col(4), x.col(0));
}

}  // namespace
}  // namespace quarn
