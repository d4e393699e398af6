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

// The smallest fraction of a log-σ step the passes take, and the largest
// change of log σ at any row in one pass (a factor e² of σ).
constexpr double kMinRelax = 1.0 / 64.0;
constexpr double kMaxLogSigmaStep = 2.0;

// The mean block's prior weights exp(−2 η_σ), divided by their largest: the
// Gaussian fit does not depend on the weights' common factor, and these
// cannot overflow however small σ becomes at some rows.
Vector relative_weights(const Vector& eta_sigma) {
  const double lowest = eta_sigma.minCoeff();
  return (-2.0 * (eta_sigma.array() - lowest)).exp().matrix();
}

// The log-σ block's working response
//   t_i = ((y_i − μ_i)² / exp(2 η_σ,i) − 1)·½ + η_σ,i,
// with the ratio formed as exp(2(log|y_i − μ_i| − η_σ,i)), which neither
// overflows nor gives 0·inf where σ_i is tiny.
Vector working_response(const Vector& y, const Vector& mu, const Vector& eta_sigma) {
  Vector t(y.size());
  for (Index i = 0; i < y.size(); ++i) {
    const double r = std::fabs(y[i] - mu[i]);
    const double ratio = r > 0.0 ? std::exp(2.0 * (std::log(r) - eta_sigma[i])) : 0.0;
    t[i] = (ratio - 1.0) * 0.5 + eta_sigma[i];
  }
  return t;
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
  // The floor of the start's absolute residuals, in the units of y: a
  // thousandth of its spread, or for a constant y a rounding unit of its size.
  const double size = y.cwiseAbs().maxCoeff();
  const double floor = spread > 0.0 ? 0.001 * spread : (size > 0.0 ? 1e-15 * size : 1e-15);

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
  // Each pass takes the fraction `relax` of the log-σ block's full step.
  // The passes are a fixed-point iteration; where its multiplier along the
  // step is negative the full steps turn back on themselves and can cycle
  // for ever.  With q the projection of this step on the previous one
  // (relative to the previous one's length) and a the fraction of that one
  // taken, the multiplier of the full step is m = 1 + (q − 1)/a, and the
  // fraction 1/(1 − m) = a/(1 − q) removes it.  A converging alternation has q near 0 and keeps full steps;
  // steps growing in one direction (q ≥ 1) take full steps again.  No pass
  // moves log σ by more than kMaxLogSigmaStep at any row.  Convergence is
  // judged on the full step, whose fit is the one returned; passes that stop
  // at max_iter return the latest log-σ fit with the coefficients they hold
  // (beta_sigma, of which η_σ is the linear predictor).
  double relax = 1.0;
  double taken = 1.0;
  Vector previous_step;
  Vector beta_sigma = sigma_fit.beta;
  bool settled = false;
  while (passes < max_iter) {
    if (check_interrupt()) return QuarnError::interrupted();
    const Vector previous = eta_sigma;
    QUARN_TRY(mean_fit, gaussian_block_fit(mu_terms, x, y, relative_weights(previous)));
    QUARN_TRY(mu, block_linear_predictor(mean_fit, x));
    QUARN_TRY(sigma_fit, gaussian_block_fit(sigma_terms, x, working_response(y, mu, previous), std::nullopt));
    QUARN_TRY(const Vector target, block_linear_predictor(sigma_fit, x));
    ++passes;
    const Vector step = target - previous;
    // The largest change of η_σ of the full step; a NaN anywhere makes it
    // NaN, which never passes the test below.
    double change = 0.0;
    for (Index i = 0; i < n; ++i) {
      const double diff = std::fabs(step[i]);
      if (std::isnan(diff)) {
        change = diff;
        break;
      }
      if (diff > change) change = diff;
    }
    if (tol > change) {
      eta_sigma = target;
      settled = true;
      converged = mean_fit.converged && sigma_fit.converged && mu.allFinite() && eta_sigma.allFinite();
      break;
    }
    if (previous_step.size() == n && std::isfinite(change)) {
      const double length = previous_step.squaredNorm();
      const double q = length > 0.0 ? step.dot(previous_step) / length : 0.0;
      relax = q < 1.0 ? std::clamp(taken / (1.0 - q), kMinRelax, 1.0) : 1.0;
    }
    previous_step = step;
    taken = change > kMaxLogSigmaStep ? std::min(relax, kMaxLogSigmaStep / change) : relax;
    eta_sigma = previous + taken * step;
    QUARN_CHECK(beta_sigma.size() == sigma_fit.beta.size(), "gaulss: log-sigma coefficients changed in number");
    beta_sigma += taken * (sigma_fit.beta - beta_sigma);
  }
  if (!settled && passes > 0) sigma_fit.beta = beta_sigma;
  out.mean = std::move(mean_fit);
  out.log_sigma = std::move(sigma_fit);
  out.passes = passes;
  out.converged = converged;
  return out;
}

}  // namespace quarn
