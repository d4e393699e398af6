#include "gamlss/gaulss.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "core/interrupt.hpp"
#include "design/additive.hpp"
#include "gamlss/data_checks.hpp"
#include "design/rows.hpp"
#include "fit/entries.hpp"
#include "fit/input_checks.hpp"
#include "fit/standard_columns.hpp"

namespace quarn {

namespace {

// −E[log |Z|] for a standard normal Z.
constexpr double kLogAbsNormalOffset = 0.6351814227307389;

// One Gaussian REML fit of `design`, its parametric columns in standard
// units (fit/standard_columns.hpp).
Result<FittedGam> gaussian_design_fit(Design design, const Matrix& x, Vector response, std::optional<Vector> weights) {
  return fit_in_standard_columns(std::move(design), [&](Design d) {
    return fit_family(gaussian_identity(), std::move(d), static_cast<u64>(x.rows()), std::move(response),
                      std::move(weights));
  });
}

// The names of the two predictors' designs in their messages.
constexpr const char* kMeanModel = "fit_gaulss (mu terms)";
constexpr const char* kSigmaModel = "fit_gaulss (sigma terms)";

// One Gaussian REML fit of a freshly built design of `terms`, whose
// unpenalised columns were tested when its first design was built.
Result<FittedGam> gaussian_block_fit(const std::vector<TermSpec>& terms, const Matrix& x, Vector response,
                                     std::optional<Vector> weights) {
  QUARN_TRY(Design design, build_additive_design(terms, x));
  return gaussian_design_fit(std::move(design), x, std::move(response), std::move(weights));
}

}  // namespace

Result<Vector> block_linear_predictor(const FittedGam& fit, const Matrix& x) {
  QUARN_TRY(const Matrix rows, predictor_design_rows(fit.predictor, x));
  QUARN_CHECK(rows.cols() == fit.beta.size(), "block_linear_predictor: design width differs from the coefficients");
  return Vector(rows * fit.beta);
}

Result<GaulssFit> fit_gaulss_model(const std::vector<TermSpec>& mu_terms, const std::vector<TermSpec>& sigma_terms,
                                   const Matrix& x, const Vector& y, u64 max_iter, double tol) {
  if (y.size() == 0) return QuarnError::invalid_parameter("gaulss: empty response");
  QUARN_TRY_STATUS(check_finite_data("gaulss", x, y));
  QUARN_TRY_STATUS(check_squared_spread("gaulss", y));
  QUARN_TRY_STATUS(check_lengths(static_cast<u64>(x.rows()), y, std::nullopt));
  const Index n = y.size();
  const double mean = y.mean();
  const double spread = std::sqrt((y.array() - mean).square().sum() / static_cast<double>(n));
  QUARN_TRY_STATUS(check_moments_finite("gaulss", y, mean, spread));
  const double floor = 0.001 * (spread > 1e-12 ? spread : 1e-12);

  // Both designs first: a predictor with more coefficients than rows can
  // interpolate (its block's σ then collapses) and is refused before any fit.
  QUARN_TRY(Design mean_design, build_additive_design(mu_terms, x, kMeanModel));
  QUARN_TRY(Design sigma_design, build_additive_design(sigma_terms, x, kSigmaModel));
  QUARN_TRY_STATUS(check_block_rows("gaulss", "mu", mean_design.x.cols(), n));
  QUARN_TRY_STATUS(check_block_rows("gaulss", "sigma", sigma_design.x.cols(), n));
  QUARN_TRY_STATUS(check_fit_memory(
      "gaulss fit", FitWork::Gaulss,
      {static_cast<u64>(n), static_cast<u64>(std::max(mean_design.x.cols(), sigma_design.x.cols())),
       std::max(mean_design.penalties.size(), sigma_design.penalties.size())}));

  QUARN_TRY(FittedGam mean_fit, gaussian_design_fit(std::move(mean_design), x, y, std::nullopt));
  QUARN_TRY(Vector mu, block_linear_predictor(mean_fit, x));
  QUARN_CHECK(mu.size() == n, "gaulss: mean predictor length differs from n");
  Vector z(n);
  for (Index i = 0; i < n; ++i) {
    const double r = std::fabs(y[i] - mu[i]);
    z[i] = std::log(r > floor ? r : floor) + kLogAbsNormalOffset;  // a NaN residual meets the floor
  }
  QUARN_TRY(FittedGam sigma_fit, gaussian_design_fit(std::move(sigma_design), x, std::move(z), std::nullopt));
  QUARN_TRY(Vector eta_sigma, block_linear_predictor(sigma_fit, x));

  GaulssFit out;
  bool converged = false;
  u64 passes = 0;
  while (passes < max_iter) {
    if (check_interrupt()) return QuarnError::interrupted();
    const Vector previous = eta_sigma;
    const Vector w = (-2.0 * eta_sigma.array()).exp();
    QUARN_TRY(mean_fit, gaussian_block_fit(mu_terms, x, y, w));
    QUARN_TRY(mu, block_linear_predictor(mean_fit, x));
    Vector t(n);
    for (Index i = 0; i < n; ++i) {
      const double r = y[i] - mu[i];
      t[i] = (r * r / std::exp(2.0 * previous[i]) - 1.0) * 0.5 + previous[i];
    }
    QUARN_TRY(sigma_fit, gaussian_block_fit(sigma_terms, x, std::move(t), std::nullopt));
    QUARN_TRY(eta_sigma, block_linear_predictor(sigma_fit, x));
    ++passes;
    // The largest change of η_σ; a NaN anywhere makes it NaN, which never
    // passes the test below.
    double change = 0.0;
    for (Index i = 0; i < n; ++i) {
      const double diff = std::fabs(eta_sigma[i] - previous[i]);
      if (std::isnan(diff)) {
        change = diff;
        break;
      }
      if (diff > change) change = diff;
    }
    if (tol > change) {
      converged = mean_fit.converged && sigma_fit.converged && mu.allFinite() && eta_sigma.allFinite();
      break;
    }
  }
  out.mean = std::move(mean_fit);
  out.log_sigma = std::move(sigma_fit);
  out.passes = passes;
  out.converged = converged;
  return out;
}

}  // namespace quarn
