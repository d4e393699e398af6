// Thin-plate regression terms (tp).
//
// An isotropic smooth of d >= 2 covariates built from thin-plate radial
// functions centred on k knots that are rows of the data.  Distances are
// measured in units of the knots' own spread (the coordinate scale, stored
// with the predictor), so the basis, its penalty and the fit are the same
// whatever units the coordinates are in (one scale for all coordinates: the
// smooth is isotropic; no centre is needed, as only differences enter).  The
// knot-to-knot
// radial matrix is eigendecomposed; the radial basis is rotated onto its
// eigenvectors ordered by decreasing |eigenvalue|, and each rotated coefficient
// is penalised by its |eigenvalue| normalised by the largest one and floored
// at 1e-4, so the diagonal penalty always has full rank k.  The term has no
// polynomial part and its block is not centred.
#pragma once

#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"
#include "design/basis_rows.hpp"
#include "design/predictor.hpp"

namespace quarn {

// Radial function ηd(r) of a distance r for d coordinates: 0 for r < 1e-12
// (and for d = 0); r³/12 (d = 1); r²·log(r)/(8π) (d = 2); −r/8 (d = 3);
// log(r) (d >= 4).
double tps_eta(u64 d, double r);

// max(0, max |vᵢ|), NaN entries skipped; 0 for an empty vector.
double max_abs(const Vector& v);

// The coordinate scale of a tp term: the median (the lower one of an even
// count) of the distances between pairs of distinct knots, each distance
// computed without overflow; 1 when every knot coincides.  It moves with the
// coordinates' units exactly and is unchanged by an offset or a rotation; a
// few outlying knots do not move it.  +inf when the differences of two knots
// overflow.
double tps_coord_scale(const Matrix& knots);

// The smallest and largest distance between two distinct knots, computed as
// tps_coord_scale computes them (so the coordinate scale lies between the
// two); {0, 0} when every knot coincides.
std::pair<double, double> tps_knot_distance_range(const Matrix& knots);

// The data rows used as knots: every row when k = n, otherwise row
// min(n − 1, round(i / (k − 1) · (n − 1))) for knot i, halves rounded away
// from zero.  Requires 1 <= k <= n (internal fault otherwise).
std::vector<Index> tps_knot_rows(u64 n, u64 k);

// E (n x k): E[i, j] = η_d of the Euclidean distance between
// (x[i, cols[0]], …, x[i, cols[d−1]]) and knot j (d = cols.size()), divided
// by the coordinate scale when the predictor carries one.  Reads no
// column of x outside `cols`.  A column of `cols` beyond x, or more `cols`
// than knot columns, is an internal fault.
Matrix tps_radial_basis(const TpsPredictor& predictor, const Matrix& x);

// Writes tps_radial_basis(predictor, x) · v_rot into columns first_col …
// first_col + k − 1 of `out` (x.rows() rows), a block of rows at a time so no
// n x k radial matrix is held.  The builder and the prediction rows both use
// it, so rows rebuilt at the fitting data equal the block exactly.
// Dimension mismatches are internal faults.
void tps_rotated_rows_into(const TpsPredictor& predictor, const Matrix& x, Matrix& out,
                           Index first_col);

struct TpsTerm {
  Matrix block;                  // n x k, E·V
  std::vector<Matrix> penalties; // one k x k diagonal matrix diag(D)
  TpsPredictor predictor;        // cols, knots (k x d), v_rot = V, coord_scale
};

// The tp term of the columns `cols` (already validated against x) with k
// knots; {term} below is "tp term of columns ({c1}, ..., {cd})".  Checks, in
// order:
//   d < 2        InvalidParameter "tp term needs at least 2 columns (got {d})"
//   repeat       InvalidParameter "{term}: column {c} is given twice; a tp term takes distinct columns"
//   k <= d + 1   InvalidParameter "{term} needs k > {d+1}, more basis functions than its unpenalised
//                constant and {d} slopes; got k={k}"
//   k > n        InvalidParameter "{term}: k={k} cannot exceed the {n} rows of x, from which its knots are taken"
//   a non-finite value in a column, in `cols` order (check_finite_column)
//   a constant column, or two columns equal in every row: InvalidParameter
//     "{term}: column {c} is constant ..." or "{term}: columns {a} and {b}
//     hold the same value in every row ..."
//   a block or knot matrix too large to allocate (check_matrix_size)
//   the differences of two knots overflow, or the radial functions of the
//   knots' distances overflow (some column of
//   their matrix has a sum of squares beyond the double range), or those of
//   the rows' distances to the knots in the block: InvalidParameter
//   "{column_range_text} overflow the thin-plate spline basis: its radial
//   functions of the distances between the points, squared and summed over
//   the rows, exceed the double range; rescale the column", for the column
//   of `cols` with the widest range (column_range_text: design/design.hpp)
//   eigendecomposition failure: Linalg "eigh failed in tps build: {LAPACK text}"
// The knots are the rows tps_knot_rows picks from the rows that first hold
// each distinct point (in row order), so that a row repeated or weighted c
// gives the same knots; when the distinct points are fewer than k, from all
// rows (some knots then repeat).  The rows that size the columns are spread
// over the same rows.
// `shaping`, when given, holds the rows that shape the term (basis_rows.hpp;
// a tp term has no centring, so their weights are not read): the knots and
// the sizing rows are chosen from its rows.  When some rows weigh 0, x's checks are followed by k > the kept
// rows ("{term}: k={k} cannot exceed the {m} rows of x with a positive
// weight, from which its knots are taken") and the spread checks on them
// (the term named "{term} in its rows of positive weight").
Result<TpsTerm> build_tps_term(const Matrix& x, const std::vector<u64>& cols, u64 k, const BasisRows* shaping = nullptr);

}  // namespace quarn
