// Single-smooth designs whose matrix is not stored: the rows they write on
// demand against the stored designs' matrices, and the rest of the record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "design/single_smooth.hpp"

namespace quarn {
namespace {

enum class Kind { Cr, CrStable, Re };

struct StreamedCase {
  Kind kind;
  Index n;
  Index columns;  // covariate columns; only the first is read
};

Matrix covariates(const StreamedCase& c) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-2.0, 5.0);
  std::uniform_int_distribution<int> level(0, 6);
  Matrix x(c.n, c.columns);
  for (Index i = 0; i < c.n; ++i)
    for (Index j = 0; j < c.columns; ++j) x(i, j) = c.kind == Kind::Re ? 0.25 * level(rng) : u(rng);
  return x;
}

Result<Design> stored(Kind kind, const Matrix& x) {
  switch (kind) {
    case Kind::Cr: return build_design_cr(x, 8);
    case Kind::CrStable: return build_design_cr_stable(x, 8);
    case Kind::Re: return build_design_re(x);
  }
  return QuarnError::invalid_parameter("unknown kind");
}

Result<Design> streamed(Kind kind, Matrix x) {
  switch (kind) {
    case Kind::Cr: return build_streamed_design_cr(std::move(x), 8);
    case Kind::CrStable: return build_streamed_design_cr_stable(std::move(x), 8);
    case Kind::Re: return build_streamed_design_re(std::move(x));
  }
  return QuarnError::invalid_parameter("unknown kind");
}

class StreamedDesign : public ::testing::TestWithParam<StreamedCase> {};

// The rows are the stored matrix's, bit for bit, however the blocks are cut
// (the same code writes each row from the same tables), and everything else
// in the record is the stored design's.
TEST_P(StreamedDesign, WritesTheStoredRowsInAnyBlocks) {
  const StreamedCase c = GetParam();
  const Matrix x = covariates(c);
  const Design a = std::move(stored(c.kind, x)).expect("stored design");
  const Design b = std::move(streamed(c.kind, x)).expect("streamed design");
  ASSERT_FALSE(a.streamed);
  ASSERT_TRUE(b.streamed);
  const Index p = a.x.cols();
  EXPECT_EQ(b.x.rows(), 0);
  EXPECT_EQ(b.x.cols(), p);
  EXPECT_EQ(b.streamed->rows(), c.n);
  EXPECT_EQ(b.streamed->cols(), p);
  EXPECT_EQ(design_row_count(b), c.n);
  EXPECT_EQ(design_row_count(a), c.n);
  for (const Index block : {Index{1}, Index{7}, Index{128}, c.n}) {
    SCOPED_TRACE(block);
    Matrix rows = Matrix::Constant(c.n, p, std::numeric_limits<double>::quiet_NaN());
    for (Index first = 0; first < c.n; first += block)
      b.streamed->write(first, std::min(block, c.n - first), rows.data() + first * p);
    EXPECT_EQ(rows, a.x);
  }
  // X·b in blocks, in order, each row once: the stored product up to rounding.
  const Vector beta = Vector::LinSpaced(p, -1.0, 2.0);
  const Vector expected = a.x * beta;
  const double size = 1.0 + expected.cwiseAbs().maxCoeff();
  for (const Index block : {Index{1}, Index{100}, c.n + 5}) {
    SCOPED_TRACE(block);
    Index next = 0;
    b.streamed->products(beta, block, [&](Index first, Index count, const double* values) {
      ASSERT_EQ(first, next);
      ASSERT_TRUE(count >= 1 && count <= block && first + count <= c.n);
      for (Index i = 0; i < count; ++i) ASSERT_NEAR(values[i], expected[first + i], 1e-13 * size) << first + i;
      next = first + count;
    });
    EXPECT_EQ(next, c.n);
  }
  EXPECT_THROW(b.streamed->products(Vector::Ones(p + 1), 10, [](Index, Index, const double*) {}), InternalFault);
  ASSERT_EQ(b.penalties.size(), a.penalties.size());
  EXPECT_EQ(b.penalties[0], a.penalties[0]);
  EXPECT_EQ(b.penalty_ranks, a.penalty_ranks);
  EXPECT_EQ(b.penalty_log_dets, a.penalty_log_dets);
  EXPECT_EQ(b.null_space_dim, a.null_space_dim);
  EXPECT_TRUE(b.predictor == a.predictor);
  // A block outside the rows is refused, not read.
  Matrix one(1, p);
  EXPECT_THROW(b.streamed->write(c.n, 1, one.data()), InternalFault);
  EXPECT_THROW(b.streamed->write(-1, 1, one.data()), InternalFault);
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamedDesign,
                         ::testing::Values(StreamedCase{Kind::Cr, 1000, 1}, StreamedCase{Kind::Cr, 333, 3},
                                           StreamedCase{Kind::CrStable, 1000, 1},
                                           StreamedCase{Kind::CrStable, 257, 2}, StreamedCase{Kind::Re, 1000, 1},
                                           StreamedCase{Kind::Re, 50, 3}));

// The builders fail as the stored ones do, in the same order.
TEST(StreamedDesignErrors, SameAsTheStoredBuilders) {
  Matrix x = Matrix::Random(50, 1);
  const auto message = [](const Result<Design>& r) { return r.ok() ? std::string("ok") : r.error().message(); };
  EXPECT_EQ(message(build_streamed_design_cr(x, 2)), message(build_design_cr(x, 2)));
  EXPECT_EQ(message(build_streamed_design_cr(Matrix(5, 0), 5)), message(build_design_cr(Matrix(5, 0), 5)));
  EXPECT_EQ(message(build_streamed_design_re(Matrix(0, 1))), message(build_design_re(Matrix(0, 1))));
  x(17, 0) = std::numeric_limits<double>::infinity();
  EXPECT_EQ(message(build_streamed_design_cr(x, 5)), "column 0 has a non-finite value at row 17");
  EXPECT_EQ(message(build_streamed_design_cr_stable(x, 5)), "column 0 has a non-finite value at row 17");
  EXPECT_EQ(message(build_streamed_design_re(x)), "column 0 has a non-finite value at row 17");
  EXPECT_EQ(message(build_streamed_design_cr(Matrix::Constant(30, 1, 2.0), 5)),
            "CR spline knots must be strictly increasing: column 0 has 1 distinct value, fewer than the 2 a cr "
            "basis (k=5) needs");
}

}  // namespace
}  // namespace quarn
