#include "fit/quantile_path.hpp"

#include <span>
#include <utility>
#include <vector>

#include "core/format.hpp"
#include "fit/input_checks.hpp"
#include "fit/shape_starts.hpp"
#include "inner/elf_armijo.hpp"
#include "outer/assemble.hpp"
#include "outer/options.hpp"
#include "outer/search.hpp"
#include "score/envelope/elf_criterion.hpp"

namespace quarn {
namespace {

// The generic search bound to the ELF criterion: full evaluations by the
// ELF envelope criterion (which counts its inner fit), trials by one inner
// solve from the fit's fixed start and the ELF score alone.
class ElfPolicy {
 public:
  ElfPolicy(ElfProblem& problem, OuterOptions options, Index m)
      : problem_(problem), options_(options), bounds_(uniform_bounds(m, -30.0, 30.0)) {}

  Result<ScoreGradHess> evaluate(const Vector& rho) { return envelope_score_grad_hess(problem_, rho); }
  Result<double> trial_score(const Vector& rho) {
    QUARN_TRY(InnerFit fit, elf_armijo_solve(problem_, rho));
    problem_.stats.inner_pirls_calls += 1;
    problem_.stats.inner_pirls_iterations_total += fit.iterations;
    return elf_score_value(problem_, rho, fit);
  }
  FitStatsSnapshot& stats() { return problem_.stats; }
  const OuterOptions& options() const { return options_; }
  std::span<const Bound> bounds() const { return bounds_; }
  const std::optional<Vector>& step_caps() const { return no_caps_; }

 private:
  ElfProblem& problem_;
  OuterOptions options_;
  std::vector<Bound> bounds_;
  std::optional<Vector> no_caps_;
};

}  // namespace

Result<FittedGam> fit_quantile(Design design, u64 n, Vector y, std::optional<Vector> prior_weights, double tau,
                               double sigma, double lambda) {
  if (!(tau > 0.0 && tau < 1.0)) {
    return QuarnError::invalid_parameter(
        "Quantile (ELF) tau must be in the open interval (0, 1) — 0/1 are degenerate (point mass at min/max); got "
        "tau=" +
        format_real(tau));
  }
  // The residual quantile of the start needs an observation.
  if (n == 0) return QuarnError::invalid_parameter("Quantile (ELF) needs at least one observation; got n=0");
  QUARN_TRY_STATUS(check_values("ELF", ResponseRule::Any, y, prior_weights));
  // The ELF solve has no prior weights; ignoring the caller's would fit another model.
  if (prior_weights) return QuarnError::invalid_parameter("Quantile (ELF) does not take prior weights");
  QUARN_TRY(QuantileStart start, quantile_start(design.x, y, design.penalties, tau, sigma, lambda));

  const Index m = static_cast<Index>(design.penalties.size());
  ElfProblem problem;
  problem.penalties = design.penalties;
  problem.x = std::move(design.x);
  problem.y = std::move(y);
  problem.tau = tau;
  problem.sigma = start.sigma;
  problem.lambda = start.lambda;
  problem.max_iter = 50;
  problem.tol = 1e-7;
  problem.max_halvings = 20;
  problem.beta_start = std::move(start.beta_start);
  problem.penalty_ranks = design.penalty_ranks;
  problem.penalty_log_dets = design.penalty_log_dets;
  problem.null_space_dim = design.null_space_dim;

  QUARN_TRY(OuterPlan plan, resolve_outer_plan(OuterToleranceDefaults{5e-7, 1e-7}, false, "quantile (ELF)"));
  ElfPolicy policy(problem, plan.options, m);
  QUARN_TRY(OuterResult search, outer_newton(policy, Vector::Zero(m)));

  const Vector rho = search.x.head(m);
  QUARN_TRY(InnerFit fit, elf_armijo_solve(problem, rho));  // not counted

  ShapeTailInputs in{&problem.x, &problem.penalties, static_cast<u64>(m), problem.sigma, problem.sigma,
                     LinkKind::Identity, problem.stats, n, false};
  return assemble_shape_fit(std::move(design.predictor), std::move(search), std::move(fit), in);
}

}  // namespace quarn
