/*
 * Checks that an arbitrary square matrix is turned into a symmetric positive definite one, and
 * that a non-finite eigendecomposition is refused. A table of small matrices with hand-worked
 * results runs through one parameterised test, which compares entries and confirms the input is
 * untouched. A second test draws random matrices and compares spectra, computing the expected
 * eigenvalues with the same LAPACK wrapper that reads the repaired ones. Both use the same
 * absolute floor and the library's own relative floor.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <algorithm>
#include <limits>
#include <random>

#include "core/lapack.hpp"
#include "outer/pd_repair.hpp"

namespace quarn {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kFloor = 1e-8;

// Fills row by row: with n = 2, the third value (k = 2) lands at (1, 0). The list must hold n·n
// values, since a shorter one leaves entries unset and a longer one indexes past the matrix.
Matrix mat(Index n, std::initializer_list<double> v) {
  Matrix m(n, n);
  Index k = 0;
  for (double d : v) m(k / n, k % n) = d, ++k;
  return m;
}

struct RepairCase {
  const char* name;
  Matrix input;
  Matrix expected;
  // The rebuild from eigenvectors is exact only up to a few ulps of the
  // largest eigenvalue.
  double abs_tol;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name for the
  // parameter instead of its raw bytes.
  friend void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }
};

class RepairTable : public ::testing::TestWithParam<RepairCase> {};

TEST_P(RepairTable, MatchesExpected) {
  const RepairCase& c = GetParam();
  const Matrix before = c.input;
  const Matrix out = make_positive_definite(c.input, kFloor);
  // The shapes must match before the loops index `expected` by the size of `out`. For the empty
  // case these two checks are the whole comparison.
  ASSERT_EQ(out.rows(), c.expected.rows());
  ASSERT_EQ(out.cols(), c.expected.cols());
  for (Index i = 0; i < out.rows(); ++i)
    for (Index j = 0; j < out.cols(); ++j) {
      // Without the equality test, inf − inf would give NaN and fail EXPECT_NEAR. A NaN in `out`
      // is still caught, because it equals nothing.
      if (out(i, j) == c.expected(i, j)) continue;  // covers equal infinities
      EXPECT_NEAR(out(i, j), c.expected(i, j), c.abs_tol) << i << "," << j;
    }
  // The input is never modified (NaN-aware comparison).
  for (Index i = 0; i < before.rows(); ++i)
    for (Index j = 0; j < before.cols(); ++j)
      EXPECT_TRUE(before(i, j) == c.input(i, j) || (std::isnan(before(i, j)) && std::isnan(c.input(i, j))));
}

// The table constrains this constant: eigenvalues 4 and −1e-20 expect the absolute floor 1e-8, so
// 4·c_rel may not exceed it, while 1e12 and 1 expect c_rel·1e12, which must be at least 1.
const double c_rel = kRelativeEigenFloor;

INSTANTIATE_TEST_SUITE_P(
    Cases, RepairTable,
    ::testing::Values(
        RepairCase{"negative_scalar_reflected", mat(1, {-3}), mat(1, {3}), 0.0},
        RepairCase{"zero_scalar_floored", mat(1, {0}), mat(1, {kFloor}), 0.0},
        RepairCase{"nan_scalar_floored", mat(1, {kNaN}), mat(1, {kFloor}), 0.0},
        RepairCase{"tiny_negative_lifted_to_floor", mat(2, {4, 0, 0, -1e-20}), mat(2, {4, 0, 0, kFloor}), 1e-15},
        RepairCase{"negative_keeps_magnitude", mat(2, {-2, 0, 0, 5}), mat(2, {2, 0, 0, 5}), 1e-14},
        RepairCase{"relative_floor_bounds_condition", mat(2, {1e12, 0, 0, 1}), mat(2, {1e12, 0, 0, c_rel * 1e12}),
                   1e-3},
        // Symmetrised to [[1,1],[1,1]] (eigenvalues 0 and 2); 0 is lifted to 1e-8.
        RepairCase{"asymmetric_input_symmetrised", mat(2, {1, 2, 0, 1}),
                   mat(2, {1 + kFloor / 2, 1 - kFloor / 2, 1 - kFloor / 2, 1 + kFloor / 2}), 1e-14},
        RepairCase{"spd_input_unchanged", mat(2, {4, 1, 1, 3}), mat(2, {4, 1, 1, 3}), 1e-14},
        // Non-finite entries: no usable eigendecomposition, so the symmetrised
        // matrix comes back with its diagonal replaced by max(|S_ii|, floor).
        RepairCase{"nan_diagonal_takes_diagonal_fallback", mat(2, {kNaN, 2, 0, -3}), mat(2, {kFloor, 1, 1, 3}), 0.0},
        RepairCase{"infinite_entry_takes_diagonal_fallback", mat(2, {-kInf, 0.5, 0.5, 0}),
                   mat(2, {kInf, 0.5, 0.5, kFloor}), 0.0},
        RepairCase{"empty", Matrix(0, 0), Matrix(0, 0), 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

// On random symmetric matrices the result keeps the eigenvectors and has the
// eigenvalues max(|λ|, floor, c·max|λ|): compare sorted spectra.
TEST(MakePositiveDefinite, SpectrumIsReflectedAndFloored) {
  std::mt19937_64 rng(42);
  std::normal_distribution<double> z;
  // Sizes run from 2 to 6, and the seven repetitions divisible by 3 cover each size with a flat
  // direction.
  for (int rep = 0; rep < 20; ++rep) {
    const Index n = 2 + rep % 5;
    Matrix a(n, n);
    for (Index i = 0; i < n; ++i)
      for (Index j = 0; j < n; ++j) a(i, j) = z(rng);
    Matrix sym = 0.5 * (a + a.transpose());
    Matrix input = a;  // asymmetric: the repair symmetrises it first
    // One exactly flat direction in some matrices.
    if (rep % 3 == 0) {
      // LAPACK returns eigenvalues in ascending order, so this zeroes the most negative one, not
      // the one nearest zero.
      auto e = lapack::syev(sym).expect("syev");
      e.values[0] = 0.0;
      sym = e.vectors * e.values.asDiagonal() * e.vectors.transpose();
      // Rounding in the product can leave it slightly asymmetric. The eval() forms the sum in a
      // temporary, so the assignment does not read entries of `sym` it has already overwritten.
      sym = 0.5 * (sym + sym.transpose()).eval();
      input = sym;
    }
    // Decomposed again because zeroing an eigenvalue may have removed the one of largest
    // magnitude, which sets the relative floor.
    const auto before = lapack::syev(sym).expect("syev");
    const double largest = before.values.cwiseAbs().maxCoeff();
    std::vector<double> want;
    for (Index k = 0; k < n; ++k)
      want.push_back(std::max({std::abs(before.values[k]), kFloor, c_rel * largest}));
    // Reflection can change the order: −3 and 2 become 3 and 2, which must be sorted to 2, 3 to
    // line up with the ascending `after.values`.
    std::sort(want.begin(), want.end());

    const Matrix out = make_positive_definite(input, kFloor);
    EXPECT_LT((out - out.transpose()).cwiseAbs().maxCoeff(), 1e-14);
    const auto after = lapack::syev(out).expect("syev");
    // Eigenvalue errors scale with the matrix's norm, hence the factor `largest`. For a largest of
    // 3 the tolerance is 3e-12, still far below the 1e-8 floor, so an unlifted zero would fail.
    for (Index k = 0; k < n; ++k) EXPECT_NEAR(after.values[k], want[static_cast<std::size_t>(k)], 1e-12 * largest);
    EXPECT_GT(after.values[0], 0.0);
  }
}

// The finite matrix has eigenvalues 1 and 3. The others put a NaN or an infinity on the diagonal,
// and the result must then be empty.
TEST(FiniteSymmetricEigen, RefusesNonFiniteOutput) {
  EXPECT_TRUE(finite_symmetric_eigen(mat(2, {2, 1, 1, 2})).has_value());
  EXPECT_FALSE(finite_symmetric_eigen(mat(2, {kNaN, 0, 0, 1})).has_value());
  EXPECT_FALSE(finite_symmetric_eigen(mat(2, {kInf, 1, 1, 1})).has_value());
}

}  // namespace
}  // namespace quarn
