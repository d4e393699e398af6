// Rows of prior weight 0 shape no basis: a design whose bases are shaped by a
// subset of the rows has that subset's own design (knots, centring,
// penalties) and writes the rows of every row of x.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "design/additive.hpp"
#include "design/basis_rows.hpp"
#include "design/single_smooth.hpp"

namespace quarn {
namespace {

// Years, incomes and temperatures; column 3 a factor of 5 levels.  Rows of
// weight 0 (every third) also reach beyond the others' range, so they would
// move the knots if they placed them.
struct Rows {
  Matrix x;
  Vector w;
  Matrix kept;
};

Rows years_and_incomes(Index n) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Rows r{Matrix(n, 4), Vector(n), Matrix()};
  Index kept = 0;
  for (Index i = 0; i < n; ++i) {
    const bool zero = i % 3 == 0;
    const double reach = zero ? 1.3 : 1.0;
    r.x(i, 0) = 1950.0 + 70.0 * reach * u(gen);
    r.x(i, 1) = 2.0e4 + 8.0e4 * reach * u(gen);
    r.x(i, 2) = 270.0 + 30.0 * u(gen);
    r.x(i, 3) = static_cast<double>(i % 5);
    r.w[i] = zero ? 0.0 : 1.0 + static_cast<double>(i % 4);
    kept += zero ? 0 : 1;
  }
  r.kept.resize(kept, 4);
  Index at = 0;
  for (Index i = 0; i < n; ++i) {
    if (r.w[i] > 0.0) r.kept.row(at++) = r.x.row(i);
  }
  return r;
}

double max_rel_diff(const Matrix& a, const Matrix& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return std::numeric_limits<double>::infinity();
  const double size = std::max(1.0, b.cwiseAbs().maxCoeff());
  return (a - b).cwiseAbs().maxCoeff() / size;
}

// The rows of `all` whose weight is positive, in order.
Matrix kept_rows(const Matrix& all, const Vector& w) {
  Matrix out(static_cast<Index>((w.array() > 0.0).count()), all.cols());
  Index at = 0;
  for (Index i = 0; i < all.rows(); ++i) {
    if (w[i] > 0.0) out.row(at++) = all.row(i);
  }
  return out;
}

TEST(BasisRows, OnlyUsableWeightsWithSomeZerosSelectRows) {
  const Matrix x = Matrix::NullaryExpr(4, 2, [](Index i, Index j) { return static_cast<double>(10 * i + j); });
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string what;
    std::optional<Vector> w;
    bool selects;
  };
  const std::vector<Case> cases = {
      {"no weights", std::nullopt, false},
      {"all positive", Vector::Constant(4, 2.0), false},
      {"all zero", Vector::Zero(4), false},
      {"a length other than the rows", Vector::Constant(3, 0.0), false},
      {"a NaN weight", (Vector(4) << 0.0, 1.0, nan, 1.0).finished(), false},
      {"a negative weight", (Vector(4) << 0.0, 1.0, -1.0, 1.0).finished(), false},
      {"an infinite weight", (Vector(4) << 0.0, 1.0, INFINITY, 1.0).finished(), false},
      {"some zero", (Vector(4) << 0.0, 1.0, 0.0, 0.5).finished(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = rows_with_positive_weight(x, c.w).value();
    ASSERT_EQ(got.has_value(), c.selects);
    if (c.selects) {
      ASSERT_EQ(got->rows(), 2);
      EXPECT_EQ(got->row(0), x.row(1));
      EXPECT_EQ(got->row(1), x.row(3));
    }
  }
}

TEST(BasisRows, AdditiveDesignShapedByTheKeptRowsIsTheirDesign) {
  const Rows r = years_and_incomes(240);
  const std::vector<std::pair<std::string, std::vector<TermSpec>>> models = {
      {"cr and cr_stable", {term::Cr{0, 10}, term::CrStable{1, 8}}},
      {"te", {term::Tensor{0, 1, 5, 4}}},
      {"te_multi", {term::TensorMulti{{0, 1, 2}, {4, 4, 3}, std::vector<MarginBasis>(3, MarginBasis::Cr)}}},
      {"ti with its margins",
       {term::Cr{0, 6}, term::Cr{1, 6}, term::TensorInteraction{{0, 1}, {4, 4}, std::vector<MarginBasis>(2, MarginBasis::Cr)}}},
      {"tp", {term::Tps{{0, 1}, 25}}},
      {"re beside a cr", {term::Cr{2, 7}, term::Re{3}}},
  };
  for (const auto& [name, terms] : models) {
    SCOPED_TRACE(name);
    const Design shaped = build_additive_design(terms, r.x, std::nullopt, {}, &r.kept).value();
    const Design alone = build_additive_design(terms, r.kept).value();
    ASSERT_EQ(shaped.x.rows(), r.x.rows());
    ASSERT_EQ(shaped.penalties.size(), alone.penalties.size());
    for (std::size_t j = 0; j < alone.penalties.size(); ++j) {
      EXPECT_LE(max_rel_diff(shaped.penalties[j], alone.penalties[j]), 1e-12) << "penalty " << j;
    }
    // The kept rows are the rows of the kept rows' own design.
    EXPECT_LE(max_rel_diff(kept_rows(shaped.x, r.w), alone.x), 1e-12);
    // Without the subset, the rows of weight 0 do move the basis.
    const Design unshaped = build_additive_design(terms, r.x).value();
    EXPECT_GT(max_rel_diff(kept_rows(unshaped.x, r.w), alone.x), 1e-6);
  }
}

TEST(BasisRows, SingleSmoothDesignsStoredOrStreamedAreTheKeptRowsDesign) {
  const Rows r = years_and_incomes(180);
  const Matrix x = r.x.leftCols(1);
  const Matrix kept = r.kept.leftCols(1);
  for (const bool stable : {false, true}) {
    SCOPED_TRACE(stable ? "cr_stable" : "cr");
    const Design alone = (stable ? build_design_cr_stable(kept, 9) : build_design_cr(kept, 9)).value();
    const Design stored = (stable ? build_design_cr_stable(x, 9, &kept) : build_design_cr(x, 9, &kept)).value();
    const Design streamed =
        (stable ? build_streamed_design_cr_stable(x, 9, &kept) : build_streamed_design_cr(x, 9, &kept)).value();
    ASSERT_EQ(stored.x.rows(), x.rows());
    EXPECT_LE(max_rel_diff(stored.penalties[0], alone.penalties[0]), 1e-12);
    EXPECT_LE(max_rel_diff(streamed.penalties[0], alone.penalties[0]), 1e-12);
    EXPECT_LE(max_rel_diff(kept_rows(stored.x, r.w), alone.x), 1e-12);
    ASSERT_TRUE(streamed.streamed != nullptr);
    Matrix written(x.rows(), streamed.streamed->cols());
    streamed.streamed->write(0, x.rows(), written.data());
    EXPECT_LE(max_rel_diff(written, stored.x), 1e-12);
  }
}

}  // namespace
}  // namespace quarn
