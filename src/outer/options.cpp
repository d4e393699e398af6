/*
 * Settles what a fit path's outer search runs with. The thread's algorithm choice is read first
 * and can end the matter, either by selecting Fellner-Schall or by a refusal whose message is
 * built here. Otherwise the path's tolerances are filled in and a tuning override, if present, is
 * laid over them.
 */
#include "outer/options.hpp"

#include <cmath>
#include <string>

#include "outer/overrides.hpp"

namespace quarn {

std::vector<Bound> uniform_bounds(Index count, double lower, double upper) {
  // Checked before the cast, which would turn -1 into the largest std::size_t; a count of 0 gives
  // an empty vector.
  QUARN_CHECK(count >= 0, "uniform_bounds: negative count");
  return std::vector<Bound>(static_cast<std::size_t>(count), Bound{lower, upper});
}

std::string fellner_schall_refusal_message(std::string_view family_name) {
  std::string msg =
      "set_outer_algorithm(\"fREML\") chose Fellner-Schall updates of the smoothing parameters, which only the "
      "binomial, poisson, quasipoisson, quasibinomial, gamma, Gamma and inverse_gaussian fits offer; ";
  msg += family_name;
  msg +=
      " fits choose them by damped Newton on the REML score. Call set_outer_algorithm(\"REML\") or "
      "set_outer_algorithm(None) before it: both optimise the same REML criterion, so the choice changes the "
      "search, not the model.";
  return msg;
}

QuarnError fellner_schall_refusal(std::string_view family_name) {
  return QuarnError::invalid_parameter(fellner_schall_refusal_message(family_name));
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
  // The override replaces all four settings together, even when only one tolerance was given:
  // after set_outer_tuning_override(1e-4, nullopt), a path whose own reml_tol is 1e-5 runs with
  // 1e-7.
  if (const auto tuning = outer_tuning_override()) {
    o.grad_tol = tuning->grad_tol;
    o.reml_tol = tuning->reml_tol;
    o.max_outer_iter = tuning->max_outer_iter;
    o.max_step = tuning->max_step;
  }
  return plan;
}

}  // namespace quarn
