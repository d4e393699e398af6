#include "fit/negbin_screen.hpp"

#include <cmath>

#include "core/constants.hpp"
#include "core/fault.hpp"
#include "core/linalg.hpp"
#include "family/negbin.hpp"
#include "outer/nan_math.hpp"
#include "score/envelope/penalty_log_det.hpp"
#include "score/shape/shape_families.hpp"

namespace quarn {
namespace {

constexpr double kTiny = 1e-300;

// Observed-information weight (prior weight included) and working response
// of the log-link negative binomial at μ: Fisher weight 1/(g′²V) = μ²/V with
// V = μ + μ²/θ, times α = (θ + y)/(θ + μ), the factor that the true
// variance derivative V′ = 1 + 2μ/θ gives.
struct Working {
  double w;
  double z;
};

Working working(double y, double mu, double eta, double theta, double prior, bool require_positive_alpha) {
  const double m = outer_math::nan_max(mu, kTiny);
  const double g = 1.0 / m;
  const double v = outer_math::nan_max(mu + mu * mu / theta, kTiny);
  const double w_fisher = 1.0 / (g * v * g);
  const double alpha = (theta + y) / (theta + mu);
  if (!require_positive_alpha || (std::isfinite(alpha) && alpha > 0.0)) {
    return {w_fisher * prior * alpha, eta + g * (y - mu) / alpha};
  }
  return {w_fisher * prior, eta + g * (y - mu)};
}

double unit_deviance(double y, double mu, double theta) {
  return negbin_log(theta).unit_deviance(y, outer_math::nan_max(mu, kTiny));
}

}  // namespace

std::optional<double> negbin_no_refresh_score(const NegBinScreenData& data, const NegBinScreenPoint& point,
                                              const Vector& x_trial, double saturated_loglik) {
  const std::vector<Matrix>& penalties = *data.penalties;
  const Matrix& x = *data.x;
  const Vector& y = *data.y;
  const std::optional<Vector>& prior = *data.prior_weights;
  const Index k = static_cast<Index>(penalties.size());
  const Index n = x.rows();
  const Index p = x.cols();
  QUARN_CHECK(x_trial.size() == k + 1, "negbin_no_refresh_score: trial point is not [ρ, ln θ]");
  QUARN_CHECK(point.lambda->size() == k && point.beta->size() == p && point.dbeta_drho->rows() == p &&
                  point.dbeta_drho->cols() == k,
              "negbin_no_refresh_score: stored point does not match the problem");
  QUARN_CHECK(y.size() == n && (!prior || prior->size() == n), "negbin_no_refresh_score: response length differs from n");
  QUARN_CHECK(data.penalty_ranks->size() == static_cast<std::size_t>(k) &&
                  data.penalty_log_dets->size() == static_cast<std::size_t>(k),
              "negbin_no_refresh_score: penalty ranks or log-determinants do not match the penalties");

  // 1. First-order prediction of the coefficients at the trial's ρ.
  Vector beta0 = *point.beta;
  for (Index j = 0; j < k; ++j) {
    const double step = std::log(outer_math::nan_max(std::exp(x_trial[j]), kTiny) /
                                 outer_math::nan_max((*point.lambda)[j], kTiny));
    if (!std::isfinite(step)) return std::nullopt;
    beta0 += step * point.dbeta_drho->col(j);
  }
  if (!beta0.allFinite()) return std::nullopt;

  // 2–3. Working quantities at β₀.
  const double theta = std::exp(x_trial[k]);
  const Vector eta0 = x * beta0;
  Vector w(n), wz(n);
  for (Index i = 0; i < n; ++i) {
    if (!std::isfinite(eta0[i])) return std::nullopt;
    const double mu = std::exp(eta0[i]);
    if (mu == HUGE_VAL) return std::nullopt;
    const Working wk = working(y[i], mu, eta0[i], theta, prior ? (*prior)[i] : 1.0, true);
    w[i] = wk.w;
    wz[i] = wk.w * wk.z;
  }

  // 4–5. One penalised Newton step.
  const Vector rho = x_trial.head(k);
  const Matrix s = assemble_penalty(penalties, rho, p);
  Matrix h = weighted_crossprod(x, w) + s;
  const Vector b = x.transpose() * wz;
  // A jitter relative to each diagonal entry of the data's part, as the inner solve's.
  for (Index i = 0; i < p; ++i) h(i, i) += 1e-12 * std::abs(h(i, i) - s(i, i));
  auto factor = cholesky_factor(std::move(h));
  if (!factor.ok()) return std::nullopt;
  const Matrix& l = factor.value();
  const Vector beta1 = solve_upper_triangular(l, solve_lower_triangular(l, b));
  if (!beta1.allFinite()) return std::nullopt;

  // 6. Deviance at β₁.
  const Vector eta1 = x * beta1;
  Vector mu1(n);
  double deviance = 0.0;
  for (Index i = 0; i < n; ++i) {
    if (!std::isfinite(eta1[i])) return std::nullopt;
    mu1[i] = std::exp(eta1[i]);
    if (mu1[i] == HUGE_VAL) return std::nullopt;
    const double d = unit_deviance(y[i], mu1[i], theta);
    if (!std::isfinite(d)) return std::nullopt;
    deviance += (prior ? (*prior)[i] : 1.0) * d;
  }
  if (!std::isfinite(deviance)) return std::nullopt;

  // 7. log|H| at β₁, falling back to the Newton system's factor.
  double log_det_h = cholesky_logdet(l);
  Vector w1(n);
  bool weights_finite = true;
  for (Index i = 0; i < n && weights_finite; ++i) {
    w1[i] = working(y[i], mu1[i], eta1[i], theta, prior ? (*prior)[i] : 1.0, false).w;
    weights_finite = std::isfinite(w1[i]);
  }
  if (weights_finite) {
    auto f1 = cholesky_factor(weighted_crossprod(x, w1) + s);
    if (f1.ok()) {
      const double ld = cholesky_logdet(f1.value());
      if (std::isfinite(ld)) log_det_h = ld;
    }
  }
  if (!std::isfinite(log_det_h)) return std::nullopt;

  // 8–10. Penalty, log|S(ρ)|₊ and the score.  The log pseudo-determinant is
  // the full evaluation's own: penalties that share columns (tensor margins)
  // are not separable, and Σⱼ (rⱼρⱼ + ldⱼ) would misstate it by O(1) there.
  double penalty = 0.0;
  for (Index j = 0; j < k; ++j) penalty += std::exp(rho[j]) * beta1.dot(penalties[static_cast<std::size_t>(j)] * beta1);
  const double log_det_s = penalty_log_det(penalties, shape_rank_rule(*data.penalty_ranks, 0), *data.penalty_log_dets,
                                           data.null_space_dim, rho, p)
                               .value;
  const double score = 0.5 * log_det_h - 0.5 * static_cast<double>(data.null_space_dim) * kLog2Pi +
                       0.5 * (deviance + penalty) - 0.5 * log_det_s - saturated_loglik;
  if (!std::isfinite(score)) return std::nullopt;
  return score;
}

}  // namespace quarn
