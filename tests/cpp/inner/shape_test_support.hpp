// Independent statements of the shape-family densities for the tests.
#pragma once

#include <algorithm>
#include <cmath>

namespace quarn::test {

// ln of the Tweedie density (y > 0) or probability of zero (y = 0) with mean
// μ, dispersion φ and power 1 < p < 2, as a compound Poisson–gamma law:
// N ~ Poisson(λ), Y | N ~ Gamma(N·a, scale s) with λ = μ^(2−p)/(φ(2−p)),
// a = (2−p)/(p−1), s = φ(p−1)μ^(p−1).  The sum over N runs from its largest
// term outward until the terms fall 60 nats below it.
inline double tweedie_compound_poisson_logf(double y, double mu, double phi, double p) {
  const double lambda = std::pow(mu, 2.0 - p) / (phi * (2.0 - p));
  if (y == 0.0) return -lambda;
  const double a = (2.0 - p) / (p - 1.0);
  const double s = phi * (p - 1.0) * std::pow(mu, p - 1.0);
  auto term = [&](double n) {
    return -lambda + n * std::log(lambda) - std::lgamma(n + 1.0) + (n * a - 1.0) * std::log(y) - y / s -
           std::lgamma(n * a) - n * a * std::log(s);
  };
  // The largest term: a coarse scan by doubling, then a local search.
  double best_n = 1.0;
  double best = term(1.0);
  for (double n = 2.0; n < 1e12; n *= 2.0) {
    const double t = term(n);
    if (t > best) {
      best = t;
      best_n = n;
    } else if (t < best - 100.0) {
      break;
    }
  }
  double lo = std::max(1.0, std::floor(best_n / 2.0));
  double hi = best_n * 2.0;
  while (hi - lo > 2.0) {  // ternary search on the concave log term
    const double m1 = std::floor(lo + (hi - lo) / 3.0);
    const double m2 = std::floor(hi - (hi - lo) / 3.0);
    if (term(m1) < term(m2)) lo = m1; else hi = m2;
  }
  double mode = lo;
  for (double n = lo; n <= hi; n += 1.0) if (term(n) > term(mode)) mode = n;
  const double top = term(mode);
  double sum = 0.0;
  for (double n = mode; n >= 1.0; n -= 1.0) {
    const double t = term(n) - top;
    sum += std::exp(t);
    if (t < -60.0) break;
  }
  for (double n = mode + 1.0;; n += 1.0) {
    const double t = term(n) - top;
    sum += std::exp(t);
    if (t < -60.0) break;
  }
  return top + std::log(sum);
}

}  // namespace quarn::test
