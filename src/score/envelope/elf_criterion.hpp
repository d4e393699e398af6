// The smoothing-parameter criterion of the quantile family (extended log-F
// loss, inner solve elf_armijo_solve): the plain criterion's three entry
// points for the ElfProblem.
//
// The scale is known (φ = 1) and the saturated term is n·F with F the log
// normalising constant of the ELF density of one observation,
//   F = τλ′/σ′·log τ + (1 − τ)λ′/σ′·log(1 − τ) − log λ′ − log B(λ′τ/σ′, λ′(1 − τ)/σ′),
// σ′ = max(σ, 1e-12), λ′ = max(λ, 1e-12).  The score is
//   ½·log|H| − (Mp/2)·log 2π + Dp/2 − ½·log|S(ρ)|₊ − n·F,
// H = XᵀWX + S(ρ) from the fit's factor (W = ½·∂²L/∂η², which depends on η̂),
// and its gradient and Hessian over ρ are exact, the weight terms included.
// No feasibility test: every ρ gets an ordinary score.
#pragma once

#include "core/error.hpp"
#include "core/types.hpp"
#include "inner/pirls.hpp"
#include "score/envelope/envelope_score.hpp"
#include "score/score_records.hpp"

namespace quarn {

struct ElfProblem;

// F above, from τ, σ and λ of the loss.
double elf_log_normaliser(double tau, double sigma, double lambda);

// The score and gradient of the fit at ρ (elf_armijo_solve's), with the
// per-penalty quantities (dphi_drho present, all zeros; phi = 1).  Errors:
// the Linalg error "REML criterion: non-finite {score | gradient} at rho = [..]".
Result<EnvelopeScore> envelope_score(const ElfProblem& problem, const Vector& rho, const InnerFit& fit);

// The score alone, as envelope_score gives it (for line-search trials): it
// passes a non-finite value through, and scores whatever fit it is given (a
// trial caller rejects a fit that did not converge before scoring it).
double elf_score_value(const ElfProblem& problem, const Vector& rho, const InnerFit& fit);

// One full evaluation: elf_armijo_solve at ρ (its errors unchanged; a fit that
// did not converge is NotConverged), inner_pirls_calls += 1 and
// inner_pirls_iterations_total += its iterations, then score, gradient and the
// analytic Hessian.  One inner fit per call.
Result<ScoreGradHess> envelope_score_grad_hess(ElfProblem& problem, const Vector& rho);

// A fresh uncounted fit at ρ, then its gradient and score.
Result<GradientAndScore> envelope_score_at_rho(const ElfProblem& problem, const Vector& rho);

}  // namespace quarn
