// The Gaussian location-scale model: y_i ~ N(μ_i, σ_i²) with μ = η_μ and
// log σ = η_σ, each an additive predictor of its own term list, fitted by
// alternating two Gaussian REML fits (orthogonal alternating Fisher scoring):
//   - the mean block on y with prior weights exp(−2 η_σ);
//   - the log-σ block, unweighted, on the working response
//       t_i = ((y_i − μ_i)² / exp(2 η_σ,i) − 1)·½ + η_σ,i.
// The start is an unweighted mean fit and a log-σ fit of
//   z_i = log(max(|y_i − μ_i|, 0.001·s_y)) + 0.6351814227307389
// (s_y the standard deviation of y with divisor n, or 1e-15·max|y| for a
// constant y; the offset is −E log|Z| for a standard normal Z).  Each pass
// moves η_σ by a fraction of the log-σ fit's full step: 1 while the passes
// converge, less where the full steps turn back on themselves (which can
// cycle for ever), and never more than 2 at any row; the mean block's
// weights are formed relative to the largest, so that none overflows as σ
// nears 0 at some rows.  A fit in y·c is the fit in y moved by c.  Every fit of either block runs on its parametric
// columns centred and scaled, and its model is moved back to the caller's
// columns (fit/standard_columns.hpp).
#pragma once

#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "core/types.hpp"
#include "outer/fitted_gam.hpp"

namespace quarn {

struct GaulssFit {
  FittedGam mean;       // the latest mean-block fit
  FittedGam log_sigma;  // the latest log-σ-block fit
  u64 passes = 0;       // alternating passes made
  bool converged = false;
};

// The linear predictor of a fitted block at the rows of x: the design rows
// its predictor rebuilds times its coefficients, or the rows' error.
Result<Vector> block_linear_predictor(const FittedGam& fit, const Matrix& x);

// Checks, in this order (InvalidParameter): y empty "gaulss: empty response";
// a non-finite y "gaulss: y must be finite; got y={y} at row {i}"; a
// non-finite x "gaulss: x must be finite; got x={v} at row {i}, column {j}";
// then check_squared_spread, the row counts, and check_moments_finite on the
// mean and spread of y (gamlss/data_checks.hpp).  Then both designs, and a fit
// whose working memory exceeds what can be allocated (fit/input_checks.hpp,
// FitWork::Gaulss): "gaulss fit needs about {bytes} bytes of working memory
// (n={n}, p={p}); only {limit} bytes can be allocated", p the wider block's
// coefficients.
// Then the start fits and up to max_iter passes; a pass ends the loop when
// the largest change of η_σ over the rows by its full step is below tol (a
// NaN change never is), with converged = both latest fits converged and
// every μ and η_σ finite; reaching max_iter gives converged = false (max_iter = 0 returns
// the start fits).  Any design, fit or row error ends the call unchanged
// (dependent unpenalised columns of a predictor are named for the model
// "fit_gaulss (mu terms)" or "fit_gaulss (sigma terms)",
// design/identifiability.hpp);
// an interruption (core/interrupt.hpp), checked before each pass and inside
// the Gaussian fits, ends it with QuarnError::interrupted().
Result<GaulssFit> fit_gaulss_model(const std::vector<TermSpec>& mu_terms, const std::vector<TermSpec>& sigma_terms,
                                   const Matrix& x, const Vector& y, u64 max_iter, double tol);

}  // namespace quarn
