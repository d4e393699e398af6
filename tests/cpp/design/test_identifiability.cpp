// The rank test of a model's unpenalised columns: the streamed triangular
// factor, the first dependent column with its combination, and the refusal
// of an additive design whose unpenalised columns are dependent.
#include <gtest/gtest.h>

#include <Eigen/QR>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "design/additive.hpp"
#include "design/identifiability.hpp"

namespace quarn {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

Eigen::MatrixXd uniform_columns(Index n, Index q, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Eigen::MatrixXd out(n, q);
  for (Index j = 0; j < q; ++j)
    for (Index i = 0; i < n; ++i) out(i, j) = u(gen);
  return out;
}

// R of N folded in row blocks of uneven sizes.
Eigen::MatrixXd streamed_r(const Eigen::MatrixXd& n_mat) {
  StreamedTriangle t(n_mat.cols());
  const Index sizes[] = {1, 7, 2, 30};
  Index at = 0;
  for (int b = 0; at < n_mat.rows(); b = (b + 1) % 4) {
    const Index m = std::min(sizes[b], n_mat.rows() - at);
    t.add_rows(n_mat.middleRows(at, m));
    at += m;
  }
  return t.r();
}

// The floor of the check's tolerance for columns formed to rounding:
// 4·√q·q·ε for every column.
Vector rounding_tolerance(Index q) {
  return Vector::Constant(q, 4.0 * std::sqrt(static_cast<double>(q)) * static_cast<double>(q) * kEps);
}

struct DependenceCase {
  const char* name;
  // Builds N from two random columns a and b (and a third, c) of 60 rows.
  Eigen::MatrixXd (*columns)(const Eigen::MatrixXd& abc);
  std::optional<Index> dependent;      // the first dependent column, if any
  std::vector<Index> involved;         // columns whose share of the combination is above the tolerance
};

class FirstDependentColumn : public ::testing::TestWithParam<DependenceCase> {};

TEST_P(FirstDependentColumn, FindsExactDependenceAtAnyScale) {
  const DependenceCase& c = GetParam();
  const Eigen::MatrixXd abc = uniform_columns(60, 3, 5);
  const Eigen::MatrixXd cols = c.columns(abc);
  const Vector tol = rounding_tolerance(cols.cols());
  const std::optional<ColumnDependence> dep = first_dependent_column(streamed_r(cols), tol);
  ASSERT_EQ(dep.has_value(), c.dependent.has_value()) << c.name;
  if (!dep) return;
  EXPECT_EQ(dep->column, *c.dependent) << c.name;
  ASSERT_EQ(dep->combination.size(), dep->column + 1) << c.name;
  EXPECT_EQ(dep->combination[dep->column], -1.0) << c.name;
  std::vector<Index> involved;
  for (Index i = 0; i < dep->combination.size(); ++i)
    if (std::fabs(dep->combination[i]) > tol[dep->column] * dep->combination.cwiseAbs().maxCoeff())
      involved.push_back(i);
  EXPECT_EQ(involved, c.involved) << c.name;
  // The combination of the unit-norm columns vanishes to the tolerance.
  Eigen::MatrixXd unit = cols.leftCols(dep->column + 1);
  for (Index j = 0; j < unit.cols(); ++j) {
    const double norm = unit.col(j).norm();
    if (norm > 0.0) unit.col(j) /= norm;
  }
  EXPECT_LE((unit * dep->combination).norm(), tol[dep->column] * dep->combination.norm()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstDependentColumn,
    ::testing::Values(
        // 1e-100·(2a − 5b) beside a at 1e120 and b at 1e-120: found, with both.
        DependenceCase{"scales_far_apart",
                       [](const Eigen::MatrixXd& m) {
                         Eigen::MatrixXd n(m.rows(), 4);
                         n << Eigen::VectorXd::Ones(m.rows()), 1e120 * m.col(0), 1e-120 * m.col(1),
                             1e-100 * (2.0 * m.col(0) - 5.0 * m.col(1));
                         return n;
                       },
                       Index{3}, {1, 2, 3}},
        // A shifted copy of a column is that column plus the constant one.
        DependenceCase{"shift_of_a_column",
                       [](const Eigen::MatrixXd& m) {
                         Eigen::MatrixXd n(m.rows(), 3);
                         n << Eigen::VectorXd::Ones(m.rows()), m.col(0), m.col(0).array() + 7.5;
                         return n;
                       },
                       Index{2}, {0, 1, 2}},
        // A column of zeros is dependent on anything, and alone.
        DependenceCase{"zero_column",
                       [](const Eigen::MatrixXd& m) {
                         Eigen::MatrixXd n(m.rows(), 3);
                         n << m.col(0), Eigen::VectorXd::Zero(m.rows()), m.col(1);
                         return n;
                       },
                       Index{1}, {1}},
        // a + 1e-6·c is 1e-6 away from a (condition about 1e6): far above
        // q·ε·cond, so not dependent.
        DependenceCase{"near_but_healthy",
                       [](const Eigen::MatrixXd& m) {
                         Eigen::MatrixXd n(m.rows(), 3);
                         n << Eigen::VectorXd::Ones(m.rows()), m.col(0), m.col(0) + 1e-6 * m.col(2);
                         return n;
                       },
                       std::nullopt, {}},
        // A NaN never counts as dependent.
        DependenceCase{"nan_column",
                       [](const Eigen::MatrixXd& m) {
                         Eigen::MatrixXd n(m.rows(), 3);
                         n << m.col(0), m.col(0), m.col(1);
                         n(4, 1) = std::numeric_limits<double>::quiet_NaN();
                         return n;
                       },
                       std::nullopt, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Folding rows in blocks gives the triangle of the whole matrix: RᵀR = NᵀN
// to rounding, relative to ‖N‖².
TEST(StreamedTriangle, MatchesTheNormalEquations) {
  const Eigen::MatrixXd n_mat = uniform_columns(100, 5, 11);
  const Eigen::MatrixXd r = streamed_r(n_mat);
  const Eigen::MatrixXd gram = n_mat.transpose() * n_mat;
  EXPECT_TRUE(r.isUpperTriangular(0.0));
  EXPECT_LE((r.transpose() * r - gram).norm(), 100.0 * kEps * gram.norm());
}

// A design whose unpenalised columns are dependent is refused with the terms
// named; models penalised in every shared direction are built.
struct ModelCase {
  const char* name;
  std::vector<TermSpec> terms;
  const char* which;  // the {which} of the message, or nullptr when the design is built
  const char* advice = nullptr;  // what the message tells the caller to do
};

constexpr const char* kUseTi = "drop one of the terms, or use 'ti' for an interaction beside its main effects";
constexpr const char* kSameColumns =
    "drop one of the terms: smooths of the same columns hold the same unpenalised part";
constexpr const char* kCollinear =
    "drop one of the terms: their columns are collinear (a column is a copy or a linear combination of the others)";
constexpr const char* kCollinearAlone =
    "drop the term: its columns are collinear (a column is a copy or a linear combination of the others)";
constexpr const char* kConstant = "drop the term: its column is constant, which the intercept already holds";

class UnpenalisedRank : public ::testing::TestWithParam<ModelCase> {};

TEST_P(UnpenalisedRank, RefusesDependentModels) {
  const ModelCase& c = GetParam();
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix x(80, 5);
  for (Index i = 0; i < x.rows(); ++i) {
    x(i, 0) = u(gen);
    x(i, 1) = 1e6 * u(gen);  // another scale
    x(i, 2) = x(i, 0);       // a copy of column 0
    x(i, 3) = static_cast<double>(i % 5);
    x(i, 4) = 2.5;
  }
  const Result<Design> d = build_additive_design(c.terms, x, "model m");
  if (c.which == nullptr) {
    EXPECT_TRUE(d.ok()) << c.name << ": " << (d.ok() ? "" : d.error().message());
    return;
  }
  ASSERT_FALSE(d.ok()) << c.name;
  // A design built for its rows alone, with no model named, is not tested.
  EXPECT_TRUE(build_additive_design(c.terms, x).ok()) << c.name;
  EXPECT_EQ(d.error().kind(), QuarnError::Kind::InvalidParameter) << c.name;
  EXPECT_EQ(d.error().message(), std::string("model m: the unpenalised columns of ") + c.which +
                                     " are linearly dependent, so the model is not identifiable at any smoothing "
                                     "parameter; " + c.advice)
      << c.name;
}

const std::vector<MarginBasis> kTwoMargins(2, MarginBasis::Cr);

INSTANTIATE_TEST_SUITE_P(
    Cases, UnpenalisedRank,
    ::testing::Values(
        ModelCase{"cr_two_sizes", {term::Cr{1, 5}, term::Cr{1, 7}}, "terms 0 (1, 'cr', 5) and 1 (1, 'cr', 7)",
                  kSameColumns},
        ModelCase{"copied_column", {term::Cr{0, 5}, term::CrStable{2, 6}},
                  "terms 0 (0, 'cr', 5) and 1 (2, 'cr_stable', 6)", kCollinear},
        ModelCase{"te_and_main_effect", {term::Cr{1, 5}, term::Tensor{0, 1, 4, 4}},
                  "terms 0 (1, 'cr', 5) and 1 ((0, 1), 'te', (4, 4))", kUseTi},
        ModelCase{"te_on_copied_columns", {term::Re{3}, term::TensorMulti{{0, 2}, {4, 4}, kTwoMargins}},
                  "term 1 ((0, 2), 'te_multi', (4, 4))", kCollinearAlone},
        ModelCase{"parametric_copies", {term::Parametric{0}, term::Cr{1, 5}, term::Parametric{2}},
                  "terms 0 (0, 'parametric') and 2 (2, 'parametric')", kCollinear},
        ModelCase{"constant_parametric", {term::Cr{0, 5}, term::Parametric{4}},
                  "term 1 (4, 'parametric') and the intercept", kConstant},
        ModelCase{"ti_beside_main_effects",
                  {term::Cr{0, 5}, term::Cr{1, 5}, term::TensorInteraction{{0, 1}, {4, 4}, kTwoMargins}}, nullptr},
        ModelCase{"re_and_tp_repeats", {term::Re{3}, term::Re{3}, term::Tps{{0, 1}, 6}, term::Tps{{0, 1}, 6}},
                  nullptr},
        ModelCase{"parametric_of_another_column", {term::Cr{0, 5}, term::Parametric{1}}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn
