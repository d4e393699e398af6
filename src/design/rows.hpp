// Design rows for new data.
#pragma once

#include "core/error.hpp"
#include "core/types.hpp"
#include "design/predictor.hpp"

namespace quarn {

// The n x p matrix [1 | blocks] that the stored predictor builds for the
// covariate matrix x (n may be 0; p does not depend on x).  Applied to the
// fitting covariates it reproduces the Design's x.  x is never written.
//
// The single-column kinds (Cr, Re, CrStable, Parametric) read column 0 of the
// matrix they are handed; inside an Additive predictor each such term is
// handed the one column it reads.  The multi-column kinds (Tensor,
// TensorMulti, Tps) index x by their stored columns.  Values beyond the knots
// are extrapolated linearly; a finite random-effect value equal to no level
// gives a zero block row (the population level), a NaN or infinite one a NaN
// block row (no prediction).
//
// Errors (InvalidParameter unless noted), in the order the checks run:
//   Cr / CrStable: the stored knots fail check_cr_knots (its error unchanged);
//   a single-column kind handed no columns and at least one row:
//     "{Kind}Predictor: x has no column 0 to read";
//   a stored array whose dimensions do not fit its record (only an altered
//     saved model): "{Kind}Predictor: stored {field} is {r} x {c}, expected {r} x {c}";
//   Additive: "AdditivePredictor: term {j} expects column {c} but x has only {d} columns",
//     checked term by term after the earlier terms were evaluated; a term's
//     own error passes on unchanged.  Stored lists of different lengths,
//     a single-column term with no column, or a nested Additive predictor
//     (never built; refused so an altered model cannot recurse without
//     bound) are InvalidParameter as well;
//   Tensor / TensorMulti / Tps: their column and stored-knot errors.
Result<Matrix> predictor_design_rows(const Predictor& predictor, const Matrix& x);

}  // namespace quarn
