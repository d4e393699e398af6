// Tensor-product terms: te (two margins), te_multi and ti (m >= 2 margins).
//
// A tensor term is the row-wise product of one cubic regression spline basis
// per covariate (a margin), the first margin's index varying slowest, with one
// penalty per margin acting along that margin's direction (Kronecker product
// of the margin penalty with identities).  Each margin penalty is divided by
// its largest eigenvalue first.  te and te_multi centre the product block as
// a whole (sum-to-zero over the fitting rows) and carry their penalties
// through that centring.  ti centres every margin before the product and uses
// the product whole: each margin function already sums to zero over the
// fitting rows, which separates the term from the intercept and from every
// main effect of its covariates, and a further centring of the product would
// remove one more direction, close to the product of the margins' linear
// parts, so that s(x0) + s(x1) + ti(x0, x1) would no longer span te(x0, x1).
#pragma once

#include <vector>

#include "basis/cr_basis.hpp"
#include "core/error.hpp"
#include "core/types.hpp"
#include "design/basis_rows.hpp"
#include "design/predictor.hpp"

namespace quarn {

// C (n x p·q): C[i, a·q + b] = A[i, a]·B[i, b].  B must have at least n rows
// (rows beyond n are not read); fewer is an internal fault.
Matrix row_tensor_product(const Matrix& a, const Matrix& b);

// Writes (row-wise product of `margins`, first margin slowest) · proj into
// columns first_col … first_col + proj.cols() − 1 of `out`, a block of rows at
// a time, so the n x W product is never held whole.  Every margin has n =
// out.rows() rows; proj has W = Π margin widths rows.  The builders and the
// prediction rows both use it, so rows rebuilt at the fitting data equal the
// block exactly.  Shape mismatches are internal faults.  An interruption
// (core/interrupt.hpp) seen between blocks of rows ends the writing with
// QuarnError::interrupted(): each block costs W·proj.cols() products per row,
// minutes in all for a wide product over many rows.
Status tensor_rows_into(const std::vector<Matrix>& margins, const Matrix& proj, Matrix& out, Index first_col);

// The row-wise product of `margins` itself into columns first_col … first_col
// + W − 1 of `out`: the rows of an uncentred product (a ti term), in O(n·W),
// the same products as tensor_rows_into with an identity projection.  Shape
// mismatches are internal faults; an interruption seen between blocks of rows
// ends the writing with QuarnError::interrupted().
Status tensor_product_rows_into(const std::vector<Matrix>& margins, Matrix& out, Index first_col);

// Margin rows B·proj of column `col` of x (B the cr basis of that column), by
// the projected evaluation shared with the prediction rows; x.rows() x
// proj.cols().  An output too large to allocate gives InvalidParameter.
Result<Matrix> tensor_margin_rows(const CrBasis& basis, const Matrix& proj, const Matrix& x, u64 col);

// Column sums of the row-wise product of `margins`, each column summed in row
// order, without forming the product; each row times its weight when
// `weights` (one per row) is given.
Vector tensor_column_sums(const std::vector<Matrix>& margins, const Vector* weights = nullptr);

// The W x W penalty I_q ⊗ P ⊗ I_r (W = q·w·r, P w x w), written entry by entry
// from the non-zero entries of P into a zero matrix.
Matrix kronecker_margin_penalty(const Matrix& p, Index q, Index r);

// S divided by its largest eigenvalue when that is positive (NaN eigenvalues
// skipped), else S unchanged.
// Failure: Linalg "eigh failed in tensor penalty rescale: {LAPACK text}".
Result<Matrix> tensor_penalty_rescale(Matrix s);

// [(Zᵀ·Sⱼ)·Z] in the same order; every Sⱼ is r x r and Z is r x s.
std::vector<Matrix> reparam_penalties(const std::vector<Matrix>& penalties, const Matrix& z);

struct TensorTerm {
  Matrix block;                   // n x (k_a·k_b − 1)
  std::vector<Matrix> penalties;  // [margin a, margin b], each (k_a·k_b − 1) square
  TensorPredictor predictor;
};

// W = Π wᵢ (wᵢ = kᵢ for te_multi, kᵢ − 1 for ti); the block has W − 1 columns
// for te_multi (centred product) and W for ti (product of centred margins).
struct TensorMultiTerm {
  Matrix block;                   // n x (W − 1) or n x W
  std::vector<Matrix> penalties;  // m, one per margin in order, each of the block's width
  // te_multi: centring W x (W − 1); ti: the W x W identity (the product is used whole).
  TensorMultiPredictor predictor;
};

// The te term of columns col_a and col_b (already validated against x).
// Checks, in order:
//   col_a == col_b   InvalidParameter "Tensor term must have distinct margin
//                    columns (got col_a == col_b == {})"
//   a block or penalty too large to allocate (InvalidParameter with the sizes)
//   per margin, a then b: "CR spline needs k ≥ 3 (got {})" (whatever the
//   column holds), the non-finite column check, then place_knots' errors
//   Linalg "eigh failed in tensor penalty rescale: {}"
// `shaping`, when given, holds the rows that shape the term and their
// weights (basis_rows.hpp): the margins' knots and the weighted centring come
// from them, every check from x's columns; the block has x's rows.
Result<TensorTerm> build_tensor_term(const Matrix& x, u64 col_a, u64 col_b, u64 k_a, u64 k_b,
                                     const BasisRows* shaping = nullptr);

// te_multi (centre_margins false) or ti (true) over the columns `cols`
// (already validated against x); only the length of the bs list is read.
// A ti term over margins of k₁ … k_m knots has Π (kᵢ − 1) columns; its
// penalties share one null direction, the product of the centred margins'
// linear functions, left unpenalised.
// Checks, in order:
//   m < 2            "n-margin tensor term must have >= 2 margins (got {m})"
//   lengths differ   "n-margin tensor term: cols ({}), k ({}), bs ({}) lengths must match"
//   a repeat         "n-margin tensor term must have distinct margin columns (cols[{i}] == cols[{j}] == {c})"
//   a block or penalty too large to allocate (InvalidParameter with the sizes)
//   per margin in order: the k ≥ 3 check, the non-finite column check,
//   place_knots' errors,
//   Linalg "eigh failed in tensor penalty rescale: {}"
// `shaping` as for build_tensor_term (a ti margin's centring too).
Result<TensorMultiTerm> build_tensor_multi_term(const Matrix& x, const std::vector<u64>& cols,
                                                const std::vector<u64>& k, std::size_t bs_len,
                                                bool centre_margins, const BasisRows* shaping = nullptr);

}  // namespace quarn
