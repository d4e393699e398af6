/*
 * Packs the end state of a smoothing search and its last inner fit into a FittedGam. For fits with
 * shape parameters, assemble_shape_fit computes the summaries, gathers them in a FitTail and
 * passes that to assemble_fitted_gam, which fills the model. Two closing steps then pull the total
 * edf into range and withdraw convergence from a model with non-finite numbers. The Pearson scale
 * and the null-space test are separate helpers that touch no model.
 */
#include "outer/assemble.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "core/fault.hpp"
#include "outer/summaries.hpp"

namespace quarn {

// Sums w(y − m)²/V(m) and divides by observed rows minus edf_total. With Linear variance, y = 3, m
// = 2 and w = 1 add 1/2.
double pearson_scale(const PearsonScaleInput& rule, const Vector& y, const std::optional<Vector>& prior_weights,
                     const Vector& mu, u64 n, double edf_total, u64 null_space_dim) {
  const Index count = static_cast<Index>(n);
  QUARN_CHECK(y.size() >= count && mu.size() >= count, "pearson_scale: response or means shorter than n");
  QUARN_CHECK(!prior_weights || prior_weights->size() >= count, "pearson_scale: prior weights shorter than n");
  double sum = 0.0;
  u64 observed = 0;  // rows with positive prior weight
  for (Index i = 0; i < count; ++i) {
    // The negated test also skips a NaN weight; a skipped row adds to neither the sum nor the
    // residual degrees of freedom.
    if (prior_weights && !((*prior_weights)[i] > 0.0)) continue;
    ++observed;
    const double m = mu[i] > rule.floor ? mu[i] : rule.floor;  // NaN gives the floor
    double v = 0.0;
    switch (rule.variance) {
      case PearsonVariance::Cube:
        v = m * m * m;
        break;
      case PearsonVariance::Square:
        v = m * m;
        break;
      case PearsonVariance::Linear:
        v = m;
        break;
      case PearsonVariance::Binomial: {
        // The cap keeps 1 − c above zero, so a mean of 1 does not divide by zero. The residual
        // below still uses the uncapped m.
        const double c = m < 0.999999999999999 ? m : 0.999999999999999;
        v = c * (1.0 - c);
        break;
      }
    }
    const double w = prior_weights ? (*prior_weights)[i] : 1.0;
    const double r = y[i] - m;
    sum += w * r * r / v;
  }
  const double resid_df = static_cast<double>(observed) - edf_total;
  // Written as a negation so that a NaN edf_total also returns NaN.
  if (!(resid_df > 0.0) || observed <= null_space_dim) return std::numeric_limits<double>::quiet_NaN();
  return sum / resid_df;
}

bool fitted_model_finite(const FittedGam& model) {
  return model.beta.allFinite() && model.rho.allFinite() && model.lambda.allFinite() && std::isfinite(model.scale) &&
         std::isfinite(model.edf_total) && model.edf_per_term.allFinite() && model.vcov.allFinite();
}

bool edf_covers_null_space(double edf_total, u64 null_space_dim) {
  const double mp = static_cast<double>(null_space_dim);
  // Allows a 0.1% shortfall: for a dimension of 4 the bound is 3.996. A NaN edf gives false.
  return edf_total >= mp * (1.0 - 1e-3);
}

// Clamps edf_total to [0, p]; only an excursion beyond the slack, which scales with p, also clears
// converged.
void keep_edf_in_range(FittedGam& model) {
  const double p = static_cast<double>(model.beta.size());
  const double edf = model.edf_total;
  if (!(edf < 0.0 || edf > p)) return;  // in range, or NaN (no finite model)
  if (edf < -kEdfRangeSlack * p || edf > p + kEdfRangeSlack * p) model.converged = false;
  model.edf_total = edf < 0.0 ? 0.0 : p;
}

// Can only clear the flag, never set it.
void settle_convergence(FittedGam& model) { model.converged = model.converged && fitted_model_finite(model); }

FittedGam assemble_fitted_gam(Predictor predictor, FitTail tail) {
  const Index m = static_cast<Index>(tail.smoothing_count);
  QUARN_CHECK(tail.search.x.size() >= m, "assemble_fitted_gam: final point shorter than the smoothing parameters");
  FittedGam model;
  model.beta = std::move(tail.final_fit.beta);
  model.rho = tail.search.x.head(m);
  model.lambda.resize(m);
  // A rho above about 709.8 overflows to infinity, which settle_convergence then turns into
  // converged = false.
  for (Index j = 0; j < m; ++j) model.lambda[j] = std::exp(model.rho[j]);
  model.scale = tail.scale;
  model.edf_total = tail.edf_total;
  model.edf_per_term = std::move(tail.edf_per_term);
  model.n = tail.n;
  model.n_iters = tail.search.iterations;
  model.converged = tail.converged;
  model.reml_value = tail.search.score;
  model.predictor = std::move(predictor);
  model.vcov = std::move(tail.vcov);
  model.link_kind = tail.link;
  model.shape_params = std::move(tail.shape_params);
  model.stats = tail.stats;
  keep_edf_in_range(model);
  // Runs last because it checks the fields as finally stored.
  settle_convergence(model);
  return model;
}

FittedGam assemble_shape_fit(Predictor predictor, OuterResult search, InnerFit fit, const ShapeTailInputs& in) {
  const Index m = static_cast<Index>(in.smoothing_count);
  QUARN_CHECK(search.x.size() >= m, "assemble_shape_fit: final point shorter than the smoothing parameters");
  const Vector rho = search.x.head(m);
  FitTail tail;
  // The summaries read fit, so they must come before it is moved into the tail.
  tail.edf_total = compute_edf_total(*in.x, fit.working_weights, fit);
  tail.scale = in.scale;
  tail.vcov = compute_vcov(fit, in.vcov_scale);
  tail.edf_per_term = compute_edf_per_term(*in.penalties, in.smoothing_count, rho, static_cast<u64>(in.x->cols()), fit);
  // Shape parameters follow the m smoothing parameters: with 5 entries and m = 3, the last 2 are
  // kept.
  if (in.keep_shape) tail.shape_params = search.x.tail(search.x.size() - m);
  tail.converged = search.converged && fit.converged;
  tail.smoothing_count = in.smoothing_count;
  tail.link = in.link;
  tail.stats = in.stats;
  tail.n = in.n;
  tail.final_fit = std::move(fit);
  tail.search = std::move(search);
  return assemble_fitted_gam(std::move(predictor), std::move(tail));
}

}  // namespace quarn
