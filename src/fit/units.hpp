// The units a plain fit works in.
//
// For the families with an estimated dispersion, multiplying every prior
// weight by c > 0 describes the same model (the dispersion and λ move by c),
// and for the Gaussian, Gamma and inverse Gaussian families multiplying the
// response by c does as well (β, the dispersion and λ move by fixed powers
// of c).  So the fit entries hand the fit path weights divided by c_w, their
// mean over the rows of positive weight, and a response divided by c_y, its
// size (its spread for the Gaussian, its mean for Gamma and inverse
// Gaussian), and move the fitted model back: the same data in other units
// then give the same normalised problem up to rounding, and
// the search, its bounds, tolerances and floors see data of one size
// whatever the units.
//
// With k_D the power of c_y by which the deviance moves (Gaussian 2, Gamma 0,
// inverse Gaussian −1) and k_β that of the coefficients under the link
// (identity 1, log 0 apart from the intercept, which moves by log c_y,
// inverse −1):
//   λ      · c_w · c_y^(k_D − 2k_β)        (ρ by the logarithm)
//   scale  · c_w · c_y^(k_D)
//   β      · c_y^(k_β)  (log link: β₀ + log c_y)
//   vcov   · c_y^(2k_β)
//   edf, fitted values and intervals: unchanged
//   reml_value + (n₊/2)·log c_w + κ·log c_y, κ the shift of the family's
//          criterion under the response scaling (exact for the families whose
//          dispersion is Dp/(n₊ − Mp); the Gamma criterion in the units of the
//          normalised weights), n₊ the rows with positive prior weight.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/types.hpp"
#include "family/families.hpp"
#include "outer/fitted_gam.hpp"

namespace quarn {

struct FitUnits {
  double weight_log = 0.0;    // log c_w
  double response_log = 0.0;  // log c_y
  double weight = 1.0;        // c_w
  double response = 1.0;      // c_y
  int deviance_power = 0;     // k_D
  int coefficient_power = 0;  // k_β
  double reml_shift = 0.0;    // added to the criterion value
};

// How the response may be rescaled for a family (none for the families whose
// response scale is part of the model).
struct ResponseScaling {
  bool allowed = false;
  bool by_spread = false;  // Gaussian: by the spread of y; else by its mean
  int deviance_power = 0;          // k_D
  int coefficient_power = 0;       // k_β
  double saturated_per_row = 0.0;  // −Σ saturated terms: shift per row and per log c_y
};

ResponseScaling response_scaling(const Gaussian&);
ResponseScaling response_scaling(const GammaInverse&);
ResponseScaling response_scaling(const GammaLog&);
ResponseScaling response_scaling(const InverseGaussian&);
template <class F>
ResponseScaling response_scaling(const F&) {
  return {};
}

// Chooses the factors for a fit of `y` (n entries) with the given prior
// weights, divides y and the weights by them in place, and returns them.
// `weights_scalable`: the family estimates its dispersion.  `null_space_dim`
// and the row count with positive weight enter the criterion's shift.
FitUnits normalise_units(Vector& y, std::optional<Vector>& prior_weights, bool weights_scalable,
                         const ResponseScaling& response, u64 null_space_dim);

// Moves a model fitted in the normalised units back to the caller's.  A
// criterion value of exactly `skip_reml` (the infeasible-point placeholder)
// and the value of a Fellner-Schall fit (`fellner_schall`) stay as they are.
void restore_units(FittedGam& model, const FitUnits& units, bool fellner_schall, double skip_reml);

// The dispersion and the covariance of a family whose deviance moves with
// the square of the response's units (the Gaussian) move with c_y²: for a y
// whose spread is beyond about 1.3e154 (or below 1.5e-154), a model fitted in
// the normalised units can leave the range of doubles when moved back,
// although the fit itself, done in those units, is sound.  Such a model
// cannot be written in the caller's units, so it is refused when
//   - `fitted_scale` (the dispersion in the normalised units) is a normal
//     double, `restored`'s is not, and neither is the response's share of the
//     move, fitted_scale·c_y·c_y (without the weights' c_w); or
//   - the covariance was finite in the normalised units
//     (`fitted_vcov_finite`) and `restored`'s is not;
// with InvalidParameter "{label} fit: the squares of y overflow the double
// range: y's spread is {c_y}, and the dispersion (scale) and the covariance
// of the coefficients move with its square, beyond the largest double;
// rescale y (divide it by a power of ten)", or with "underflow", "below the
// smallest normal double" and "multiply it by" when the dispersion falls
// below the range (c_y in exponent form, three decimals).  Other families
// pass, and so does a dispersion moved out of range by the weights alone (the
// model then reports converged = false, see settle_convergence).
Status check_restored_scale(std::string_view label, const FitUnits& units, double fitted_scale,
                            bool fitted_vcov_finite, const FittedGam& restored);

}  // namespace quarn
