/*
 * Carries a fitted model in place from standardised parametric columns back to the design's own.
 */
#include "fit/standard_columns.hpp"

#include "outer/assemble.hpp"
#include "outer/overrides.hpp"
#include "outer/search.hpp"

namespace quarn {

void restore_columns(FittedGam& model, const StandardColumns& columns) {
  if (columns.empty()) return;
  map_back_coefficients(columns, model.beta);
  map_back_covariance(columns, model.vcov);
  // The placeholder is recognised by exact equality, so adding a shift would disguise it.
  if (!outer_fellner_schall_requested() && model.reml_value != kInfeasibleScore)
    model.reml_value += log_column_scales(columns);
  // Must follow the covariance mapping, whose overflow it has to see.
  settle_convergence(model);
}

}  // namespace quarn
