// Cubic regression spline basis: knot placement, evaluation, penalty.
#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "basis/cr_basis.hpp"
#include "basis/sorting.hpp"

namespace quarn {
namespace {

Vector vec(std::vector<double> v) { return Eigen::Map<const Vector>(v.data(), static_cast<Index>(v.size())); }

CrBasis basis_of(std::vector<double> knots) { return check_cr_knots(vec(std::move(knots))).value(); }

std::string error_message(const QuarnError& e) { return e.message(); }

// ---------------------------------------------------------------------------
// Knot placement

struct KnotCase {
  const char* name;
  std::vector<double> x;
  u64 k;
  std::vector<double> knots;
};

class PlaceKnots : public ::testing::TestWithParam<KnotCase> {};

TEST_P(PlaceKnots, GivesExpectedKnots) {
  const KnotCase& c = GetParam();
  auto basis = place_knots(vec(c.x), c.k, 0);
  ASSERT_TRUE(basis.ok()) << error_message(basis.error());
  ASSERT_EQ(basis.value().k(), c.k);
  for (std::size_t i = 0; i < c.knots.size(); ++i) {
    EXPECT_NEAR(basis.value().knots()[static_cast<Index>(i)], c.knots[i], 1e-13 * (1 + std::abs(c.knots[i])))
        << "knot " << i;
  }
}

std::vector<double> one_to_hundred() {
  std::vector<double> v(100);
  for (int i = 0; i < 100; ++i) v[static_cast<std::size_t>(i)] = 100 - i;  // unsorted on purpose
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaceKnots,
    ::testing::Values(
        // Quantiles of 100 distinct values: positions 0, 24.75, 49.5, 74.25, 99.
        KnotCase{"quantiles", one_to_hundred(), 5, {1, 25.75, 50.5, 75.25, 100}},
        // 1e-13 and 5e-13 lie within 1e-12 (times the spread 1) of the kept 0; 2e-12 does not.
        KnotCase{"tolerance", {0, 1e-13, 5e-13, 2e-12, 1}, 3, {0, 2e-12, 1}},
        // The tolerance is relative to the column's spread: the same column in
        // units 1e8 times smaller gives the same knots in those units, and
        // values close together relative to a large offset but not to the
        // spread stay apart.
        KnotCase{"tolerance at an offset", {1 - 1e-13, 1, 1 + 1e-13}, 3, {1 - 1e-13, 1, 1 + 1e-13}},
        KnotCase{"tolerance in small units", {0, 1e-21, 5e-21, 2e-20, 1e-8}, 3, {0, 2e-20, 1e-8}},
        KnotCase{"tolerance in large units", {0, 1e-5, 5e-5, 2e-4, 1e8}, 3, {0, 2e-4, 1e8}},
        // Each value is compared with the last value kept: 0.6e-12 and 1.2e-12
        // are both within tolerance of their predecessor, but 1.2e-12 is more
        // than 1e-12 from the kept 0.
        KnotCase{"chain", {0, 0.6e-12, 1.2e-12, 1}, 3, {0, 1.2e-12, 1}},
        // Fewer distinct values than knots: evenly spaced over [min, max].
        KnotCase{"few distinct", {0, 0, 1, 1, 2}, 10,
                 {0, 2.0 / 9, 4.0 / 9, 6.0 / 9, 8.0 / 9, 10.0 / 9, 12.0 / 9, 14.0 / 9, 16.0 / 9, 2}},
        KnotCase{"empty column", {}, 4, {0, 1.0 / 3, 2.0 / 3, 1}},
        KnotCase{"negative values", {-3, -1, -2, -5, -4}, 3, {-5, -3, -1}}),
    [](const auto& info) {
      std::string s = info.param.name;
      std::replace(s.begin(), s.end(), ' ', '_');
      return s;
    });

struct KnotErrorCase {
  std::vector<double> x;
  u64 k;
  std::string message;
};

TEST(PlaceKnotsErrors, MessagesAndTheirOrder) {
  const std::string k_msg = "CR spline needs k ≥ 3 (got ";
  auto short_column = [](int k) {
    return "CR spline knots must be strictly increasing: column 0 has 1 distinct value, fewer than the 2 a cr "
           "basis (k=" + std::to_string(k) + ") needs";
  };
  const std::vector<KnotErrorCase> cases = {
      {{1, 2, 3, 4}, 2, k_msg + "2)"},
      {{1, 2, 3, 4}, 0, k_msg + "0)"},
      // The k check comes before anything the data could cause.
      {{5, 5, 5}, 2, k_msg + "2)"},
      // One distinct value: the tolerance is relative to the spread, so only
      // a constant column has one.
      {{5, 5, 5}, 4, short_column(4)},
      {{7}, 5, short_column(5)},
      {{1, 2, std::numeric_limits<double>::quiet_NaN(), 4}, 3, "CR spline data has a non-finite value at row 2"},
      {{1, -std::numeric_limits<double>::infinity()}, 3, "CR spline data has a non-finite value at row 1"},
      // Knot spacings whose cubes (summed over an interval's values) or whose
      // penalty entries, up to 48/h³, leave the double range.
      // (0, 1 and 2 are one value within 1e-12 of the column's spread.)
      {{0, 1, 2, 1e300},
       3,
       "column 0: its values from 0.0 to 1e+300 overflow the cubic regression spline basis: the cubes of the knot "
       "spacing 5e+299, summed over the values between two knots, exceed the double range; rescale the column"},
      // 4e102 cubed is within the range, but not three of them.
      {{0, 2e102, 4e102, 6e102, 8e102},
       3,
       "column 0: its values from 0.0 to 8e+102 overflow the cubic regression spline basis: the cubes of the knot "
       "spacing 4e+102, summed over the values between two knots, exceed the double range; rescale the column"},
      {{0, 1e-103, 2e-103},
       3,
       "column 0: its values from 0.0 to 2e-103 lie too close together for the cubic regression spline basis: its "
       "penalty, of order 1/h³ for the knot spacing h = 1e-103, exceeds the double range; rescale the column"},
  };
  for (const auto& c : cases) {
    auto r = place_knots(vec(c.x), c.k, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), QuarnError::Kind::InvalidParameter);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(PlaceKnots, SpacingsTheBasisHoldsPassWhereverTheyLie) {
  struct Case {
    double h;                    // the knot spacing of x = {0, h, 2h} + shift, k = 3
    std::vector<double> shifts;  // locations where the values stay distinct (1e-12 of their spread apart)
  };
  const std::vector<Case> cases = {
      // Two values per interval: 2·h³ = 1.28e308 is within the range.
      {4e102, {0.0, 1e110, -1e110}},
      // 48/h³ = 4.8e307 is within the range.
      {1e-102, {0.0, 1e-95, -1e-95}},
  };
  for (const auto& c : cases) {
    for (const double shift : c.shifts) {
      auto r = place_knots(vec({shift, shift + c.h, shift + 2.0 * c.h}), 3, 0);
      EXPECT_TRUE(r.ok()) << c.h << " at " << shift << ": " << (r.ok() ? "" : r.error().message());
    }
  }
}

TEST(CheckCrKnots, ValidatesCountThenOrder) {
  struct Case {
    std::vector<double> knots;
    std::string message;  // empty: accepted
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {{0, 1, 2}, ""},
      {{0, 0.5, 0.5, 1}, "CR spline knots must be strictly increasing"},
      {{0, nan, 2}, "CR spline knots must be strictly increasing"},
      {{2, 1, 0}, "CR spline knots must be strictly increasing"},
      {{1, 0}, "CR spline needs k ≥ 3 (got 2)"},  // count before order
      {{}, "CR spline needs k ≥ 3 (got 0)"},
  };
  for (const auto& c : cases) {
    auto r = check_cr_knots(vec(c.knots));
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value().k(), c.knots.size());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(SortedCopy, MatchesComparisonSortOnLongAndShortColumns) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal(0.0, 1e3);
  for (std::size_t n : {0u, 1u, 5u, 1000u, 5000u, 100000u}) {
    std::vector<double> v(n);
    for (auto& x : v) x = normal(rng);
    // Duplicates, both zeros, extremes of magnitude.
    if (n > 10) {
      v[0] = v[1];
      v[2] = -0.0;
      v[3] = 0.0;
      v[4] = 1e-300;
      v[5] = -1e300;
      v[6] = std::numeric_limits<double>::denorm_min();
    }
    std::vector<double> expected = v;
    for (auto& x : expected) x += 0.0;
    std::sort(expected.begin(), expected.end());
    const Vector got = sorted_copy(vec(v));
    ASSERT_EQ(static_cast<std::size_t>(got.size()), n);
    for (std::size_t i = 0; i < n; ++i) {
      // Bit equality: -0.0 must come out as +0.0.
      ASSERT_EQ(std::bit_cast<u64>(got[static_cast<Index>(i)]), std::bit_cast<u64>(expected[i])) << i;
    }
  }
}

TEST(SortedCopy, ReadsAStridedColumn) {
  Matrix x(2000, 3);
  for (Index i = 0; i < x.rows(); ++i) x.row(i) << 1.0, static_cast<double>((i * 7919) % 2000), -1.0;
  const Vector got = sorted_copy(x.col(1));
  for (Index i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<double>(i));
}

// ---------------------------------------------------------------------------
// Basis evaluation

const std::vector<double> kUneven = {-1.0, -0.2, 0.5, 0.9, 2.0, 4.5, 5.0};

TEST(CrBasisMatrix, IsCardinalAtTheKnots) {
  const CrBasis basis = basis_of(kUneven);
  const Matrix b = cr_basis_matrix(basis, basis.knots());
  const Index k = b.cols();
  for (Index i = 0; i + 1 < k; ++i) {
    for (Index j = 0; j < k; ++j) EXPECT_EQ(b(i, j), i == j ? 1.0 : 0.0) << i << "," << j;
  }
  // The last knot is reached through the last cubic: exact only up to rounding.
  for (Index j = 0; j < k; ++j) EXPECT_NEAR(b(k - 1, j), j == k - 1 ? 1.0 : 0.0, 1e-14);
}

TEST(CrBasisMatrix, PartitionOfUnityAndStraightLinesInsideAndBeyond) {
  const CrBasis basis = basis_of(kUneven);
  const Vector& kn = basis.knots();
  std::vector<double> pts;
  for (double v = -4.0; v <= 9.0; v += 0.0371) pts.push_back(v);
  const Matrix b = cr_basis_matrix(basis, vec(pts));
  // A line through the knot values is reproduced exactly by a natural cubic
  // spline, and continued exactly by the tangent lines beyond the knots.
  const Vector line = 0.7 * Vector::Ones(kn.size()) - 1.3 * kn;
  for (std::size_t r = 0; r < pts.size(); ++r) {
    const Index ri = static_cast<Index>(r);
    EXPECT_NEAR(b.row(ri).sum(), 1.0, 1e-13) << pts[r];
    EXPECT_NEAR(b.row(ri).dot(line), 0.7 - 1.3 * pts[r], 1e-12 * (1 + std::abs(pts[r]))) << pts[r];
  }
}

TEST(CrBasisMatrix, DoesNotReproduceAQuadratic) {
  const CrBasis basis = basis_of(kUneven);
  const Vector sq = basis.knots().array().square();
  const std::vector<double> mids = {-0.6, 0.15, 0.7, 1.45, 3.25, 4.75};
  const Matrix b = cr_basis_matrix(basis, vec(mids));
  double worst = 0.0;
  for (std::size_t r = 0; r < mids.size(); ++r) {
    worst = std::max(worst, std::abs(b.row(static_cast<Index>(r)).dot(sq) - mids[r] * mids[r]));
  }
  // Zero curvature at the end knots forces a visible error (the interpolant
  // of x² is not x²); 1e-3 is far above rounding.
  EXPECT_GT(worst, 1e-3);
}

TEST(CrBasisMatrix, NaNTakesTheLeftLine) {
  const CrBasis basis = basis_of(kUneven);
  const Matrix b = cr_basis_matrix(basis, vec({std::numeric_limits<double>::quiet_NaN()}));
  // left value + slope·NaN: every entry is NaN, never an out-of-range read.
  for (Index j = 0; j < b.cols(); ++j) EXPECT_TRUE(std::isnan(b(0, j)));
}

TEST(CrInterval, MatchesLinearSearch) {
  const CrBasis basis = basis_of(kUneven);
  const Vector& kn = basis.knots();
  for (double v = kn[0]; v <= kn[kn.size() - 1]; v += 0.0137) {
    Index expected = 0;
    for (Index i = 0; i <= kn.size() - 2; ++i) {
      if (kn[i] <= v) expected = i;
    }
    EXPECT_EQ(cr_interval(kn, v), expected) << v;
  }
  for (Index i = 0; i < kn.size(); ++i) EXPECT_EQ(cr_interval(kn, kn[i]), std::min(i, kn.size() - 2));
}

// The grid finder gives cr_interval's answer everywhere in the range: on
// uneven knots, at every knot and next to it, on knots clustered in one
// corner (cells holding many intervals), and on ranges too wide or too narrow
// for a grid (one cell and the walk).
TEST(CrIntervalFinder, AgreesWithTheBinarySearch) {
  const double big = std::numeric_limits<double>::max();
  const std::vector<std::vector<double>> knot_sets = {
      kUneven,
      {0.0, 1e-9, 2e-9, 3e-9, 0.5, 1.0},
      {-big, -1.0, 0.0, 1.0, big},
      {1e-310, 2e-310, 3e-310, 5e-310},
      {1.0, 1.0 + 1e-15, 1.0 + 2e-15, 2.0},
  };
  std::mt19937_64 rng(9);
  for (const auto& set : knot_sets) {
    const Vector kn = vec(set);
    const CrIntervalFinder finder(kn);
    std::vector<double> pts;
    for (Index i = 0; i < kn.size(); ++i) {
      pts.push_back(kn[i]);
      if (i > 0) pts.push_back(std::nextafter(kn[i], -big));
      if (i + 1 < kn.size()) pts.push_back(std::nextafter(kn[i], big));
    }
    for (Index i = 0; i + 1 < kn.size(); ++i) {
      std::uniform_real_distribution<double> u(kn[i], kn[i + 1]);
      for (int r = 0; r < 50; ++r) pts.push_back(u(rng));
    }
    for (const double v : pts) {
      if (!(v >= kn[0] && v <= kn[kn.size() - 1])) continue;
      ASSERT_EQ(finder(v), cr_interval(kn, v)) << v;
    }
  }
}

TEST(CrProjectedRows, EqualsBasisTimesProjection) {
  const CrBasis basis = basis_of(kUneven);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-3.0, 8.0);
  std::vector<double> pts(500);
  for (auto& p : pts) p = u(rng);
  pts.push_back(std::numeric_limits<double>::quiet_NaN());
  for (Index i = 0; i < basis.knots().size(); ++i) pts.push_back(basis.knots()[i]);
  const Matrix proj = Matrix::Random(basis.knots().size(), 4);
  const Matrix expected = cr_basis_matrix(basis, vec(pts)) * proj;
  Matrix out = Matrix::Constant(static_cast<Index>(pts.size()), 7, -99.0);
  cr_projected_rows(basis, proj, vec(pts), out, 2, true);
  for (Index r = 0; r < out.rows(); ++r) {
    EXPECT_EQ(out(r, 0), -99.0);  // untouched
    EXPECT_EQ(out(r, 1), 1.0);    // the intercept written in the same pass
    EXPECT_EQ(out(r, 6), -99.0);
    for (Index j = 0; j < 4; ++j) {
      const double e = expected(r, j);
      if (std::isnan(e)) {
        EXPECT_TRUE(std::isnan(out(r, 2 + j)));
      } else {
        EXPECT_NEAR(out(r, 2 + j), e, 1e-12 * (1 + std::abs(e)));
      }
    }
  }
  Matrix too_narrow(static_cast<Index>(pts.size()), 5);
  EXPECT_THROW(cr_projected_rows(basis, proj, vec(pts), too_narrow, 2), InternalFault);
}

// The row writer at widths that fill whole vectors and leave partial ones
// (1 … 19 columns), values inside, at and beyond the knots: the projected
// basis (to rounding), each row the same bit for bit whatever block it is
// written in, and the smooth's values the rows times the coefficients.
class CrRowWriterWidths : public ::testing::TestWithParam<Index> {};

TEST_P(CrRowWriterWidths, ProjectedBasisInAnyBlock) {
  const Index q = GetParam();
  const CrBasis basis = basis_of(kUneven);
  std::mt19937_64 rng(static_cast<unsigned>(q));
  std::uniform_real_distribution<double> u(-3.0, 8.0);
  std::vector<double> pts(300);
  for (auto& p : pts) p = u(rng);
  for (Index i = 0; i < basis.knots().size(); ++i) pts.push_back(basis.knots()[i]);
  const Index n = static_cast<Index>(pts.size());
  const Matrix proj = Matrix::Random(basis.knots().size(), q);
  const Matrix expected = cr_basis_matrix(basis, vec(pts)) * proj;
  const CrRowWriter writer(basis, proj);
  ASSERT_EQ(writer.width(), q);
  Matrix whole = Matrix::Constant(n, q + 2, -99.0);
  writer.write(vec(pts), whole.data() + 1, q + 2, true);
  for (Index r = 0; r < n; ++r) {
    EXPECT_EQ(whole(r, 0), 1.0);
    EXPECT_EQ(whole(r, q + 1), -99.0);  // nothing written past the row
    for (Index j = 0; j < q; ++j) EXPECT_NEAR(whole(r, 1 + j), expected(r, j), 1e-12 * (1 + std::abs(expected(r, j))));
  }
  for (const Index block : {Index{1}, Index{5}, Index{64}}) {
    Matrix parts = Matrix::Constant(n, q + 2, -99.0);
    for (Index first = 0; first < n; first += block) {
      const Index m = std::min(block, n - first);
      writer.write(vec(pts).segment(first, m), parts.data() + first * (q + 2) + 1, q + 2, true);
    }
    EXPECT_EQ(parts, whole) << block;
  }
  // The smooth's values for fixed coefficients: the rows times them.
  const Vector coef = Vector::LinSpaced(q, -2.0, 1.5);
  const Vector sums = whole.middleCols(1, q) * coef;
  Vector values(n);
  CrSmoothValues(writer, coef.data()).values(vec(pts), values.data());
  for (Index r = 0; r < n; ++r) EXPECT_NEAR(values[r], sums[r], 1e-12 * (1 + std::abs(sums[r]) + whole.row(r).cwiseAbs().sum()));
}

INSTANTIATE_TEST_SUITE_P(Widths, CrRowWriterWidths, ::testing::Values(1, 4, 7, 8, 9, 16, 19));

// ---------------------------------------------------------------------------
// Penalty

TEST(CrPenalties, ClosedFormOnThreeUnitKnots) {
  const auto s = cr_penalties(basis_of({0, 1, 2}));
  ASSERT_EQ(s.size(), 1u);
  Matrix expected(3, 3);
  expected << 1, -2, 1, -2, 4, -2, 1, -2, 1;
  expected *= 1.5;
  EXPECT_LT((s[0] - expected).cwiseAbs().maxCoeff(), 1e-14);
}

TEST(CrPenalties, SymmetricWithConstantsAndLinesInTheNullSpace) {
  const CrBasis basis = basis_of(kUneven);
  const Matrix s = cr_penalties(basis).front();
  const Index k = s.rows();
  EXPECT_LT((s - s.transpose()).cwiseAbs().maxCoeff(), 1e-12 * s.cwiseAbs().maxCoeff());
  EXPECT_LT((s * Vector::Ones(k)).cwiseAbs().maxCoeff(), 1e-12 * s.cwiseAbs().maxCoeff());
  EXPECT_LT((s * basis.knots()).cwiseAbs().maxCoeff(), 1e-11 * s.cwiseAbs().maxCoeff());
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(Eigen::MatrixXd(s), Eigen::EigenvaluesOnly);
  const double top = es.eigenvalues().maxCoeff();
  Index positive = 0;
  for (Index i = 0; i < k; ++i) {
    EXPECT_GT(es.eigenvalues()[i], -1e-12 * top);
    positive += es.eigenvalues()[i] > 1e-10 * top ? 1 : 0;
  }
  EXPECT_EQ(positive, k - 2);
}

// βᵀSβ must equal ∫ f''(x)² dx over the knot range, f = Σ βⱼ bⱼ.  The
// integral is computed independently of the penalty: f'' by central second
// differences of the evaluated spline (exact for a cubic up to rounding, since
// the fourth derivative vanishes inside an interval), then 3-point
// Gauss-Legendre per interval (exact for the quadratic f''²).  The step is
// 1e-3 of the interval so the stencil never crosses a knot; rounding in the
// difference is about eps/(1e-3)² = 2e-10 relative, hence the 1e-7 bound.
TEST(CrPenalties, QuadraticFormIsIntegratedSquaredSecondDerivative) {
  const CrBasis basis = basis_of(kUneven);
  const Matrix s = cr_penalties(basis).front();
  const Vector& kn = basis.knots();
  const double gl_x[3] = {-std::sqrt(0.6), 0.0, std::sqrt(0.6)};
  const double gl_w[3] = {5.0 / 9, 8.0 / 9, 5.0 / 9};
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  for (int trial = 0; trial < 5; ++trial) {
    Vector beta(kn.size());
    for (Index j = 0; j < beta.size(); ++j) beta[j] = normal(rng);
    double integral = 0.0;
    for (Index i = 0; i + 1 < kn.size(); ++i) {
      const double a = kn[i], b = kn[i + 1], half = 0.5 * (b - a), mid = 0.5 * (a + b);
      const double h = 1e-3 * (b - a);
      for (int g = 0; g < 3; ++g) {
        const double x0 = mid + half * gl_x[g];
        const Matrix rows = cr_basis_matrix(basis, vec({x0 - h, x0, x0 + h}));
        const Vector f = rows * beta;
        const double f2 = (f[0] - 2 * f[1] + f[2]) / (h * h);
        integral += half * gl_w[g] * f2 * f2;
      }
    }
    const double quad = beta.dot(s * beta);
    EXPECT_NEAR(quad, integral, 1e-7 * integral) << "trial " << trial;
  }
}

}  // namespace
}  // namespace quarn
