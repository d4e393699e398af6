// The quantile (extended log-F) fit path: start values, the damped Newton
// search over ρ on the ELF score and the fitted model.
#pragma once

#include <optional>

#include "core/error.hpp"
#include "core/types.hpp"
#include "design/design.hpp"
#include "outer/fitted_gam.hpp"

namespace quarn {

// Fits the penalised ELF loss at quantile level τ, ρ chosen by the ELF
// score.  σ and λ are used when > 0; otherwise calibrated from the
// residuals of a penalised least-squares warm start (fit/shape_starts.hpp).
// In order: τ check ("Quantile (ELF) tau must be in the open interval (0, 1) —
// 0/1 are degenerate (point mass at min/max); got tau={}"), at least one
// observation ("Quantile (ELF) needs at least one observation; got n=0"), the
// finite-value checks of y and the weights (label "ELF"), the refusal of
// prior weights, which the ELF solve does not take ("Quantile (ELF) does not
// take prior weights"), a fit whose working memory exceeds what can be
// allocated ("ELF fit needs about {bytes} bytes of working memory (n={n},
// p={p}); only {limit} bytes can be allocated", fit/input_checks.hpp), the
// warm start
// (SingularSystem "ELF warm-start Cholesky: {}"), the Fellner-Schall refusal
// ("quantile (ELF)"), the search (ρ from 0 within ±30, grad_tol 5e-7,
// reml_tol 1e-7 unless the thread's tuning override replaces them), the final
// solve from the same start.  The fit runs on y/c, c the data's own scale
// (quantile_data_scale), and the model is moved back to the units of y.
// scale = σ_eff; vcov = the sandwich H⁻¹·Xᵀdiag(gᵢ²)X·H⁻¹ (gᵢ half the slope
// of observation i's loss at the fit), in the units of y; link Identity.
// y and the prior weights have n entries (checked by the entry).
Result<FittedGam> fit_quantile(Design design, u64 n, Vector y, std::optional<Vector> prior_weights, double tau,
                               double sigma, double lambda);

}  // namespace quarn
