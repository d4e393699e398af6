// Timing helper shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>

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

// CPU time of the calling thread in seconds (what a pinned run costs,
// whatever else the machine runs).
inline double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// The least thread CPU time in seconds of `reps` runs of fn() (a shared
// machine's load does not enter it).
template <class Fn>
double best_thread_seconds(int reps, Fn&& fn) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const double t0 = thread_seconds();
    fn();
    best = std::min(best, thread_seconds() - t0);
  }
  return best;
}

}  // namespace quarn::bench
