// Fourth-order derivatives of the scaled-t deviance that the exact Hessian of
// the shape criterion needs beyond the family's level-1 derivatives.
//
// dᵢ(μ, θ₀, θ₁) = wᵢ·u·log(1 + (yᵢ − μ)²/C), u = ν + 1, C = ν·σ², with the
// shape vector θ = (log σ², log(ν − 3)); r = y − μ, G = C + r², t = ν − 3,
// s = σ².  Every entry is the exact partial derivative at (μ = η̂ᵢ, ν, σ²),
// times the prior weight wᵢ (1 when absent).  The pair columns are (0,0),
// (0,1), (1,1).
#pragma once

#include <optional>

#include "core/types.hpp"

namespace quarn {

struct Level2ShapeDerivatives {
  Vector d4_mu4;             // n, ∂⁴d/∂μ⁴
  Matrix d4_mu3_shape;       // n x 2, ∂⁴d/∂μ³∂θₛ
  Matrix d2_shape_pair;      // n x 3, ∂²d/∂θₛ∂θₜ
  Matrix d3_mu_shape_pair;   // n x 3, ∂³d/∂μ∂θₛ∂θₜ
  Matrix d4_mu2_shape_pair;  // n x 3, ∂⁴d/∂μ²∂θₛ∂θₜ
};

// n = y.size(); η̂ (and the weights) at least n entries (internal fault otherwise).
Level2ShapeDerivatives level2_shape_derivatives(const Vector& y, const Vector& eta, const std::optional<Vector>& w,
                                                double nu, double sigma2);

}  // namespace quarn
