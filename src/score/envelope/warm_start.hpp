// The warm-start cache of the plain families whose inner fit accepts starting
// coefficients (Gamma with either link, Poisson, Bernoulli).
//
// The criterion driver stores λ, β̂ and ∂β̂/∂ρ of every full evaluation that
// completed with an H⁻¹; the next driver evaluation and every line-search
// trial start their inner fit from the first-order prediction
//   β(ρ) ≈ β_old + Σⱼ (∂β̂/∂ρⱼ)_old · log(λⱼ / λ_old,ⱼ).
// The cache lives in the fit's problem record (core/records.hpp) and never
// outlives the fit.  Its borrow counter guards against re-entrant use on the
// fit's own thread; a conflicting borrow is an internal fault.
#pragma once

#include <optional>
#include <vector>

#include "core/penalty_root.hpp"
#include "core/records.hpp"
#include "core/types.hpp"
#include "inner/pirls.hpp"
#include "score/score_records.hpp"

namespace quarn {

// The predicted coefficients at ρ, or nothing when ρ does not have exactly
// `penalty_count` entries (then no borrow is taken), the cache is empty, the
// stored λ has another length, some log-ratio (each λ raised to 1e-300 first,
// NaN counting as below) is not finite, or some predicted coefficient is not
// finite.  Holds a shared borrow for its own duration only.
std::optional<Vector> pirls_warm_start(const WarmStartCache& cache, std::size_t penalty_count, const Vector& rho);

template <class F>
std::optional<Vector> pirls_warm_start(const PirlsProblem<F>& problem, const Vector& rho) {
  return pirls_warm_start(problem.warm_start, problem.penalties.size(), rho);
}

// Replaces the cache's entry with the evaluation at ρ: λ from the score, β̂
// from the fit, and column j of ∂β̂/∂ρ = −λⱼ·H⁻¹Sⱼβ̂ with the score's H⁻¹
// (the derivative of the penalised fit at fixed working weights).  Requires
// the score's hinv to be p x p (p of the fit) and its λ to have at least M
// entries; holds the exclusive borrow while it swaps the entry.  Sⱼβ̂ is
// formed through the penalties' square roots when `roots` are given (one per
// penalty), as the criterion forms it.
void store_warm_start(WarmStartCache& cache, const std::vector<Matrix>& penalties, const EnvelopeScore& score,
                      const InnerFit& fit, const std::vector<PenaltyRoot>* roots = nullptr);

template <class F>
void store_warm_start(PirlsProblem<F>& problem, const EnvelopeScore& score, const InnerFit& fit) {
  store_warm_start(problem.warm_start, problem.penalties, score, fit,
                   &penalty_roots(problem.roots, problem.penalties, problem.penalty_ranks,
                                  static_cast<Index>(fit.p)));
}

}  // namespace quarn
