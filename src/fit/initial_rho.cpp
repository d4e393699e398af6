/*
 * Computes starting log smoothing parameters by setting the size of the design against the size of
 * each penalty. initial_rho uses one response variance and one sum of squares of X for all
 * penalties, so its entries differ only through each penalty's norm. balanced_initial_rho compares
 * column by column and takes a median for each penalty. Both finish in log_clamped, which bounds
 * the result but lets NaN through.
 */
#include "fit/initial_rho.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "core/fault.hpp"

namespace quarn {

namespace {

double squared_frobenius(const Matrix& a) {
  double total = 0.0;
  for (Index r = 0; r < a.rows(); ++r)
    for (Index c = 0; c < a.cols(); ++c) total += a(r, c) * a(r, c);
  return total;
}

// Needed because median_block_ratio reads only the diagonal and skips a NaN there, so it would not
// notice one.
bool has_nan(const Matrix& a) {
  for (Index c = 0; c < a.cols(); ++c)
    for (Index r = 0; r < a.rows(); ++r)
      if (std::isnan(a(r, c))) return true;
  return false;
}

// min(max(w, lo), hi) written so that a NaN w stays NaN.
double clamp_keep_nan(double w, double lo, double hi) {
  if (w < lo) w = lo;
  if (w > hi) w = hi;
  return w;
}

// The lower clamp keeps the logarithm off 0: w = 0 gives ln 1e-6 ≈ −13.8, the smallest start.
double log_clamped(double w) { return std::log(clamp_keep_nan(w, 1e-6, 1e6)); }

// Σᵢ (yᵢ − ȳ)² / max(n, 1).
double response_variance(const Eigen::Ref<const Vector>& y) {
  const Index n = y.size();
  // The divisor is n, not n − 1: y = {1, 3} gives 1, and a single value gives 0.
  const double d = static_cast<double>(n > 0 ? n : 1);
  double sum = 0.0;
  for (Index i = 0; i < n; ++i) sum += y[i];
  const double mean = sum / d;
  double ss = 0.0;
  for (Index i = 0; i < n; ++i) ss += (y[i] - mean) * (y[i] - mean);
  return ss / d;
}

// The lower median of ‖X_c‖² / S_cc over the columns c the penalty acts on
// (S_cc > 0); 0 when it acts on none; NaN when a ratio is NaN.
double median_block_ratio(const Matrix& s, const Vector& column_squares, std::vector<double>& ratios) {
  ratios.clear();
  // The smallest of the three sizes keeps every index below in range.
  const Index p = std::min({s.rows(), s.cols(), column_squares.size()});
  for (Index c = 0; c < p; ++c) {
    if (!(s(c, c) > 0.0)) continue;
    const double r = column_squares[c] / s(c, c);
    // NaN must leave before nth_element, whose ordering it would break.
    if (std::isnan(r)) return std::numeric_limits<double>::quiet_NaN();
    ratios.push_back(r);
  }
  if (ratios.empty()) return 0.0;
  // The index rounds down: of 4 ratios the second smallest is taken, of 5 the third. nth_element
  // reorders the scratch vector.
  const auto mid = ratios.begin() + static_cast<std::ptrdiff_t>((ratios.size() - 1) / 2);
  std::nth_element(ratios.begin(), mid, ratios.end());
  return *mid;
}

}  // namespace

Vector initial_rho(const Eigen::Ref<const Vector>& y, const Matrix& x, const std::vector<Matrix>& penalties) {
  const Index n = y.size();
  const double variance = response_variance(y);
  // ‖X_P‖²: the intercept and every column some penalty acts on.
  const Index p = x.cols();
  // Flags let a column shared by several penalties enter the sum once.
  std::vector<bool> counted(static_cast<std::size_t>(p), false);
  if (p > 0) counted[0] = true;
  for (const Matrix& s : penalties) {
    for (Index c = 0; c < p && c < s.cols(); ++c) {
      if (counted[static_cast<std::size_t>(c)]) continue;
      for (Index r = 0; r < s.rows(); ++r) {
        if (s(r, c) != 0.0) {
          counted[static_cast<std::size_t>(c)] = true;
          break;
        }
      }
    }
  }
  double xx = 0.0;
  for (Index r = 0; r < x.rows(); ++r)
    for (Index c = 0; c < p; ++c)
      if (counted[static_cast<std::size_t>(c)]) xx += x(r, c) * x(r, c);

  Vector rho0(static_cast<Index>(penalties.size()));
  for (std::size_t j = 0; j < penalties.size(); ++j) {
    const double f = std::sqrt(squared_frobenius(penalties[j]));
    // With variance 1, norm 2, n = 100 and xx = 200, w is 1 and ρ is 0. The 1e-10 avoids 0/0 when
    // the counted columns are all zero.
    const double w = variance * f * static_cast<double>(n) / (xx + 1e-10);
    rho0[static_cast<Index>(j)] = log_clamped(w);
  }
  return rho0;
}

Vector balanced_initial_rho(double weight, const Matrix& x, const std::optional<Vector>& prior_weights,
                            const std::vector<Matrix>& penalties) {
  QUARN_CHECK(!prior_weights || prior_weights->size() == x.rows(),
              "balanced_initial_rho: the prior weights' length differs from the rows of the design");
  Vector column_squares(x.cols());
  for (Index c = 0; c < x.cols(); ++c) {
    // Column {1, 2} with weights {3, 1} gives 3 + 4 = 7, against 5 unweighted.
    column_squares[c] = prior_weights ? x.col(c).cwiseAbs2().dot(*prior_weights) : x.col(c).squaredNorm();
  }
  Vector rho0(static_cast<Index>(penalties.size()));
  // Shared by all penalties so that its storage is reused.
  std::vector<double> ratios;
  for (std::size_t j = 0; j < penalties.size(); ++j) {
    const Matrix& s = penalties[j];
    // A penalty with no positive diagonal entry has median 0, so a finite weight starts it at the
    // lower clamp.
    const double w = has_nan(s) ? std::numeric_limits<double>::quiet_NaN()
                                : weight * median_block_ratio(s, column_squares, ratios);
    rho0[static_cast<Index>(j)] = log_clamped(w);
  }
  return rho0;
}

}  // namespace quarn
