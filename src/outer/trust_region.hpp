// The quadratic model of the criterion at the search's current point, and its
// minimiser within a trust region: the step the damped Newton search falls
// back on when its line search along the Newton step accepts no point, and
// the measure of how much lower the model says the criterion can still go.
//
// The model is m(d) = gᵀd + ½ dᵀHd with the criterion's own Hessian H
// (symmetrised, neither repaired nor floored), so its negative curvature
// counts: at a saddle or on the side of a long flat valley, where the
// repaired Newton step is short or leaves the valley, the trust-region step
// follows the descent the model actually holds.  Lengths are measured in
// units of each coordinate's step limit (its step cap, or the search's
// max_step), so the region of radius 1 is the one a single limited step of
// the search can reach whatever the coordinates' own scales.
//
// Only the free coordinates take part: a coordinate that sits on a bound with
// the descent direction −g pointing out of the box is held where it is, as is
// one whose gradient is not a number.  Where the free block of the Hessian
// has no finite eigendecomposition (non-finite entries) the model is the
// linear one, and its steps are steepest descent.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/lapack.hpp"
#include "core/types.hpp"
#include "outer/options.hpp"

namespace quarn {

// One minimiser of the model within a radius.
struct TrustRegionStep {
  Vector delta;       // the step over all coordinates (0 on the held ones)
  double length = 0;  // its length in step-limit units (≤ the radius)
  double decrease = 0;  // −m(delta), the decrease the model promises (≥ 0)
};

class TrustRegionModel {
 public:
  // x, g and h at the current point (h n x n), the box and the step unit of
  // every coordinate (n entries; a unit that is not a positive finite number
  // counts as 1).  Lengths must agree (internal fault otherwise).
  TrustRegionModel(const Vector& x, const Vector& g, const Matrix& h, std::span<const Bound> bounds,
                   const Vector& units);

  // The minimiser of the model over ‖D⁻¹d‖₂ ≤ radius (D = diag(units)),
  // computed exactly from the eigendecomposition of the scaled free block
  // (the "hard case" included); steepest descent to the edge of the region
  // when that block has no finite eigendecomposition.  A radius that is not positive,
  // or no free coordinate, gives the zero step.
  TrustRegionStep step(double radius) const;

  // Whether the model has a direction of negative curvature beyond the
  // rounding of its largest eigenvalue (false without an eigendecomposition).
  bool has_negative_curvature() const noexcept { return negative_curvature_; }

  // The length in step-limit units of a step over all coordinates.
  double scaled_length(const Vector& delta) const;

 private:
  std::vector<Index> free_;  // free coordinates, ascending
  Vector units_;             // per coordinate
  Vector g_scaled_;          // D g on the free coordinates
  std::optional<lapack::SymmetricEigen> eigen_;  // of D H D on the free block
  Vector g_rotated_;         // Qᵀ D g
  bool negative_curvature_ = false;
};

// The decrease the model promises within one limited step of the search
// (radius 1): a scale-free measure, in the criterion's own units, of how far
// the point is from a minimum, that reads the gradient together with the
// curvature (½ gᵀH⁻¹g where the Newton step fits inside the region, about
// |g| times a step where the criterion is flat, at least ½|λ| along a
// direction of negative curvature λ).
double promised_decrease(const Vector& x, const Vector& g, const Matrix& h, std::span<const Bound> bounds,
                         const Vector& units);

// The step unit of each of n coordinates: its cap when the path has caps,
// else max_step (a value that is not a positive finite number counts as 1).
Vector step_units(Index n, const std::optional<Vector>& caps, double max_step);

}  // namespace quarn
