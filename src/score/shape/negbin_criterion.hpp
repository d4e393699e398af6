// The criterion of the negative-binomial fit path: score, gradient and
// Hessian over ρ at a given size parameter θ_nb (which the profile-shape
// driver of the fit path moves by itself), and the pieces that driver scores
// shifted θ_nb with.
//
// The score is  ½·log|H̃| + Dp/2 − ½·log|S(ρ)|₊ − (Mp/2)·log 2π − ls,
// H̃ = Xᵀdiag(w̃)X + S(ρ) with the observed information of the log link
//   w̃ᵢ = aᵢ·fᵢ·αᵢ,  fᵢ = μᵢ²/V(μᵢ) = θμᵢ/(θ + μᵢ),  αᵢ = (θ + yᵢ)/(θ + μᵢ),
// formed at the fit's means (the fit's own factor stands in when H̃ has no
// usable factorisation), and ls the negative-binomial log-likelihood at
// μ = y.  Prior weights a are frequency weights throughout: they multiply the
// deviance, enter w̃ and count each row's saturated term aᵢ times, so that a
// weight of 2 scores as the row twice and a weight of 0 as the row removed.
// Gradient and Hessian are the exact derivatives of that score,
// including the change of w̃ with η̂(ρ) (score/shape/laml_engine.hpp).
#pragma once

#include <optional>

#include "core/error.hpp"
#include "core/types.hpp"
#include "family/shape_families.hpp"
#include "score/score_records.hpp"
#include "score/shape/laml_engine.hpp"
#include "score/shape/shape_problem.hpp"

namespace quarn {

struct NegBinEvaluation {
  ScoreGradHess sgh;  // gradient M, Hessian M x M (no entry for θ_nb)
  InnerFit fit;       // the inner fit at θ
  double theta_nb = 0.0;
};

// One evaluation at θ = [ρ (M), log θ_nb, …]: fit_at_theta (counted, cached η
// updated), score, gradient and Hessian over ρ, and on success a new
// warm-start entry {λ, θ[M..], β̂, ∂β̂/∂ρ} in problem.negbin_warm_start.
// Errors: the inner fit's, unchanged; NotConverged for a fit that did not
// converge; the Linalg error "shape criterion: non-finite … at theta = [..]".
// On an error the warm start keeps its previous entry.
Result<NegBinEvaluation> negbin_score_grad_hess(ShapeAwareProblem<NegBin>& problem, const Vector& theta);

// The score at θ = [ρ, log θ_nb, …] with β̂ and μ̂ those of `fit` (no refit):
// the deviance is recomputed at θ_nb from y and μ̂ with the prior weights, as
// the score of the fit itself has it.  Non-finite values pass through.  θ
// with no entry after ρ is an internal fault.
double negbin_score_at_fit(const ShapeAwareProblem<NegBin>& problem, const InnerFit& fit, const Vector& theta);

// lnΓ(z + a) − lnΓ(z + b) for z ≥ 0 and a, b > 0, accurate to rounding of
// the result itself where z is large (a response of 1e11 has lnΓ of 2.5e12,
// whose rounding alone, 1e-3 per row, would swamp the score's changes in θ).
double ln_gamma_difference(double z, double a, double b);

// Σᵢ aᵢ·[θ·log(θ/(θ + yᵢ)) + lnΓ(θ + yᵢ) − lnΓ(θ) − lnΓ(yᵢ + 1) + yᵢ·log(yᵢ/(θ + yᵢ))]
// (the last term only for yᵢ > 0), a the prior weights (every aᵢ = 1 when
// absent; a row of weight 0 adds nothing); −0.0 for an empty y.  Weights
// shorter than y are an internal fault.
double negbin_saturated_loglik(const Eigen::Ref<const Vector>& y, double theta_nb,
                               const std::optional<Vector>& prior_weights = std::nullopt);

// The same on the problem's y and prior weights, through its memo of the
// last few θ (bit for bit the value formed anew).
double negbin_saturated_loglik(const ShapeAwareProblem<NegBin>& problem, double theta_nb);

// log|Xᵀdiag(w̃)X + S| with the weights above (π the prior weights): by
// Cholesky, else Σ log|eigenvalue| of the symmetric matrix; nothing when a
// weight is not finite or a pivot or eigenvalue is below 1e-300 in magnitude
// or not finite.  n = y.size(); μ, π at least n, X n x p, S p x p.
std::optional<double> negbin_weighted_logdet(const Vector& y, const Vector& mu, const Vector& prior, const Matrix& x,
                                             const Matrix& s, double theta_nb);

// The same matrix as a ScoreCurvature: half the log-determinant and, when
// asked, the inverse (signed eigenvalues on the eigen route).
std::optional<ScoreCurvature> negbin_observed_system(const Vector& y, const Vector& mu, const Vector& prior,
                                                     const Matrix& x, const Matrix& s, double theta_nb,
                                                     bool with_inverse);

}  // namespace quarn
