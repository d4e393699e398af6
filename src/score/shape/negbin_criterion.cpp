/*
 * Scores a negative-binomial fit with the observed-information weights of the log link, by two
 * routes: a full evaluation that refits and passes the fit to the LAML engine for derivatives, and
 * a re-score that keeps β̂ and μ̂ while the size parameter moves. Both use the same score terms,
 * and both fall back on the fit's own factor when the weighted matrix is not available. The full
 * route also leaves a warm-start entry in the problem record once its checks have passed.
 */
#include "score/shape/negbin_criterion.hpp"

#include <cmath>
#include <utility>

#include "core/constants.hpp"
#include "core/fault.hpp"
#include "core/linalg.hpp"
#include "core/weighted_gram.hpp"
#include "score/envelope/evaluation.hpp"
#include "score/envelope/penalty_log_det.hpp"
#include "score/shape/shape_criterion.hpp"
#include "score/shape/shape_families.hpp"

namespace quarn {
namespace {


// w̃ᵢ = (fᵢ·πᵢ)·αᵢ; false at the first non-finite weight.
bool observed_weights(const Vector& y, const Vector& mu, const Vector& prior, double theta, Vector& w) {
  const Index n = y.size();
  QUARN_CHECK(mu.size() >= n && prior.size() >= n, "negbin_weighted_logdet: means or prior weights shorter than y");
  w.resize(n);
  for (Index i = 0; i < n; ++i) {
    const double m = fl(mu[i], 1e-300);
    const double v = fl(mu[i] * mu[i] / theta + mu[i], 1e-300);
    const double f = 1.0 / (v * (1.0 / m) * (1.0 / m));
    // α turns expected into observed information: above 1 where y exceeds μ, below 1 where it
    // falls short. With θ = 2, μ = 2, y = 4 and prior weight 1, the variance is 4, f = 1 and α =
    // 6/4, so the weight is 1.5.
    const double alpha = (theta + y[i]) / (theta + mu[i]);
    w[i] = (f * prior[i]) * alpha;
  }
  // One non-finite weight rejects the whole set, so that no determinant is formed from it.
  return w.allFinite();
}

}  // namespace

double ln_gamma_difference(double z, double a, double b) {
  // Below the switch the two values are small enough that their difference
  // keeps its digits.
  constexpr double kSwitch = 1e3;
  // d is taken from a and b directly, not from z + a and z + b, where a large z would round their
  // digits away.
  const double u = z + b;
  const double d = a - b;
  // The comparison is written negated so that a NaN also takes the direct route.
  if (!(u >= kSwitch && u + d >= kSwitch) || !std::isfinite(u + d)) return ln_gamma(z + a) - ln_gamma(u);
  // Stirling's series for each, lnΓ(x) = (x − ½)·ln x − x + ½·ln 2π + 1/(12x)
  // − 1/(360x³) + 1/(1260x⁵) − …, the next term below 1e-24 for x ≥ 1e3; the
  // difference of the leading parts is d·ln u + (u + d − ½)·ln(1 + d/u) − d,
  // with no cancellation between values of the size of lnΓ.
  const double v = u + d;
  // The series 1/(12x) − 1/(360x³) + 1/(1260x⁵), nested in powers of 1/x².
  auto tail = [](double x) {
    const double r = 1.0 / x;
    const double r2 = r * r;
    return r * (1.0 / 12.0 - r2 * (1.0 / 360.0 - r2 / 1260.0));
  };
  // log1p keeps the digits of a small d/u. For a = 2, b = 1 the exact answer is ln u: the inner
  // bracket leaves about 1/(12u²), and the difference of the tails cancels it.
  return (d * std::log(u) + ((v - 0.5) * std::log1p(d / u) - d)) + (tail(v) - tail(u));
}

std::optional<ScoreCurvature> negbin_observed_system(const Vector& y, const Vector& mu, const Vector& prior,
                                                     const Matrix& x, const Matrix& s, double theta_nb,
                                                     bool with_inverse) {
  QUARN_CHECK(x.rows() <= y.size(), "negbin_weighted_logdet: X has more rows than y");
  Vector w;
  if (!observed_weights(y, mu, prior, theta_nb, w)) return std::nullopt;
  ScoreCurvature out;
  // XᵀWX + S by the symmetric kernels of the inner solve: the probes of the
  // second look score several of these per inner fit.
  GramWorkspace workspace;
  Matrix system;
  // Weights are formed for each row of y but cut to the rows of X, which may be fewer.
  weighted_system(x, w.head(x.rows()), nullptr, s, workspace, system, nullptr);
  // The system is handed over and not used again. A null inverse pointer asks for the half
  // log-determinant alone, which is all a re-score needs.
  if (!envelope_detail::invert_symmetric(std::move(system), /*allow_indefinite=*/true,
                                         with_inverse ? &out.h_inv : nullptr, out.half_log_det))
    return std::nullopt;
  return out;
}

std::optional<double> negbin_weighted_logdet(const Vector& y, const Vector& mu, const Vector& prior, const Matrix& x,
                                             const Matrix& s, double theta_nb) {
  std::optional<ScoreCurvature> c = negbin_observed_system(y, mu, prior, x, s, theta_nb, false);
  if (!c) return std::nullopt;
  return 2.0 * c->half_log_det;
}

double negbin_saturated_loglik(const Eigen::Ref<const Vector>& y, double theta_nb,
                               const std::optional<Vector>& prior_weights) {
  const Index n = y.size();
  QUARN_CHECK(!prior_weights || prior_weights->size() >= n, "negbin_saturated_loglik: prior weights shorter than y");
  const double t = theta_nb;
  auto term = [t](double yi) {
    // y·ln(y/(θ + y)) = −y·ln(1 + θ/y), without the rounding of the ratio.
    const double e = yi > 0.0 ? -yi * std::log1p(t / yi) : 0.0;
    // A row with y = 0 contributes 0 up to rounding, since lnΓ(θ) − lnΓ(1) − lnΓ(θ) vanishes. For
    // y = 1 and θ = 1 the terms are −ln 2, 0 and −ln 2, giving ln ¼, the log-probability of 1 at
    // mean 1.
    return t * std::log(t / (t + yi)) + ((ln_gamma_difference(yi, t, 1.0) - ln_gamma(t)) + e);
  };
  // −0.0 is the exact identity of addition, so the first term is added unchanged, sign of zero
  // included.
  double total = -0.0;
  if (!prior_weights) {
    for (Index i = 0; i < n; ++i) total += term(y[i]);
    return total;
  }
  // A row of weight 0 is no observation: skipped, not multiplied by 0.
  for (Index i = 0; i < n; ++i)
    if ((*prior_weights)[i] != 0.0) total += (*prior_weights)[i] * term(y[i]);
  return total;
}

double negbin_saturated_loglik(const ShapeAwareProblem<NegBin>& problem, double theta_nb) {
  // The memo is keyed by θ alone, so the problem's y and prior weights must not change under
  // stored values.
  return problem.negbin_saturated.at(
      theta_nb, [&] { return negbin_saturated_loglik(problem.y, theta_nb, problem.prior_weights); });
}

// Only the terms that depend on ρ and θ_nb are formed again; β̂ and μ̂ stay as the fit left them,
// so away from the fit's own θ this is not the score of a refitted model.
double negbin_score_at_fit(const ShapeAwareProblem<NegBin>& problem, const InnerFit& fit, const Vector& theta) {
  const Index m = static_cast<Index>(problem.penalties.size());
  QUARN_CHECK(theta.size() > m, "negbin_score_at_fit: theta has no entry after the smoothing parameters");
  const Index p = problem.x.cols();
  const Index n = problem.y.size();
  QUARN_CHECK(fit.mu.size() >= n && fit.beta.size() == p, "negbin_score_at_fit: fit does not match the problem");
  const Vector rho = theta.head(m);
  const NegBin nb = negbin_log(std::exp(theta[m]));
  // The penalty as the full criterion forms it (through the roots).
  const std::vector<PenaltyRoot>& roots = penalty_roots(problem.roots, problem.penalties, problem.penalty_ranks, p);
  double pen = 0.0;
  Vector s_beta;
  for (Index j = 0; j < m; ++j) {
    const auto jj = static_cast<std::size_t>(j);
    // penalty_products returns β̂ᵀSⱼβ̂ without λⱼ, which is why exp(ρⱼ) multiplies it here; s_beta
    // is scratch.
    pen += std::exp(rho[j]) * penalty_products(roots[jj], problem.penalties[jj], fit.beta, s_beta);
  }
  const PenaltyLogDet slog = penalty_log_det(problem.penalties, shape_rank_rule(problem.penalty_ranks, 0),
                                             problem.penalty_log_dets, problem.null_space_dim, rho, p);
  const Vector prior = problem.prior_weights ? *problem.prior_weights : Vector::Ones(n);
  const double dev = nb.total_deviance(problem.y, fit.mu, prior);
  const Matrix s = assemble_penalty(problem.penalties, rho, p);
  double half_log_det = 0.0;
  if (auto ld = negbin_weighted_logdet(problem.y, fit.mu, prior, problem.x, s, nb.theta)) {
    half_log_det = 0.5 * *ld;
  } else {
    for (Index i = 0; i < fit.factor.rows(); ++i) half_log_det += std::log(fit.factor(i, i));
  }
  const double mp = static_cast<double>(problem.null_space_dim);
  // The engine's score with log φ = 0, so no scale factor or scale term appears.
  return half_log_det + 0.5 * (pen + dev) - 0.5 * slog.value - 0.5 * mp * kLog2Pi -
         negbin_saturated_loglik(problem, nb.theta);
}

Result<NegBinEvaluation> negbin_score_grad_hess(ShapeAwareProblem<NegBin>& problem, const Vector& theta) {
  using T = ShapeCriterionTraits<NegBin>;
  const Index m = static_cast<Index>(problem.penalties.size());
  QUARN_CHECK(theta.size() > m, "negbin_score_grad_hess: theta has no entry after the smoothing parameters");
  QUARN_TRY(ShapeFit<NegBin> sf, fit_at_theta(problem, theta));
  // Stops before any derivative is formed: the implicit differentiation needs a stationary β̂.
  if (!sf.fit.converged) return shape_detail::not_converged(sf.fit);
  const Vector rho = theta.head(m);
  const std::vector<u64> ranks = T::ranks(problem);
  const LamlInputs in = laml_inputs(problem, ranks, rho, sf.fit, /*grams_by_kernels=*/true);
  const std::optional<ScoreCurvature> curv = T::curvature(problem, sf, rho, true);
  // The jets are given curv so that the weight derivatives belong to the matrix the score uses, be
  // it H̃ or the fit's factor.
  const ShapeJets jets = T::jets(problem, sf, true, curv);
  QUARN_TRY(LamlResult r,
            laml_evaluate(in, &jets, T::scalars(problem, sf, LamlDepth::Full), curv, LamlDepth::Full));
  if (!std::isfinite(r.score)) return shape_detail::non_finite("score", theta);
  if (!r.gradient.allFinite()) return shape_detail::non_finite("gradient", theta);
  if (!r.hessian.allFinite()) return shape_detail::non_finite("Hessian", theta);

  // ∂β̂/∂ρⱼ = −λⱼ·H̃⁻¹Sⱼβ̂ for the profile driver's first-order predictions.
  const Index p = problem.x.cols();
  // The same choice of inverse as inside laml_evaluate.
  const Matrix a = curv ? curv->h_inv : cholesky_inverse(sf.fit.factor);
  NegBinWarmEntry entry;
  entry.lambda = rho.array().exp().matrix();
  entry.shape = theta.tail(theta.size() - m);
  // Copied, because the fit itself is moved into the result below.
  entry.beta = sf.fit.beta;
  entry.dbeta_drho.resize(p, m);
  for (Index j = 0; j < m; ++j) {
    const Vector u = problem.penalties[static_cast<std::size_t>(j)].topLeftCorner(p, p) * sf.fit.beta;
    // Multiplying Sⱼβ̂ by the inverse first keeps this a matrix-vector product per penalty.
    entry.dbeta_drho.col(j).noalias() = (a * u) * (-entry.lambda[j]);
  }
  // Placed after every error return, so a failed evaluation cannot replace a usable entry.
  problem.negbin_warm_start.write(std::move(entry));
  const double theta_nb = sf.family.theta;
  return NegBinEvaluation{ScoreGradHess{std::move(r.gradient), r.score, std::move(r.hessian)}, std::move(sf.fit),
                          theta_nb};
}

}  // namespace quarn
