// The bases of a weighted design are those of the rows the weights stand
// for: a weight of 0 removes its row from the knots and the centring, a
// weight of c counts the row c times in the centring (and a tp term's knots,
// spread over the distinct points, stay where they are).  The design still
// writes every row of x.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "design/additive.hpp"
#include "design/basis_rows.hpp"
#include "design/single_smooth.hpp"

namespace quarn {
namespace {

// Years, incomes and temperatures; column 3 a factor of 5 levels.  Every
// third row weighs 0 and reaches beyond the others' range, so it would move
// the knots if it placed them; the others weigh 1, 2 or 3.
struct Rows {
  Matrix x;
  Vector counts;  // 0 to 3
};

Rows years_and_incomes(Index n) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Rows r{Matrix(n, 4), Vector(n)};
  for (Index i = 0; i < n; ++i) {
    const bool zero = i % 3 == 0;
    const double reach = zero ? 1.3 : 1.0;
    r.x(i, 0) = 1950.0 + 70.0 * reach * u(gen);
    r.x(i, 1) = 2.0e4 + 8.0e4 * reach * u(gen);
    r.x(i, 2) = 270.0 + 30.0 * u(gen);
    r.x(i, 3) = static_cast<double>(i % 5);
    r.counts[i] = zero ? 0.0 : 1.0 + static_cast<double>(i % 3 == 1 ? i % 2 : 2);
  }
  return r;
}

// Row i of x counts[i] times, in order, and the first copy of each row.
struct Repeated {
  Matrix x;
  std::vector<Index> first_copy;  // -1 for a row that weighs 0
};

Repeated repeated(const Matrix& x, const Vector& counts) {
  Repeated out{Matrix(static_cast<Index>(counts.sum()), x.cols()), {}};
  Index at = 0;
  for (Index i = 0; i < x.rows(); ++i) {
    out.first_copy.push_back(counts[i] > 0.0 ? at : -1);
    for (int c = 0; c < static_cast<int>(counts[i]); ++c) out.x.row(at++) = x.row(i);
  }
  return out;
}

// The rows of `design` that stand for the rows of `reference` (row i of the
// first for row first_copy[i] of the second), as one matrix each.
std::pair<Matrix, Matrix> matched_rows(const Matrix& design, const Matrix& reference, const std::vector<Index>& first_copy) {
  std::vector<Index> from;
  std::vector<Index> to;
  for (std::size_t i = 0; i < first_copy.size(); ++i) {
    if (first_copy[i] < 0) continue;
    from.push_back(static_cast<Index>(i));
    to.push_back(first_copy[i]);
  }
  const auto count = static_cast<Index>(from.size());
  Matrix a(count, design.cols());
  Matrix b(count, reference.cols());
  for (Index r = 0; r < count; ++r) {
    a.row(r) = design.row(from[static_cast<std::size_t>(r)]);
    b.row(r) = reference.row(to[static_cast<std::size_t>(r)]);
  }
  return {a, b};
}

double max_rel_diff(const Matrix& a, const Matrix& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return std::numeric_limits<double>::infinity();
  const double size = std::max(1.0, b.cwiseAbs().maxCoeff());
  return (a - b).cwiseAbs().maxCoeff() / size;
}

// The weighted design and the design of the rows the weights stand for
// centre on sums of the same rows in another order, and with the weights
// scaled to mean 1: they agree to rounding, carried through the centring's
// reflection and the penalties' products (below 2e-14 of the largest entry
// here); 1e-10 leaves room for other kernels.
constexpr double kSameDesign = 1e-10;

TEST(BasisRows, WhatTheWeightsAskOfTheBases) {
  const Matrix x = Matrix::NullaryExpr(4, 2, [](Index i, Index j) { return static_cast<double>(10 * i + j); });
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string what;
    std::optional<Vector> w;
    bool shapes;                 // anything asked of the bases
    std::vector<Index> kept;     // rows kept, when some weigh 0
    std::vector<double> weights; // the centring weights, when not all equal
  };
  const std::vector<Case> cases = {
      {"no weights", std::nullopt, false, {}, {}},
      {"all equal", Vector::Constant(4, 2.5), false, {}, {}},
      {"all zero", Vector::Zero(4), false, {}, {}},
      {"a length other than the rows", Vector::Constant(3, 0.0), false, {}, {}},
      {"a NaN weight", (Vector(4) << 0.0, 1.0, nan, 1.0).finished(), false, {}, {}},
      {"a negative weight", (Vector(4) << 0.0, 1.0, -1.0, 1.0).finished(), false, {}, {}},
      {"an infinite weight", (Vector(4) << 0.0, 1.0, inf, 1.0).finished(), false, {}, {}},
      {"zeros beside equal weights", (Vector(4) << 0.0, 3.0, 0.0, 3.0).finished(), true, {1, 3}, {}},
      {"zeros beside unequal weights", (Vector(4) << 0.0, 1.0, 0.0, 3.0).finished(), true, {1, 3}, {0.5, 1.5}},
      {"unequal weights, none zero", (Vector(4) << 1.0, 2.0, 4.0, 1.0).finished(), true, {}, {0.5, 1.0, 2.0, 0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = basis_rows(x, c.w).value();
    ASSERT_EQ(got.has_value(), c.shapes);
    if (!c.shapes) continue;
    ASSERT_EQ(got->kept.has_value(), !c.kept.empty());
    for (std::size_t r = 0; r < c.kept.size(); ++r) EXPECT_EQ(got->kept->row(static_cast<Index>(r)), x.row(c.kept[r]));
    ASSERT_EQ(got->weights.size(), static_cast<Index>(c.weights.size()));
    for (std::size_t r = 0; r < c.weights.size(); ++r) EXPECT_DOUBLE_EQ(got->weights[static_cast<Index>(r)], c.weights[r]);
    EXPECT_EQ(&got->rows(x), c.kept.empty() ? &x : &*got->kept);
  }
}

TEST(BasisRows, AWeightedAdditiveDesignIsTheDesignOfTheRowsItStandsFor) {
  const Rows r = years_and_incomes(240);
  const Vector present = (r.counts.array() > 0.0).cast<double>();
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
    for (const bool counted : {false, true}) {
      const Vector& weights = counted ? r.counts : present;
      SCOPED_TRACE(name + (counted ? ", weights 0 to 3" : ", weights 0 and 1"));
      const std::optional<BasisRows> shaping = basis_rows(r.x, weights).value();
      ASSERT_TRUE(shaping.has_value());
      const Repeated rows = repeated(r.x, weights);
      const Design shaped = build_additive_design(terms, r.x, std::nullopt, {}, &*shaping).value();
      const Design reference = build_additive_design(terms, rows.x).value();
      ASSERT_EQ(shaped.x.rows(), r.x.rows());
      ASSERT_EQ(shaped.penalties.size(), reference.penalties.size());
      for (std::size_t j = 0; j < reference.penalties.size(); ++j) {
        EXPECT_LE(max_rel_diff(shaped.penalties[j], reference.penalties[j]), kSameDesign) << "penalty " << j;
      }
      const auto [mine, theirs] = matched_rows(shaped.x, reference.x, rows.first_copy);
      EXPECT_LE(max_rel_diff(mine, theirs), kSameDesign);
      // Unweighted, the rows of weight 0 move the bases.
      const Design unshaped = build_additive_design(terms, r.x).value();
      const auto [plain, same] = matched_rows(unshaped.x, reference.x, rows.first_copy);
      EXPECT_GT(max_rel_diff(plain, same), 1e-6);
    }
  }
}

TEST(BasisRows, SingleSmoothDesignsStoredOrStreamedAreTheDesignOfTheRowsTheyStandFor) {
  const Rows r = years_and_incomes(180);
  const Matrix x = r.x.leftCols(1);
  const std::optional<BasisRows> shaping = basis_rows(x, r.counts).value();
  ASSERT_TRUE(shaping.has_value());
  const Repeated rows = repeated(x, r.counts);
  for (const bool stable : {false, true}) {
    SCOPED_TRACE(stable ? "cr_stable" : "cr");
    const BasisRows* s = &*shaping;
    const Design reference = (stable ? build_design_cr_stable(rows.x, 9) : build_design_cr(rows.x, 9)).value();
    const Design stored = (stable ? build_design_cr_stable(x, 9, s) : build_design_cr(x, 9, s)).value();
    const Design streamed =
        (stable ? build_streamed_design_cr_stable(x, 9, s) : build_streamed_design_cr(x, 9, s)).value();
    ASSERT_EQ(stored.x.rows(), x.rows());
    EXPECT_LE(max_rel_diff(stored.penalties[0], reference.penalties[0]), kSameDesign);
    EXPECT_LE(max_rel_diff(streamed.penalties[0], reference.penalties[0]), kSameDesign);
    const auto [mine, theirs] = matched_rows(stored.x, reference.x, rows.first_copy);
    EXPECT_LE(max_rel_diff(mine, theirs), kSameDesign);
    ASSERT_TRUE(streamed.streamed != nullptr);
    Matrix written(x.rows(), streamed.streamed->cols());
    streamed.streamed->write(0, x.rows(), written.data());
    EXPECT_LE(max_rel_diff(written, stored.x), 1e-12);
  }
}

}  // namespace
}  // namespace quarn
