// cr, cr_stable and re terms and the single-smooth designs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/interrupt.hpp"
#include "core/linalg.hpp"
#include "design/constraints.hpp"
#include "design/single_smooth.hpp"

namespace quarn {
namespace {

Matrix column_matrix(const std::vector<double>& v) {
  Matrix x(static_cast<Index>(v.size()), 1);
  for (std::size_t i = 0; i < v.size(); ++i) x(static_cast<Index>(i), 0) = v[i];
  return x;
}

Matrix uniform_column(Index n, unsigned seed, double lo = 0.0, double hi = 1.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  Matrix x(n, 1);
  for (Index i = 0; i < n; ++i) x(i, 0) = u(rng);
  return x;
}

double max_abs(const Matrix& a) { return a.size() == 0 ? 0.0 : a.cwiseAbs().maxCoeff(); }

// Fitted values of the penalised least-squares fit of y on X with penalty S:
// invariant under any reparameterisation X → XV, S → VᵀSV with V invertible.
Vector penalised_fit(const Matrix& x, const Matrix& s, const Vector& y) {
  const Matrix h = x.transpose() * x + s;
  const Matrix l = cholesky_factor(h).value();
  const Vector beta = solve_upper_triangular(l, solve_lower_triangular(l, x.transpose() * y));
  return x * beta;
}

// ---------------------------------------------------------------------------
// The cr design

TEST(BuildDesignCr, HundredDistinctValuesTenKnots) {
  std::vector<double> v(100);
  for (int i = 0; i < 100; ++i) v[static_cast<std::size_t>(i)] = std::sin(1.3 * i) * 4.0;
  auto d = build_design_cr(column_matrix(v), 10);
  ASSERT_TRUE(d.ok()) << d.error().message();
  const Design& design = d.value();
  ASSERT_EQ(design.x.rows(), 100);
  ASSERT_EQ(design.x.cols(), 10);
  EXPECT_TRUE((design.x.col(0).array() == 1.0).all());
  const Vector sums = column_sums(design.x.rightCols(9));
  EXPECT_LT(sums.cwiseAbs().maxCoeff(), 1e-12 * 100);
  ASSERT_EQ(design.penalties.size(), 1u);
  ASSERT_EQ(design.penalty_ranks.size(), 1u);
  ASSERT_EQ(design.penalty_log_dets.size(), 1u);
  const Matrix& s = design.penalties[0];
  ASSERT_EQ(s.rows(), 10);
  EXPECT_EQ(max_abs(s.row(0)), 0.0);
  EXPECT_EQ(max_abs(s.col(0)), 0.0);
  EXPECT_LT(max_abs(s - s.transpose()), 1e-12 * max_abs(s));
  EXPECT_EQ(design.penalty_ranks[0], 8u);
  EXPECT_EQ(design.null_space_dim, 2u);  // intercept and the linear direction
  const auto summary = penalty_rank_logdet(s).value();
  EXPECT_EQ(summary.log_det, design.penalty_log_dets[0]);

  const auto* pred = std::get_if<CrPredictor>(&design.predictor.value);
  ASSERT_NE(pred, nullptr);
  EXPECT_EQ(pred->knots.size(), 10);
  EXPECT_EQ(pred->centring.rows(), 10);
  EXPECT_EQ(pred->centring.cols(), 9);
}

// The block and penalty of a cr term are fixed by knots, centring and the
// scaled penalty; check them against the pieces they are defined from.
TEST(BuildCrTerm, BlockAndPenaltyFromTheirDefinitions) {
  const Matrix x = uniform_column(300, 21, -2.0, 3.0);
  auto term = build_cr_term(x, 0, 7);
  ASSERT_TRUE(term.ok());
  const CrTerm& t = term.value();
  const CrBasis basis = check_cr_knots(t.knots).value();
  const Matrix raw = cr_basis_matrix(basis, x.col(0));
  const Matrix z = constraint_null_space(column_sums(raw));
  EXPECT_LT(max_abs(t.centring - z), 1e-12);
  EXPECT_LT(max_abs(t.block - raw * z), 1e-12);
  // Penalty scale c = ‖X‖∞² / ‖S‖∞ on the raw basis and penalty.
  const Matrix s = cr_penalties(basis).front();
  const double nx = raw.cwiseAbs().rowwise().sum().maxCoeff();
  const double ns = s.cwiseAbs().rowwise().sum().maxCoeff();
  const Matrix expected = z.transpose() * (nx * nx / ns * s) * z;
  EXPECT_LT(max_abs(t.penalty - expected), 1e-12 * max_abs(expected));
}

// The basis norm ‖X‖∞ that scales the penalty is found without evaluating
// every row (runs of sorted points are skipped by a Lipschitz bound).  Check
// the scaled penalty against the brute-force norm on data shapes that stress
// that: dense uniform, heavy tails, many ties, tight clusters, few points.
TEST(BuildCrTerm, PenaltyScaleEqualsTheBruteForceNorm) {
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::exponential_distribution<double> ex(1.0);
  std::normal_distribution<double> normal;
  struct Shape {
    const char* name;
    std::function<double(Index)> draw;
    Index n;
  };
  const std::vector<Shape> shapes = {
      {"uniform", [&](Index) { return u(rng); }, 20000},
      {"exponential", [&](Index) { return ex(rng); }, 20000},
      {"ties", [&](Index) { return std::floor(u(rng) * 40.0); }, 20000},
      {"clusters", [&](Index i) { return (i % 3) * 10.0 + 1e-3 * normal(rng); }, 9000},
      {"few", [&](Index) { return normal(rng); }, 40},
  };
  for (const auto& shape : shapes) {
    Matrix x(shape.n, 1);
    for (Index i = 0; i < shape.n; ++i) x(i, 0) = shape.draw(i);
    for (u64 k : {5, 12, 20}) {
      const CrTerm t = build_cr_term(x, 0, k).value();
      const CrBasis basis = check_cr_knots(t.knots).value();
      const Matrix raw = cr_basis_matrix(basis, x.col(0));
      const Matrix s = cr_penalties(basis).front();
      const double nx = raw.cwiseAbs().rowwise().sum().maxCoeff();
      const double ns = s.cwiseAbs().rowwise().sum().maxCoeff();
      const Matrix expected = t.centring.transpose() * (nx * nx / ns * s) * t.centring;
      EXPECT_LT(max_abs(t.penalty - expected), 1e-11 * max_abs(expected)) << shape.name << " k=" << k;
    }
  }
}

// The penalty is (Zᵀ·S′)·Z with S′ = c·S formed first.  On a covariate
// spread over several orders of magnitude the knot spacings differ by ~1e6,
// S is badly conditioned, and ZᵀS′Z carries heavy cancellation: applying c
// after the product instead of before moves the result by up to ~1e-8
// relative, so only the prescribed order reproduces it to rounding.
TEST(BuildCrTerm, PenaltyOfWidelySpreadDataFollowsTheScaledProduct) {
  std::mt19937_64 rng(41);
  std::uniform_real_distribution<double> u(-3.0, 5.0);
  // ‖A‖∞ as the largest row sum, each row summed in column order.
  auto inf_norm = [](const Matrix& a) {
    double best = 0.0;
    for (Index i = 0; i < a.rows(); ++i) {
      double row = 0.0;
      for (Index j = 0; j < a.cols(); ++j) row += std::abs(a(i, j));
      if (row > best) best = row;
    }
    return best;
  };
  for (int rep = 0; rep < 12; ++rep) {
    Matrix x(300, 1);
    for (Index i = 0; i < 300; ++i) x(i, 0) = std::exp(3.0 * u(rng));
    for (u64 k : {3, 4, 5, 7}) {
      const CrTerm t = build_cr_term(x, 0, k).value();
      const CrBasis basis = check_cr_knots(t.knots).value();
      const Matrix raw = cr_basis_matrix(basis, x.col(0));
      const Matrix s = cr_penalties(basis).front();
      const double nx = inf_norm(raw);
      const Matrix scaled = (nx * nx / inf_norm(s)) * s;
      const Matrix zt_s = t.centring.transpose() * scaled;
      const Matrix expected = zt_s * t.centring;
      EXPECT_LT(max_abs(t.penalty - expected), 1e-13 * max_abs(expected)) << "rep " << rep << " k=" << k;
    }
  }
}

TEST(BuildCrTerm, PenaltyDoesNotDependOnTheUnitsOfTheColumn) {
  const Matrix x = uniform_column(150, 4, 1.0, 2.0);
  const double scale = 37.5;
  const CrTerm a = build_cr_term(x, 0, 8).value();
  const CrTerm b = build_cr_term(x * scale, 0, 8).value();
  EXPECT_LT(max_abs(b.knots - scale * a.knots), 1e-12 * scale * 2.0);
  EXPECT_LT(max_abs(b.block - a.block), 1e-12);
  EXPECT_LT(max_abs(b.penalty - a.penalty), 1e-9 * max_abs(a.penalty));
}

TEST(BuildCrTerm, ReadsOnlyItsOwnColumn) {
  Matrix x(80, 3);
  const Matrix c = uniform_column(80, 8);
  x.col(0) = uniform_column(80, 9);
  x.col(1) = c.col(0);
  x.col(2).setConstant(std::numeric_limits<double>::quiet_NaN());  // never read
  const CrTerm from_col1 = build_cr_term(x, 1, 6).value();
  const CrTerm alone = build_cr_term(c, 0, 6).value();
  EXPECT_EQ(from_col1.knots, alone.knots);
  EXPECT_EQ(from_col1.block, alone.block);
  EXPECT_EQ(from_col1.penalty, alone.penalty);
  EXPECT_THROW((void)build_cr_term(x, 3, 6), InternalFault);
}

// ---------------------------------------------------------------------------
// cr_stable: the same smooth in the eigenbasis of its penalty

TEST(BuildDesignCrStable, RotatedPenaltyIsDiagonalAndDecreasing) {
  const Matrix x = uniform_column(200, 13, 0.0, 10.0);
  auto d = build_design_cr_stable(x, 9);
  ASSERT_TRUE(d.ok());
  const Design& design = d.value();
  const Matrix s = design.penalties[0].bottomRightCorner(8, 8);
  const double top = s(0, 0);
  for (Index i = 0; i < 8; ++i) {
    for (Index j = 0; j < 8; ++j) {
      if (i != j) {
        EXPECT_LT(std::abs(s(i, j)), 1e-10 * top);
      }
    }
    if (i > 0) {
      EXPECT_LE(s(i, i), s(i - 1, i - 1) + 1e-12 * top);
    }
  }
  EXPECT_LT(std::abs(s(7, 7)), 1e-10 * top);  // the linear function stays unpenalised
  EXPECT_EQ(design.penalty_ranks[0], 7u);
  EXPECT_EQ(design.null_space_dim, 2u);
  const auto* pred = std::get_if<CrStablePredictor>(&design.predictor.value);
  ASSERT_NE(pred, nullptr);
  EXPECT_EQ(pred->reparam_v.rows(), 8);
  EXPECT_EQ(pred->reparam_v.cols(), 8);
  EXPECT_LT(max_abs(pred->reparam_v.transpose() * pred->reparam_v - Matrix::Identity(8, 8)), 1e-12);
  const Vector sums = column_sums(design.x.rightCols(8));
  EXPECT_LT(sums.cwiseAbs().maxCoeff(), 1e-11 * 200);
}

// Compared through invariants, never eigenvector signs: the column span and
// the penalised fitted values equal those of the plain cr design.
TEST(BuildDesignCrStable, SameSmoothAsCr) {
  const Matrix x = uniform_column(250, 17, -1.0, 1.0);
  const Design cr = build_design_cr(x, 10).value();
  const Design st = build_design_cr_stable(x, 10).value();
  EXPECT_EQ(std::get<CrStablePredictor>(st.predictor.value).knots, std::get<CrPredictor>(cr.predictor.value).knots);
  EXPECT_NEAR(st.penalty_log_dets[0], cr.penalty_log_dets[0], 1e-9 * std::abs(cr.penalty_log_dets[0]) + 1e-9);
  EXPECT_EQ(st.penalty_ranks[0], cr.penalty_ranks[0]);
  std::mt19937_64 rng(2);
  std::normal_distribution<double> normal;
  Vector y(x.rows());
  for (Index i = 0; i < y.size(); ++i) y[i] = std::sin(3 * x(i, 0)) + 0.3 * normal(rng);
  for (double lambda : {1e-6, 1.0, 1e3}) {
    const Vector fa = penalised_fit(cr.x, lambda * cr.penalties[0], y);
    const Vector fb = penalised_fit(st.x, lambda * st.penalties[0], y);
    EXPECT_LT((fa - fb).cwiseAbs().maxCoeff(), 1e-8) << lambda;
  }
}

// ---------------------------------------------------------------------------
// re

TEST(BuildDesignRe, IndicatorRowsAndIdentityPenalty) {
  auto d = build_design_re(column_matrix({3, 1, 3, 2}));
  ASSERT_TRUE(d.ok());
  const Design& design = d.value();
  Matrix expected(4, 4);
  expected << 1, 0, 0, 1,  //
      1, 1, 0, 0,          //
      1, 0, 0, 1,          //
      1, 0, 1, 0;
  EXPECT_EQ(design.x, expected);
  EXPECT_EQ(design.penalties[0], Vector((Vector(4) << 0, 1, 1, 1).finished()).asDiagonal().toDenseMatrix());
  EXPECT_EQ(design.penalty_ranks[0], 3u);
  EXPECT_EQ(design.penalty_log_dets[0], 0.0);
  EXPECT_EQ(design.null_space_dim, 1u);
  EXPECT_EQ(std::get<RePredictor>(design.predictor.value).levels, (std::vector<double>{1, 2, 3}));
}

TEST(BuildReTerm, LevelsAndBlocks) {
  struct Case {
    std::vector<double> column;
    std::vector<double> levels;
  };
  const std::vector<Case> cases = {
      {{0, 1, 0}, {0, 1}},
      {{5, 6, 7, 8}, {5, 6, 7, 8}},
      {{8, 5, 7, 6}, {5, 6, 7, 8}},
      // Both zeros are one level: they are the same number.
      {{-0.0, 0.0, 1.0}, {0.0, 1.0}},
      {{-2.5, 1e300, -2.5, -1e-300}, {-2.5, -1e-300, 1e300}},
  };
  for (const auto& c : cases) {
    const ReTerm t = build_re_term(column_matrix(c.column), 0).value();
    ASSERT_EQ(t.levels, c.levels);
    EXPECT_FALSE(std::signbit(t.levels[0]) && t.levels[0] == 0.0);
    ASSERT_EQ(t.block.rows(), static_cast<Index>(c.column.size()));
    ASSERT_EQ(t.block.cols(), static_cast<Index>(c.levels.size()));
    // Every fitting row has exactly one 1, in the column of its own level.
    for (std::size_t i = 0; i < c.column.size(); ++i) {
      for (std::size_t j = 0; j < c.levels.size(); ++j) {
        EXPECT_EQ(t.block(static_cast<Index>(i), static_cast<Index>(j)), c.column[i] == c.levels[j] ? 1.0 : 0.0);
      }
    }
  }
}

TEST(ReIndicatorMatrix, MatchesOnlyExactLevels) {
  const std::vector<double> levels = {1, 2, 3};
  const Matrix m = re_indicator_matrix(levels, Vector((Vector(5) << 2, 2.5, 4, 0.5, 1).finished()));
  Matrix expected(5, 3);
  expected << 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0;
  EXPECT_EQ(m, expected);
  EXPECT_EQ(re_indicator_matrix({}, Vector::Ones(3)).cols(), 0);
}

// A group id that is no number has no group, not the population level.
TEST(ReIndicatorMatrix, NonFiniteValuesGiveRowsOfNaN) {
  const double inf = std::numeric_limits<double>::infinity();
  const Matrix m = re_indicator_matrix(
      {1, 2, 3}, Vector((Vector(4) << std::numeric_limits<double>::quiet_NaN(), inf, -inf, 3).finished()));
  EXPECT_TRUE(m.topRows(3).array().isNaN().all());
  EXPECT_EQ(m.row(3), (Vector(3) << 0, 0, 1).finished().transpose());
}

// The level search is written by hand; compare it with std::lower_bound over
// many level counts, including values between, below and above the levels.
TEST(ReIndicatorMatrix, SearchAgreesWithLowerBound) {
  for (std::size_t nl = 1; nl <= 40; ++nl) {
    std::vector<double> levels(nl);
    for (std::size_t j = 0; j < nl; ++j) levels[j] = static_cast<double>(2 * j);
    Vector v(static_cast<Index>(2 * nl + 3));
    for (Index i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i) - 2.0;
    const Matrix m = re_indicator_matrix(levels, v);
    for (Index i = 0; i < v.size(); ++i) {
      const auto it = std::lower_bound(levels.begin(), levels.end(), v[i]);
      const bool hit = it != levels.end() && *it == v[i];
      EXPECT_EQ(m.row(i).sum(), hit ? 1.0 : 0.0) << nl << " " << v[i];
      if (hit) {
        EXPECT_EQ(m(i, it - levels.begin()), 1.0);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Errors, in the order the checks run

TEST(SingleSmoothDesigns, Errors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* kind;  // "cr", "cr_stable" or "re"
    Matrix x;
    u64 k;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"cr", uniform_column(20, 1), 2, "CR spline needs k ≥ 3 (got 2)"},
      {"cr_stable", uniform_column(20, 1), 1, "CR spline needs k ≥ 3 (got 1)"},
      // k is checked before anything the data could cause.
      {"cr", column_matrix({1, nan, 3}), 2, "CR spline needs k ≥ 3 (got 2)"},
      {"cr", column_matrix({4, 4, 4, 4}), 5,
       "CR spline knots must be strictly increasing: column 0 has 1 distinct value, fewer than the 2 a cr basis "
       "(k=5) needs"},
      {"cr", Matrix(0, 1), 4, ""},  // no rows: knots on [0, 1], an empty design
      {"cr", column_matrix({1, 2, nan, 4, nan}), 4, "column 0 has a non-finite value at row 2"},
      {"cr_stable", column_matrix({-inf, 2, 3}), 3, "column 0 has a non-finite value at row 0"},
      {"re", column_matrix({1, 2, inf}), 0, "column 0 has a non-finite value at row 2"},
      {"re", Matrix(0, 1), 0, "Re basis: x is empty"},
      // One level is the intercept's column again (both zeros are that level).
      {"re", column_matrix({-0.0, 0.0, 0.0}), 0,
       "Re basis: column 0 has a single level (0): a random effect with one level is not identifiable beside the "
       "intercept, whose column its indicator repeats; drop the term, or give it a column with at least two groups"},
      {"cr", Matrix(5, 0), 4, "design needs at least one covariate column (x has 0 columns)"},
      {"re", Matrix(0, 0), 0, "design needs at least one covariate column (x has 0 columns)"},
      // n·k beyond the address space is refused before anything is allocated.
      {"cr", uniform_column(1000, 3), u64{1} << 60,
       "cr basis of 1000 x 1152921504606846976 doubles is too large to allocate"},
      // So is a block that fits the address space but not this machine's memory.
      {"cr_stable", uniform_column(3, 3), u64{1} << 31,
       "cr basis of 3 x 2147483648 doubles is too large to allocate"},
  };
  for (const auto& c : cases) {
    const std::string kind = c.kind;
    const Result<Design> r = kind == "cr"          ? build_design_cr(c.x, c.k)
                             : kind == "cr_stable" ? build_design_cr_stable(c.x, c.k)
                                                   : build_design_re(c.x);
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << kind << " " << c.message;
    EXPECT_EQ(r.error().kind(), QuarnError::Kind::InvalidParameter);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(SingleSmoothDesigns, IgnoreColumnsBeyondTheFirst) {
  Matrix x(60, 3);
  x.col(0) = uniform_column(60, 30).col(0);
  x.col(1) = uniform_column(60, 31).col(0);
  x.col(2) = uniform_column(60, 32).col(0);
  const Matrix first = x.leftCols(1);
  x(5, 2) = std::numeric_limits<double>::quiet_NaN();  // not read, so no error
  EXPECT_EQ(build_design_cr(x, 6).value().x, build_design_cr(first, 6).value().x);
  EXPECT_EQ(build_design_cr_stable(x, 6).value().x, build_design_cr_stable(first, 6).value().x);
  EXPECT_EQ(build_design_re(x).value().x, build_design_re(first).value().x);
}

TEST(DesignHelpers, PrependInterceptAndSizeChecks) {
  Matrix b(2, 2);
  b << 1, 2, 3, 4;
  Matrix expected(2, 3);
  expected << 1, 1, 2, 1, 3, 4;
  EXPECT_EQ(prepend_intercept_column(b), expected);
  EXPECT_EQ(prepend_intercept_column(Matrix(3, 0)), Matrix::Ones(3, 1));
  EXPECT_TRUE(check_matrix_size(1000, 1000, "x").ok());
  EXPECT_TRUE(check_matrix_size(0, u64{1} << 63, "x").ok());
  const auto big = check_matrix_size(u64{1} << 32, u64{1} << 32, "design matrix");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "design matrix of 4294967296 x 4294967296 doubles is too large to allocate");
  EXPECT_FALSE(allocate_matrix(u64{1} << 40, u64{1} << 30, "m").ok());
}

// A large matrix is faulted in a few MiB at a time with a check between: an
// interruption there ends the allocation, one that never comes changes nothing.
TEST(Design, AllocationLooksForAnInterruption) {
  const u64 rows = 1'000'000;
  const u64 cols = 10;  // 80 MB
  int polls = 0;
  {
    InterruptScope scope([&] { return ++polls >= 3; }, InterruptScope::Clock::duration::zero());
    const auto r = allocate_matrix(rows, cols, "design matrix");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), QuarnError::Kind::Interrupted);
    EXPECT_EQ(polls, 3);
  }
  polls = 0;
  InterruptScope scope([&] { return ++polls < 0; }, InterruptScope::Clock::duration::zero());
  const auto r = allocate_matrix(rows, cols, "design matrix");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().rows(), 1'000'000);
  EXPECT_GT(polls, 10);
}

}  // namespace
}  // namespace quarn
