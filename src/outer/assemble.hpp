// The last step of every fit path: the dispersion rules and the filling of
// the fifteen fields of a FittedGam from the search's outcome and the final
// inner fit.
#pragma once

#include <optional>
#include <vector>

#include "core/records.hpp"
#include "core/types.hpp"
#include "design/predictor.hpp"
#include "inner/pirls.hpp"
#include "outer/fitted_gam.hpp"
#include "outer/options.hpp"

namespace quarn {

// The variance function of the Pearson dispersion estimate, by family.
enum class PearsonVariance {
  Cube,      // inverse Gaussian: V(m) = m³
  Square,    // Gamma, both links: V(m) = m²
  Linear,    // quasi-Poisson: V(m) = m
  Binomial,  // quasi-binomial: V(m) = c(1 − c), c = min(m, 0.999999999999999)
};

// What the Pearson rule of an estimated-dispersion path needs besides the
// final fit: the variance function and the floor of the means (1e-300, or
// 1e-15 for the quasi-binomial path).  The response and prior weights are
// those of the path's problem record.
struct PearsonScaleInput {
  PearsonVariance variance = PearsonVariance::Linear;
  double floor = 1e-300;
};

// Σᵢ wᵢ(yᵢ − mᵢ)²/V(mᵢ) / (n₊ − edf_total) with mᵢ = max(μᵢ, floor) (a NaN μᵢ
// giving the floor), wᵢ the prior weight (1 when absent) and n₊ the number of
// the first n rows whose prior weight is positive (rows of weight 0 are no
// observations); NaN when n₊ − edf_total ≤ 0 (or is NaN) or n₊ ≤ Mp
// (`null_space_dim`: no observation beyond the unpenalised space).  y, μ and
// the weights need at least n entries.
double pearson_scale(const PearsonScaleInput& rule, const Vector& y, const std::optional<Vector>& prior_weights,
                     const Vector& mu, u64 n, double edf_total, u64 null_space_dim = 0);

// Everything a fit path has decided once its final inner fit is done.
struct FitTail {
  OuterResult search;       // the outcome of the search (its x holds ρ first)
  u64 smoothing_count = 0;  // M: ρ is the first M coordinates of search.x
  InnerFit final_fit;       // its β is moved into the model
  double scale = 1.0;
  double edf_total = 0.0;
  Vector edf_per_term;      // M entries
  Matrix vcov;              // p x p
  LinkKind link = LinkKind::Identity;
  bool converged = false;   // the path's verdict (search and final fit)
  Vector shape_params;      // empty on the plain and Gaussian paths
  FitStatsSnapshot stats;
  u64 n = 0;
};

// Fills the fifteen fields in one place: β from the final fit, ρ = the first
// M coordinates of the search's point, λ = exp(ρ) (no floor), n_iters and
// reml_value from the search, the predictor moved in, edf_total kept in
// [0, p] (keep_edf_in_range), `converged` = the tail's verdict settled by
// settle_convergence.  A search point shorter than
// M is an internal fault.
FittedGam assemble_fitted_gam(Predictor predictor, FitTail tail);

// edf_total = tr(H⁻¹XᵀWX) lies in [0, p] (the eigenvalues of H⁻¹XᵀWX lie in
// [0, 1]).  A computed value beyond that range by more than kEdfRangeSlack·p
// comes from a factor that does not hold H (a system singular in working
// precision): such a model is not converged.  Either way the value reported
// is brought back to the nearest end of [0, p], p = len(β); a NaN stays.
inline constexpr double kEdfRangeSlack = 1e-6;
void keep_edf_in_range(FittedGam& model);

// Whether every number of the model is finite: β, ρ, λ, scale, edf_total,
// edf_per_term and vcov.
bool fitted_model_finite(const FittedGam& model);

// The last word on `converged`, applied wherever a fit path or entry hands a
// model on (after any change of units): a model with a number that is not
// finite is never reported converged, whatever the search and the final fit
// said (a covariance or λ that overflows in the caller's units, a scale that
// does).
void settle_convergence(FittedGam& model);

// Whether edf_total leaves room for the model's Mp unpenalised directions.
// The eigenvalues of H⁻¹XᵀWX (H = XᵀWX + S) lie in [0, 1], and with XᵀWX
// positive definite exactly Mp of them, those of the penalties' common null
// space, are 1: edf_total ≥ Mp.  A total below Mp by more than 1e-3·Mp means
// the data's weights fell below what the factor of H resolves (counts of
// 1e-300 under a log link fall short by a third of Mp): the fit is not one of
// the data.  The slack covers the summaries' own mismatch: the factor comes
// from the inner solve's last accepted step and W from the means it ended
// at, which differ by that last step (up to some 1e-5·Mp at the inner
// tolerance; a model of parametric terms alone, Mp = p, shows it whole).
bool edf_covers_null_space(double edf_total, u64 null_space_dim);

// What the shape-family paths decide besides the search and the final fit.
struct ShapeTailInputs {
  const Matrix* x = nullptr;                       // the design matrix, n x p
  const std::vector<Matrix>* penalties = nullptr;  // the M penalties
  u64 smoothing_count = 0;                         // M
  double scale = 1.0;                              // the model's `scale`
  double vcov_scale = 1.0;                         // vcov = vcov_scale·H⁻¹
  LinkKind link = LinkKind::Identity;
  FitStatsSnapshot stats;
  u64 n = 0;
  bool keep_shape = true;  // shape_params = the search point after its first M coordinates
};

// The tail of a path whose final fit carries its working weights:
// edf_total = tr(H⁻¹XᵀWX), vcov, per-term edf, shape_params, converged =
// the search's verdict and the final fit's flag, then assemble_fitted_gam.
FittedGam assemble_shape_fit(Predictor predictor, OuterResult search, InnerFit fit, const ShapeTailInputs& in);

}  // namespace quarn
