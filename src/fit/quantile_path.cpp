#include "fit/quantile_path.hpp"

#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include "core/fault.hpp"
#include "core/format.hpp"
#include "core/linalg.hpp"
#include "core/weighted_gram.hpp"
#include "family/elf.hpp"
#include "fit/input_checks.hpp"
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
  // Where the start's inner fit fails: heavier smoothing.
  std::optional<Vector> safer_start(const Vector& rho0, unsigned attempt) const {
    if (rho0.size() == 0) return std::nullopt;
    return heavier_smoothing_start(rho0, rho0.size(), attempt);
  }

 private:
  ElfProblem& problem_;
  OuterOptions options_;
  std::vector<Bound> bounds_;
  std::optional<Vector> no_caps_;
};

// The covariance of β̂ as an estimator, H⁻¹·J·H⁻¹ with J = Xᵀdiag(gᵢ²)X and
// gᵢ = (τ − 1 + sᵢ)/σ half the slope of observation i's loss at the fit (the
// sandwich of an M-estimator).  The inverse curvature H⁻¹ alone, or σ·H⁻¹,
// would be the posterior of a likelihood whose scale σ is the loss's width
// setting, a fixed fraction of the residual spread, not the spread itself:
// intervals from it are several times too narrow.  In the units of the
// problem; it moves with the square of the units of y.
Matrix sandwich_covariance(const ElfProblem& problem, const InnerFit& fit) {
  const Index n = problem.x.rows();
  const Index p = problem.x.cols();
  QUARN_CHECK(fit.eta.size() == n && problem.y.size() == n, "sandwich_covariance: fit and data differ in length");
  Vector g2(n);
  for (Index i = 0; i < n; ++i) {
    const double g = (problem.tau - 1.0 + elf_logistic((problem.y[i] - fit.eta[i]) / problem.lambda)) / problem.sigma;
    g2[i] = g * g;
  }
  GramWorkspace ws;
  Matrix j;
  weighted_system(problem.x, g2, nullptr, Matrix::Zero(p, p), ws, j, nullptr);
  const Matrix h_inv = cholesky_inverse(fit.factor);
  const Matrix v = h_inv * j * h_inv;
  return 0.5 * (v + v.transpose());
}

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
  QUARN_TRY_STATUS(check_fit_memory("ELF fit", FitWork::Quantile,
                                    {n, static_cast<u64>(design.x.cols()), design.penalties.size()}));
  QUARN_TRY(QuantileStart start, quantile_start(design.x, y, design.penalties, tau, sigma, lambda));

  // Fit y/c, c the data's own scale, and move the model back: the loss, the
  // search's start, bounds and tests and every tolerance of the solve then
  // see data of one size whatever the units of y.  With y, σ and λ over c the
  // loss of every residual is unchanged, β moves by 1/c and λⱼ = exp(ρⱼ) by c².
  const double c = start.data_scale;
  const double log_c = std::log(c);
  y /= c;
  start.beta_start /= c;

  const Index m = static_cast<Index>(design.penalties.size());
  ElfProblem problem;
  problem.penalties = design.penalties;
  problem.x = std::move(design.x);
  problem.y = std::move(y);
  problem.tau = tau;
  problem.sigma = start.sigma / c;
  problem.lambda = start.lambda / c;
  problem.max_iter = 50;
  problem.tol = 1e-7;
  problem.max_halvings = 20;
  problem.beta_start = std::move(start.beta_start);
  problem.gram = Matrix(problem.x.transpose() * problem.x);  // formed once for every solve of the fit
  problem.penalty_ranks = design.penalty_ranks;
  problem.penalty_log_dets = design.penalty_log_dets;
  problem.null_space_dim = design.null_space_dim;

  QUARN_TRY(OuterPlan plan, resolve_outer_plan(OuterToleranceDefaults{5e-7, 1e-7}, false, "elf"));
  ElfPolicy policy(problem, plan.options, m);
  QUARN_TRY(OuterResult search, outer_newton(policy, Vector::Zero(m)));

  const Vector rho = search.x.head(m);
  QUARN_TRY(InnerFit fit, elf_armijo_solve(problem, rho));  // not counted

  // Back to the units of y.  The score moves by (n − Mp)·log c: ½log|H| by
  // −p·log c, ½log|S|₊ by −Σrⱼ·log c and each of the n normalising constants
  // by −log c.
  Matrix vcov = sandwich_covariance(problem, fit);
  vcov *= c * c;
  ShapeTailInputs in{&problem.x, &problem.penalties, static_cast<u64>(m), start.sigma, 1.0,
                     LinkKind::Identity, problem.stats, n, false};
  FittedGam model = assemble_shape_fit(std::move(design.predictor), std::move(search), std::move(fit), in);
  model.vcov = std::move(vcov);
  model.beta *= c;
  for (Index j = 0; j < m; ++j) {
    model.rho[j] -= 2.0 * log_c;
    model.lambda[j] = std::exp(model.rho[j]);
  }
  model.reml_value += (static_cast<double>(n) - static_cast<double>(problem.null_space_dim)) * log_c;
  settle_convergence(model);
  return model;
}

}  // namespace quarn
