// Fits on a design whose parametric columns are in standard units
// (design/standard_columns.hpp), with the model moved back to the caller's
// columns: a parametric column in any units, or far from zero against its
// spread (a timestamp in seconds, a northing in metres), gives the fit of the
// same column centred and in unit scale.
#pragma once

#include <utility>

#include "core/error.hpp"
#include "design/design.hpp"
#include "design/standard_columns.hpp"
#include "outer/fitted_gam.hpp"

namespace quarn {

// Moves a model fitted on the standardised columns back to the design's own:
// β and the covariance by the change of variables, the criterion value by
// Σⱼ log sⱼ (not a Fellner-Schall fit's, which reports none, nor the
// infeasible-point placeholder), and the verdict settled again, since a
// covariance moved beyond the doubles is no converged fit.  The predictor,
// which rebuilds the caller's columns, stays as it is.
void restore_columns(FittedGam& model, const StandardColumns& columns);

// Runs `fit` (Design → Result<FittedGam>) on `design` with its parametric
// columns standardised, and moves the model back; an error comes back
// unchanged.
template <class Fit>
Result<FittedGam> fit_in_standard_columns(Design design, Fit&& fit) {
  const StandardColumns columns = standardise_parametric_columns(design);
  QUARN_TRY(FittedGam model, std::forward<Fit>(fit)(std::move(design)));
  restore_columns(model, columns);
  return model;
}

}  // namespace quarn
