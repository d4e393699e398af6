// The core's BLAS: every product route Eigen sends to it (through the
// forwarding shims) against plain loops, and the library running on the
// calling thread only once quarn has used it.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include <Eigen/Dense>

#include "core/blas.hpp"
#include "core/types.hpp"

namespace quarn {
namespace {

// Large enough that Eigen hands every product to BLAS.
constexpr Index kN = 48;

Matrix random_matrix(Index rows, Index cols, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Matrix m(rows, cols);
  for (Index i = 0; i < rows; ++i)
    for (Index j = 0; j < cols; ++j) m(i, j) = u(rng);
  return m;
}

// a·b by plain loops, with the bound on its rounding: each entry is within
// k·ε·(|a||b|)ᵢⱼ of the exact value, and so is BLAS's.
struct Reference {
  Matrix value;
  Matrix bound;
};

Reference loop_product(const Matrix& a, const Matrix& b) {
  Reference r{Matrix::Zero(a.rows(), b.cols()), Matrix::Zero(a.rows(), b.cols())};
  for (Index i = 0; i < a.rows(); ++i)
    for (Index j = 0; j < b.cols(); ++j)
      for (Index k = 0; k < a.cols(); ++k) {
        r.value(i, j) += a(i, k) * b(k, j);
        r.bound(i, j) += std::abs(a(i, k) * b(k, j));
      }
  r.bound *= 2.0 * static_cast<double>(a.cols() + 1) * std::numeric_limits<double>::epsilon();
  return r;
}

void expect_within(const Matrix& got, const Reference& want) {
  ASSERT_EQ(got.rows(), want.value.rows());
  ASSERT_EQ(got.cols(), want.value.cols());
  for (Index i = 0; i < got.rows(); ++i)
    for (Index j = 0; j < got.cols(); ++j)
      EXPECT_LE(std::abs(got(i, j) - want.value(i, j)), want.bound(i, j)) << i << "," << j;
}

struct Route {
  const char* name;
  // Computes through Eigen (and so BLAS) what `dense` gives from the
  // operands made explicit; both from the same a (kN × kN) and b (kN × 3).
  std::function<Matrix(const Matrix& a, const Matrix& b)> eigen;
  std::function<Reference(const Matrix& a, const Matrix& b)> dense;
};

Matrix lower_of(const Matrix& a) { return a.triangularView<Eigen::Lower>(); }
Matrix sym_of(const Matrix& a) { return a.selfadjointView<Eigen::Lower>(); }

const Route kRoutes[] = {
    {"gemm", [](const Matrix& a, const Matrix& b) -> Matrix { return a * b; },
     [](const Matrix& a, const Matrix& b) { return loop_product(a, b); }},
    {"gemm_transposed", [](const Matrix& a, const Matrix& b) -> Matrix { return a.transpose() * b; },
     [](const Matrix& a, const Matrix& b) { return loop_product(a.transpose(), b); }},
    {"gemv", [](const Matrix& a, const Matrix& b) -> Matrix { return Vector(a * Vector(b.col(0))); },
     [](const Matrix& a, const Matrix& b) { return loop_product(a, b.col(0)); }},
    {"symm", [](const Matrix& a, const Matrix& b) -> Matrix { return a.selfadjointView<Eigen::Lower>() * b; },
     [](const Matrix& a, const Matrix& b) { return loop_product(sym_of(a), b); }},
    {"symv",
     [](const Matrix& a, const Matrix& b) -> Matrix { return Vector(a.selfadjointView<Eigen::Lower>() * Vector(b.col(0))); },
     [](const Matrix& a, const Matrix& b) { return loop_product(sym_of(a), b.col(0)); }},
    {"syrk",
     [](const Matrix& a, const Matrix&) -> Matrix {
       Matrix c = Matrix::Zero(kN, kN);
       c.selfadjointView<Eigen::Lower>().rankUpdate(a);
       return sym_of(c);
     },
     [](const Matrix& a, const Matrix&) { return loop_product(a, a.transpose()); }},
    {"trmm", [](const Matrix& a, const Matrix& b) -> Matrix { return a.triangularView<Eigen::Lower>() * b; },
     [](const Matrix& a, const Matrix& b) { return loop_product(lower_of(a), b); }},
    {"trmv",
     [](const Matrix& a, const Matrix& b) -> Matrix { return Vector(a.triangularView<Eigen::Lower>() * Vector(b.col(0))); },
     [](const Matrix& a, const Matrix& b) { return loop_product(lower_of(a), b.col(0)); }},
};

class BlasRoutes : public ::testing::TestWithParam<Route> {};

TEST_P(BlasRoutes, MatchPlainLoopsWithinTheirRoundingBound) {
  std::mt19937_64 rng(5);
  const Matrix a = random_matrix(kN, kN, rng);
  const Matrix b = random_matrix(kN, 3, rng);
  expect_within(GetParam().eigen(a, b), GetParam().dense(a, b));
}

INSTANTIATE_TEST_SUITE_P(Eigen, BlasRoutes, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

// A triangular solve (trsm): L·X = B, checked by its residual, which a
// backward-stable solve keeps within a few n·ε·|L||X|.
TEST(BlasRoutes, TriangularSolveLeavesASmallResidual) {
  std::mt19937_64 rng(6);
  Matrix l = lower_of(random_matrix(kN, kN, rng));
  l.diagonal().array() += 4.0;  // well conditioned
  const Matrix b = random_matrix(kN, 3, rng);
  const Matrix x = l.triangularView<Eigen::Lower>().solve(b);
  const Reference lx = loop_product(l, x);
  const Matrix bound = 4.0 * static_cast<double>(kN) * std::numeric_limits<double>::epsilon() *
                       (l.cwiseAbs() * x.cwiseAbs());
  for (Index i = 0; i < kN; ++i)
    for (Index j = 0; j < 3; ++j) EXPECT_LE(std::abs(lx.value(i, j) - b(i, j)), bound(i, j) + lx.bound(i, j));
}

TEST(Blas, RunsOnTheCallingThreadOnceUsed) {
  std::mt19937_64 rng(7);
  const Matrix a = random_matrix(kN, kN, rng);
  const Matrix c = a * a;  // any call sets the thread count first
  EXPECT_EQ(c.rows(), kN);
  EXPECT_EQ(blas::thread_count(), 1);
  EXPECT_NE(blas::library_config().find("OpenBLAS"), std::string::npos);
  EXPECT_FALSE(blas::kernel_family().empty());
}

}  // namespace
}  // namespace quarn
