// Per-kind row builders for the tensor, thin-plate and parametric predictors.
//
// Each returns the full rows [1 | block] for its own predictor and x, exactly
// what predictor_design_rows returns for that kind; predictor_design_rows
// (design/rows.cpp) dispatches to them.  They are defined beside the tensor,
// thin-plate and parametric term builders.
#pragma once

#include "core/error.hpp"
#include "core/types.hpp"
#include "design/predictor.hpp"

namespace quarn {

// A stored array whose dimensions break its record (only an altered saved
// model): InvalidParameter "{kind}: stored {field} is {r} x {c}, expected {rows} x {cols}".
Status check_stored_dims(const char* kind, const char* field, const Matrix& m, Index rows, Index cols);

// [1 | T·centring], T = row_tensor_product(B_a·xp_a, B_b·xp_b), B_a and B_b
// the cr bases of x[:, col_a] and x[:, col_b].  Errors: "TensorPredictor: term
// reads columns ({}, {}) but x has only {} columns"; stored knots that fail
// check_cr_knots: "invalid stored knots_a: {debug}" / "invalid stored knots_b: {debug}".
Result<Matrix> tensor_rows(const TensorPredictor& predictor, const Matrix& x);

// The overall centring a TensorMultiPredictor over a product of w columns
// may store: w x (w − 1) (te_multi, and ti terms saved before the product of
// centred margins was used whole), or the w x w identity when every margin is
// centred (ti: the product used whole).  Anything else comes only from an
// altered saved model: InvalidParameter "TensorMultiPredictor: stored
// centring is {r} x {c}, expected {w} x {w − 1}" (" or {w} x {w}" added when
// every margin is centred), or "TensorMultiPredictor: stored centring is
// {w} x {w} but not the identity".  True when the product is used whole.
Result<bool> check_stored_multi_centring(const TensorMultiPredictor& predictor, Index w);

// [1 | A·centring], A the row tensor product of the margins (first margin's
// index slowest), each margin Bᵢ or Bᵢ·margin_centrings[i]; [1 | A] when the
// centring is the identity.  Errors: "TensorMultiPredictor: term reads column
// {} but x has only {} columns"; "invalid stored knots: {debug}"; "tensor must
// have >= 1 margin"; those of check_stored_multi_centring.
Result<Matrix> tensor_multi_rows(const TensorMultiPredictor& predictor, const Matrix& x);

// [1 | tps_radial_basis(predictor, x)·v_rot].  Errors:
// "TpsPredictor: term reads column {} but x has only {} columns".
Result<Matrix> tps_rows(const TpsPredictor& predictor, const Matrix& x);

// The n x 2 matrix with rows (1, x[i, 0]); `col` is not read.  x with no
// columns and at least one row: "ParametricPredictor: x has no column 0 to read";
// no rows and no columns gives 0 x 2.
Result<Matrix> parametric_rows(const ParametricPredictor& predictor, const Matrix& x);

}  // namespace quarn
