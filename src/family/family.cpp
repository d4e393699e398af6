/*
 * Evaluates the log-gamma function and its first two derivatives, each by moving a small argument
 * to where a short series is accurate and correcting for the move; the three share no state.
 */
#include "family/family.hpp"

#include <cmath>

namespace quarn {

double ln_gamma(double x) {
  constexpr double kPi = 3.141592653589793;
  // Recurses at most once, since 1 − x then exceeds 0.5.
  if (x < 0.5) return std::log(kPi / std::sin(kPi * x)) - ln_gamma(1.0 - x);
  static constexpr double c[9] = {0.9999999999998099,     676.5203681218851,     -1259.1392167224028,
                                  771.3234287776531,      -176.6150291621406,    12.507343278686905,
                                  -0.13857109526572012,   9.984369578019572e-06, 1.5056327351493116e-07};
  const double xm = x - 1.0;
  double a = c[0];
  for (int k = 1; k < 9; ++k) a += c[k] / (xm + static_cast<double>(k));
  const double t = (7.0 + xm) + 0.5;
  // Adding logarithms instead of multiplying first keeps a large x from overflowing.
  return ((xm + 0.5) * std::log(t) + 0.9189385332046727 - t) + std::log(a);
}

double digamma(double x) {
  // Reflection below 0 keeps the recurrence short (and finite for x = −∞).
  if (x < 0.0) return digamma(1.0 - x) - 3.141592653589793 / std::tan(3.141592653589793 * x);
  double acc = 0.0;
  // For x = 4.5, acc becomes −1/4.5 − 1/5.5 and the series runs at 6.5; NaN fails the test and
  // passes through.
  while (x < 6.0) {
    acc -= 1.0 / x;
    x += 1.0;
  }
  const double g = 1.0 / x;
  const double h = g * g;
  double psi = (std::log(x) - 0.5 * g) + acc;
  psi += -h / 12.0;
  psi += h * h / 120.0;
  psi += -h * h * h / 252.0;
  psi += h * h * h * h / 240.0;
  return psi;
}

double trigamma(double x) {
  double acc = 0.0;
  // x = 4 adds 1/16 + 1/25, then evaluates at 6.
  while (x < 6.0) {
    acc += 1.0 / (x * x);
    x += 1.0;
  }
  const double x2 = x * x;
  return acc + 1.0 / (2.0 * x2) + 1.0 / x + 1.0 / (6.0 * x2 * x) - 1.0 / (30.0 * x2 * x2 * x) +
         1.0 / (42.0 * x2 * x2 * x2 * x) - 1.0 / (30.0 * x2 * x2 * x2 * x2 * x);
}

}  // namespace quarn
