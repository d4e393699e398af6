// Parametric columns in standard units: which columns move, by how much, and
// the exact inverse map of coefficients and covariance.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <variant>
#include <vector>

#include "design/additive.hpp"
#include "design/standard_columns.hpp"

namespace quarn {
namespace {

// Column 0 for a smooth, column 1 a timestamp in seconds over an hour,
// column 2 constant, column 3 a northing of a site 100 m across.
Matrix natural_x(Index n) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix x(n, 4);
  for (Index i = 0; i < n; ++i) {
    x(i, 0) = u(gen);
    x(i, 1) = 1.7e9 + 3600.0 * u(gen);
    x(i, 2) = 42.0;
    x(i, 3) = 5.3e6 + 100.0 * u(gen);
  }
  return x;
}

const std::vector<TermSpec> kTerms = {term::Cr{0, 6}, term::Parametric{1}, term::Parametric{2},
                                      term::Parametric{3}};

// The additive design of kTerms over natural_x(n), its matrix as built, and
// the same design with its parametric columns standardised.
struct Standardised {
  Design design;
  Matrix raw;
  StandardColumns columns;
};

Standardised standardised_design(Index n) {
  Standardised out;
  out.design = std::move(build_additive_design(kTerms, natural_x(n))).expect("additive design");
  out.raw = out.design.x;
  out.columns = standardise_parametric_columns(out.design);
  return out;
}

TEST(StandardColumns, TheParametricColumnsOfAnAdditiveDesignAreCentredAndScaledByAPowerOfTwo) {
  auto [design, raw, columns] = standardised_design(300);
  // The constant column stays (its spread is zero); the smooth's columns and
  // the intercept are untouched.
  ASSERT_EQ(columns.cols, (std::vector<Index>{6, 8}));
  EXPECT_EQ(design.x.leftCols(6), raw.leftCols(6));
  EXPECT_EQ(design.x.col(7), raw.col(7));
  for (std::size_t c = 0; c < columns.cols.size(); ++c) {
    const Index j = columns.cols[c];
    const double s = columns.scale[c];
    int e = 0;
    EXPECT_EQ(std::frexp(s, &e), 0.5) << "scale " << s << " is not a power of two";
    const auto z = design.x.col(j).array();
    const double sd = std::sqrt(z.square().mean() - z.mean() * z.mean());
    // Centred to the rounding of the centre itself (an ulp of 1.7e9 is 2.4e-7).
    EXPECT_LE(std::abs(z.mean()), 2.2e-16 * std::abs(columns.centre[c]) / s);
    EXPECT_GE(sd, std::sqrt(0.5));
    EXPECT_LE(sd, std::sqrt(2.0));
    // The centred value is exact at these offsets (both numbers within a
    // factor of two of each other), so only the division rounds, and by a
    // power of two not even that.
    for (Index i = 0; i < z.size(); ++i) EXPECT_EQ(z[i] * s, raw(i, j) - columns.centre[c]);
  }
  // A design whose predictor is no additive one has no parametric columns.
  Design none;
  none.x = raw;
  none.predictor.value = CrPredictor{};
  EXPECT_TRUE(standardise_parametric_columns(none).empty());
  EXPECT_EQ(none.x, raw);
}

TEST(StandardColumns, AMatrixWithoutAnInterceptOrWithNonFiniteValuesKeepsItsColumns) {
  Matrix x = natural_x(50);
  x.col(0).setConstant(2.0);
  const Matrix before = x;
  EXPECT_TRUE(standardise_columns(x, {1, 3}).empty());
  EXPECT_EQ(x, before);
  x.col(0).setOnes();
  x(7, 1) = std::nan("");
  const StandardColumns columns = standardise_columns(x, {1, 3});
  EXPECT_EQ(columns.cols, (std::vector<Index>{3}));
  EXPECT_TRUE(std::isnan(x(7, 1)));
}

// β = J·β̃ and V = J·Ṽ·Jᵀ with J the identity but for J(j, j) = 1/sⱼ and
// J(0, j) = −mⱼ/sⱼ: the same linear predictor from the raw columns, and the
// covariance of that map, exactly symmetric.
TEST(StandardColumns, CoefficientsAndCovarianceMapBackByTheChangeOfVariables) {
  const auto [design, raw, columns] = standardised_design(200);
  const Index p = raw.cols();

  std::mt19937_64 gen(3);
  std::normal_distribution<double> g(0.0, 1.0);
  Vector beta_std(p);
  for (Index j = 0; j < p; ++j) beta_std[j] = g(gen);
  Matrix a(p, p);
  for (Index r = 0; r < p; ++r)
    for (Index c = 0; c < p; ++c) a(r, c) = g(gen);
  Matrix v_std = a * a.transpose() / static_cast<double>(p);
  v_std = (0.5 * (v_std + v_std.transpose())).eval();

  Vector beta = beta_std;
  map_back_coefficients(columns, beta);
  const Vector eta_std = design.x * beta_std;
  const Vector eta = raw * beta;
  // The raw linear predictor cancels the intercept against the slopes times
  // offsets of up to 1.7e9: a few ulps of those products.
  double size = 0.0;
  for (std::size_t c = 0; c < columns.cols.size(); ++c)
    size += std::abs(beta[columns.cols[c]]) * std::abs(columns.centre[c] + 3600.0);
  EXPECT_LT((eta - eta_std).cwiseAbs().maxCoeff(), 8.0 * 2.2e-16 * size);

  Matrix j = Matrix::Identity(p, p);
  for (std::size_t c = 0; c < columns.cols.size(); ++c) {
    j(columns.cols[c], columns.cols[c]) = 1.0 / columns.scale[c];
    j(0, columns.cols[c]) = -columns.centre[c] / columns.scale[c];
  }
  Matrix v = v_std;
  map_back_covariance(columns, v);
  const Matrix want = j * v_std * j.transpose();
  const Matrix bound = j.cwiseAbs() * v_std.cwiseAbs() * j.cwiseAbs().transpose();
  for (Index r = 0; r < p; ++r)
    for (Index c = 0; c < p; ++c) {
      EXPECT_LE(std::abs(v(r, c) - want(r, c)), 16.0 * 2.2e-16 * bound(r, c)) << r << ", " << c;
      EXPECT_EQ(v(r, c), v(c, r));
    }
  double logs = 0.0;
  for (const double s : columns.scale) logs += std::log(s);
  EXPECT_DOUBLE_EQ(log_column_scales(columns), logs);
}

}  // namespace
}  // namespace quarn
