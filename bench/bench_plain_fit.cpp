// Times the plain Poisson fit path on an additive model of cubic regression
// splines from C++ (no interpreter in the profile): the design build once,
// then the whole fit (search, final refit, summaries) `repeats` times, with
// the wall and thread CPU time of the fastest run, the total edf and the
// fit's counters.  The data follow bench/bench_fit.py's additive cases.
//
//   build/<dir>/bench_plain_fit [terms] [k] [n] [repeats] [newton|fs|bernoulli]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "core/blas.hpp"
#include "design/additive.hpp"
#include "family/families.hpp"
#include "fit/entries.hpp"
#include "outer/overrides.hpp"

using namespace quarn;

int main(int argc, char** argv) {
  const Index terms = argc > 1 ? std::atol(argv[1]) : 4;
  const u64 k = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10;
  const Index n = argc > 3 ? std::atol(argv[3]) : 100000;
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 5;
  const std::string mode = argc > 5 ? argv[5] : "newton";
  // The switch is set before the timed loop, so it applies to each fit below. Only "fs" and
  // "bernoulli" change what runs; with another string the program fits Poisson under the default
  // outer algorithm, and the string is merely echoed in the output.
  if (mode == "fs") set_outer_algorithm(OuterAlgorithm::FellnerSchall);

  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // The response formula reads columns 0 to 3 whatever `terms` is, so at least four columns must
  // exist. With terms = 2 the design uses two of them, and columns 2 and 3 still shape y as signal
  // the model cannot see.
  Matrix cov(n, std::max<Index>(terms, 4));
  for (Index i = 0; i < n; ++i)
    for (Index j = 0; j < cov.cols(); ++j) cov(i, j) = u(rng);
  Vector y(n);
  for (Index i = 0; i < n; ++i) {
    double eta = std::sin(2.0 * M_PI * cov(i, 0)) + cov(i, 1) * cov(i, 1) + std::cos(3.0 * cov(i, 2)) + 0.5 * cov(i, 3);
    // Each further column gets its own frequency: column 4 adds 0.3·sin(2x), column 5 adds
    // 0.3·sin(3x).
    for (Index j = 4; j < terms; ++j) eta += 0.3 * std::sin(static_cast<double>(j - 2) * cov(i, j));
    // A uniform draw falls below the logistic mean with exactly that probability, so eta = 0 gives
    // a 1 half the time.
    if (mode == "bernoulli")
      y[i] = u(rng) < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0;
    else
      y[i] = static_cast<double>(std::poisson_distribution<int>(std::exp(eta))(rng));
  }
  std::vector<TermSpec> specs;
  for (Index j = 0; j < terms; ++j) specs.push_back(term::Cr{static_cast<u64>(j), k});
  const Design design = std::move(build_additive_design(specs, cov)).expect("design");
  double best_design = 1e300;
  for (int r = 0; r < 3; ++r) {
    const double c0 = bench::thread_seconds();
    // `again` lives until the end of the loop body, after the clock has been read, so releasing it
    // is not counted in the build time.
    const Design again = std::move(build_additive_design(specs, cov)).expect("design");
    best_design = std::min(best_design, bench::thread_seconds() - c0);
  }
  std::printf("BLAS %s | n = %lld, p = %lld, M = %zu, %s\n", blas::kernel_family().c_str(),
              static_cast<long long>(n), static_cast<long long>(design.x.cols()), design.penalties.size(),
              mode.c_str());

  double best_wall = 1e300, best_cpu = 1e300;
  for (int r = 0; r < repeats; ++r) {
    // The fit takes its design by move, so each repeat needs a fresh copy. Copying before both
    // clocks start keeps that cost out of the times, and `design` stays intact for the next
    // repeat.
    Design d = design;
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = bench::thread_seconds();
    Result<FittedGam> fit = mode == "bernoulli"
                                ? fit_family(bernoulli_logit(), std::move(d), static_cast<u64>(n), y, std::nullopt)
                                : fit_family(poisson_log(), std::move(d), static_cast<u64>(n), y, std::nullopt);
    const double cpu = bench::thread_seconds() - c0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The two minima are kept independently, so the wall and CPU figures may come from different
    // repeats.
    best_wall = std::min(best_wall, wall);
    best_cpu = std::min(best_cpu, cpu);
    const FittedGam& g = fit.value();
    // The repeats fit the same data with the same settings, so one line of counters, from the last
    // run, is enough.
    if (r + 1 == repeats)
      std::printf("edf %.10f | outer %llu, trials %llu, inner calls %llu, inner iterations %llu\n", g.edf_total,
                  static_cast<unsigned long long>(g.stats.outer_iterations),
                  static_cast<unsigned long long>(g.stats.line_search_trials),
                  static_cast<unsigned long long>(g.stats.inner_pirls_calls),
                  static_cast<unsigned long long>(g.stats.inner_pirls_iterations_total));
  }
  std::printf("fit: wall %.2f ms, thread CPU %.2f ms (fastest of %d); design build: thread CPU %.2f ms\n",
              1e3 * best_wall, 1e3 * best_cpu, repeats, 1e3 * best_design);
  return 0;
}
