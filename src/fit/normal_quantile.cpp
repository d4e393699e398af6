/*
 * Maps a probability to a standard normal z-value through one of two fixed ratios of polynomials,
 * chosen by how close p lies to 0 or 1.
 */
#include "fit/normal_quantile.hpp"

#include <cmath>
#include <string>

#include "core/fault.hpp"
#include "core/format.hpp"

namespace quarn {
namespace {

// Acklam's coefficients: central numerator a, denominator b; tails c, d.
constexpr double a1 = -3.969683028665376e+01, a2 = 2.209460984245205e+02, a3 = -2.759285104469687e+02,
                 a4 = 1.383577518672690e+02, a5 = -3.066479806614716e+01, a6 = 2.506628277459239e+00;
constexpr double b1 = -5.447609879822406e+01, b2 = 1.615858368580409e+02, b3 = -1.556989798598866e+02,
                 b4 = 6.680131188771972e+01, b5 = -1.328068155288572e+01;
constexpr double c1 = -7.784894002430293e-03, c2 = -3.223964580411365e-01, c3 = -2.400758277161838e+00,
                 c4 = -2.549732539343734e+00, c5 = 4.374664141464968e+00, c6 = 2.938163982698783e+00;
constexpr double d1 = 7.784695709041462e-03, d2 = 3.224671290700398e-01, d3 = 2.445134137142996e+00,
                 d4 = 3.754408661907416e+00;

constexpr double p_low = 0.02425;
constexpr double p_high = 1.0 - p_low;

// Takes q = √(−2·log p) of a lower-tail p and returns the negative z: p = 0.01 gives q ≈ 3.035 and
// z ≈ −2.326.
double tail(double q) {
  return (((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) / ((((d1 * q + d2) * q + d3) * q + d4) * q + 1.0);
}

}  // namespace

double normal_quantile(double p) {
  // The negated form also catches NaN, which fails both comparisons.
  if (!(p > 0.0 && p < 1.0)) internal_fault("normal_quantile: p must be in (0,1), got " + format_real(p));
  if (p < p_low) return tail(std::sqrt(-2.0 * std::log(p)));
  if (p <= p_high) {
    // The formula is odd in q, so p = 0.5 gives 0; p = 0.975 gives q = 0.475 and z ≈ 1.96.
    const double q = p - 0.5;
    const double r = q * q;
    return (((((a1 * r + a2) * r + a3) * r + a4) * r + a5) * r + a6) * q /
           (((((b1 * r + b2) * r + b3) * r + b4) * r + b5) * r + 1.0);
  }
  // By symmetry z(p) = −z(1 − p), so the lower-tail formula serves here with its sign flipped.
  return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

}  // namespace quarn
