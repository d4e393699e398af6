// The negative-binomial fit entry and path: checks, starts, the profile-shape
// search over [ρ, ln θ], the final fit at θ̂ and the fitted model.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/format.hpp"
#include "core/linalg.hpp"
#include "fit/initial_rho.hpp"
#include "fit/input_checks.hpp"
#include "fit/negbin_profile.hpp"
#include "fit/negbin_search_criterion.hpp"
#include "fit/shape_entries.hpp"
#include "outer/assemble.hpp"
#include "score/shape/negbin_criterion.hpp"
#include "score/shape/shape_criterion.hpp"
#include "score/shape/shape_families.hpp"
#include "score/shape/shape_problem.hpp"

namespace quarn {
namespace {

constexpr const char* kNegBinPathLabel = "negbin";

// The variance μ + μ²/θ at a mean the size of the largest response must be a
// double for every θ the search may reach (θ ≥ e^−10): a larger response is
// refused by name, InvalidParameter "NegBin: y={y} at row {i} is too large for
// the negative binomial variance μ + μ²/θ: at a mean that size it exceeds the
// double range for the smallest θ the search may reach (e^-10), as it does for
// every response above {bound}" (numbers in shortest round-trip form).
Status check_variance_range(const Vector& y) {
  const double bound =
      std::sqrt(std::numeric_limits<double>::max()) * std::exp(-0.5 * negbin_profile::kThetaBound);
  for (Index i = 0; i < y.size(); ++i) {
    if (!(y[i] > bound)) continue;
    return QuarnError::invalid_parameter(
        "NegBin: y=" + format_shortest(y[i]) + " at row " + std::to_string(i) +
        " is too large for the negative binomial variance μ + μ²/θ: at a mean that size it exceeds the double range "
        "for the smallest θ the search may reach (e^-10), as it does for every response above " +
        format_shortest(bound));
  }
  return ok_status();
}

// The Fisher weight of the log link, μ/(1 + μ/θ), at the weighted mean of the
// response and the starting θ: the typical working weight of the first
// inner fit, against which the start balances each penalty.  The checks
// before it leave some positive weight on a positive response.
double start_working_weight(const Vector& y, const std::optional<Vector>& prior_weights, double theta) {
  const double total = prior_weights ? prior_weights->sum() : static_cast<double>(y.size());
  const double mean = (prior_weights ? y.dot(*prior_weights) : y.sum()) / total;
  return mean / (1.0 + mean / theta);
}

}  // namespace

Result<FittedGam> fit_family(const NegBin& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights) {
  QUARN_CHECK(static_cast<u64>(design.x.rows()) == n, "fit_family: n differs from the rows of the design");
  QUARN_TRY_STATUS(check_lengths(n, y, prior_weights));
  const double init_theta = family.theta;
  if (!(init_theta > 0.0 && std::isfinite(init_theta))) {
    return QuarnError::invalid_parameter(
        "NegBin overdispersion init_theta must be a positive finite scalar (small θ → high variance, large θ → "
        "Poisson limit); got init_theta=" +
        format_real(init_theta));
  }
  QUARN_TRY_STATUS(check_values("NegBin", ResponseRule::NonNegative, y, prior_weights));
  QUARN_TRY_STATUS(check_some_positive_response("NegBin", "theta", y, prior_weights));
  QUARN_TRY_STATUS(check_prior_weight_size("NegBin", prior_weights));
  QUARN_TRY_STATUS(check_variance_range(y));
  const std::optional<OutlyingCount> top_count = outlying_count(y, prior_weights);
  QUARN_TRY_STATUS(check_outlying_count("NegBin", top_count));
  QUARN_TRY_STATUS(check_fit_memory("NegBin fit", FitWork::ShapeLaml,
                                    {n, static_cast<u64>(design.x.cols()), design.penalties.size(), 1}));
  QUARN_TRY_STATUS(check_rows_cover_null_space("NegBin", design.null_space_dim, y, prior_weights));

  const Index k = static_cast<Index>(design.penalties.size());
  const u64 null_space_dim = design.null_space_dim;
  Vector x0(k + 1);
  x0.head(k) = balanced_initial_rho(start_working_weight(y, prior_weights, init_theta), design.x, prior_weights,
                                    design.penalties);
  x0[k] = std::log(init_theta);

  ShapeAwareProblem<NegBin> problem =
      shape_problem(design, std::move(y), std::move(prior_weights), negbin_log(init_theta), 1e-6);

  QUARN_TRY(OuterPlan plan, resolve_outer_plan(OuterToleranceDefaults{5e-6, 1e-6}, false, kNegBinPathLabel));
  NegBinSearchCriterion criterion(problem);
  Result<OuterResult> searched = fit_profile_shape(plan.options, criterion, std::move(x0));
  if (!searched.ok()) return explain_count_failure("NegBin", top_count, std::move(searched).error());
  OuterResult search = std::move(searched).value();

  // Final fit, cold, at θ̂ and ρ̂ with a tighter tolerance; counted nowhere.
  const double theta_hat = std::exp(search.x[k]);
  const Vector rho = search.x.head(k);
  PirlsProblem<NegBin> final_problem;
  final_problem.penalties = std::move(problem.penalties);
  final_problem.x = std::move(problem.x);
  final_problem.y = std::move(problem.y);
  final_problem.prior_weights = std::move(problem.prior_weights);
  final_problem.family = negbin_log(theta_hat);
  final_problem.max_iter = 50;
  final_problem.tol = 1e-9;
  Result<InnerFit> final_fit = pirls_fit(final_problem, rho);
  if (!final_fit.ok()) return explain_count_failure("NegBin", top_count, std::move(final_fit).error());
  InnerFit fit = std::move(final_fit).value();

  // The working weights hold θ already: the covariance is H⁻¹ itself.
  ShapeTailInputs in{&final_problem.x, &final_problem.penalties, static_cast<u64>(k), theta_hat, 1.0, LinkKind::Log,
                     problem.stats, n, true};
  FittedGam model = assemble_shape_fit(std::move(design.predictor), std::move(search), std::move(fit), in);
  // Responses far below 1 (y of 1e-300) leave the working weights, of the
  // size of the means, below the factor's resolution: the search then stands
  // still on a flat criterion and the inner fit stops far from the data.
  if (!edf_covers_null_space(model.edf_total, null_space_dim)) model.converged = false;
  return model;
}

}  // namespace quarn
