// Verdict on a point from which the line search could not move.
#pragma once

#include <span>

#include "core/types.hpp"
#include "outer/options.hpp"

namespace quarn {

// Whether a search whose line search accepted no point may count the point it
// stands on as converged.  Inputs are the search's state at that iteration:
// the point x, the limited step `delta` (zero off the active set), the
// gradient g and the raw (unscaled, unrepaired) Hessian h at x, the score v,
// m = max |g_i| ignoring NaN, and the box.  With s = 1 + min(|v|, 2000)
// (outer/score_scale.hpp), converged when at least one of these holds:
//   1. at least one coordinate moves (|δ_i| > 1e-12·max(|x_i|, 1)) and every
//      moving coordinate already presses the bound it moves towards;
//   2. some coordinate lies within 1e-9·max(|x_i|, 1) of a bound, and the
//      largest |g_i| over coordinates not pinned there (pinned: a descent move
//      along −g would leave the box) is < min(0.1·s, 0.01);
//   3. h has a flat direction (|λ| ≤ kRelativeEigenFloor·max|λ|), and the
//      largest |v_kᵀg| over the other eigenvectors is < min(0.1·s, 0.01)
//      (false when the eigendecomposition fails or is not finite);
//   4. m < min(0.001·s, 0.01).
// The gradient tests accept no gradient above kNegligibleGradient (0.01
// nats): a point the line search cannot leave counts as an optimum only where
// the gradient says it is one, however large the score (a bound relative to
// |v| alone accepted gradients of 2000 at |v| = 2.5e6).
// Every comparison with NaN is false, so a NaN v leaves only test 1.
// x, delta, g, bounds and h must share the length N (internal fault otherwise).
bool stall_verdict(const Vector& x, const Vector& delta, const Vector& g, const Matrix& h, double v,
                   double m, std::span<const Bound> bounds);

}  // namespace quarn
