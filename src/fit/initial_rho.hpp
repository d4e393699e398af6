// Starting log smoothing parameters for the fit paths that do not start every
// ρ at 0: initial_rho for the ordered-categorical, scaled-t and Tweedie
// paths, balanced_initial_rho for the negative-binomial path.
#pragma once

#include <optional>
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

// The start of the negative-binomial search: one ρ₀ⱼ per penalty, in the
// order given, chosen so that each penalty starts at the size of the data's
// part of the penalised Hessian, Xᵀ diag(p·W) X, on the columns it acts on,
// with W the typical working weight the caller gives (`weight`) and p the
// prior weights (frequency weights; all 1 when absent):
//   wⱼ  = weight · median over the columns c with Sⱼ,cc > 0 of
//         (Σᵢ pᵢ x_ic²) / Sⱼ,cc   (the lower median; 0 when Sⱼ acts on no column)
//   ρ₀ⱼ = ln(min(max(wⱼ, 1e-6), 1e6))
// so every finite ρ₀ⱼ lies in [ln 1e-6, ln 1e6].  Each column is compared
// with its own penalty, so the start is the same when a column is rescaled
// together with its penalty entry (X_c·f with Sⱼ's row and column c times f,
// the same smooth in another basis), when a penalty is scaled as a whole
// (ρ₀ⱼ moves by −ln of the factor, λⱼSⱼ is the same), and whatever the units
// of a column no penalty acts on; the median keeps a few heavily or lightly
// penalised columns (as a thin-plate basis sized to unit columns has, its
// penalty entries over several decades) from setting the start of the rest.
// initial_rho, whose wⱼ grows with ‖Sⱼ‖_F, starts such a basis near ln 1e6,
// on the shoulder where the score approaches its limit for large ρ, flat to
// 1e-4 nats per unit of ρ.  Never fails: a NaN weight, a NaN in a penalised
// column of X or anywhere in a penalty gives a NaN ρ₀ⱼ (the clamps keep it),
// an infinite wⱼ is clamped.  Prior weights of another length than the rows
// of X are an internal fault.  Allocates the result, one entry per column and
// one per penalised column.
Vector balanced_initial_rho(double weight, const Matrix& x, const std::optional<Vector>& prior_weights,
                            const std::vector<Matrix>& penalties);

}  // namespace quarn
