// Tensor-product terms: te, te_multi and ti.
#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "basis/cr_basis.hpp"
#include "core/fault.hpp"
#include "design/tensor.hpp"

namespace quarn {
namespace {

Matrix random_x(Index n, Index d, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix x(n, d);
  for (Index i = 0; i < n; ++i)
    for (Index j = 0; j < d; ++j) x(i, j) = (j + 1.0) * u(gen) - 0.5 * j;  // columns on different scales
  return x;
}

Vector random_vector(Index n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  Vector v(n);
  for (Index i = 0; i < n; ++i) v[i] = z(gen);
  return v;
}

// The cr margin penalty divided by its largest eigenvalue, computed with
// Eigen's own eigensolver (independent of the LAPACK path under test).
Matrix unit_margin_penalty(const Vector& knots) {
  const CrBasis basis = check_cr_knots(knots).value();
  const Matrix s = cr_penalties(basis).back();
  const double top = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(s).eigenvalues().maxCoeff();
  return s / top;
}

TEST(RowTensorProduct, ProductOfOneRow) {
  Matrix a(1, 2), b(2, 3);
  a << 1, 2;
  b << 3, 4, 5, 99, 99, 99;  // rows of B beyond A's are not read
  Matrix expected(1, 6);
  expected << 3, 4, 5, 6, 8, 10;
  EXPECT_EQ(row_tensor_product(a, b), expected);
  EXPECT_THROW(row_tensor_product(b, a), InternalFault);
}

TEST(TensorPenaltyRescale, DividesByLargestEigenvalue) {
  struct Case {
    Vector diag;
    Vector expected;
  };
  const std::vector<Case> cases = {
      {Vector{{0.0, 2.0, 4.0}}, Vector{{0.0, 0.5, 1.0}}},
      {Vector{{0.0, 0.0}}, Vector{{0.0, 0.0}}},     // zero matrix stays zero
      {Vector{{-1.0, -3.0}}, Vector{{-1.0, -3.0}}},  // no positive eigenvalue: unchanged
  };
  for (const Case& c : cases) {
    const Matrix out = tensor_penalty_rescale(Matrix(c.diag.asDiagonal())).value();
    EXPECT_EQ(out, Matrix(c.expected.asDiagonal())) << c.diag.transpose();
  }
}

TEST(KroneckerMarginPenalty, EqualsKroneckerWithIdentities) {
  Matrix p(2, 2);
  p << 2, -1, -1, 3;
  for (const auto& [q, r] : std::vector<std::pair<Index, Index>>{{1, 1}, {1, 3}, {3, 1}, {2, 3}}) {
    const Matrix k = kronecker_margin_penalty(p, q, r);
    const Index w = q * 2 * r;
    ASSERT_EQ(k.rows(), w);
    // I_q ⊗ P ⊗ I_r entry by entry from the index decomposition.
    for (Index i = 0; i < w; ++i) {
      for (Index j = 0; j < w; ++j) {
        const Index qi = i / (2 * r), ai = (i / r) % 2, ri = i % r;
        const Index qj = j / (2 * r), aj = (j / r) % 2, rj = j % r;
        const double expected = (qi == qj && ri == rj) ? p(ai, aj) : 0.0;
        EXPECT_EQ(k(i, j), expected) << q << "," << r << " at " << i << "," << j;
      }
    }
  }
}

TEST(ReparamPenalties, ConjugatesEachPenaltyInOrder) {
  Matrix z(3, 2);
  z << 1, 0, 0, 1, 1, 1;
  const Matrix s1 = Matrix::Identity(3, 3);
  Matrix s2 = Matrix::Zero(3, 3);
  s2(2, 2) = 2.0;
  const std::vector<Matrix> out = reparam_penalties({s1, s2}, z);
  ASSERT_EQ(out.size(), 2u);
  Matrix e1(2, 2), e2(2, 2);
  e1 << 2, 1, 1, 2;
  e2 << 2, 2, 2, 2;
  EXPECT_EQ(out[0], e1);
  EXPECT_EQ(out[1], e2);
}

// One te, te_multi or ti term with the widths and unit margin penalties that
// its Kronecker penalties should be built from (computed independently).
struct BuiltTensor {
  Matrix block;
  std::vector<Matrix> penalties;
  Matrix centring;
  std::vector<Matrix> margin_penalties;  // Pᵢ, wᵢ x wᵢ
  std::vector<Index> widths;
};

enum class Kind { Te, TeMulti, Ti };

struct TensorCase {
  const char* name;
  Kind kind;
  std::vector<u64> cols;
  std::vector<u64> k;
};

BuiltTensor build(const TensorCase& c, const Matrix& x) {
  BuiltTensor out;
  if (c.kind == Kind::Te) {
    TensorTerm t = build_tensor_term(x, c.cols[0], c.cols[1], c.k[0], c.k[1]).value();
    EXPECT_EQ(t.predictor.xp_a, Matrix::Identity(c.k[0], c.k[0]));
    EXPECT_EQ(t.predictor.xp_b, Matrix::Identity(c.k[1], c.k[1]));
    EXPECT_EQ(t.predictor.col_a, c.cols[0]);
    EXPECT_EQ(t.predictor.col_b, c.cols[1]);
    out.margin_penalties = {unit_margin_penalty(t.predictor.knots_a), unit_margin_penalty(t.predictor.knots_b)};
    out.block = t.block;
    out.penalties = t.penalties;
    out.centring = t.predictor.centring;
  } else {
    const bool ti = c.kind == Kind::Ti;
    TensorMultiTerm t =
        build_tensor_multi_term(x, c.cols, c.k, c.cols.size(), ti).value();
    EXPECT_EQ(t.predictor.cols, c.cols);
    EXPECT_EQ(t.predictor.knots.size(), c.cols.size());
    EXPECT_EQ(t.predictor.margin_centrings.size(), c.cols.size());
    for (std::size_t i = 0; i < c.cols.size(); ++i) {
      Matrix p = unit_margin_penalty(t.predictor.knots[i]);
      const auto& zi = t.predictor.margin_centrings[i];
      EXPECT_EQ(zi.has_value(), ti);
      if (zi) {
        EXPECT_EQ(zi->rows(), static_cast<Index>(c.k[i]));
        EXPECT_EQ(zi->cols(), static_cast<Index>(c.k[i] - 1));
        p = zi->transpose() * p * *zi;
      }
      out.margin_penalties.push_back(p);
    }
    out.block = t.block;
    out.penalties = t.penalties;
    out.centring = t.predictor.centring;
  }
  for (const Matrix& p : out.margin_penalties) out.widths.push_back(p.rows());
  return out;
}

class TensorTermTest : public ::testing::TestWithParam<TensorCase> {};

// te and te_multi centre the product as a whole: W − 1 columns, each summing
// to zero over the fitting rows.  ti uses the product of its centred margins
// whole: W = Π (kᵢ − 1) columns, its centring the identity, its penalties the
// Kronecker penalties themselves.
TEST_P(TensorTermTest, DimensionsAndCentring) {
  const TensorCase& c = GetParam();
  const Matrix x = random_x(80, 3, 7);
  const BuiltTensor t = build(c, x);
  const bool ti = c.kind == Kind::Ti;
  Index w = 1;
  for (std::size_t i = 0; i < t.widths.size(); ++i) {
    EXPECT_EQ(t.widths[i], static_cast<Index>(ti ? c.k[i] - 1 : c.k[i]));
    w *= t.widths[i];
  }
  const Index width = ti ? w : w - 1;
  EXPECT_EQ(t.block.rows(), 80);
  EXPECT_EQ(t.block.cols(), width);
  EXPECT_EQ(t.centring.rows(), w);
  EXPECT_EQ(t.centring.cols(), width);
  if (ti) EXPECT_EQ(t.centring, Matrix::Identity(w, w));
  ASSERT_EQ(t.penalties.size(), c.cols.size());
  for (const Matrix& p : t.penalties) {
    EXPECT_EQ(p.rows(), width);
    EXPECT_EQ(p.cols(), width);
    EXPECT_LE((p - p.transpose()).cwiseAbs().maxCoeff(), 1e-12);
  }
  // Every block column of a centred product sums to zero over the fitting
  // rows (up to rounding of sums of n terms of size <= 1).
  if (!ti) {
    for (Index j = 0; j < t.block.cols(); ++j) EXPECT_NEAR(t.block.col(j).sum(), 0.0, 1e-11) << j;
  }
}

// For β = Zγ seen as an array B with one axis per margin, γᵀ Pᵢ γ equals the
// sum over the fibres of B along axis i of fibreᵀ · (unit margin penalty) · fibre;
// for two margins that is tr(Bᵀ S_a B) and tr(B S_b Bᵀ).
TEST_P(TensorTermTest, KroneckerIdentities) {
  const TensorCase& c = GetParam();
  const Matrix x = random_x(80, 3, 11);
  const BuiltTensor t = build(c, x);
  const std::size_t m = t.widths.size();
  for (unsigned trial = 0; trial < 3; ++trial) {
    const Vector gamma = random_vector(t.centring.cols(), 100 + trial);
    const Vector beta = t.centring * gamma;
    for (std::size_t i = 0; i < m; ++i) {
      Index before = 1, after = 1;
      for (std::size_t j = 0; j < i; ++j) before *= t.widths[j];
      for (std::size_t j = i + 1; j < m; ++j) after *= t.widths[j];
      const Index wi = t.widths[i];
      double expected = 0.0;
      for (Index q = 0; q < before; ++q) {
        // The slab of index q is a wi x after row-major matrix B_q; its
        // fibres along axis i are its columns: Σ tr(B_qᵀ Pᵢ B_q).
        Eigen::Map<const Matrix> slab(beta.data() + q * wi * after, wi, after);
        expected += (slab.transpose() * t.margin_penalties[i] * slab).trace();
      }
      const double got = gamma.dot(t.penalties[i] * gamma);
      EXPECT_NEAR(got, expected, 1e-10 * std::max(1.0, std::abs(expected))) << c.name << " margin " << i;
    }
  }
  if (m == 2) {
    // The two-margin statement written out with the coefficient matrix.
    const Vector gamma = random_vector(t.centring.cols(), 5);
    const Vector beta = t.centring * gamma;
    Eigen::Map<const Matrix> b(beta.data(), t.widths[0], t.widths[1]);
    EXPECT_NEAR(gamma.dot(t.penalties[0] * gamma), (b.transpose() * t.margin_penalties[0] * b).trace(), 1e-10);
    EXPECT_NEAR(gamma.dot(t.penalties[1] * gamma), (b * t.margin_penalties[1] * b.transpose()).trace(), 1e-10);
  }
}

// A rescaled margin penalty has largest eigenvalue 1; a ti margin's centred
// one at most 1.  Checked through the largest eigenvalue of the term penalty,
// which cannot exceed that of its Kronecker penalty.
TEST_P(TensorTermTest, PenaltiesBoundedByUnitMargins) {
  const TensorCase& c = GetParam();
  const BuiltTensor t = build(c, random_x(60, 3, 3));
  for (std::size_t i = 0; i < t.penalties.size(); ++i) {
    const Eigen::MatrixXd p = t.penalties[i];
    const double top = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(p).eigenvalues().maxCoeff();
    EXPECT_LE(top, 1.0 + 1e-12) << c.name << " margin " << i;
    EXPECT_GT(top, 0.5) << c.name << " margin " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TensorTermTest,
    ::testing::Values(TensorCase{"te_4x5", Kind::Te, {0, 1}, {4, 5}},
                      TensorCase{"te_3x3_reversed", Kind::Te, {2, 0}, {3, 3}},
                      TensorCase{"te_multi_4_5_6", Kind::TeMulti, {0, 1, 2}, {4, 5, 6}},
                      TensorCase{"te_multi_pair", Kind::TeMulti, {1, 2}, {5, 3}},
                      TensorCase{"ti_4_5_6", Kind::Ti, {0, 1, 2}, {4, 5, 6}},
                      TensorCase{"ti_pair", Kind::Ti, {2, 1}, {6, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TensorTerm, DocumentedShapes) {
  const Matrix x = random_x(50, 3, 1);
  const TensorTerm te = build_tensor_term(x, 0, 1, 4, 5).value();
  EXPECT_EQ(te.block.cols(), 19);
  EXPECT_EQ(te.predictor.knots_a.size(), 4);
  EXPECT_EQ(te.predictor.knots_b.size(), 5);
  EXPECT_EQ(te.predictor.centring.rows(), 20);

  const TensorMultiTerm multi = build_tensor_multi_term(x, {0, 1, 2}, {4, 5, 6}, 3, false).value();
  EXPECT_EQ(multi.block.cols(), 119);
  EXPECT_EQ(multi.penalties.size(), 3u);
  EXPECT_EQ(multi.penalties[2].rows(), 119);

  // ti: Π (kᵢ − 1) columns, for two margins and for three.
  const TensorMultiTerm ti = build_tensor_multi_term(x, {0, 1, 2}, {4, 5, 6}, 3, true).value();
  EXPECT_EQ(ti.block.cols(), 60);
  EXPECT_EQ(ti.penalties[0].rows(), 60);
  EXPECT_EQ(ti.predictor.centring, Matrix::Identity(60, 60));
  const TensorMultiTerm ti2 = build_tensor_multi_term(x, {0, 1}, {5, 5}, 2, true).value();
  EXPECT_EQ(ti2.block.cols(), 16);
}

// The ti block is the row-wise product of the centred margins itself, and
// its penalties share exactly one null direction: the product of the centred
// margins' linear functions, (x₀ − x̄₀)(x₁ − x̄₁)… on the fitting rows.
TEST(TensorTerm, TiBlockIsTheProductOfCentredMargins) {
  const Matrix x = random_x(90, 3, 13);
  for (const std::vector<u64>& cols : {std::vector<u64>{0, 2}, std::vector<u64>{2, 0, 1}}) {
    const std::vector<u64> k(cols.size(), 5);
    const TensorMultiTerm ti = build_tensor_multi_term(x, cols, k, cols.size(), true).value();
    Matrix product = Matrix::Ones(x.rows(), 1);
    Vector linear = Vector::Ones(x.rows());
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const CrBasis basis = check_cr_knots(ti.predictor.knots[i]).value();
      const auto column = x.col(static_cast<Index>(cols[i]));
      product = row_tensor_product(product, cr_basis_matrix(basis, column) * *ti.predictor.margin_centrings[i]);
      linear = linear.cwiseProduct((column.array() - column.mean()).matrix());
    }
    ASSERT_EQ(ti.block.cols(), product.cols());
    EXPECT_LE((ti.block - product).cwiseAbs().maxCoeff(), 1e-13);

    Eigen::MatrixXd total = Eigen::MatrixXd::Zero(ti.block.cols(), ti.block.cols());
    for (const Matrix& p : ti.penalties) total += p;
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(total);
    const Vector values = eig.eigenvalues();
    EXPECT_LE(std::abs(values[0]), 1e-12);
    EXPECT_GT(values[1], 1e-6);
    // That direction's column is the product of the centred linear functions.
    const Vector column = ti.block * eig.eigenvectors().col(0);
    const double fit = column.dot(linear) / linear.squaredNorm();
    EXPECT_LE((column - fit * linear).norm(), 1e-10 * column.norm());
  }
}

// A ti margin is centred on its own fitting rows before the product.
TEST(TensorTerm, TiMarginsAreCentredOnTheData) {
  const Matrix x = random_x(70, 2, 5);
  const TensorMultiTerm ti = build_tensor_multi_term(x, {0, 1}, {5, 4}, 2, true).value();
  for (std::size_t i = 0; i < 2; ++i) {
    const CrBasis basis = check_cr_knots(ti.predictor.knots[i]).value();
    const Matrix centred = cr_basis_matrix(basis, x.col(static_cast<Index>(i))) * *ti.predictor.margin_centrings[i];
    for (Index j = 0; j < centred.cols(); ++j) EXPECT_NEAR(centred.col(j).sum(), 0.0, 1e-11);
  }
}

struct ErrorCase {
  const char* name;
  Kind kind;
  std::vector<u64> cols;
  std::vector<u64> k;
  std::size_t bs_len;
  std::optional<std::pair<Index, Index>> nan_at;  // (row, column) set to NaN
  QuarnError::Kind error_kind;
  std::string message;
};

class TensorErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Each case is built so that a later check would also fail if the expected
// one did not fire first.
TEST_P(TensorErrorTest, FirstFailingCheckReports) {
  const ErrorCase& c = GetParam();
  Matrix x = random_x(40, 3, 9);
  if (c.nan_at) x(c.nan_at->first, c.nan_at->second) = std::numeric_limits<double>::quiet_NaN();
  std::optional<QuarnError> err;
  if (c.kind == Kind::Te) {
    auto r = build_tensor_term(x, c.cols[0], c.cols[1], c.k[0], c.k[1]);
    ASSERT_FALSE(r.ok()) << c.name;
    err = r.error();
  } else {
    auto r = build_tensor_multi_term(x, c.cols, c.k, c.bs_len, c.kind == Kind::Ti);
    ASSERT_FALSE(r.ok()) << c.name;
    err = r.error();
  }
  EXPECT_EQ(err->kind(), c.error_kind) << c.name;
  EXPECT_EQ(err->message(), c.message) << c.name;
}

constexpr u64 kHuge = u64{1} << 33;
const auto kInvalid = QuarnError::Kind::InvalidParameter;

INSTANTIATE_TEST_SUITE_P(
    Order, TensorErrorTest,
    ::testing::Values(
        ErrorCase{"te_same_columns_before_k", Kind::Te, {2, 2}, {2, 2}, 2, std::pair<Index, Index>{0, 2}, kInvalid,
                  "Tensor term must have distinct margin columns (got col_a == col_b == 2)"},
        ErrorCase{"te_size_before_data", Kind::Te, {0, 1}, {kHuge, kHuge / 2}, 2, std::pair<Index, Index>{0, 0},
                  kInvalid, "tensor term with margin widths (8589934592, 4294967296) has too many columns to allocate"},
        ErrorCase{"te_penalty_too_large", Kind::Te, {0, 1}, {3, u64{1} << 31}, 2, std::nullopt, kInvalid,
                  "tensor term block of 40 x 6442450944 doubles is too large to allocate"},
        ErrorCase{"te_nan_in_a_before_k_b", Kind::Te, {0, 1}, {4, 2}, 2, std::pair<Index, Index>{5, 0}, kInvalid,
                  "column 0 has a non-finite value at row 5"},
        ErrorCase{"te_k_a_before_nan_in_a", Kind::Te, {0, 1}, {2, 4}, 2, std::pair<Index, Index>{5, 0}, kInvalid,
                  "CR spline needs k ≥ 3 (got 2)"},
        ErrorCase{"ti_k_before_nan_in_same_margin", Kind::Ti, {1, 2}, {4, 1}, 2, std::pair<Index, Index>{0, 2},
                  kInvalid, "CR spline needs k ≥ 3 (got 1)"},
        ErrorCase{"te_k_a_before_nan_in_b", Kind::Te, {0, 1}, {2, 4}, 2, std::pair<Index, Index>{3, 1}, kInvalid,
                  "CR spline needs k ≥ 3 (got 2)"},
        ErrorCase{"te_nan_in_b", Kind::Te, {0, 1}, {4, 4}, 2, std::pair<Index, Index>{39, 1}, kInvalid,
                  "column 1 has a non-finite value at row 39"},
        ErrorCase{"te_k_b", Kind::Te, {0, 1}, {4, 1}, 2, std::nullopt, kInvalid, "CR spline needs k ≥ 3 (got 1)"},
        ErrorCase{"multi_one_margin", Kind::TeMulti, {0}, {4, 4}, 7, std::nullopt, kInvalid,
                  "n-margin tensor term must have >= 2 margins (got 1)"},
        ErrorCase{"multi_lengths", Kind::TeMulti, {0, 1}, {5}, 2, std::nullopt, kInvalid,
                  "n-margin tensor term: cols (2), k (1), bs (2) lengths must match"},
        ErrorCase{"multi_bs_length", Kind::Ti, {0, 1, 0}, {5, 5, 5}, 2, std::nullopt, kInvalid,
                  "n-margin tensor term: cols (3), k (3), bs (2) lengths must match"},
        ErrorCase{"multi_repeat_before_k", Kind::TeMulti, {0, 1, 0}, {2, 2, 2}, 3, std::nullopt, kInvalid,
                  "n-margin tensor term must have distinct margin columns (cols[0] == cols[2] == 0)"},
        ErrorCase{"multi_width_overflow", Kind::TeMulti, {0, 1, 2}, {u64{1} << 22, u64{1} << 22, u64{1} << 22}, 3,
                  std::nullopt, kInvalid,
                  "tensor term with margin widths (4194304, 4194304, 4194304) has too many columns to allocate"},
        ErrorCase{"ti_k_zero_is_a_k_error", Kind::Ti, {0, 1}, {0, 4}, 2, std::nullopt, kInvalid,
                  "CR spline needs k ≥ 3 (got 0)"},
        ErrorCase{"multi_nan_in_second_margin", Kind::TeMulti, {1, 2}, {4, 4}, 2, std::pair<Index, Index>{7, 2},
                  kInvalid, "column 2 has a non-finite value at row 7"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TensorErrors, ConstantMarginColumn) {
  Matrix x = random_x(30, 2, 2);
  x.col(1).setConstant(0.25);
  const auto te = build_tensor_term(x, 0, 1, 4, 4);
  ASSERT_FALSE(te.ok());
  const std::string message =
      "CR spline knots must be strictly increasing: column 1 has 1 distinct value, fewer than the 2 a cr basis "
      "(k=4) needs";
  EXPECT_EQ(te.error().message(), message);
  EXPECT_TRUE(is_knot_shortage(te.error()));
  const auto ti = build_tensor_multi_term(x, {0, 1}, {4, 4}, 2, true);
  ASSERT_FALSE(ti.ok());
  EXPECT_EQ(ti.error().message(), message);
}

}  // namespace
}  // namespace quarn
