/*
 * Scores a quantile fit under a smoothed loss at given log smoothing parameters, with derivatives
 * as deep as the caller asks. Each entry point goes through one shared evaluation, which turns the
 * problem and a finished inner fit into the inputs of the general LAML engine. Two of them run the
 * inner solve themselves, while the others take a fit that must belong to the same `rho`. Failures
 * travel as error results, except in the value-only entry, which turns them into NaN.
 */
#include "score/envelope/elf_criterion.hpp"

#include <cmath>
#include <utility>

#include "core/fault.hpp"
#include "core/linalg.hpp"
#include "family/elf.hpp"
#include "inner/elf_armijo.hpp"
#include "score/envelope/criterion_numerics.hpp"
#include "score/envelope/evaluation.hpp"
#include "score/shape/laml_engine.hpp"

namespace quarn {
namespace {

// The working weight W = s(1 − s)/(σλ) of the quantile solve (s the logistic
// function of (y − η)/λ) with its first two η-derivatives.
ShapeJets elf_jets(const ElfProblem& problem, const InnerFit& fit, bool full) {
  const Index n = problem.y.size();
  QUARN_CHECK(fit.eta.size() == n, "ELF criterion: fit's linear predictor not of length n");
  const double sg = problem.sigma, lam = problem.lambda;
  ShapeJets j;
  clear_shape_columns(j, n);
  j.q_ee.resize(n);
  j.w_e.resize(n);
  if (full) {
    j.q_eee.resize(n);
    j.w_ee.resize(n);
  }
  for (Index i = 0; i < n; ++i) {
    // With g = s(1 − s) and b = 1 − 2s, ds/dη = −g/λ, so each η-derivative brings another factor
    // 1/λ. At y = η, s = 0.5, g = 0.25 and b = 0: the weight is 0.25/(σλ), its slope 0 and its
    // second derivative −0.125/(σλ³).
    const double s = elf_logistic((problem.y[i] - fit.eta[i]) / lam);
    const double g = s * (1.0 - s);
    const double b = 1.0 - 2.0 * s;
    j.q_ee[i] = g / (sg * lam);
    j.w_e[i] = -b * g / (sg * lam * lam);
    if (full) {
      j.q_eee[i] = j.w_e[i];
      j.w_ee[i] = g * (b * b - 2.0 * g) / (sg * lam * lam * lam);
    }
  }
  // The weight is itself the second η-derivative of the loss, which is why `q_eee` repeats `w_e`
  // above.
  j.w_is_objective = true;
  return j;
}

Result<LamlResult> elf_evaluate(const ElfProblem& problem, const Vector& rho, const InnerFit& fit, LamlDepth depth) {
  const Index m = static_cast<Index>(problem.penalties.size());
  QUARN_CHECK(rho.size() >= m, "ELF criterion: fewer log smoothing parameters than penalties");
  // `rho` may be longer than the penalty list; only its first m entries reach the engine.
  const Vector r = rho.head(m);
  const LamlInputs in = laml_inputs(problem, problem.penalty_ranks, r, fit, /*grams_by_kernels=*/false);
  LamlScalars sc;
  const double f = elf_log_normaliser(problem.tau, problem.sigma, problem.lambda);
  // The normaliser is the same for every observation and free of `rho`, so the derivative arrays
  // below stay empty. Negative zero is the exact identity of floating-point addition.
  double ls = -0.0;
  for (Index i = 0; i < problem.y.size(); ++i) ls += f;
  sc.ls = ls;
  sc.ls_v.resize(0);
  sc.ls_vv.resize(0, 0);
  // The value alone needs no weight derivatives, so this depth skips the pass over the rows that
  // builds them.
  if (depth == LamlDepth::Score) return laml_evaluate(in, nullptr, sc, std::nullopt, depth);
  const ShapeJets jets = elf_jets(problem, fit, depth == LamlDepth::Full);
  return laml_evaluate(in, &jets, sc, std::nullopt, depth);
}

}  // namespace

// Log of τ^b·(1 − τ)^a / (λ·B(a, b)), with the Beta function taken through log-gammas so that
// large arguments do not overflow. For τ = 0.5, σ = 1, λ = 2: a = b = 1, B = 1, and the result is
// −2·log 2 − log 2 = −log 8 ≈ −2.079. τ must lie strictly between 0 and 1, since at either end
// 0·log 0 gives NaN.
double elf_log_normaliser(double tau, double sigma, double lambda) {
  const double s = fl(sigma, 1e-12);
  const double l = fl(lambda, 1e-12);
  const double a = (l * (1.0 - tau)) / s;
  const double b = (l * tau) / s;
  const double beta = (ln_gamma(b) + ln_gamma(a)) - ln_gamma(b + a);
  const double c = std::log(tau) * (l * tau) / s + std::log(1.0 - tau) * (l * (1.0 - tau)) / s;
  return (c - std::log(l)) - beta;
}

double elf_score_value(const ElfProblem& problem, const Vector& rho, const InnerFit& fit) {
  Result<LamlResult> r = elf_evaluate(problem, rho, fit, LamlDepth::Score);
  return r.ok() ? r.value().score : std::nan("");
}

Result<EnvelopeScore> envelope_score(const ElfProblem& problem, const Vector& rho, const InnerFit& fit) {
  QUARN_TRY(LamlResult r, elf_evaluate(problem, rho, fit, LamlDepth::Gradient));
  if (!std::isfinite(r.score)) return envelope_detail::non_finite_error("score", rho);
  if (!r.gradient.allFinite()) return envelope_detail::non_finite_error("gradient", rho);
  const Index m = static_cast<Index>(problem.penalties.size());
  const Index p = static_cast<Index>(fit.p);
  EnvelopeScore es;
  es.gradient = std::move(r.gradient);
  es.score = r.score;
  es.lambda = rho.array().exp().matrix();
  es.hinv = cholesky_inverse(fit.factor);
  es.bsb_per_term.resize(m);
  es.trace.resize(m);
  const std::vector<PenaltyRoot>& roots = penalty_roots(problem.roots, problem.penalties, problem.penalty_ranks, p);
  Vector s_beta;
  for (Index j = 0; j < m; ++j) {
    const auto s = problem.penalties[static_cast<std::size_t>(j)].topLeftCorner(p, p);
    es.bsb_per_term[j] =
        penalty_products(roots[static_cast<std::size_t>(j)], problem.penalties[static_cast<std::size_t>(j)], fit.beta, s_beta);
    // tr(H⁻¹·Sⱼ) without the factor λⱼ, summed entry by entry in O(p²) instead of forming the
    // product.
    es.trace[j] = envelope_detail::trace_of_product(es.hinv, s);
  }
  // The dispersion is fixed at 1, hence its zero derivative in `rho`.
  es.dphi_drho = Vector::Zero(m);
  es.phi = 1.0;
  es.hessian_by_differences = false;
  return es;
}

Result<ScoreGradHess> envelope_score_grad_hess(ElfProblem& problem, const Vector& rho) {
  QUARN_TRY(InnerFit fit, elf_armijo_solve(problem, rho));
  // Counted before the convergence test, so a solve that stops unconverged still adds its
  // iterations; one that returns an error does not.
  problem.stats.inner_pirls_calls += 1;
  problem.stats.inner_pirls_iterations_total += fit.iterations;
  if (!fit.converged) return QuarnError::not_converged(fit.iterations, std::nan(""));
  QUARN_TRY(LamlResult r, elf_evaluate(problem, rho, fit, LamlDepth::Full));
  if (!std::isfinite(r.score)) return envelope_detail::non_finite_error("score", rho);
  if (!r.gradient.allFinite()) return envelope_detail::non_finite_error("gradient", rho);
  if (!r.hessian.allFinite()) return envelope_detail::non_finite_error("Hessian", rho);
  return ScoreGradHess{std::move(r.gradient), r.score, std::move(r.hessian)};
}

Result<GradientAndScore> envelope_score_at_rho(const ElfProblem& problem, const Vector& rho) {
  QUARN_TRY(InnerFit fit, elf_armijo_solve(problem, rho));
  QUARN_TRY(EnvelopeScore es, envelope_score(problem, rho, fit));
  return GradientAndScore{std::move(es.gradient), es.score};
}

}  // namespace quarn
