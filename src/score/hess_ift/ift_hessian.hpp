// The Hessian of a LAML score over ρ with the working weights held fixed, by
// implicit differentiation of the penalised fit β̂(ρ): with A standing for
// H⁻¹ (H = G + S(ρ)), G for XᵀWX and g for the deviance gradient Xᵀu in β,
//   dⱼ = ∂β̂/∂ρⱼ = −λⱼ·A·Sⱼβ̂,
//   ∂²β̂/∂ρⱼ∂ρₖ = A·(−λₖSₖdⱼ − λⱼSⱼdₖ − δⱼₖλⱼSⱼβ̂),
// pushed through the penalised deviance Dp = D(β̂) + Σⱼ λⱼβ̂ᵀSⱼβ̂ (curvature 2G,
// gradient g) and through ½·log|H| at fixed W:
//   Hⱼₖ = N/(2φ) + ½·(δⱼₖ·λⱼ·tr(ASⱼ) − λⱼλₖ·tr(ASⱼASₖ)),
// N the second derivative of Dp.  What a change of W with ρ does to log|H|
// is left out: the block is the whole Hessian only where W does not depend on
// the fit (Gaussian); the shape criterion adds the weight terms itself.
#pragma once

#include <vector>

#include "core/types.hpp"

namespace quarn {

// The M x M block (M = λ.size(); only the first M penalties are read; p from
// A).  Exactly symmetric.  Internal faults: fewer than M penalties, a penalty,
// G or A smaller than p x p, b or g shorter than p.  Cost: M products A·Sⱼ
// (p³ each), two matrix-vector products per pair.
Matrix ift_hessian(const std::vector<Matrix>& penalties, const Vector& lambda, const Vector& b, const Matrix& a,
                   const Matrix& g_mat, const Vector& g, double phi);

// Xᵀu with uᵢ = −2·wᵢ·(zᵢ − (Xb)ᵢ), the gradient of the deviance in β at b
// when w and z are the working weights and response of the fit at b.  Reads
// the first n entries of w and z (n = rows of X; shorter is an internal fault).
Vector ift_hessian_term(const Matrix& x, const Vector& w, const Vector& z, const Vector& b);

}  // namespace quarn
