// The REML/LAML criterion of the plain families over the log smoothing
// parameters ρ: score, gradient and Hessian, written once over the inner
// problem record (PirlsProblem<F> of a plain PIRLS family, or the
// GaussianProblem) and instantiated per family.
//
// Instances: gaussian_identity (GaussianProblem), quasipoisson_log,
// quasibinomial_logit, inverse_gaussian_log (scale estimated as
// Dp/(n − Mp)), poisson_log, bernoulli_logit (scale 1), gamma_inverse,
// gamma_log (scale solved by Newton, score/envelope/gamma_scale.hpp).  The
// score is
//   Dp/(2φ) + ½·log|H| − ½·log|S(ρ)|₊ − (Mp/2)·log(2πφ) − ls(φ),
// H = XᵀWX + S(ρ) from the inner fit's factor (the inverse Gaussian uses the
// observed-information matrix instead whenever it can be factorised), ls the
// family's saturated log-likelihood ((n/2)·log(2πφ) for the estimated-scale
// families; −1.5·Σ log y more for the inverse Gaussian).  The gradient and
// Hessian are the exact derivatives of that score, including the change of
// ½·log|H| through working weights that depend on β̂(ρ) and of log|S|₊ for
// penalties that share columns (score/envelope/penalty_log_det.hpp).
//
// Failure representation:
//   - an infeasible point of the estimated-scale and Gamma families (deviance
//     ≤ 0, penalised deviance ≤ 0, effective degrees of freedom ≥ n, or
//     n₊ ≤ Mp, n₊ the rows of positive prior weight, which alone count as
//     observations here) is an ordinary result: score kEnvelopeInfeasibleScore (1e12)
//     with a zero gradient, and a Hessian by central differences;
//   - a score, gradient or Hessian that is not finite is never returned: the
//     call returns the Linalg error "REML criterion: non-finite {score |
//     gradient | Hessian} at rho = [..]" instead;
//   - errors of the inner solve are passed on unchanged;
//   - an interruption (core/interrupt.hpp) seen between the penalties, the
//     row blocks of a pass over X or the columns of a difference Hessian ends the
//     evaluation with QuarnError::interrupted().
#pragma once

#include <optional>
#include <utility>

#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/linalg.hpp"
#include "core/types.hpp"
#include "inner/gaussian_solve.hpp"
#include "inner/pirls.hpp"
#include "score/envelope/criterion_family.hpp"
#include "score/envelope/evaluation.hpp"
#include "score/envelope/warm_start.hpp"
#include "score/score_records.hpp"

namespace quarn {

// The inner fit the criterion of the problem's family runs at ρ: the Gaussian
// closed form in p-space (gaussian_criterion_fit: β, factor and deviance, no
// n-vectors), or PIRLS at S(ρ) = assemble_penalty(penalties, ρ, p) from the
// given start coefficients (only the families whose PIRLS instance takes them;
// a start for another family is an internal fault) or cold.  Counts nothing.
// `storage` is handed to pirls_fit (a spare fit whose memory the solve reuses;
// the Gaussian solve ignores it).
template <CriterionProblem P>
Result<InnerFit> criterion_inner_fit(const P& problem, const Vector& rho,
                                     const std::optional<Vector>& start = std::nullopt,
                                     InnerFit* storage = nullptr) {
  if constexpr (CriterionProblemTraits<P>::closed_form) {
    QUARN_CHECK(!start, "criterion_inner_fit: the Gaussian solve takes no start coefficients");
    return gaussian_criterion_fit(problem, rho);
  } else {
    using F = criterion_family_t<P>;
    Matrix s = assemble_penalty(problem.penalties, rho, problem.x.cols());
    if constexpr (F::pirls_takes_beta_start) {
      return pirls_fit(problem, std::move(s), start, storage);
    } else {
      QUARN_CHECK(!start, "criterion_inner_fit: this family's inner solve takes no start coefficients");
      return pirls_fit(problem, std::move(s), storage);
    }
  }
}

// The score of the problem's family at ρ with its gradient and the
// per-penalty quantities, from the inner fit at ρ.  Pure.  ρ needs at least M
// entries (`lambda` has one per entry).  Errors: the non-finite error above
// when the score or gradient is not finite.  Cost: O(p³ + M·p²) plus, for the
// families whose working weights depend on η (all but Gaussian and gamma with
// log link), O(n·p²) for the leverages, and for the inverse Gaussian O(n·p²)
// for the observed-information matrix.
template <CriterionProblem P>
Result<EnvelopeScore> envelope_score(const P& problem, const Vector& rho, const InnerFit& fit) {
  envelope_detail::Evaluation ev = envelope_detail::evaluate(problem, rho, fit, envelope_detail::Depth::Gradient);
  if (ev.interrupted) return QuarnError::interrupted();
  if (!std::isfinite(ev.es.score)) return envelope_detail::non_finite_error("score", rho);
  if (!ev.es.gradient.allFinite()) return envelope_detail::non_finite_error("gradient", rho);
  return std::move(ev.es);
}

// The ρ-free saturated part of a problem record's score (the rows of positive
// prior weight and their saturated log-likelihood terms, an O(n) sum), for a
// caller that evaluates the same record many times (the outer search): made
// once by saturated_memo(problem) and handed to envelope_score_value and
// envelope_score_grad_hess_from_fit, it gives the score they compute without
// it, bit for bit.  It records which response and prior-weight vectors it
// was summed from; handing it over with any other record is an internal
// fault.  The caller must not change the values of those vectors while it
// keeps the memo.
using SaturatedMemo = envelope_detail::SaturatedPart;

template <CriterionProblem P>
SaturatedMemo saturated_memo(const P& problem) {
  return envelope_detail::saturated_part(problem);
}

// The score alone (the value envelope_score gives), for line-search trials:
// O(p³ + M·p²) (O(n·p²) for the inverse Gaussian).  Errors: the non-finite
// error when the score is not finite.  `memo`: see SaturatedMemo.
template <CriterionProblem P>
Result<double> envelope_score_value(const P& problem, const Vector& rho, const InnerFit& fit,
                                    const SaturatedMemo* memo = nullptr) {
  const envelope_detail::Evaluation ev =
      envelope_detail::evaluate(problem, rho, fit, envelope_detail::Depth::Score, nullptr, memo);
  if (!std::isfinite(ev.es.score)) return envelope_detail::non_finite_error("score", rho);
  return ev.es.score;
}

struct GradientAndScore {
  Vector gradient;
  double score = 0.0;
};

// Gradient and score at ρ from a fresh inner fit, always cold, counting
// nothing and leaving the warm-start cache alone.  Errors: the inner fit's,
// then envelope_score's.
template <CriterionProblem P>
Result<GradientAndScore> envelope_score_at_rho(const P& problem, const Vector& rho) {
  QUARN_TRY(InnerFit fit, criterion_inner_fit(problem, rho));
  QUARN_TRY(EnvelopeScore es, envelope_score(problem, rho, fit));
  return GradientAndScore{std::move(es.gradient), es.score};
}

namespace envelope_detail {

// Central differences of the gradient with step 1e-5, column by column (the
// + side first; an error ends the loop at once), then symmetrised.
template <CriterionProblem P>
Result<Matrix> difference_hessian(const P& problem, const Vector& rho) {
  const Index m = rho.size();
  Matrix h = Matrix::Zero(m, m);
  for (Index k = 0; k < m; ++k) {
    if (check_interrupt()) return QuarnError::interrupted();
    Vector plus = rho;
    plus[k] = rho[k] + 1e-5;
    Vector minus = rho;
    minus[k] = rho[k] + (-1e-5);
    QUARN_TRY(GradientAndScore gp, envelope_score_at_rho(problem, plus));
    QUARN_TRY(GradientAndScore gm, envelope_score_at_rho(problem, minus));
    QUARN_CHECK(gp.gradient.size() == m && gm.gradient.size() == m,
                "envelope_score_grad_hess: rho has more entries than the gradient");
    h.col(k) = (gp.gradient - gm.gradient) / 2e-5;
  }
  for (Index i = 0; i < m; ++i)
    for (Index j = i + 1; j < m; ++j) h(i, j) = h(j, i) = (h(i, j) + h(j, i)) * 0.5;
  return h;
}

}  // namespace envelope_detail

// The start coefficients envelope_score_grad_hess gives its inner fit at ρ:
// the warm-start prediction on the Gamma, gamma, Poisson and Bernoulli
// problems (nothing when the cache offers none), nothing on the others.
template <CriterionProblem P>
std::optional<Vector> criterion_start(const P& problem, const Vector& rho) {
  if constexpr (criterion_uses_warm_start<P>) {
    return pirls_warm_start(problem, rho);
  } else {
    return std::nullopt;
  }
}

// Which Hessian a full evaluation returns.
enum class HessianForm {
  // The exact second derivative of the score (tests, diagnostics).
  Exact,
  // The outer search's working Hessian: exact where that is cheap (at most
  // kExactSearchHessianPenalties penalties, or no weights that depend on η),
  // otherwise the exact Hessian with its product trace ½tr(H⁻¹HⱼH⁻¹Hₖ) taken
  // as if H moved through the penalties alone (the terms in which the change
  // of the working weights meets that of H⁻¹ left out; see
  // envelope_detail::analytic_hessian).  Those terms need per-row products
  // with H⁻¹, O(n·p²) and more; the rest needs what the gradient needs.  The
  // gradient is exact either way.
  Search,
};

// Up to this many penalties the search's Hessian is the exact one: its M
// weighted cross-products then cost no more than about two inner iterations.
inline constexpr Index kExactSearchHessianPenalties = 2;

// The n-row vectors of a full evaluation, kept by a caller that evaluates
// again and again over the same rows (the outer search): an evaluation
// handed one takes their memory over, and gives its own back when it ends
// without an error.  Holds nothing the next evaluation reads.
using CriterionSpare = envelope_detail::Evaluation;

template <CriterionProblem P>
Result<ScoreGradHess> envelope_score_grad_hess_from_fit(P& problem, const Vector& rho, const InnerFit& fit,
                                                        HessianForm form = HessianForm::Exact,
                                                        CriterionSpare* spare = nullptr,
                                                        const SaturatedMemo* memo = nullptr);

// One full evaluation at ρ (one entry per penalty): the inner fit (from the
// warm-start prediction on the Gamma, gamma, Poisson and Bernoulli problems,
// else cold), then `inner_pirls_calls` += 1 and `inner_pirls_iterations_total`
// += its iterations, the score and gradient, and the Hessian: analytic at a
// feasible point, by central differences of fresh cold gradients at an
// infeasible one (and for the inverse Gaussian where its observed matrix has
// no usable inverse).  The warm-start problems then store this point in
// their cache when the score carries an H⁻¹.  Errors: the inner fit's, those
// of the difference evaluations, and the non-finite error; on an error the
// cache is unchanged (the counters of a successful fit stay counted).
// `form` chooses the analytic Hessian (HessianForm above); the default is the
// exact one.  `spare`: see CriterionSpare; `memo`: see SaturatedMemo.
// `fit_storage` (optional): a used inner fit whose memory the evaluation's
// inner fit reuses (criterion_inner_fit's storage); when the inner fit
// succeeds it receives that fit, for the caller to lend again.
template <CriterionProblem P>
Result<ScoreGradHess> envelope_score_grad_hess(P& problem, const Vector& rho, HessianForm form = HessianForm::Exact,
                                               CriterionSpare* spare = nullptr, const SaturatedMemo* memo = nullptr,
                                               InnerFit* fit_storage = nullptr) {
  const Index m = static_cast<Index>(problem.penalties.size());
  QUARN_CHECK(rho.size() >= m, "envelope_score_grad_hess: fewer log smoothing parameters than penalties");
  QUARN_TRY(InnerFit fit, criterion_inner_fit(problem, rho, criterion_start(problem, rho), fit_storage));
  Result<ScoreGradHess> out = envelope_score_grad_hess_from_fit(problem, rho, fit, form, spare, memo);
  if (fit_storage != nullptr) *fit_storage = std::move(fit);
  return out;
}

// envelope_score_grad_hess after its inner fit: the same evaluation from
// `fit`, which must be the inner fit that envelope_score_grad_hess would run
// at ρ now, i.e. criterion_inner_fit(problem, ρ, criterion_start(problem, ρ))
// with the problem and its warm-start cache as they are (the inner fit is
// deterministic, so a caller that ran exactly that fit may hand it over
// instead of running it again).  Counts the fit as its own inner fit.
// `memo`: see SaturatedMemo.
template <CriterionProblem P>
Result<ScoreGradHess> envelope_score_grad_hess_from_fit(P& problem, const Vector& rho, const InnerFit& fit,
                                                        HessianForm form, CriterionSpare* spare,
                                                        const SaturatedMemo* memo) {
  const Index m = static_cast<Index>(problem.penalties.size());
  QUARN_CHECK(rho.size() >= m, "envelope_score_grad_hess: fewer log smoothing parameters than penalties");
  problem.stats.inner_pirls_calls += 1;
  problem.stats.inner_pirls_iterations_total += fit.iterations;

  const bool working = form == HessianForm::Search && m > kExactSearchHessianPenalties;
  envelope_detail::Evaluation ev = envelope_detail::evaluate(
      problem, rho, fit, working ? envelope_detail::Depth::Working : envelope_detail::Depth::Full, spare, memo);
  if (ev.interrupted) return QuarnError::interrupted();
  if (!std::isfinite(ev.es.score)) return envelope_detail::non_finite_error("score", rho);
  if (!ev.es.gradient.allFinite()) return envelope_detail::non_finite_error("gradient", rho);

  Matrix hessian;
  if (!ev.feasible || ev.es.hessian_by_differences || !ev.es.dphi_drho) {
    QUARN_TRY(Matrix h, envelope_detail::difference_hessian(problem, rho));
    hessian = std::move(h);
  } else {
    hessian = envelope_detail::analytic_hessian(problem, ev);
  }
  if (!hessian.allFinite()) return envelope_detail::non_finite_error("Hessian", rho);

  if constexpr (criterion_uses_warm_start<P>) {
    if (ev.es.hinv.rows() == static_cast<Index>(fit.p)) store_warm_start(problem, ev.es, fit);
  }
  ScoreGradHess out{std::move(ev.es.gradient), ev.es.score, std::move(hessian)};
  if (spare != nullptr) *spare = std::move(ev);
  return out;
}

}  // namespace quarn
