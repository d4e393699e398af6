// The Tweedie density series and the closed-form shape gradient of the score.
//
// For 1 < p < 2 and y > 0 the Tweedie density at the saturated mean is
//   ln f(y; μ = y, φ, p) = e − ln y + ln Σⱼ Wⱼ,   e = y^(2−p)/((1 − p)(2 − p)·φ′),
// with φ′ = fl(φ, 1e-12) and the series terms (j ≥ 1)
//   Wⱼ = exp ℓ(j),  ℓ(j) = f·j − ln Γ(j + 1) − ln Γ(−α·j) − j·α·ln y,
//   α = (2 − p)/(1 − p) < 0,  f = ln φ′/(1 − p) + α·ln(p − 1) − ln(2 − p).
// The log density at any mean μ is this value minus d(y, μ)/(2φ).
//
// Summation (shared by the density and the gradient, so that the gradient
// is the derivative of the summed density): enter the series at the modal
// index j₀ = max(1, ⌊y^(2−p)/((2 − p)·φ′)⌋) (computed with a saturating
// conversion), and walk up and down from it; each walk stops after the first
// term below ℓ(j₀) − 104·ln 2 (terms 2⁻¹⁰⁴ times the modal one cannot move a
// double sum), or once it has gone `tweedie_walk_limit(p, j₀)` =
// max(1000, 15·√((p − 1)·j₀)) indices from j₀ (the terms fall like a Gaussian
// of standard deviation √((p − 1)·j₀) around the mode, so the limit lies
// beyond 15 standard deviations and only cuts walks that never fall, e.g. a
// NaN response), or at j = 1.  When the bell is wide (standard deviation
// √((p − 1)·j₀) ≥ 64) the walk steps through the series with the stride
// h = ⌊√((p − 1)·j₀)/32⌋ and weighs each visited term by h: the terms are a
// smooth bell there, sampled 32 times per standard deviation, and the
// strided sum is the trapezoid rule, whose error for such a bell is far
// below rounding (of order exp(−2π²·32²)); a walk then visits fewer than
// about a thousand terms whatever the size of j₀.
#pragma once

#include <cstdint>
#include <optional>

#include "core/types.hpp"

namespace quarn {

// ln f(y; μ = y, φ, p) of one observation: 0 for y ≤ 0 (the log probability of
// a zero at the saturated mean 0); e − ln y without series for p ≤ 1 or
// p ≥ 2; the series above for 1 < p < 2.  A NaN y or p gives NaN.  Pure;
// allocates nothing; never fails.
double tweedie_log_density_series(double p, double phi, double y);

// The modal index j₀ of the series at (p, φ, y): max(1, ⌊y^(2−p)/((2 − p)·φ′)⌋)
// as an unsigned count (the floor taken with saturation; NaN gives 1).
u64 tweedie_modal_index(double p, double phi, double y);

// The number of series terms the walks visit for one observation with
// y > 0 and 1 < p < 2 (0 otherwise); for benchmarks and tests.
u64 tweedie_series_terms(double p, double phi, double y);

// The saturated log-likelihood ls = Σᵢ aᵢ·tweedie_log_density_series(p, φ, yᵢ)
// with its derivatives in (ln φ′, p) up to `order` (0: value only; 1: first;
// 2: first and second), φ′ = fl(φ, 1e-12).  a are the prior weights (every
// aᵢ = 1 when absent; shorter than y is an internal fault): frequency
// weights, so a row of weight 2 counts as the row twice and a row of weight 0
// is skipped, as if removed (not the density of one row at dispersion φ/aᵢ,
// under which weight 2 would be another row than the row twice).  One walk
// per observation serves the value and every derivative: with ℓ(j) the log
// terms, ℓₐ their derivatives and ⟨·⟩ the mean under the weights Wⱼ/ΣW,
//   ∂ₐ ln ΣW = ⟨ℓₐ⟩,   ∂²ₐᵦ ln ΣW = ⟨ℓₐᵦ⟩ + ⟨ℓₐℓᵦ⟩ − ⟨ℓₐ⟩⟨ℓᵦ⟩,
// the covariance formed about the modal term's ℓₐ (no cancellation between
// large means).  The y-free parts of ℓ, ℓ_p and ℓ_pp (ln Γ, ψ and ψ′ values)
// are tabulated once per call for j up to the largest modal index plus the
// walks' reach (at most 2¹⁶ entries; beyond, computed directly), and the
// terms of each observation are exponentiated together (family/vector_math.hpp).
// The value agrees with the sum of tweedie_log_density_series to rounding.
// The derivatives are those of the series for 1 < p < 2 (NaN outside); a NaN
// y of positive weight makes every entry NaN.  Responses y ≤ 0 contribute 0.
struct TweedieSaturatedJet {
  double value = 0.0;
  double d_log_phi = 0.0;  // ∂ls/∂ln φ′   (order ≥ 1)
  double d_p = 0.0;        // ∂ls/∂p       (order ≥ 1)
  double d_log_phi2 = 0.0;  // ∂²ls/∂(ln φ′)²  (order 2)
  double d_log_phi_p = 0.0;  // ∂²ls/∂ln φ′∂p  (order 2)
  double d_p2 = 0.0;         // ∂²ls/∂p²       (order 2)
};
TweedieSaturatedJet tweedie_saturated_jet(double p, double phi, const Eigen::Ref<const Vector>& y, int order,
                                          const std::optional<Vector>& prior_weights = std::nullopt);

// Gradient of the score's φ- and p-dependent terms over the Tweedie shape
// vector, at fixed means μ: with ls = Σᵢ aᵢ·tweedie_log_density_series(p, φ, yᵢ)
// and D(p) = Σᵢ aᵢ·d(yᵢ, μᵢ), a the prior weights (every aᵢ = 1 when absent),
//   entry 0:  ∂/∂ln φ of  Dp/(2φ) − ls − ((n − r)/2)·ln(2πφ)
//   entry 1 (profile_p only):  ∂/∂p_transform of  D(p)/(2φ) − ls,  with
//            dp/dp_transform = (p − 1)(2 − p).  At or beyond the ends of the
//            clamp of the decoding (p ≤ 1.05 or p ≥ 1.95) the score does not
//            depend on p_transform and this entry is 0.
// y: the n responses; μ: at least n fitted means (shorter is an internal
// fault); p, φ: the family's current power and dispersion (φ floored at
// 1e-12 inside); Dp: the penalised deviance the criterion uses (with the same
// prior weights); r: n − Mp.  Returns a new vector of 2 entries (profile_p)
// or 1.  The series part is tweedie_saturated_jet at order 1.
Vector analytic_shape_score_gradient(bool profile_p, const Eigen::Ref<const Vector>& y,
                                     const Eigen::Ref<const Vector>& mu, double p, double dp, double r, double phi,
                                     const std::optional<Vector>& prior_weights = std::nullopt);

}  // namespace quarn
