// Starting values of the shape-family fit paths, computed from the data.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"

namespace quarn {

// The scaled-t family's default starting degrees of freedom.
inline constexpr double kTDistDefaultNu = 5.0;

// The units the scaled-t path fits its response in: y' = (y − location)/scale.
// Under the identity link with an unpenalised intercept column the model of
// y' is that of y moved exactly (β₀ by the location, every coefficient and σ
// by the scale), so the path fits y' and maps the model back: the search, its
// bounds and the inner solves then see a response of one size and position
// whatever the units and the offset of y.
//   location  the weighted median of y (the smallest value whose cumulative
//             prior weight reaches half the total)
//   scale     1.4826 × the weighted median of |y − location| (the median
//             absolute deviation, the standard deviation for normal data);
//             where more than half the weight sits on one value, the root
//             mean square of y − location; for a constant y, |y|, or 1 for
//             a response of zeros
// Rows of zero weight take no part.  Both are formed without overflow at any
// finite scale of y.  Without a row of positive weight, or with a non-finite
// counted y, the units are (0, 1).
struct TDistResponseUnits {
  double location = 0.0;
  double scale = 1.0;
};
TDistResponseUnits tdist_response_units(const Vector& y, const std::optional<Vector>& prior_weights);

// The same standard deviation formed on y divided by its largest magnitude
// and multiplied back, so that neither the differences nor their squares
// overflow at any scale of the data (0 for n < 2 or y = 0; +inf only where
// the deviation itself exceeds the double range).
double tdist_response_spread(const Vector& y);

// The response scale c of the Tweedie path: the mean of y when it is positive
// and finite, else 1.  The path fits y/c and maps the model back: y·c follows
// the Tweedie law with mean c·μ and dispersion c^(2−p)·φ, so the search, its
// bounds and the floor of φ then see data of one size whatever the units.
double tweedie_response_scale(const Vector& y);

// ln((p − 1)/(2 − p)), the unconstrained coordinate of a Tweedie power.
double tweedie_p_transform(double p);

// y rounded to the nearest integer (halves away from zero) as a signed
// 64-bit category: NaN gives 0, values beyond the range saturate.
std::int64_t ocat_rounded_category(double y);

// The ocat response scan: the first row whose y is not an integer in 1 … R
// (a fraction, NaN or infinity included) fails with InvalidParameter
//   "Ocat requires y to be a whole number from 1 to {R}; got y={y} at row {i}".
Status check_ocat_response(const Vector& y, u64 n_categories);

// The cut points between categories are placed by the rows on either side of
// them: with every row of positive weight in one category there is no side
// to place them by, and the fit would run into an unbounded search.  Refused
// with InvalidParameter "Ocat needs responses in at least two categories to
// place its cut points; every y of positive weight is {y}".
Status check_ocat_categories_present(const Vector& y, const std::optional<Vector>& prior_weights);

// Data-driven starting cut-point parameters θ₁ … θ_{R−2}: from category
// counts (each starting at 1) the cumulative proportions Cₖ (clamped to
// [1e-9, 1 − 1e-9]) give cut points a₁ = −1, aₖ = logit Cₖ − logit C₁ − 1,
// and θⱼ = ln max(a_{j+1} − aⱼ, 0.01).  Non-finite responses are not counted.
// Requires R ≥ 3 (internal fault otherwise).
Vector ocat_start_theta(const Vector& y, u64 n_categories);

// Start values of the quantile (extended log-F) path.
struct QuantileStart {
  Vector beta_start;        // the penalised least-squares fit shifted by the τ-quantile of its residuals
  double sigma = 0.0;       // σ_eff
  double lambda = 0.0;      // λ_eff
  double data_scale = 1.0;  // the data's own scale (quantile_data_scale), in the units of y
};

// The scale of a quantile fit's data, in the units of y and proportional to
// them: the root mean square of the warm start's residuals `resid`, floored
// at a thousandth of the spread of y about its mean (the standard deviation
// with divisor n) so that a fit that reproduces y exactly still has a width.
// A response whose values are all equal (and finite) has no spread and
// residuals of rounding alone: 1e-7·|y|, so that its fit is its value to
// 1e-7.  When the scale is not finite, a thousandth of the largest finite
// |yᵢ|; 1e-3 for a response of zeros.  resid has the length of y, at least
// 1.
double quantile_data_scale(const Vector& y, const Vector& resid);

// A = XᵀX + Σⱼ Sⱼ, β₀ = A⁻¹Xᵀy (factored with 1e-12 of each diagonal entry
// added, and refined against A itself),
// residuals r = y − Xβ₀, q the residual at index round((n − 1)τ) of the
// residuals sorted ascending (a stable sort with NaN last), β_start =
// β₀ + A⁻¹Xᵀ(q·1), data_scale = quantile_data_scale(y, r) (the root mean
// square √v of r unless that is floored).  σ_eff = σ when σ > 0, else
// (√(2π)·data_scale·0.05/ln 4)·max(1/((1 − τ)·4τ), 1); λ_eff = λ when λ > 0,
// else σ_eff.  So the calibrated width is proportional to the data's units.
// Prior weights play no part.
// Errors: SingularSystem "ELF warm-start Cholesky: {LAPACK text}".
// Requires n ≥ 1 and X with n rows (internal faults otherwise).
Result<QuantileStart> quantile_start(const Matrix& x, const Vector& y, const std::vector<Matrix>& penalties,
                                     double tau, double sigma, double lambda);

}  // namespace quarn
