#include "fit/reml_diagnostics.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "core/constants.hpp"
#include "core/format.hpp"
#include "core/linalg.hpp"
#include "core/penalty_root.hpp"
#include "design/additive.hpp"
#include "design/basis_rows.hpp"
#include "design/null_space_basis.hpp"
#include "family/shape_families.hpp"
#include "fit/input_checks.hpp"
#include "fit/shape_starts.hpp"
#include "inner/ocat_newton_solve.hpp"
#include "inner/pirls.hpp"
#include "score/shape/negbin_criterion.hpp"
#include "score/shape/shape_criterion.hpp"
#include "score/shape/shape_families.hpp"
#include "score/shape/shape_problem.hpp"

namespace quarn {
namespace {

// ½·log|H| + ½·Dp − (M_p/2)·log 2π − ½·log|λS|₊ − ls: the criterion of the
// families whose dispersion is fixed at 1 (scaled t, negative binomial).
double unit_dispersion_laml(const RemlDiagnostics& d) {
  return 0.5 * d.log_det_h + (-0.5 * static_cast<double>(d.mp) * kLog2Pi + 0.5 * d.dp) - 0.5 * d.log_det_lambda_s -
         d.ls;
}

// The design of one cr term per column of x; with prior weights, the bases
// are shaped by the rows and weights as in the fits.
Result<Design> cr_design(const char* method, const Vector& y, const Matrix& x, const std::vector<u64>& k_per_term,
                         const std::optional<Vector>& prior_weights = std::nullopt) {
  std::vector<TermSpec> terms;
  terms.reserve(k_per_term.size());
  for (std::size_t j = 0; j < k_per_term.size(); ++j) terms.emplace_back(term::Cr{static_cast<u64>(j), k_per_term[j]});
  QUARN_TRY(const std::optional<BasisRows> shaping, basis_rows(x, prior_weights));
  QUARN_TRY(Design design, build_additive_design(terms, x, method, {}, shaping ? &*shaping : nullptr));
  if (y.size() != x.rows()) {
    return QuarnError::invalid_parameter(std::string(method) + ": y has " + std::to_string(y.size()) +
                                         " entries but x has " + std::to_string(x.rows()) + " rows");
  }
  // Without rows the penalised system is the penalty alone, singular in its
  // null space: say so instead of failing in its factorisation.
  if (y.size() == 0) {
    return QuarnError::invalid_parameter(std::string(method) + " needs at least one observation; got n=0");
  }
  return design;
}

Status check_theta_length(const Vector& theta, u64 expected, const char* text) {
  if (static_cast<u64>(theta.size()) == expected) return ok_status();
  return QuarnError::invalid_parameter(std::string(text) + " (length " + std::to_string(expected) + "); got " +
                                       std::to_string(theta.size()));
}

// Prior weights of a diagnostic, as the fit entries check them: one per row
// of x (cr_design has matched y to x), finite and ≥ 0, and not all 0 (the
// system is then the penalty alone, singular in its null space).
Status check_diagnostic_weights(const char* method, const Vector& y, const std::optional<Vector>& weights) {
  if (!weights) return ok_status();
  QUARN_TRY_STATUS(check_lengths(static_cast<u64>(y.size()), y, weights));
  QUARN_TRY_STATUS(check_prior_weight_values(method, weights));
  if (!(weights->array() > 0.0).any()) {
    return QuarnError::invalid_parameter(std::string(method) + " needs a positive prior weight; all " +
                                         std::to_string(weights->size()) + " prior weights are 0");
  }
  return ok_status();
}

template <Family F>
PirlsProblem<F> diagnostic_problem(const Design& design, const Vector& y, const F& family, double tol,
                                   const std::optional<Vector>& prior_weights = std::nullopt) {
  PirlsProblem<F> problem;
  problem.penalties = design.penalties;
  problem.x = design.x;
  problem.local_span = design.local_span;
  problem.y = y;
  problem.prior_weights = prior_weights;
  problem.family = family;
  problem.max_iter = 50;
  problem.tol = tol;
  problem.penalty_ranks = design.penalty_ranks;
  problem.penalty_log_dets = design.penalty_log_dets;
  problem.null_space_dim = design.null_space_dim;
  return problem;
}

// The parts every method shares: coefficients and predictors of the fit, the
// per-penalty quadratic forms, the penalty determinant term (ranks below
// `min_rank_weight` count as that) and log|H| from the fit's factor.
// The quadratic forms are taken on `penalties`, in the basis of the fit's
// coefficients.
RemlDiagnostics common_parts(const Design& design, const std::vector<Matrix>& penalties, const Vector& rho,
                             InnerFit fit) {
  RemlDiagnostics d;
  const std::size_t t = design.penalties.size();
  d.bsb_per_term.resize(t);
  Vector s_beta;
  for (std::size_t j = 0; j < t; ++j) {
    const Matrix& s = penalties[j];
    // As the criteria form it, through the penalty's square root.
    const Index p = fit.beta.size();
    const double bsb = penalty_products(penalty_root(s, p, design.penalty_ranks[j]), s, fit.beta, s_beta);
    d.bsb_per_term[j] = bsb;
    d.bsb_total += std::exp(rho[static_cast<Index>(j)]) * bsb;
    const auto rank = static_cast<std::int32_t>(design.penalty_ranks[j]);
    const std::int32_t weight = std::max(rank, 1);
    d.log_det_lambda_s += rho[static_cast<Index>(j)] * weight + design.penalty_log_dets[j];
  }
  d.deviance = fit.deviance;
  d.dp = d.deviance + d.bsb_total;
  d.log_det_h = cholesky_logdet(fit.factor);
  d.mp = design.null_space_dim;
  d.iters = fit.iterations;
  d.converged = fit.converged;
  d.beta = std::move(fit.beta);
  d.eta = std::move(fit.eta);
  d.mu = std::move(fit.mu);
  return d;
}

}  // namespace

Result<RemlDiagnostics> reml_diagnostics_scat(const Vector& y, const Matrix& x, const Vector& theta,
                                              const std::vector<u64>& k_per_term) {
  QUARN_TRY(Design design, cr_design("evaluate_reml_at_scat", y, x, k_per_term));
  const Index t = static_cast<Index>(design.penalties.size());
  QUARN_TRY_STATUS(check_theta_length(theta, static_cast<u64>(t) + 2, "evaluate_reml_at_scat expects theta=[ρ_1..ρ_T, log_σ², log_(ν-3)]"));
  const Vector rho = theta.head(t);
  const double sigma2 = std::exp(theta[t]);
  const double nu = 3.0 + std::exp(theta[t + 1]);
  PirlsProblem<TDist> problem = diagnostic_problem(design, y, tdist_identity(nu, sigma2), 1e-8);
  // The fit's own cap: at small ν the tail rows' majorising steps converge
  // linearly, and a solve cut short scores a point the fit never stands on.
  problem.max_iter = TDist::kInnerIterations;
  QUARN_TRY(InnerFit fit, pirls_fit(problem, assemble_penalty(problem.penalties, rho, problem.x.cols())));
  // log|H| of the criterion.
  const std::optional<TDistObservedSystem> observed =
      tdist_score_system(problem.x, problem.penalties, rho, problem.y, fit.eta, std::nullopt, problem.family);
  RemlDiagnostics d = common_parts(design, design.penalties, rho, std::move(fit));
  if (observed) d.log_det_h = cholesky_logdet(observed->factor);
  const double n = static_cast<double>(y.size());
  d.ls = n * (ln_gamma((nu + 1.0) / 2.0) - ln_gamma(nu / 2.0) - 0.5 * std::log(M_PI * nu * sigma2));
  d.score = unit_dispersion_laml(d);
  d.nu = nu;
  d.sigma2 = sigma2;
  return d;
}

Result<RemlDiagnostics> reml_diagnostics_negbin(const Vector& y, const Matrix& x, const Vector& theta,
                                                const std::vector<u64>& k_per_term,
                                                const std::optional<Vector>& prior_weights) {
  constexpr const char* kMethod = "evaluate_reml_at_negbin";
  QUARN_TRY(Design design, cr_design(kMethod, y, x, k_per_term, prior_weights));
  QUARN_TRY_STATUS(check_diagnostic_weights(kMethod, y, prior_weights));
  const Index t = static_cast<Index>(design.penalties.size());
  QUARN_TRY_STATUS(check_theta_length(theta, static_cast<u64>(t) + 1, "evaluate_reml_at_negbin expects theta=[ρ_1..ρ_T, log_θ]"));
  const Vector rho = theta.head(t);
  const double theta_nb = std::exp(theta[t]);
  PirlsProblem<NegBin> problem = diagnostic_problem(design, y, negbin_log(theta_nb), 1e-6, prior_weights);
  QUARN_TRY(InnerFit fit, pirls_fit(problem, rho));
  const Vector mu = fit.mu;
  RemlDiagnostics d = common_parts(design, design.penalties, rho, std::move(fit));
  const Matrix s = assemble_penalty(design.penalties, rho, design.x.cols());
  const Vector prior = prior_weights ? *prior_weights : Vector::Ones(y.size());
  if (const auto ld = negbin_weighted_logdet(y, mu, prior, design.x, s, theta_nb)) d.log_det_h = *ld;
  d.ls = negbin_saturated_loglik(y, theta_nb, prior_weights);
  d.score = unit_dispersion_laml(d);
  d.theta = theta_nb;
  return d;
}

Result<RemlDiagnostics> reml_diagnostics_tweedie(const Vector& y, const Matrix& x, const Vector& theta,
                                                 const std::vector<u64>& k_per_term,
                                                 const std::optional<Vector>& prior_weights) {
  constexpr const char* kMethod = "evaluate_reml_at_tweedie";
  QUARN_TRY(Design design, cr_design(kMethod, y, x, k_per_term, prior_weights));
  QUARN_TRY_STATUS(check_diagnostic_weights(kMethod, y, prior_weights));
  const Index t = static_cast<Index>(design.penalties.size());
  QUARN_TRY_STATUS(
      check_theta_length(theta, static_cast<u64>(t) + 2, "evaluate_reml_at_tweedie expects theta=[ρ_1..ρ_T, log_φ, p_transform]"));
  const Vector rho = theta.head(t);
  Tweedie family = tweedie_log(1.5, 1.0, true);
  family.set_shape_params(theta.tail(2));
  PirlsProblem<Tweedie> problem = diagnostic_problem(design, y, family, 1e-9, prior_weights);
  QUARN_TRY(InnerFit fit, pirls_fit(problem, rho));
  RemlDiagnostics d = common_parts(design, design.penalties, rho, std::move(fit));
  const double phi = family.phi > 1e-12 ? family.phi : 1e-12;
  // Each row counted with its weight, as the fit's criterion counts it.
  for (Index i = 0; i < y.size(); ++i) {
    const double a = prior_weights ? (*prior_weights)[i] : 1.0;
    if (a != 0.0) d.ls += a * tweedie_log_density_series(family.p, family.phi, y[i]);
  }
  d.score = 0.5 * d.log_det_h + (d.dp / (2.0 * phi) - 0.5 * static_cast<double>(d.mp) * std::log(kTwoPi * phi)) -
            0.5 * d.log_det_lambda_s - d.ls;
  d.phi = phi;
  d.p = family.p;
  return d;
}

Result<RemlDiagnostics> reml_diagnostics_ocat(const Vector& y, const Matrix& x, const Vector& theta, u64 n_cats,
                                              const std::vector<u64>& k_per_term) {
  QUARN_TRY(Design design, cr_design("evaluate_reml_at_ocat", y, x, k_per_term));
  if (n_cats < 3) {
    return QuarnError::invalid_parameter("evaluate_reml_at_ocat requires n_cats >= 3; got n_cats=" +
                                         std::to_string(n_cats));
  }
  // The criterion reads each y as a category, as the fit does.
  QUARN_TRY_STATUS(check_ocat_response(y, n_cats));
  const Index t = static_cast<Index>(design.penalties.size());
  // R − 2 ≤ len(theta) here, so the sum below cannot overflow.
  if (n_cats - 2 > static_cast<u64>(theta.size())) {
    return QuarnError::invalid_parameter("evaluate_reml_at_ocat expects theta=[ρ_1..ρ_T, θ_1..θ_(R-2)] (length " +
                                         std::to_string(n_cats - 2) + " + " + std::to_string(t) + "); got " +
                                         std::to_string(theta.size()));
  }
  QUARN_TRY_STATUS(check_theta_length(theta, static_cast<u64>(t) + (n_cats - 2),
                                      "evaluate_reml_at_ocat expects theta=[ρ_1..ρ_T, θ_1..θ_(R-2)]"));
  QUARN_TRY_STATUS(check_fit_memory("evaluate_reml_at_ocat with n_cats=" + std::to_string(n_cats),
                                    FitWork::ShapeLaml,
                                    {static_cast<u64>(y.size()), static_cast<u64>(design.x.cols()),
                                     design.penalties.size(), n_cats - 2, false}));
  const Vector rho = theta.head(t);
  const Ocat family = ocat_with_thresholds(theta.tail(theta.size() - t), n_cats);
  PirlsProblem<Ocat> problem = diagnostic_problem(design, y, family, 1e-9);
  // Solved as the fit solves it, with the penalties' null space split off;
  // the coefficients are reported in the design's basis.
  QUARN_TRY(NullSpaceBasis basis, null_space_basis(problem.penalties, problem.penalty_ranks, problem.null_space_dim,
                                                   problem.x.cols()));
  to_null_space_basis(basis, problem.x, problem.penalties);
  QUARN_TRY(InnerFit fit, ocat_newton_solve(problem, rho));
  RemlDiagnostics d = common_parts(design, problem.penalties, rho, std::move(fit));
  d.beta = basis.to_design(d.beta);
  d.mu = Vector();
  d.score = 0.5 * d.log_det_h + 0.5 * (d.deviance + d.bsb_total) - 0.5 * d.log_det_lambda_s -
            0.5 * static_cast<double>(d.mp) * kLog2Pi;
  // The ρ gradient of the same criterion (its own inner fit at theta).
  ShapeAwareProblem<Ocat> shape;
  static_cast<PirlsProblem<Ocat>&>(shape) = std::move(problem);
  shape.tol = 1e-9;
  if (d.converged) {
    QUARN_TRY(ShapeScoreGradient sg, shape_aware_score_gradient(shape, theta));
    d.grad_rho.assign(sg.gradient.data(), sg.gradient.data() + t);
    return d;
  }
  // A diagnostic reports an unconverged inner fit (converged false) instead
  // of refusing it; its gradient is that of the same unconverged fit, as it
  // stands, non-finite entries included.
  QUARN_TRY(ShapeFit<Ocat> sf, fit_at_theta(shape, theta));
  QUARN_TRY(LamlResult r, shape_detail::evaluate(shape, sf, rho, LamlDepth::Gradient));
  d.grad_rho.assign(r.gradient.data(), r.gradient.data() + t);
  return d;
}

}  // namespace quarn
