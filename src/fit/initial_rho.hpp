// Starting log smoothing parameters for the fit paths that do not start every
// ρ at 0 (ordered categorical, scaled t, negative binomial, Tweedie).
#pragma once

#include <vector>

#include <Eigen/Core>

#include "core/types.hpp"

namespace quarn {

// One ρ₀ⱼ per penalty, in the order given, chosen so that each penalty starts
// at the size of the data's part of the penalised Hessian, weighted by the
// spread of the response:
//   v   = Σᵢ (yᵢ − ȳ)² / max(n, 1)            (0 when y is empty)
//   wⱼ  = v · ‖Sⱼ‖_F · n / (‖X_P‖_F² + 1e-10)
//   ρ₀ⱼ = ln(min(max(wⱼ, 1e-6), 1e6))
// so every finite ρ₀ⱼ lies in [ln 1e-6, ln 1e6].  X_P holds the columns of
// X that some penalty acts on, and the intercept (column 0): the columns of
// an unpenalised parametric term are left out, since their size is that of
// the caller's units and would set the start (and with it the search's
// path) for every penalty.  Never fails: a NaN anywhere
// in the inputs gives a NaN ρ₀ⱼ (the clamps keep it), an infinite wⱼ is clamped.
// Reads its inputs in place; allocates only the result.
Vector initial_rho(const Eigen::Ref<const Vector>& y, const Matrix& x, const std::vector<Matrix>& penalties);

}  // namespace quarn
