#include "outer/options.hpp"

#include <cmath>
#include <string>

#include "outer/overrides.hpp"

namespace quarn {

std::vector<Bound> uniform_bounds(Index count, double lower, double upper) {
  QUARN_CHECK(count >= 0, "uniform_bounds: negative count");
  return std::vector<Bound>(static_cast<std::size_t>(count), Bound{lower, upper});
}

std::string fellner_schall_refusal_message(std::string_view fit_path_label) {
  std::string msg = "method='fREML' (Fellner-Schall) is not implemented for the ";
  msg += fit_path_label;
  msg +=
      " fit path, which runs damped Newton on the REML score instead. Call "
      "set_outer_algorithm(\"REML\") or set_outer_algorithm(None). Both optimise the same REML "
      "criterion and Newton is generally the stronger optimiser here, so this is an optimiser "
      "restriction, not a model change.";
  return msg;
}

QuarnError fellner_schall_refusal(std::string_view fit_path_label) {
  return QuarnError::invalid_parameter(fellner_schall_refusal_message(fit_path_label));
}

Result<OuterPlan> resolve_outer_plan(OuterToleranceDefaults defaults, bool offers_fellner_schall,
                                     std::string_view fit_path_label) {
  OuterPlan plan;
  if (outer_fellner_schall_requested()) {
    if (!offers_fellner_schall) return fellner_schall_refusal(fit_path_label);
    // Fellner-Schall uses none of the Newton settings and never reads the tuning override.
    plan.fellner_schall = true;
    return plan;
  }
  OuterOptions& o = plan.options;
  o.grad_tol = defaults.grad_tol;
  o.reml_tol = defaults.reml_tol;
  if (const auto tuning = outer_tuning_override()) {
    o.grad_tol = tuning->grad_tol;
    o.reml_tol = tuning->reml_tol;
    o.max_outer_iter = tuning->max_outer_iter;
    o.max_step = tuning->max_step;
  }
  return plan;
}

}  // namespace quarn
