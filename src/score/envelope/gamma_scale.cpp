/*
 * Finds the Gamma scale φ as the root of a scalar equation, and how that root moves with the log
 * smoothing parameters. Digamma enters the residual F and trigamma its slope F′, both at 1/φ. The
 * solver iterates on the pair and the derivative divides by the same slope, so a change to F needs
 * a matching one in F′. No state is kept between calls; the derivative expects the φ already
 * solved for.
 */
#include "score/envelope/gamma_scale.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "family/family.hpp"

namespace quarn {

double criterion_digamma(double x) {
  if (!(x > 0.0)) return std::nan("");
  if (std::isinf(x)) return x;
  double s = 0.0;
  double m = x;
  // For x = 4.5 this runs twice, leaving m = 6.5 and s = −(1/4.5 + 1/5.5).
  while (m < 6.0) {
    s -= 1.0 / m;
    m += 1.0;
  }
  const double o = 1.0 / m;
  const double u = o * o;
  return ((((-0.5 * o + std::log(m)) + s) - u / 12.0) + (u * u) / 120.0) - (u * u * u) / 252.0 +
         (u * u * u * u) / 240.0;
}

double criterion_trigamma(double x) {
  if (!(x > 0.0)) return std::nan("");
  if (std::isinf(x)) return 0.0;
  double s = 0.0;
  double w = x;
  while (w < 6.0) {
    s += 1.0 / (w * w);
    w += 1.0;
  }
  const double a = 1.0 / w;
  const double b = a * a;
  const double a3 = a * b;
  const double a5 = a3 * b;
  const double a7 = a5 * b;
  const double a9 = a7 * b;
  return ((b * 0.5 + a) + s) + a3 / 6.0 - a5 / 30.0 + a7 / 42.0 - a9 / 30.0;
}

namespace {

double stationarity(double phi, double nn, double mpd, double dp) {
  return mpd * phi + 2.0 * nn * (std::log(phi) + criterion_digamma(1.0 / phi)) + dp;
}

double stationarity_slope(double phi, double nn, double mpd) {
  // By the chain rule ψ(1/φ) differentiates to −ψ′(1/φ)/φ²; 2n/φ is factored out.
  return mpd + (2.0 * nn / phi) * (1.0 - criterion_trigamma(1.0 / phi) / phi);
}

}  // namespace

ScaleSolve solve_scale_newton(u64 n, u64 mp, double deviance, double penalty, double edf) {
  const double nn = static_cast<double>(n);
  const double mpd = static_cast<double>(mp);
  const double dp = deviance + penalty;
  const double resid = nn - mpd;
  if (deviance <= 0.0 || dp <= 0.0 || edf >= nn || resid <= 0.0) return {};

  // For small φ, log φ + ψ(1/φ) ≈ −φ/2, so F ≈ Dp − (n − Mp)·φ, whose root is the start: Dp = 50,
  // n = 110, Mp = 10 give 0.5.
  double phi = fl(dp / resid, 1e-8);
  const double tol = (std::abs(dp) + mpd + 1.0) * 1e-10;
  for (int it = 0; it < 30; ++it) {
    const double f = stationarity(phi, nn, mpd, dp);
    if (std::abs(f) < tol) return {true, fl(phi, 1e-8)};
    const double slope = stationarity_slope(phi, nn, mpd);
    if (std::abs(slope) < 1e-15) return {true, fl(phi, 1e-8)};
    const double t = phi - f / slope;
    // The step is kept within a factor 10 of the current φ; a NaN t takes the lower end.
    double c = std::isnan(t) ? 0.1 * phi : std::clamp(t, 0.1 * phi, 10.0 * phi);
    c = fl(c, 1e-8);
    // Returns the last iterate, not the infinite step.
    if (c == std::numeric_limits<double>::infinity()) return {true, fl(phi, 1e-8)};
    if (std::abs(c - phi) < 1e-12 * phi) return {true, c};
    phi = c;
  }
  return {true, phi};
}

std::optional<Vector> scale_derivative(u64 n, const Vector& bsb, const Vector& lambda, double phi, u64 mp) {
  const double nn = static_cast<double>(n);
  const double mpd = static_cast<double>(mp);
  if (mpd >= nn) return std::nullopt;
  const double x = fl(phi, 1e-8);
  const Index len = std::min(bsb.size(), lambda.size());
  const double slope = stationarity_slope(x, nn, mpd);
  if (std::abs(slope) < 1e-15) return Vector::Zero(len);
  Vector out(len);
  for (Index j = 0; j < len; ++j) out[j] = (lambda[j] * (-1.0 / slope)) * bsb[j];
  return out;
}

}  // namespace quarn
