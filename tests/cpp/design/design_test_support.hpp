// Data shared by the design tests.
#pragma once

#include <random>

#include "core/types.hpp"

namespace quarn::test {

// n x d values drawn uniformly from [lo, hi) by a seeded generator.
inline Matrix random_matrix(Index n, Index d, unsigned seed, double lo = 0.0, double hi = 1.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  Matrix x(n, d);
  for (Index i = 0; i < n; ++i)
    for (Index j = 0; j < d; ++j) x(i, j) = u(rng);
  return x;
}

}  // namespace quarn::test
