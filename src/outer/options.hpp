// Settings and outcome of one outer search over the smoothing (and shape)
// parameters, and the resolution of a fit path's settings from its own
// defaults and the calling thread's overrides.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"

namespace quarn {

// Numeric settings of one damped Newton search, fixed for the whole search.
struct OuterOptions {
  // Cap on accepted Newton steps; reaching it ends the search with NotConverged.
  u64 max_outer_iter = 200;
  // Gradient test: converged when grad_tol · (1 + min(|V|, 2000)) > max |g_i|
  // (outer/score_scale.hpp: the score's size counts up to 2000 nats).
  double grad_tol = 5e-7;
  // Relative-change test (from the fourth iteration on): converged when
  // reml_tol > |V − V_prev| / max(min(|V|, 2000), 1) and the decrease the
  // quadratic model promises within one limited step is below the same share.
  double reml_tol = 1e-7;
  // Smallest line-search fraction; the fraction halves after every rejected
  // trial and the line search gives up once it falls below this.
  double min_step = 0.001;
  // Eigenvalue floor of the positive-definite repair; its square root floors
  // the diagonal scaling of the Newton system.
  double hessian_floor = 1e-8;
  // Largest |step coordinate| on a path without per-coordinate step caps.
  double max_step = 5.0;
};

// One closed interval [lower, upper] of the search box.  lower ≤ upper and
// neither end NaN; anything else is an internal fault where it is used.
struct Bound {
  double lower;
  double upper;
};

// `count` copies of [lower, upper].
std::vector<Bound> uniform_bounds(Index count, double lower, double upper);

// Outcome of a search that did not fail.
struct OuterResult {
  Vector x;              // final point (log smoothing parameters first)
  double score = 0.0;    // criterion value at x as the search last knew it
  double grad_norm = 0.0;  // max |g_i| of the gradient held at x, NaN entries skipped
  u64 iterations = 0;    // accepted steps, plus one when the search ended on a failed line search
  bool converged = false;
};

// The message of the refusal of a per-thread Fellner-Schall choice on a path
// that runs damped Newton only; `family_name` names the path's family as a
// caller of fit names it ("gaussian", "negbin", ...).
std::string fellner_schall_refusal_message(std::string_view family_name);
// InvalidParameter with that message.
QuarnError fellner_schall_refusal(std::string_view family_name);

// The path's own defaults of the two tolerances (the other settings are the
// same on every path).
struct OuterToleranceDefaults {
  double grad_tol = 5e-7;
  double reml_tol = 1e-7;
};

// What a fit path runs after reading the calling thread's overrides.
struct OuterPlan {
  // The thread asked for Fellner-Schall and the path offers it: run that
  // iteration; `options` is then left at its defaults and unused.
  bool fellner_schall = false;
  OuterOptions options;
};

// Resolves the settings of one fit from the path's defaults and the calling
// thread's OuterOverrides, reading the algorithm choice first and the tuning
// override only when damped Newton runs:
//   - Fellner-Schall chosen, path offers it: plan.fellner_schall = true;
//   - Fellner-Schall chosen, path refuses it: InvalidParameter with
//     fellner_schall_refusal_message(fit_path_label);
//   - otherwise the options: max_outer_iter 200, the path's tolerances,
//     max_step 5.0, each of those four replaced unchanged by a present tuning
//     override; min_step 0.001 and hessian_floor 1e-8 always.
Result<OuterPlan> resolve_outer_plan(OuterToleranceDefaults defaults, bool offers_fellner_schall,
                                     std::string_view fit_path_label);

}  // namespace quarn
