// Records of one criterion evaluation.
#pragma once

#include <optional>

#include "core/types.hpp"

namespace quarn {

// One full evaluation of a criterion at a point of the outer search: the
// score, and its gradient and Hessian over the outer parameters.  The gradient
// and Hessian are the derivatives of that score; a criterion never returns
// this record with a non-finite entry (it returns an error instead), and the
// Hessian is exactly symmetric.
struct ScoreGradHess {
  Vector gradient;  // one entry per outer coordinate
  double score = 0.0;
  Matrix hessian;   // square, of the gradient's size
};

// The score of a plain family at one ρ with its gradient and the per-penalty
// quantities the Hessian and the warm-start cache read.
struct EnvelopeScore {
  Vector gradient;      // M, ∂score/∂ρⱼ
  double score = 0.0;   // the criterion value, to be minimised
  Vector lambda;        // λⱼ = exp(ρⱼ), one entry per entry of ρ
  Vector bsb_per_term;  // M, β̂ᵀSⱼβ̂ (not multiplied by λⱼ)
  Vector trace;         // M, tr(H⁻¹Sⱼ) with H the fit's XᵀWX + S(ρ)
  // M, ∂φ/∂ρⱼ of the scale the score was formed with (zeros for a known
  // scale, or where φ sits on its floor); absent at an infeasible point.
  std::optional<Vector> dphi_drho;
  Matrix hinv;          // H⁻¹ of the fit's factor, p x p; empty (0 x 0) at an infeasible point
  double phi = 1.0;     // the scale φ; 1.0 at an infeasible point
  // The evaluation's exact Hessian is not available here: the driver takes
  // central differences of the gradient instead.
  bool hessian_by_differences = false;
};

}  // namespace quarn
