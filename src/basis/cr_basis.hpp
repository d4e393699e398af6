// Cubic regression spline basis.
//
// A cr basis is fixed by k strictly increasing knots.  Basis function j is the
// natural cubic spline that is 1 at knot j and 0 at every other knot, so a
// coefficient vector is the vector of the smooth's values at the knots.  Outside
// the knot range every function continues as the straight line tangent at the
// end knot.  The wiggliness penalty is the integrated squared second
// derivative, S = Dᵀ B⁻¹ D.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/local_span.hpp"
#include "core/types.hpp"

namespace quarn {

// A read-only column of doubles with any stride: a column of a row-major
// matrix, a Vector, or a mapped std::vector all bind without a copy.
using ColumnRef = Eigen::Ref<const Vector, 0, Eigen::InnerStride<>>;

// A validated knot set: k >= 3 knots, strictly increasing, contiguous.
// Created only by `check_cr_knots` (directly or through `place_knots`), so
// every value satisfies both invariants.
class CrBasis {
 public:
  const Vector& knots() const noexcept { return knots_; }
  u64 k() const noexcept { return static_cast<u64>(knots_.size()); }

 private:
  explicit CrBasis(Vector knots) : knots_(std::move(knots)) {}
  friend Result<CrBasis> check_cr_knots(Vector knots);

  Vector knots_;
};

// Validates a knot vector (taken over).  Checks, in order:
//   k < 3                          -> InvalidParameter "CR spline needs k ≥ 3 (got {k})"
//   some knots[i+1] > knots[i] fails (NaN fails it)
//                                  -> InvalidParameter "CR spline knots must be strictly increasing"
Result<CrBasis> check_cr_knots(Vector knots);

// Places k knots on a data column: quantiles of the distinct values (distinct
// meaning more than 1e-12 times the column's spread apart from the last value
// kept, so that the knots depend neither on the column's units nor on its
// offset), or k evenly spaced
// knots over [min, max] when there are fewer than k distinct values ([0, 1]
// for an empty column).  The first and last knots are the column's minimum
// and maximum.  k < 3 always fails with the k message; a column of one
// distinct value (a constant column, a single row) fails with
//   "CR spline knots must be strictly increasing: column {col} has 1
//    distinct value, fewer than the 2 a cr basis (k={k}) needs"
// (is_knot_shortage tells that error apart); the rest ends with `check_cr_knots`.
// A non-finite value in x has no place among the quantiles: it gives
// InvalidParameter "CR spline data has a non-finite value at row {}"; term
// builders that know the column index check it first with
// `check_finite_column` (design/design.hpp), which names the column.
// -0.0 is read as +0.0.
// What the basis computes from the knot spacings must stay within the double
// range: the penalty's entries (at most 48/h³ for a spacing h) and the cubes of
// the values' offsets from their interval's first knot summed over the values
// of each interval (at most their count times h³).  A column whose knots are
// spaced too narrowly or too widely for that, in whatever units, is refused
// before the knot check with InvalidParameter
//   "column {col}: its values from {min} to {max} overflow the cubic regression
//    spline basis: the cubes of the knot spacing {h}, summed over the values
//    between two knots, exceed the double range; rescale the column"
// or "column {col}: its values from {min} to {max} lie too close together for
// the cubic regression spline basis: its penalty, of order 1/h³ for the knot
// spacing h = {h}, exceeds the double range; rescale the column" (numbers in
// shortest round-trip form, e.g. 1e+300).  `col` is the column's index in the
// caller's x, for that message.  `weighted_rows`: x holds only the column's
// rows of positive prior weight, and the first message says "has 1 distinct
// value in its rows of positive weight".
Result<CrBasis> place_knots(ColumnRef x, u64 k, u64 col, bool weighted_rows = false);

// Whether `error` is place_knots' refusal of a column with fewer than 2
// distinct values, to which a design builder adds the term's index.
bool is_knot_shortage(const QuarnError& error);

// `place_knots` for values already sorted ascending (all finite), e.g. by
// `sorted_copy` (basis/sorting.hpp); lets a builder reuse the sorted column.
Result<CrBasis> place_knots_on_sorted(const Vector& sorted, u64 k, u64 col, bool weighted_rows = false);

// The n x k matrix whose row r holds the k basis functions at x[r].  Values
// beyond the last knot use each function's right tangent line, values below
// the first knot (and NaN) its left tangent line.  Cannot fail.
Matrix cr_basis_matrix(const CrBasis& basis, ColumnRef x);

// The list holding exactly one k x k penalty S = Dᵀ B⁻¹ D (unscaled), the
// integrated squared second derivative: βᵀ S β = ∫ f''(t)² dt over the knot
// range for f = Σ βⱼ bⱼ.  Symmetric, rank k − 2 (constants and straight lines
// are unpenalised).
std::vector<Matrix> cr_penalties(const CrBasis& basis);

// Per-interval cubic coefficients of all k basis functions, built once
// (O(k²)) and reused for any number of rows.  On interval i (knots[i] ≤ v ≤
// knots[i+1], t = v − knots[i]) row entry j is
//   d(i,j)·t·t·t + c(i,j)·t·t + b(i,j)·t + a(i,j).
// Beyond the knots entry j is right_slope[j]·(v − knots[k−1]) + right_value[j]
// and below them left_slope[j]·(v − knots[0]) + left_value[j].
struct CrCoefficients {
  Vector knots;
  Matrix a, b, c, d;  // (k−1) x k, row = interval, column = basis function
  Vector left_value, left_slope, right_value, right_slope;  // k each
};
CrCoefficients cr_coefficients(const CrBasis& basis);

// Index of the interval holding v for knots[0] ≤ v ≤ knots[k−1]: the largest
// i ≤ k−2 with knots[i] ≤ v.  Branch-free binary search.
Index cr_interval(const Vector& knots, double v);

// The interval of a value inside the knot range (cr_interval's answer) in
// O(1) for most values: a grid of equal cells over the range holds the
// interval of each cell's lower edge, and a short walk from there ends at the
// exact interval whatever the rounding of the cell.
class CrIntervalFinder {
 public:
  explicit CrIntervalFinder(const Vector& knots);
  // Largest i ≤ k−2 with knots[i] ≤ v, for knots[0] ≤ v ≤ knots[k−1].
  Index operator()(double v) const {
    const Index k = knots_.size();
    const double c = (v - knots_[0]) * scale_;
    const Index cells = static_cast<Index>(start_.size());
    Index i = c < static_cast<double>(cells - 1) ? start_[static_cast<std::size_t>(c)] : start_.back();
    while (i > 0 && knots_[i] > v) --i;
    while (i + 1 < k - 1 && knots_[i + 1] <= v) ++i;
    return i;
  }
  const Vector& knots() const noexcept { return knots_; }

 private:
  Vector knots_;
  std::vector<Index> start_;  // interval of each cell's lower edge
  double scale_ = 0.0;        // cells per unit of v
};

// The rows of a cr basis times a projection P (k x q), with the projection
// folded into per-interval coefficient tables once (O(k²·q)), so that any
// number of rows, in any number of calls, cost O(log k + q) each.  The rows
// written for a value do not depend on the call it is written in.
struct CrRowTables;  // the row loops' view of a CrRowWriter (cr_basis.cpp)

class CrRowWriter {
 public:
  // Internal fault when proj does not have k rows.
  CrRowWriter(const CrBasis& basis, const Matrix& proj);
  Index width() const noexcept { return tables_.cols() / 4; }
  // Writes the q projected basis values at x[r] to out[r·stride … r·stride + q − 1]
  // for every r (and 1.0 to out[r·stride − 1] with `ones_before`).  The
  // caller guarantees the room.
  void write(ColumnRef x, double* out, Index stride, bool ones_before) const;

  // The row structure of the rows `write` gives for x, as one block of a
  // design starting at column `offset` (core/local_span.hpp): k + 1 groups,
  // the k − 1 intervals, then one for the values below the first knot (and
  // NaN) and one for those beyond the last, each with m = 4 vectors.  A
  // row's weights are the powers (1, s, s², s³) of its offset s, kept as the
  // offsets alone.  On interval i, s = (v − knots[i])/hᵢ, hᵢ the
  // interval's width, and the interval's cubic tables are scaled by powers
  // of hᵢ to match; outside, s is the distance beyond the end knot over the
  // knot range, on the tangent line's value and slope times the range (and
  // zero vectors for s² and s³).  So the weights and tables do not depend on
  // the units of x.  The rows it describes equal those of `write` up to
  // rounding.
  LocalSpanBlock local_span_block(ColumnRef x, Index offset) const;
  // The weights per row of those blocks: 1, s, s², s³.
  static constexpr Index kSpanWeights = 4;

  // The block of local_span_block for n rows with its tables, its groups
  // and offsets sized but not written: the `write` below fills them.
  LocalSpanBlock local_span_tables(Index offset, Index n) const;
  // `write`, also writing the rows' groups and offsets, the very values
  // local_span_block gives, into rows first … first + x.size() − 1 of
  // `block` (from local_span_tables): one interval search per row for both.
  // Internal fault unless the block is this writer's and holds those rows.
  void write(ColumnRef x, double* out, Index stride, bool ones_before, LocalSpanBlock& block, Index first) const;

 private:
  friend class CrSmoothValues;
  CrRowTables row_tables() const;
  CrIntervalFinder interval_;
  Matrix tables_;  // (k−1) x 4q
  Vector left_value_, left_slope_, right_value_, right_slope_;  // q each
  Vector inv_width_;        // k−1: one over each interval's width
  double inv_range_ = 0.0;  // one over the knot range
};

// The values of one smooth, Σⱼ coefⱼ·(projected row at v)ⱼ, at any number of
// points: the writer's tables collapsed by the coefficients once (O(k·q)),
// so each value is one cubic, O(log k); equal to the rows written by the
// writer times the coefficients up to rounding.
class CrSmoothValues {
 public:
  // coef holds writer.width() values.
  CrSmoothValues(const CrRowWriter& writer, const double* coef);
  // out[r] = the smooth at x[r] for every r (the caller guarantees the room).
  void values(ColumnRef x, double* out) const;

 private:
  CrIntervalFinder interval_;
  Matrix cubics_;  // (k−1) x 4: a, b, c, d of each interval
  double left_value_ = 0.0, left_slope_ = 0.0, right_value_ = 0.0, right_slope_ = 0.0;
};

// Writes (basis rows at x) · proj into columns first_col … first_col + q − 1
// of `out` (proj is k x q; out has x.size() rows), in one pass over the rows
// with no per-row allocation: the projection is folded into the per-interval
// coefficient tables, so each row costs O(log k + q).  With proj = Z this is
// the centred block X·Z; with proj = Z·V the rotated one.  The result equals
// cr_basis_matrix(basis, x) · proj up to rounding.  With `ones_before`,
// column first_col − 1 is set to 1.0 in the same pass (the intercept column
// of a design, so the rows are written once).
void cr_projected_rows(const CrBasis& basis, const Matrix& proj, ColumnRef x, Matrix& out,
                       Index first_col, bool ones_before = false);

}  // namespace quarn
