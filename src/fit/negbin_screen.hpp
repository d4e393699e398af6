// The no-refresh trial score of the negative-binomial profile-shape search: a
// cheap LAML score of a line-search trial point, predicted from the last full
// evaluation without an inner fit.
//
// From the stored point x_c (λ_c, β_c, ∂β/∂ρ at x_c) the coefficients at the
// trial's ρ are predicted to first order, β₀ = β_c + Σⱼ ln(λⱼ/λ_c,ⱼ)·∂β/∂ρⱼ,
// one penalised Newton step is taken from β₀ (observed-information weights,
// α = (θ + y)/(θ + μ)), and the stepped coefficients β₁ are scored with the
// LAML formula of the full trial test:
//   V = ½ log|H₁| − ½·Mp·ln 2π + ½(D + Σⱼ λⱼ β₁ᵀSⱼβ₁) − ½ log|S(ρ)|₊ − ls
// with D the prior-weighted deviance at β₁, H₁ = XᵀW̃X + S(ρ) at β₁ (falling
// back to the jittered Newton system when that is not positive definite),
// log|S(ρ)|₊ the log pseudo-determinant of the total penalty exactly as the
// full evaluation forms it (score/envelope/penalty_log_det.hpp, ranks counted
// as max(rank, 1)): Σⱼ (rⱼρⱼ + ldⱼ) for penalties on disjoint columns, the
// determinant of the block sum for penalties sharing columns (the margins of
// a tensor-product term), p x p work only; and ls the saturated
// log-likelihood at θ with each row counted by its prior weight, handed in by
// the caller (it depends on θ, y and the prior weights only).
//
// Every numerical failure (a non-finite prediction, an overflowing mean, a
// failed factorisation, a non-finite deviance, log-determinant or score)
// yields nothing: the caller then runs the full inner fit.  Writes nothing.
#pragma once

#include <optional>
#include <vector>

#include "core/types.hpp"

namespace quarn {

// What the screen reads of the negative-binomial problem record.
struct NegBinScreenData {
  const std::vector<Matrix>* penalties = nullptr;
  const std::vector<u64>* penalty_ranks = nullptr;
  const std::vector<double>* penalty_log_dets = nullptr;
  const Matrix* x = nullptr;
  const Vector* y = nullptr;
  const std::optional<Vector>* prior_weights = nullptr;
  u64 null_space_dim = 0;
};

// The stored point of the last full evaluation.
struct NegBinScreenPoint {
  const Vector* lambda = nullptr;      // λ_c, K entries
  const Vector* beta = nullptr;        // β_c, p
  const Matrix* dbeta_drho = nullptr;  // p x K
};

// The screen's score at x_trial = [ρ₁ … ρ_K, ln θ] (θ equal to the stored
// point's), or nothing.  `saturated_loglik` is ls at that θ
// (negbin_saturated_loglik with the problem's prior weights).  Mismatched
// lengths are internal faults.
std::optional<double> negbin_no_refresh_score(const NegBinScreenData& data, const NegBinScreenPoint& point,
                                              const Vector& x_trial, double saturated_loglik);

}  // namespace quarn
