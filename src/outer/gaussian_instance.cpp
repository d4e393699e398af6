#include "outer/gaussian_instance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/fault.hpp"
#include "core/interrupt.hpp"
#include "core/linalg.hpp"
#include "outer/assemble.hpp"
#include "outer/second_look.hpp"
#include "outer/summaries.hpp"

namespace quarn {

Result<double> GaussianPolicy::trial_score(const Vector& rho) {
  QUARN_TRY(InnerFit fit, criterion_inner_fit(problem_, rho));
  problem_.stats.inner_pirls_calls += 1;
  problem_.stats.inner_pirls_iterations_total += fit.iterations;
  return envelope_score_value(problem_, rho, fit);
}

namespace {

constexpr double kGaussianRhoBound = 30.0;

// (RSS + Σⱼ λⱼβ̂ᵀSⱼβ̂) / (n₊ − Mp), n₊ the rows with positive prior weight;
// NaN without residual degrees of freedom, and never below 0 (the p-space
// residual sum of squares of an exact fit can round to a tiny negative value).
double gaussian_scale(const GaussianProblem& problem, const Vector& rho, const InnerFit& fit, u64 n) {
  u64 observed = n;
  if (problem.prior_weights) observed = static_cast<u64>((problem.prior_weights->array() > 0.0).count());
  const double resid_df = static_cast<double>(observed) - static_cast<double>(problem.null_space_dim);
  if (!(resid_df > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  double penalty = 0.0;
  for (std::size_t j = 0; j < problem.penalties.size(); ++j)
    penalty += std::exp(rho[static_cast<Index>(j)]) * penalty_quadratic(problem.penalties[j], fit.beta);
  return std::max(0.0, (fit.deviance + penalty) / resid_df);
}

}  // namespace

Result<FittedGam> fit_gaussian_path(Design design, u64 n, Vector y, std::optional<Vector> prior_weights) {
  const Index rows = static_cast<Index>(n);
  QUARN_CHECK(design_row_count(design) == rows, "gaussian fit path: n differs from the rows of the design");
  QUARN_CHECK(y.size() == rows, "gaussian fit path: response length differs from n");
  QUARN_CHECK(!prior_weights || prior_weights->size() == rows, "gaussian fit path: prior weights length differs from n");
  QUARN_CHECK(design.penalty_ranks.size() == design.penalties.size() &&
                  design.penalty_log_dets.size() == design.penalties.size(),
              "gaussian fit path: penalty ranks or log-determinants do not match the penalties");

  // A streamed design is read in row blocks written on demand; a stored one in place.
  GaussianProblem problem =
      design.streamed
          ? make_gaussian_problem(std::move(design.penalties), std::move(design.streamed), std::move(y),
                                  std::move(prior_weights))
          : make_gaussian_problem(std::move(design.penalties), std::move(design.x), std::move(y),
                                  std::move(prior_weights));
  // An interruption during the pass over the rows left the sums partial.
  if (interrupt_requested()) return QuarnError::interrupted();
  problem.penalty_ranks = std::move(design.penalty_ranks);
  problem.penalty_log_dets = std::move(design.penalty_log_dets);
  problem.null_space_dim = design.null_space_dim;
  const Index m = static_cast<Index>(problem.penalties.size());
  const Index p = problem.x.cols();

  OuterResult search;
  if (m == 0) {
    // Nothing to choose: one unpenalised solve, scored, and no search.
    const Vector empty;
    QUARN_TRY(InnerFit fit0, closed_form_solve(problem, empty));
    problem.stats.inner_pirls_calls = 1;
    problem.stats.inner_pirls_iterations_total = 1;
    QUARN_TRY(double score, envelope_score_value(problem, empty, fit0));
    search.x = empty;
    search.score = score;
    search.grad_norm = 0.0;
    search.iterations = 0;
    search.converged = std::isfinite(score) && score != kInfeasibleScore;
  } else {
    QUARN_TRY(OuterPlan plan, resolve_outer_plan(OuterToleranceDefaults{5e-7, 1e-7}, false, kGaussianFitPathLabel));
    GaussianPolicy policy(problem, plan.options, uniform_bounds(m, -kGaussianRhoBound, kGaussianRhoBound));
    QUARN_TRY(OuterResult newton, outer_search(policy, Vector::Zero(m), m));
    search = std::move(newton);
  }

  // The final solve: nothing downstream reads η, so no n-vector is formed;
  // the deviance for the scale is summed over the rows.
  const Vector rho = search.x.head(m);
  QUARN_TRY(InnerFit fit, gaussian_final_fit(problem, rho));

  FitTail tail;
  // XᵀWX of the closed form is the cached cross-product: tr(H⁻¹XᵀWX) needs no pass over n.
  tail.edf_total = trace_inv_product(fit.factor, problem.xtwx);
  tail.edf_per_term = compute_edf_per_term(problem.penalties, static_cast<u64>(m), rho, static_cast<u64>(p), fit);
  tail.scale = gaussian_scale(problem, rho, fit, n);
  tail.vcov = compute_vcov(fit, tail.scale);
  // Without residual degrees of freedom there is no scale, and no fit to trust.
  tail.converged = search.converged && !std::isnan(tail.scale);
  tail.smoothing_count = static_cast<u64>(m);
  tail.link = LinkKind::Identity;
  tail.stats = problem.stats;
  tail.n = n;
  tail.final_fit = std::move(fit);
  tail.search = std::move(search);
  return assemble_fitted_gam(std::move(design.predictor), std::move(tail));
}

}  // namespace quarn
