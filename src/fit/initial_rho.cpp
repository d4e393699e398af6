#include "fit/initial_rho.hpp"

#include <cmath>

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
  const double xx = squared_frobenius(x);

  Vector rho0(static_cast<Index>(penalties.size()));
  for (std::size_t j = 0; j < penalties.size(); ++j) {
    const double f = std::sqrt(squared_frobenius(penalties[j]));
    const double w = variance * f * static_cast<double>(n) / (xx + 1e-10);
    rho0[static_cast<Index>(j)] = std::log(clamp_keep_nan(w, 1e-6, 1e6));
  }
  return rho0;
}

}  // namespace quarn
