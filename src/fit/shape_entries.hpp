// The fit entries of the five families whose models carry shape or quantile
// parameters: negative binomial, scaled t, Tweedie, ordered categorical and
// the extended log-F quantile loss.  Each takes the family value built with
// its starting shape values (θ; ν and σ²; p, φ and whether p is estimated;
// R with thresholds; τ, σ and λ), checks the data and those values in a fixed
// order, and runs the family's fit path.
//
// Checks, in this order (every failure is InvalidParameter):
//   1. the lengths of y and of the prior weights (fit/input_checks.hpp);
//   2. the family's own starting values:
//        NegBin  "NegBin overdispersion init_theta must be a positive finite scalar (small θ → high
//                 variance, large θ → Poisson limit); got init_theta={}"
//        TDist   first a finite response whose standard deviation's square overflows (the
//                default init_sigma2 is that square): "scat/TDist fit: the squares of y
//                overflow the double range: y's spread is {sd}, and the scale σ² and the
//                covariance of the coefficients move with its square, beyond the largest
//                double; rescale y (divide it by a power of ten)", then
//                "scat/TDist degrees-of-freedom init_nu must be > 3 (min.df); got init_nu={}"
//                "scat/TDist scale init_sigma2 must be a positive finite scalar; got init_sigma2={}"
//        Tweedie "Tweedie variance power must be in (1, 2) — strict interior (p=1 → Poisson, p=2 →
//                 Gamma — use those families directly); got init_p={}"
//                "Tweedie dispersion init_phi must be a positive finite scalar; got init_phi={}"
//        Ocat    "Ocat requires n_cats ≥ 3 (≤ 2 levels collapses to Bernoulli — use bernoulli_logit
//                 instead); got n_cats={}", then the category scan (fit/shape_starts.hpp), then
//                "Ocat init_theta length must equal n_cats - 2 = {} (log-gap thresholds between
//                 adjacent categories above the first); got {}"
//        Elf     "Quantile (ELF) tau must be in the open interval (0, 1) — 0/1 are degenerate (point
//                 mass at min/max); got tau={}", then
//                "Quantile (ELF) needs at least one observation; got n=0"
//   3. the response and the prior weights: y ≥ 0 for NegBin ("NegBin") and Tweedie ("Tweedie");
//      every family requires finite y and finite prior weights ≥ 0 (labels "scat/TDist", "ELF";
//      ocat's category scan refuses non-finite y itself), at least one row and, with prior
//      weights, a positive one; NegBin and Tweedie need a positive y among the rows of positive
//      weight; NegBin, scaled t and Tweedie refuse prior weights averaging below the rounding
//      unit (check_prior_weight_size); NegBin refuses a response whose variance μ + μ²/θ
//      overflows for the smallest θ its search may reach, "NegBin: y={y} at row {i} is too
//      large for the negative binomial variance μ + μ²/θ: at a mean that size it exceeds the
//      double range for the smallest θ the search may reach (e^-10), as it does for every
//      response above {bound}", and a count 2^52 times the others' mean (check_outlying_count);
//      NegBin, scaled t and Tweedie refuse fewer rows of positive weight than the model's
//      unpenalised coefficients (check_rows_cover_null_space); a fit whose working memory for its n, p, penalties and shape parameters (an
//      Ocat's r − 2 cut points) exceeds what can be allocated is refused (fit/input_checks.hpp).
// Then the Fellner-Schall refusal of the path, and the fit.  A scaled-t start
// at which the inner fit does not converge (a σ² far below the spread of y,
// say) is refused with "scat/TDist: the inner fit does not converge at the
// start nu={}, sigma2={} ({error}); start nearer the data, e.g. at
// the defaults" (the start in shortest round-trip form, 1e+300 for 1e300);
// at the default start (ν = 5, σ² from the data) the message names it
// "the default start nu=5, sigma2={s²}" and ends with the error (nu and
// sigma2 are the start's names as fit's caller gives them).  A scaled-t fit
// whose σ², a normal double in the standardised units, is not one in the
// units of y is refused as the overflow above is, with "underflow" and
// "below the smallest normal double; rescale y (multiply it by a power of
// ten)".
#pragma once

#include <optional>

#include "core/error.hpp"
#include "core/types.hpp"
#include "design/design.hpp"
#include "family/shape_families.hpp"
#include "outer/fitted_gam.hpp"

namespace quarn {

// Negative binomial (log link): ρ by Newton steps with θ by a profile search;
// scale = θ̂, vcov = H⁻¹ (the working weights already hold θ), shape_params [ln θ̂].
Result<FittedGam> fit_family(const NegBin& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights);
// Where the scaled-t search starts σ²: at the family value's σ² (the
// caller's start, in the units of y), or at the square of the scale the path
// standardises y by (σ² = 1 in the standardised units; the default).
enum class TDistScaleStart { Given, OfData };

// Scaled t (identity link), joint Newton over [ρ, ln σ², ln(ν − 3)] on
// y' = (y − c)/s (c and s the robust location and scale of
// tdist_response_units), mapped back to the caller's units: β by s and the
// intercept by c, vcov and σ² by s², λ by 1/s², the REML value by
// (Σ prior weights − Mp)·log s.  With TDistScaleStart::OfData the family
// value's σ² is not read.
Result<FittedGam> fit_family(const TDist& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights,
                             TDistScaleStart scale_start = TDistScaleStart::Given);
// Tweedie (log link), joint Newton over [ρ, ln φ] or [ρ, ln φ, ln((p − 1)/(2 − p))]
// when `profile_p` is set.
Result<FittedGam> fit_family(const Tweedie& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights);
// Ordered categorical (identity link), joint Newton over [ρ, θ₁ … θ_{R−2}];
// all-zero thresholds are replaced by data-driven starts.
Result<FittedGam> fit_family(const Ocat& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights);
// Extended log-F quantile loss (identity link): ρ by damped Newton on the ELF score.
Result<FittedGam> fit_family(const Elf& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights);

}  // namespace quarn
