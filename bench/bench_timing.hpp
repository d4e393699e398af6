// Timing helper shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>

namespace quarn::bench {

// The best wall time in seconds of `reps` runs of fn().
template <class Fn>
double best_seconds(int reps, Fn&& fn) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace quarn::bench
