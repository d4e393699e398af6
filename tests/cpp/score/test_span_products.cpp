// The criterion's products through a design's row structure against the same
// products from the stored rows: the pass over X on synthetic structures of
// every route, X·e, and whole evaluations (score, gradient, exact and working
// Hessian) of real designs read with and without their structure.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/fault.hpp"
#include "core/interrupt.hpp"
#include "core/local_span.hpp"
#include "design/additive.hpp"
#include "design/single_smooth.hpp"
#include "score/envelope/criterion_numerics.hpp"
#include "score/envelope/evaluation.hpp"
#include "score/envelope/span_products.hpp"
#include "score_test_support.hpp"

namespace quarn {
namespace {

using envelope_detail::ColMatrix;
using envelope_detail::leverage_pass;
using envelope_detail::LeveragePass;
using envelope_detail::pair_column;
using envelope_detail::SpanRoute;

constexpr double kEps = std::numeric_limits<double>::epsilon();

// A block by its width q, weights per row m and number of groups.
struct BlockShape {
  Index width;
  Index span;
  Index groups;
};

struct SpanCase {
  const char* name;
  bool intercept;
  std::vector<BlockShape> blocks;
  SpanRoute route;
  // Blocks of four weights per row hold them as the powers of an offset
  // (no weights stored).
  bool powers = false;
};

// A structure of random group vectors (entries on (−1, 1)), groups and
// weights, and its rows written out.
struct SpanInputs {
  LocalSpanDesign span;
  Matrix x;
};

SpanInputs random_span(Index n, const SpanCase& c, u64 seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  SpanInputs in;
  LocalSpanDesign& d = in.span;
  d.n = n;
  d.intercept = c.intercept;
  Index col = c.intercept ? 1 : 0;
  for (const BlockShape& s : c.blocks) {
    LocalSpanBlock b;
    b.offset = col;
    b.width = s.width;
    b.span = s.span;
    b.tables.resize(s.groups, s.span * s.width);
    for (Index i = 0; i < b.tables.size(); ++i) b.tables.data()[i] = u(rng);
    std::uniform_int_distribution<std::int32_t> g(0, static_cast<std::int32_t>(s.groups) - 1);
    b.group.resize(static_cast<std::size_t>(n));
    for (auto& gi : b.group) gi = g(rng);
    b.weights.resize(n, s.span);
    for (Index i = 0; i < b.weights.size(); ++i) b.weights.data()[i] = u(rng);
    if (c.powers && s.span == 4) {
      b.offsets.resize(n);
      for (Index i = 0; i < n; ++i) b.offsets[i] = u(rng);
      b.weights = Matrix();
    }
    col += s.width;
    d.blocks.push_back(std::move(b));
  }
  d.p = col;
  check_local_span(d);
  in.x.resize(n, d.p);
  d.write(0, n, in.x.data());
  return in;
}

// |got − want| ≤ k·ε·bound entry by entry, for `bound` the same quantity
// formed from absolute values (|X|, |A|, |v|, …): the rounding error of a sum
// of k products is at most about k·ε times the sum of their magnitudes, and
// both ways of forming it are such sums (k = the terms per sum on either
// way, the longer one counted).
template <class A, class B, class C>
void expect_within_rounding(const A& got, const B& want, const C& bound, double k, const std::string& what) {
  ASSERT_EQ(got.rows(), want.rows()) << what;
  ASSERT_EQ(got.cols(), want.cols()) << what;
  double worst = 0.0;
  for (Index r = 0; r < got.rows(); ++r)
    for (Index c = 0; c < got.cols(); ++c)
      worst = std::max(worst, std::abs(got(r, c) - want(r, c)) - k * kEps * bound(r, c));
  EXPECT_LE(worst, 0.0) << what;
}

class SpanPass : public ::testing::TestWithParam<SpanCase> {};

// Every output of the pass (leverages, X·B, c and, when asked for, the Gₖ and
// pair vectors) through the structure equals the pass over the stored rows
// to rounding, with K = 1, 3, 4, 6, 10 and 17 (the narrow kernel of X·B in four,
// eight and sixteen lanes, then past it), and the structure takes the stated
// route.
TEST_P(SpanPass, MatchesThePassOverTheStoredRows) {
  const SpanCase& c = GetParam();
  const Index n = 2 * envelope_detail::kPassRows + 37;
  const SpanInputs in = random_span(n, c, 17);
  const Index p = in.span.p;
  EXPECT_EQ(envelope_detail::span_route(&in.span), c.route);
  std::mt19937_64 rng(4);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const Matrix r = Matrix::Random(p, p);
  const Matrix a = r * r.transpose();
  Vector v(n);
  for (Index i = 0; i < n; ++i) v[i] = u(rng);
  const Matrix xa = in.x.cwiseAbs();
  const Matrix aa = a.cwiseAbs();
  const Vector va = v.cwiseAbs();
  // Terms per sum: a row's products (p, each from m terms) and sums over n rows.
  double row_terms = static_cast<double>(p);
  for (const LocalSpanBlock& b : in.span.blocks) row_terms += static_cast<double>(b.span * b.width);
  const double k_row = 4.0 * row_terms;
  const double k_sum = 4.0 * (row_terms + static_cast<double>(n));

  for (const Index kb : {Index{1}, Index{3}, Index{4}, Index{6}, Index{10}, Index{17}}) {
    SCOPED_TRACE(::testing::Message() << c.name << ", K = " << kb);
    const Matrix b = Matrix::Random(p, kb);
    const Matrix ba = b.cwiseAbs();
    const Matrix xba = xa * ba;
    Vector h_abs(n);
    for (Index i = 0; i < n; ++i) h_abs[i] = xa.row(i).dot(aa * xa.row(i).transpose());
    for (const bool grams : {true, false}) {
      const LeveragePass dense = leverage_pass(in.x, a, b, &v, grams);
      const LeveragePass by_span = leverage_pass(in.x, a, b, &v, grams, nullptr, &in.span);
      ASSERT_FALSE(by_span.interrupted);
      expect_within_rounding(by_span.h, dense.h, h_abs, k_row, "h");
      expect_within_rounding(by_span.xb, dense.xb, xba, k_row, "XB");
      const Vector c_abs = xa.transpose() * va.cwiseProduct(h_abs);
      expect_within_rounding(by_span.c, dense.c, c_abs, k_sum, "c");
      if (grams) {
        ASSERT_EQ(by_span.grams.size(), static_cast<std::size_t>(kb));
        for (Index j = 0; j < kb; ++j) {
          const Matrix g_abs = xa.transpose() * va.cwiseProduct(xba.col(j)).asDiagonal() * xa;
          expect_within_rounding(by_span.grams[j], dense.grams[j], g_abs, k_sum, "G" + std::to_string(j));
          EXPECT_EQ(by_span.grams[j], Matrix(by_span.grams[j].transpose()));
          for (Index l = j; l < kb; ++l) {
            const Vector q_abs = xa.transpose() * va.cwiseProduct(xba.col(j)).cwiseProduct(xba.col(l));
            expect_within_rounding(by_span.pairs.col(pair_column(j, l, kb)), dense.pairs.col(pair_column(j, l, kb)),
                                   q_abs, k_sum, "pair");
          }
        }
      } else {
        EXPECT_TRUE(by_span.grams.empty());
        EXPECT_EQ(by_span.pairs.size(), 0);
      }
    }
  }
  // X·e through the structure.
  const Vector e = Vector::Random(p);
  Vector xe;
  envelope_detail::span_times_vector(in.span, e, xe);
  expect_within_rounding(xe, Vector(in.x * e), Vector(xa * e.cwiseAbs()), k_row, "Xe");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SpanPass,
    ::testing::Values(SpanCase{"one block after the intercept", true, {{19, 4, 21}}, SpanRoute::SingleBlock},
                      SpanCase{"one block alone", false, {{12, 3, 7}}, SpanRoute::SingleBlock},
                      SpanCase{"three blocks after the intercept", true, {{12, 4, 9}, {10, 4, 8}, {14, 4, 11}},
                               SpanRoute::Rows},
                      SpanCase{"two blocks alone, wide", false, {{30, 4, 20}, {25, 2, 5}}, SpanRoute::Rows},
                      SpanCase{"blocks of offset powers", true, {{19, 4, 21}, {8, 4, 6}, {16, 4, 9}}, SpanRoute::Rows,
                               true},
                      SpanCase{"a wide and a narrow block", true, {{30, 4, 20}, {5, 2, 3}}, SpanRoute::Rows},
                      SpanCase{"one block of offset powers after the intercept", true, {{19, 4, 21}},
                               SpanRoute::SingleBlock, true},
                      SpanCase{"one block of offset powers alone", false, {{12, 4, 7}}, SpanRoute::SingleBlock, true},
                      SpanCase{"offset powers beside stored weights", true, {{30, 4, 20}, {5, 2, 3}}, SpanRoute::Rows,
                               true},
                      SpanCase{"blocks narrower than their weights", true, {{3, 4, 5}, {3, 4, 5}}, SpanRoute::Dense}),
    [](const ::testing::TestParamInfo<SpanCase>& info) {
      std::string s = info.param.name;
      std::replace_if(s.begin(), s.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
      return s;
    });

// The rows' products with a right-hand matrix alone, against Rᵀ·xᵢ from the
// written rows: widths that fill whole and half slices, weights per row
// from one to five, weights that are the powers of offsets, groups spread
// at random or all rows in one group, calls that start inside the design
// and cover a part of a piece, into an output that is not 64-byte aligned.
struct RowsCase {
  const char* name;
  SpanCase shape;
  Index w;         // right-hand columns
  Index first;     // first row of the call
  Index count;     // rows of the call
  bool powers;     // blocks of four weights hold the powers of offsets
  bool one_group;  // every row of a block in its group 0
};

void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }

class SpanRows : public ::testing::TestWithParam<RowsCase> {};

TEST_P(SpanRows, EqualTheProductsOfTheWrittenRows) {
  const RowsCase& c = GetParam();
  const Index n = c.first + c.count + 11;
  SpanInputs in = random_span(n, c.shape, 23);
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (LocalSpanBlock& b : in.span.blocks) {
    if (c.one_group) std::fill(b.group.begin(), b.group.end(), 0);
    if (!c.powers || b.span != 4) continue;
    b.offsets.resize(n);
    for (Index i = 0; i < n; ++i) b.offsets[i] = u(rng);
    b.weights = Matrix();
  }
  check_local_span(in.span);
  in.span.write(0, n, in.x.data());
  const Index p = in.span.p;
  const Index ldr = c.w + 3;
  const ColMatrix rt = ColMatrix::Random(ldr, p);  // Rᵀ in its first w rows
  envelope_detail::SpanRowProducts products(in.span, rt.data(), c.w, ldr);
  const Index ld = products.stride();
  EXPECT_EQ(ld % 16, 0);
  EXPECT_GE(ld, c.w);
  // One entry before and after the rows, which stay untouched.
  std::vector<double> buffer(static_cast<std::size_t>(ld * c.count + 2), -1.0);
  double* out = buffer.data() + 1;
  products.rows(c.first, c.count, out);
  // Terms per entry: the intercept's and m per block column of the row.
  double terms = 1.0;
  for (const LocalSpanBlock& b : in.span.blocks) terms += static_cast<double>(b.span * b.width);
  const ColMatrix ra = rt.topRows(c.w).cwiseAbs();
  double worst = 0.0;
  for (Index r = 0; r < c.count; ++r) {
    const Index i = c.first + r;
    const Vector want = rt.topRows(c.w) * in.x.row(i).transpose();
    const Vector bound = ra * in.x.row(i).cwiseAbs().transpose();
    for (Index a = 0; a < c.w; ++a)
      worst = std::max(worst, std::abs(out[r * ld + a] - want[a]) - 4.0 * terms * kEps * bound[a]);
    for (Index a = c.w; a < ld; ++a) ASSERT_EQ(out[r * ld + a], 0.0) << "padding of row " << i;
  }
  EXPECT_LE(worst, 0.0);
  EXPECT_EQ(buffer.front(), -1.0);
  EXPECT_EQ(buffer.back(), -1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SpanRows,
    ::testing::Values(
        RowsCase{"powers, a whole and a half slice",
                 {"", true, {{12, 4, 9}, {10, 4, 8}, {14, 4, 11}}, SpanRoute::Rows},
                 38, 0, 2 * 128 + 37, true, false},
        RowsCase{"weights of four and two, inside the design",
                 {"", false, {{30, 4, 20}, {25, 2, 5}}, SpanRoute::Rows},
                 70, 5, 300, false, false},
        RowsCase{"five and one weights, a half slice",
                 {"", true, {{30, 5, 6}, {12, 1, 4}}, SpanRoute::Rows},
                 16, 7, 3, false, false},
        RowsCase{"powers, every row in one group",
                 {"", true, {{12, 4, 9}, {10, 4, 8}}, SpanRoute::Rows},
                 64, 3, 200, true, true},
        RowsCase{"one column", {"", true, {{12, 4, 9}, {10, 3, 8}}, SpanRoute::Rows}, 1, 0, 130, true, false},
        RowsCase{"no rows", {"", true, {{12, 4, 9}}, SpanRoute::SingleBlock}, 20, 4, 0, true, false}),
    [](const ::testing::TestParamInfo<RowsCase>& info) {
      std::string s = info.param.name;
      std::replace_if(s.begin(), s.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
      return s;
    });

// Rows past the design, or a row whose group lies outside its block's
// table, are faults.
TEST(SpanRows, Faults) {
  const SpanCase two{"two", true, {{12, 4, 9}, {10, 4, 8}}, SpanRoute::Rows};
  SpanInputs in = random_span(50, two, 5);
  const Index p = in.span.p;
  const ColMatrix rt = ColMatrix::Random(8, p);
  envelope_detail::SpanRowProducts products(in.span, rt.data(), 8, 8);
  std::vector<double> out(static_cast<std::size_t>(products.stride() * 50));
  EXPECT_THROW(products.rows(40, 11, out.data()), InternalFault);
  EXPECT_THROW(products.rows(-1, 2, out.data()), InternalFault);
  in.span.blocks[1].group[7] = 8;
  EXPECT_THROW(products.rows(0, 10, out.data()), InternalFault);
}

// A structure of other rows than X, or weights past a single block's
// kernel, is a fault; a single-block pass stops at an interruption.
TEST(SpanPass, FaultsAndInterruption) {
  const SpanCase one{"one", true, {{9, 4, 6}}, SpanRoute::SingleBlock};
  const SpanInputs in = random_span(3 * envelope_detail::kPassRows, one, 2);
  const Index p = in.span.p;
  const Matrix a = Matrix::Identity(p, p);
  const Matrix b = Matrix::Ones(p, 1);
  const Vector v = Vector::Ones(in.x.rows());
  EXPECT_THROW((void)leverage_pass(in.x.topRows(in.x.rows() - 1), a, b, nullptr, false, nullptr, &in.span),
               InternalFault);
  Vector e(p + 1);
  Vector out;
  EXPECT_THROW(envelope_detail::span_times_vector(in.span, e, out), InternalFault);
  {
    int polls = 0;
    InterruptScope scope([&] { return ++polls >= 2; }, InterruptScope::Clock::duration::zero());
    const LeveragePass stopped = leverage_pass(in.x, a, b, &v, true, nullptr, &in.span);
    EXPECT_TRUE(stopped.interrupted);
    EXPECT_EQ(polls, 2);
  }
  // Nine weights per row do not fit the single-block kernel: the pass takes
  // the per-row products instead.
  const SpanCase wide{"wide", false, {{40, 9, 3}}, SpanRoute::Rows};
  const SpanInputs wide_in = random_span(10, wide, 3);
  EXPECT_EQ(envelope_detail::span_route(&wide_in.span), SpanRoute::Rows);
}

// Whole evaluations of real designs: the criterion read through the row
// structure equals the one read from the stored X.
struct EvalCase {
  test::Fam fam;
  bool several_terms;
  bool prior;
};

class SpanEvaluation : public ::testing::TestWithParam<EvalCase> {};

TEST_P(SpanEvaluation, EqualsTheEvaluationOfTheStoredRows) {
  const EvalCase& c = GetParam();
  std::mt19937_64 rng(29);
  const Index n = 700;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix cov(n, 3);
  for (Index i = 0; i < n; ++i)
    for (Index j = 0; j < 3; ++j) cov(i, j) = u(rng);
  const Design d =
      c.several_terms
          ? std::move(build_additive_design({term::Cr{0, 20}, term::Cr{1, 18}, term::Cr{2, 14}}, cov)).expect("design")
          : std::move(build_design_cr(cov, 12)).expect("design");
  ASSERT_NE(d.local_span, nullptr);
  EXPECT_EQ(envelope_detail::span_route(d.local_span.get()),
            c.several_terms ? SpanRoute::Rows : SpanRoute::SingleBlock);
  const Vector y = test::make_response(c.fam, cov, rng);
  std::optional<Vector> prior;
  if (c.prior) {
    prior = Vector(n);
    for (Index i = 0; i < n; ++i) (*prior)[i] = i % 7 == 0 ? 0.0 : 0.5 + 2.0 * u(rng);
  }
  const Index m = static_cast<Index>(d.penalties.size());
  Vector rho(m);
  for (Index j = 0; j < m; ++j) rho[j] = 1.0 + 0.7 * static_cast<double>(j);
  test::with_pirls_problem(c.fam, d, y, prior, [&](auto problem) {
    ASSERT_NE(problem.local_span, nullptr);
    auto stored = problem;
    stored.local_span = nullptr;
    const InnerFit fit = std::move(criterion_inner_fit(problem, rho)).expect("fit");
    for (const auto depth : {envelope_detail::Depth::Full, envelope_detail::Depth::Working}) {
      const auto with = envelope_detail::evaluate(problem, rho, fit, depth);
      const auto without = envelope_detail::evaluate(stored, rho, fit, depth);
      ASSERT_TRUE(with.feasible && without.feasible);
      // The two read the same fit; their products with X differ in rounding
      // (O(p·ε) relative per row), which the sums over the rows and the
      // products with H⁻¹ carry over into the score's terms; 1e-9 of each
      // term's scale leaves room for H's conditioning on these designs.
      const double tol = 1e-9;
      EXPECT_NEAR(with.es.score, without.es.score, tol * std::abs(without.es.score));
      const double gscale = without.es.gradient.cwiseAbs().maxCoeff() + 1.0;
      EXPECT_LE((with.es.gradient - without.es.gradient).cwiseAbs().maxCoeff(), tol * gscale);
      const Matrix h_with = envelope_detail::analytic_hessian(problem, with);
      const Matrix h_without = envelope_detail::analytic_hessian(stored, without);
      const double hscale = h_without.cwiseAbs().maxCoeff() + 1.0;
      EXPECT_LE((h_with - h_without).cwiseAbs().maxCoeff(), tol * hscale);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(FamiliesAndDesigns, SpanEvaluation,
                         ::testing::Values(EvalCase{test::Fam::Poisson, false, false},
                                           EvalCase{test::Fam::Poisson, true, true},
                                           EvalCase{test::Fam::Bernoulli, false, true},
                                           EvalCase{test::Fam::Bernoulli, true, false},
                                           EvalCase{test::Fam::InverseGaussian, true, false},
                                           EvalCase{test::Fam::InverseGaussian, false, true}));

}  // namespace
}  // namespace quarn
