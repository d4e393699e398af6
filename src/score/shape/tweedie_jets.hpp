// Derivatives of the Tweedie deviance and of its expected-information working
// weight in the linear predictor and the shape vector, which the exact
// gradient and Hessian of the shape criterion need and the family does not
// provide.  Log link, η = log μ, p the variance power:
//   d/a = 2·[y^(2−p)/((1−p)(2−p)) − y·e^((1−p)η)/(1−p) + e^((2−p)η)/(2−p)]   (y > 0; y ≤ 0 keeps the last term)
//   W/a = e^((2−p)η)
// The shape vector is [log φ] or [log φ, p̃] with p = 1 + 1/(1 + e^(−p̃)); φ
// enters neither d nor W, and p̃ moves p by s = (p − 1)(2 − p) wherever the
// clamp to [1.05, 1.95] does not bind (f.p_clamped) and not at all where it
// does.
#pragma once

#include <optional>

#include "family/shape_families.hpp"
#include "score/shape/laml_engine.hpp"

namespace quarn {

// The jets at the fit (η̂, prior weights a) for the shape vector of `f`.
ShapeJets tweedie_shape_jets(const Tweedie& f, const Vector& y, const Vector& eta, const std::optional<Vector>& a,
                             bool full);

}  // namespace quarn
