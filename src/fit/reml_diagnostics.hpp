// The criterion of a shape family at a parameter vector the caller chooses,
// with every part it is built from, without any outer search: the design is
// an additive model of cubic-regression-spline terms (term j reads column j of
// x with basis dimension k_per_term[j]), the inner fit runs once at the given
// smoothing and shape parameters, and the score is assembled from its parts.
//
// theta = [ρ₁ … ρ_T, shape…]:
//   scat     [ln σ², ln(ν − 3)]                    inner tolerance 1e-8
//   negbin   [ln θ]                                inner tolerance 1e-6
//   tweedie  [ln φ, ln((p − 1)/(2 − p))]           inner tolerance 1e-9
//   ocat     [θ₁ … θ_{R−2}] (log gaps of the cut points above the first, −1)
//                                                  inner tolerance 1e-9
// Prior weights only for negbin and tweedie (absent: every row 1), entering
// the inner fit, log|H| and the saturated term ls = Σᵢ aᵢ·lsᵢ as they enter
// the fit's own criterion; no starting linear predictor; at most 50 inner
// iterations.
// log_det_h is that of the H each family's criterion takes (scat: the
// penalised observed information; negbin: the observed information at θ;
// both falling back to the inner fit's factor where theirs cannot be formed).
//
// Errors, in this order (InvalidParameter unless the builder or the solve
// says otherwise): the design builder's (dependent unpenalised columns named
// for the model "{method}"); "{method}: y has {} entries but x has
// {} rows"; "{method} needs at least one observation; got n=0"; for given
// prior weights "weights must have one value per row of x; got {} weights
// for the {} rows of x", "{method} requires finite prior weights
// ≥ 0; got weight={} at row {}" and "{method} needs a positive prior weight;
// all {} prior weights are 0"; ocat
// "evaluate_reml_at_ocat requires n_cats >= 3; got n_cats={}" and a y that
// is not a category 1 … n_cats (check_ocat_response's message);
// a theta of the wrong length:
//   "evaluate_reml_at_negbin expects theta=[ρ_1..ρ_T, log_θ] (length {}); got {}"
//   "evaluate_reml_at_tweedie expects theta=[ρ_1..ρ_T, log_φ, p_transform] (length {}); got {}"
//   "evaluate_reml_at_scat expects theta=[ρ_1..ρ_T, log_σ², log_(ν-3)] (length {}); got {}"
//   "evaluate_reml_at_ocat expects theta=[ρ_1..ρ_T, θ_1..θ_(R-2)] (length {}); got {}"
// then the inner solve's errors.  An unconverged inner fit is no error.
#pragma once

#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"

namespace quarn {

struct RemlDiagnostics {
  double score = 0.0;
  Vector beta;
  Vector eta;
  Vector mu;
  double deviance = 0.0;
  double bsb_total = 0.0;              // Σⱼ λⱼ β̂ᵀSⱼβ̂
  std::vector<double> bsb_per_term;    // β̂ᵀSⱼβ̂, unscaled
  double dp = 0.0;                     // deviance + bsb_total
  double log_det_h = 0.0;
  double log_det_lambda_s = 0.0;       // Σⱼ (ρⱼ r′ⱼ + ldⱼ), not halved
  double ls = 0.0;                     // saturated log-likelihood term (0 for ocat)
  double nu = 0.0, sigma2 = 0.0;       // scat
  double theta = 0.0;                  // negbin
  double phi = 0.0, p = 0.0;           // tweedie: φ′ = max(φ, 1e-12) and the clamped p
  u64 mp = 0;
  u64 iters = 0;
  bool converged = false;
  std::vector<double> grad_rho;        // ocat: ∂score/∂ρ
};

Result<RemlDiagnostics> reml_diagnostics_scat(const Vector& y, const Matrix& x, const Vector& theta,
                                              const std::vector<u64>& k_per_term);
Result<RemlDiagnostics> reml_diagnostics_negbin(const Vector& y, const Matrix& x, const Vector& theta,
                                                const std::vector<u64>& k_per_term,
                                                const std::optional<Vector>& prior_weights = std::nullopt);
Result<RemlDiagnostics> reml_diagnostics_tweedie(const Vector& y, const Matrix& x, const Vector& theta,
                                                 const std::vector<u64>& k_per_term,
                                                 const std::optional<Vector>& prior_weights = std::nullopt);
Result<RemlDiagnostics> reml_diagnostics_ocat(const Vector& y, const Matrix& x, const Vector& theta, u64 n_cats,
                                              const std::vector<u64>& k_per_term);

}  // namespace quarn
