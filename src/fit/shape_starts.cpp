#include "fit/shape_starts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/fault.hpp"
#include "core/format.hpp"
#include "core/lapack.hpp"
#include "core/saturate.hpp"
#include "core/linalg.hpp"
#include "outer/nan_math.hpp"

namespace quarn {

double tdist_response_spread(const Vector& y) {
  const Index n = y.size();
  if (n < 2) return 0.0;
  const double largest = y.cwiseAbs().maxCoeff();
  if (!(largest > 0.0)) return 0.0;
  const Vector z = y / largest;
  const double mean = z.sum() / static_cast<double>(n);
  return std::sqrt((z.array() - mean).square().sum() / static_cast<double>(n - 1)) * largest;
}

namespace {

// The weighted median of the values v[k] with weights w[k] > 0 (total
// `total`): the smallest value whose cumulative weight reaches half the
// total.  Reorders v and w.
double weighted_median(std::vector<double>& v, std::vector<double>& w, double total) {
  const std::size_t n = v.size();
  if (w.empty()) {
    // Unit weights: the ⌈n/2⌉-th smallest value.
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>((n - 1) / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
  }
  std::vector<std::size_t> order(n);
  for (std::size_t k = 0; k < n; ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return v[a] < v[b]; });
  double acc = 0.0;
  for (std::size_t k : order) {
    acc += w[k];
    if (acc >= 0.5 * total) return v[k];
  }
  return v[order.back()];
}

}  // namespace

TDistResponseUnits tdist_response_units(const Vector& y, const std::optional<Vector>& prior_weights) {
  QUARN_CHECK(!prior_weights || prior_weights->size() == y.size(),
              "tdist_response_units: prior weights and response differ in length");
  TDistResponseUnits units;
  // The counted values, brought below 1 in magnitude by a power of two
  // (applied as two factors, so exact for any finite value, subnormal ones
  // included): no difference or square below overflows or underflows.
  double largest = 0.0;
  std::vector<double> v, w;
  double total = 0.0;
  for (Index i = 0; i < y.size(); ++i) {
    if (prior_weights && !((*prior_weights)[i] > 0.0)) continue;
    if (!std::isfinite(y[i])) return units;
    largest = std::max(largest, std::abs(y[i]));
    v.push_back(y[i]);
    if (prior_weights) w.push_back((*prior_weights)[i]);
    total += prior_weights ? (*prior_weights)[i] : 1.0;
  }
  if (v.empty() || !std::isfinite(total)) return units;
  if (!(largest > 0.0)) return units;  // a response of zeros
  int e = 0;
  std::frexp(largest, &e);
  const int half = -e / 2;
  const double s1 = std::ldexp(1.0, half);
  const double s2 = std::ldexp(1.0, -e - half);
  const auto back = [&](double z) { return z / s2 / s1; };
  for (double& z : v) z = z * s1 * s2;
  std::vector<double> dev = v;  // kept in row order for the deviations
  std::vector<double> dev_w = w;
  const double centre = weighted_median(v, w, total);
  for (double& z : dev) z = std::abs(z - centre);
  double spread = 1.482602218505602 * weighted_median(dev, dev_w, total);
  if (!(spread > 0.0)) {
    // More than half the weight on one value: the root mean square deviation.
    double ss = 0.0;
    for (std::size_t k = 0; k < dev.size(); ++k) ss += (w.empty() ? 1.0 : dev_w[k]) * dev[k] * dev[k];
    spread = std::sqrt(ss / total);
  }
  units.location = back(centre);
  if (spread > 0.0) {
    units.scale = back(spread);
  } else if (centre != 0.0) {
    units.scale = std::abs(units.location);
  }
  if (!(units.scale > 0.0) || !std::isfinite(units.scale)) units.scale = 1.0;
  return units;
}

double tweedie_response_scale(const Vector& y) {
  // A running mean: no sum that could overflow near the top of the range.
  double mean = 0.0;
  for (Index i = 0; i < y.size(); ++i) mean += (y[i] - mean) / static_cast<double>(i + 1);
  return mean > 0.0 && std::isfinite(mean) ? mean : 1.0;
}

double tweedie_p_transform(double p) { return std::log((p - 1.0) / (2.0 - p)); }

std::int64_t ocat_rounded_category(double y) {
  // std::round rounds halves away from zero; the result is integral, so the
  // truncating conversion only saturates.
  return saturating_i64(std::round(y));
}

Status check_ocat_response(const Vector& y, u64 n_categories) {
  const auto upper = n_categories > static_cast<u64>(std::numeric_limits<std::int64_t>::max())
                         ? std::numeric_limits<std::int64_t>::max()
                         : static_cast<std::int64_t>(n_categories);
  for (Index i = 0; i < y.size(); ++i) {
    // A fractional y names no category: it is refused, not rounded to one.
    const std::int64_t k = ocat_rounded_category(y[i]);
    if (std::round(y[i]) != y[i] || k < 1 || k > upper) {
      return QuarnError::invalid_parameter("Ocat requires y to be a whole number from 1 to " +
                                           std::to_string(n_categories) + "; got y=" + format_real(y[i]) + " at row " +
                                           std::to_string(i));
    }
  }
  return ok_status();
}

Status check_ocat_categories_present(const Vector& y, const std::optional<Vector>& prior_weights) {
  std::optional<double> first;
  for (Index i = 0; i < y.size(); ++i) {
    if (prior_weights && !((*prior_weights)[i] > 0.0)) continue;
    if (!first) {
      first = y[i];
    } else if (y[i] != *first) {
      return ok_status();
    }
  }
  if (!first) return ok_status();  // no row of positive weight: check_values' to report
  return QuarnError::invalid_parameter(
      "Ocat needs responses in at least two categories to place its cut points; every y of positive weight is " +
      format_real(*first));
}

Vector ocat_start_theta(const Vector& y, u64 n_categories) {
  QUARN_CHECK(n_categories >= 3, "ocat_start_theta: fewer than 3 categories");
  const std::size_t r = static_cast<std::size_t>(n_categories);
  std::vector<double> counts(r, 1.0);
  for (Index i = 0; i < y.size(); ++i) {
    if (!std::isfinite(y[i])) continue;
    const std::int64_t k = ocat_rounded_category(y[i]);
    // The response scan has already refused categories outside 1 … R.
    QUARN_CHECK(k >= 1 && static_cast<u64>(k) <= n_categories, "ocat_start_theta: category outside 1..R");
    counts[static_cast<std::size_t>(k - 1)] += 1.0;
  }
  double total = 0.0;
  for (double c : counts) total += c;
  auto logit = [](double c) { return std::log(c / (1.0 - c)); };
  std::vector<double> cut(r - 1);
  double cumulative = 0.0;
  double logit_first = 0.0;
  for (std::size_t k = 0; k + 1 < r; ++k) {
    cumulative += counts[k];
    const double c = std::min(std::max(cumulative / total, 1e-9), 0.999999999);
    if (k == 0) {
      logit_first = logit(c);
      cut[0] = -1.0;
    } else {
      cut[k] = logit(c) - logit_first - 1.0;
    }
  }
  Vector theta(static_cast<Index>(r - 2));
  for (std::size_t j = 0; j + 2 < r; ++j) theta[static_cast<Index>(j)] = std::log(std::max(cut[j + 1] - cut[j], 0.01));
  return theta;
}

double quantile_data_scale(const Vector& y, const Vector& resid) {
  const Index n = y.size();
  QUARN_CHECK(resid.size() == n && n >= 1, "quantile_data_scale: residuals and response differ in length");
  // A response without spread (every value the same, finite) is fitted by
  // its value to rounding, and the residuals are rounding alone: the width
  // is a ten-millionth of the value, so that the smooth loss's offset from
  // it, λ·ln((1 − τ)/τ), stays below 1e-7 of the value in any units.
  if (y.allFinite() && y.minCoeff() == y.maxCoeff() && y[0] != 0.0) return 1e-7 * std::abs(y[0]);
  const double root_n = std::sqrt(static_cast<double>(n));
  // Both norms scaled against overflow and underflow: y may be of any size.
  const double rms = resid.stableNorm() / root_n;
  const double spread = (y.array() - y.mean()).matrix().stableNorm() / root_n;
  const double floor = 1e-3 * spread;
  double scale = rms > floor ? rms : floor;  // a NaN rms gives the floor
  if (scale > 0.0 && std::isfinite(scale)) return scale;
  // Every response zero, or a scale that is not finite: a thousandth of
  // their size.
  double size = 0.0;
  for (Index i = 0; i < n; ++i) {
    if (std::isfinite(y[i])) size = std::max(size, std::abs(y[i]));
  }
  // A response of zeros has no size in any units; 1e-3 keeps its fit, whose
  // offset from 0 is proportional to the width, as small as before.
  return size > 0.0 ? 1e-3 * size : 1e-3;
}

Result<QuantileStart> quantile_start(const Matrix& x, const Vector& y, const std::vector<Matrix>& penalties,
                                     double tau, double sigma, double lambda) {
  const Index n = x.rows();
  const Index p = x.cols();
  QUARN_CHECK(n >= 1, "quantile_start: no observations");
  QUARN_CHECK(y.size() == n, "quantile_start: response length differs from the rows of X");

  // Penalised least squares at ρ = 0, factored with a ridge of 1e-12 of each
  // diagonal entry (a zero column's: of the largest entry) and refined
  // against the system itself (refined_solve), so that the start, and the σ
  // and λ drawn from its residuals, are the same for a column in any units
  // or with an offset that makes it nearly coincide with the intercept.
  const Matrix system =
      x.transpose() * x + assemble_penalty(penalties, Vector::Zero(static_cast<Index>(penalties.size())), p);
  double diag_max = 0.0;
  for (Index i = 0; i < p; ++i) diag_max = outer_math::nan_max(diag_max, std::abs(system(i, i)));
  Matrix a = system;
  for (Index i = 0; i < p; ++i) {
    const double d = std::abs(system(i, i));
    a(i, i) += 1e-12 * (d > 0.0 ? d : outer_math::nan_max(1.0, diag_max));
  }
  Status factored = lapack::potrf_lower(a);
  if (!factored.ok()) {
    return QuarnError::singular_system("ELF warm-start Cholesky: " + std::string(factored.error().message()));
  }
  a.triangularView<Eigen::StrictlyUpper>().setZero();
  const Matrix& l = a;
  const Vector beta0 = refined_solve(system, l, x.transpose() * y);

  // Residual quantile.
  const Vector resid = y - x * beta0;
  std::vector<double> sorted(resid.data(), resid.data() + n);
  // A total order with NaN last keeps the sort well defined on NaN residuals.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](double lhs, double rhs) { return !std::isnan(lhs) && (std::isnan(rhs) || lhs < rhs); });
  const double pos = std::round((static_cast<double>(n) - 1.0) * tau);
  std::size_t idx = 0;
  if (pos > 0.0) idx = pos >= static_cast<double>(n - 1) ? static_cast<std::size_t>(n - 1) : static_cast<std::size_t>(pos);
  const double q = sorted[idx];

  const Vector shift = refined_solve(system, l, x.transpose() * Vector::Constant(n, q));
  QuantileStart start;
  start.beta_start = beta0 + shift;
  start.data_scale = quantile_data_scale(y, resid);
  if (sigma > 0.0) {
    start.sigma = sigma;
  } else {
    start.sigma = ((2.5066282746310002 * start.data_scale * 0.05) / 1.3862943611198906) *
                  std::max(1.0 / ((1.0 - tau) * 4.0 * tau), 1.0);
  }
  start.lambda = lambda > 0.0 ? lambda : start.sigma;
  return start;
}

}  // namespace quarn
