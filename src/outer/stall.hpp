// Verdict on a point from which the line search could not move.
#pragma once

#include <span>

#include "core/types.hpp"
#include "outer/options.hpp"

namespace quarn {

// Whether a search whose line search and trust-region fallback accepted no
// point may count the point it stands on as converged.  Inputs are the
// search's state at that iteration: the point x, the limited Newton step
// `delta` (zero off the active set), the gradient g and the raw (unscaled,
// unrepaired) Hessian h at x, the score v, the box, and the step unit of
// every coordinate (its step cap, or the search's max_step; see
// outer/trust_region.hpp).  With s = 1 + min(|v|, 2000)
// (outer/score_scale.hpp), converged when at least one of these holds:
//   1. at least one coordinate moves (|δ_i| > 1e-12·max(|x_i|, 1)) and every
//      moving coordinate already presses the bound it moves towards;
//   2. some coordinate lies within 1e-9·max(|x_i|, 1) of a bound, and the
//      largest |g_i| over coordinates not pinned there (pinned: a descent move
//      along −g would leave the box) is < min(0.1·s, 0.01);
//   3. h has a flat direction (|λ| ≤ kRelativeEigenFloor·max|λ|), and the
//      largest |v_kᵀg| over the other eigenvectors is < min(0.1·s, 0.01)
//      (false when the eigendecomposition fails or is not finite);
//   4. the quadratic model gᵀd + ½dᵀhd, over the coordinates free to move
//      and within one limited step (promised_decrease), promises a decrease
//      below kStallDecrease nats (and v is a number).
// Test 4 reads the gradient together with the curvature, in the criterion's
// own units (nats), so it depends neither on how the coordinates are scaled
// nor on the units of the data, which move V by a constant: a gradient of
// 0.01 is an optimum where the curvature is 1 (the model promises 5e-5) and
// none beside a direction of negative curvature or along a long flat valley,
// where a step of 5 along it gains 0.05.  The damped Newton search asks for
// the verdict only after the Newton step and trust-region steps down to a
// thousandth of the first found no decrease, so a model that still promises
// a little there is off by the rounding of the score or of its gradient.
// Every comparison with NaN is false, so a NaN v leaves only test 1.  x,
// delta, g, bounds, units and h must share the length N (internal fault
// otherwise).
bool stall_verdict(const Vector& x, const Vector& delta, const Vector& g, const Matrix& h, double v,
                   std::span<const Bound> bounds, const Vector& units);

// The decrease, in nats, that the model may still promise at a point the
// stall verdict calls converged: a thousandth of a unit of log-likelihood, a
// difference no inference reads.
inline constexpr double kStallDecrease = 1e-3;

// Whether the quadratic model at x (gradient g, the criterion's own Hessian
// h, the box and the step units as for stall_verdict) curves downwards along
// a direction in which one limited step promises kStallDecrease or more: a
// small gradient there is a saddle or the shoulder of a plateau, not an
// optimum, and a search goes on along that direction.
bool descent_along_negative_curvature(const Vector& x, const Vector& g, const Matrix& h,
                                      std::span<const Bound> bounds, const Vector& units);

}  // namespace quarn
