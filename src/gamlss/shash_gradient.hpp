// The exact gradient of the sinh-arcsinh LAML V(ρ) along the log smoothing
// parameters, and the implicit derivatives of the inner optimum, for the
// outer search (gamlss/shash_outer.hpp).
#pragma once

#include <vector>

#include "core/types.hpp"
#include "gamlss/shash_inner.hpp"
#include "gamlss/shash_likelihood.hpp"

namespace quarn {

// The exact derivative of V along ρ at an inner optimum β̂, and the implicit
// derivatives dβ̂/dρ_j.  For the j-th penalised block k, λ_j = exp(ρ_j),
// with Hp the negative penalised Hessian at β̂ (its repaired factor is the
// fit's):
//   dβ̂/dρ_j = −Hp⁻¹ u_j,  u_j = λ_j S_k β̂_k in block k's range,
//   ∂V/∂ρ_j = −½ λ_j β̂_kᵀ S_k β̂_k + ½ rank_k − ½ tr(Hp⁻¹ (λ_j E_k + B_j)),
// E_k holding S_k on block k's diagonal block and B_j = −Σ_i Σ_ab ω_ab,i
// x_a,i x_b,iᵀ the change of the data part of Hp along dβ̂/dρ_j (ω the
// third-derivative tensor of l_i contracted with the change of the linear
// predictors).  tr(Hp⁻¹ B_j) is formed without B_j: with
// K_ab,i = x_a,iᵀ (Hp⁻¹)_ab x_b,i, computed once for all j,
// tr(Hp⁻¹ B_j) = −Σ_i Σ_ab ω_ab,i K_ab,i.
struct ShashLamlGradient {
  Vector gradient;     // m entries
  Matrix dbeta_drho;   // P × m
};
// With `wanted` given, only those coordinates' gradient entries are formed
// (the others are NaN); dβ̂/dρ is formed for all.
ShashLamlGradient shash_laml_gradient(const ShashProblem& problem, const Vector& rho, const ShashInnerFit& fit,
                                      const std::vector<Index>* wanted = nullptr);

}  // namespace quarn
