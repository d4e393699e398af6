// Shared pieces of the sinh-arcsinh tests: a sampler of the distribution,
// small random problems and a composite Simpson rule.
#pragma once

#include <cmath>
#include <functional>
#include <random>

#include "core/types.hpp"
#include "gamlss/shash_likelihood.hpp"
#include "inner/inner_test_support.hpp"

namespace quarn::test {

// A draw of μ + σδ·sinh((asinh Z + ε)/δ), Z standard normal.
inline double draw_shash(double mu, double sigma, double eps, double delta, std::mt19937_64& rng) {
  std::normal_distribution<double> nd(0.0, 1.0);
  return mu + sigma * delta * std::sinh((std::asinh(nd(rng)) + eps) / delta);
}

// Problem with block sizes p (intercept + uniform columns), a shash response
// around moderate parameters, and a penalty on the blocks flagged in `penalised`.
inline ShashProblem make_shash_problem(Index n, std::array<Index, 4> p, std::array<bool, 4> penalised, double b,
                                       std::mt19937_64& rng) {
  ShashProblem problem;
  for (int k = 0; k < 4; ++k) {
    problem.designs[k] = make_design(n, p[k], rng);
    if (penalised[k]) problem.penalties[k] = BlockPenalty{make_penalty(p[k], 1.0, rng), static_cast<u64>(p[k] - 1)};
  }
  problem.y.resize(n);
  for (Index i = 0; i < n; ++i) {
    const double x1 = problem.designs[0].cols() > 1 ? problem.designs[0](i, 1) : 0.0;
    problem.y[i] = draw_shash(0.5 * x1, 0.8, 0.3, 1.2, rng);
  }
  problem.b = b;
  return problem;
}

// A joint coefficient vector of small random entries.
inline Vector random_beta(Index total, double scale, std::mt19937_64& rng) {
  std::normal_distribution<double> nd(0.0, scale);
  Vector beta(total);
  for (Index i = 0; i < total; ++i) beta[i] = nd(rng);
  return beta;
}

// ∫_a^b f by composite Simpson with `intervals` (even) pieces.
inline double simpson(const std::function<double(double)>& f, double a, double b, int intervals) {
  const double h = (b - a) / intervals;
  double s = f(a) + f(b);
  for (int i = 1; i < intervals; ++i) s += f(a + i * h) * (i % 2 == 1 ? 4.0 : 2.0);
  return s * h / 3.0;
}

}  // namespace quarn::test
