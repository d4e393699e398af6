#include "fit/initial_rho.hpp"

#include <cmath>
#include <vector>

namespace quarn {

namespace {

double squared_frobenius(const Matrix& a) {
  double total = 0.0;
  for (Index r = 0; r < a.rows(); ++r)
    for (Index c = 0; c < a.cols(); ++c) total += a(r, c) * a(r, c);
  return total;
}

// min(max(w, lo), hi) written so that a NaN w stays NaN.
double clamp_keep_nan(double w, double lo, double hi) {
  if (w < lo) w = lo;
  if (w > hi) w = hi;
  return w;
}

}  // namespace

Vector initial_rho(const Eigen::Ref<const Vector>& y, const Matrix& x, const std::vector<Matrix>& penalties) {
  const Index n = y.size();
  const double d = static_cast<double>(n > 0 ? n : 1);
  double sum = 0.0;
  for (Index i = 0; i < n; ++i) sum += y[i];
  const double mean = sum / d;
  double ss = 0.0;
  for (Index i = 0; i < n; ++i) ss += (y[i] - mean) * (y[i] - mean);
  const double variance = ss / d;
  // ‖X_P‖²: the intercept and every column some penalty acts on.
  const Index p = x.cols();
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
    const double w = variance * f * static_cast<double>(n) / (xx + 1e-10);
    rho0[static_cast<Index>(j)] = std::log(clamp_keep_nan(w, 1e-6, 1e6));
  }
  return rho0;
}

}  // namespace quarn
