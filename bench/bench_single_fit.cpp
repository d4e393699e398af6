// Times the single-smooth fit of bench/bench_fit.py's `fit` cases from C++ (no
// interpreter in the profile): one cr term of a uniform covariate, the design
// built afresh for every run as quarn.fit builds it (streamed for the
// Gaussian family), then the fit.  Prints the
// design build and the whole (build + fit) in wall and thread CPU time, the
// fastest of the repeats, and the growth of the peak resident memory over the
// design matrix's bytes.
//
//   build/<dir>/bench_single_fit [gaussian|poisson|binomial] [n] [k] [repeats]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "bench_timing.hpp"
#include "design/single_smooth.hpp"
#include "family/families.hpp"
#include "fit/entries.hpp"

using namespace quarn;

namespace {

double peak_bytes() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return 1024.0 * static_cast<double>(ru.ru_maxrss);  // kilobytes on Linux
}

Result<FittedGam> fit_one(const std::string& family, Design design, u64 n, const Vector& y) {
  if (family == "poisson") return fit_family(poisson_log(), std::move(design), n, y, std::nullopt);
  if (family == "binomial") return fit_family(bernoulli_logit(), std::move(design), n, y, std::nullopt);
  return fit_family(gaussian_identity(), std::move(design), n, y, std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string family = argc > 1 ? argv[1] : "gaussian";
  const Index n = argc > 2 ? std::atol(argv[2]) : 1000000;
  const u64 k = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20;
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 5;

  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.5);
  Matrix x(n, 1);
  Vector y(n);
  for (Index i = 0; i < n; ++i) {
    x(i, 0) = u(rng);
    const double eta = std::sin(2.0 * M_PI * x(i, 0));
    if (family == "poisson")
      y[i] = static_cast<double>(std::poisson_distribution<int>(std::exp(eta))(rng));
    else if (family == "binomial")
      y[i] = u(rng) < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0;
    else
      y[i] = eta + noise(rng);
  }

  const double baseline = peak_bytes();
  double best_build_wall = 1e300, best_build_cpu = 1e300, best_wall = 1e300, best_cpu = 1e300;
  double edf = 0.0;
  for (int r = 0; r < repeats; ++r) {
    // quarn.fit hands its own copy of x to the streamed builder; so does this
    // bench, with the copy made outside the timed region.
    Matrix x_owned = x;
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = bench::thread_seconds();
    // As quarn.fit builds it: the Gaussian fit takes the design streamed.
    Design design = std::move(family == "gaussian" ? build_streamed_design_cr(std::move(x_owned), k)
                                                   : build_design_cr(x_owned, k))
                        .expect("design");
    const double build_cpu = bench::thread_seconds() - c0;
    const double build_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Result<FittedGam> fit = fit_one(family, std::move(design), static_cast<u64>(n), y);
    const double cpu = bench::thread_seconds() - c0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!fit.ok()) {
      std::fprintf(stderr, "fit failed\n");
      return 1;
    }
    edf = fit.value().edf_total;
    best_build_wall = std::min(best_build_wall, build_wall);
    best_build_cpu = std::min(best_build_cpu, build_cpu);
    best_wall = std::min(best_wall, wall);
    best_cpu = std::min(best_cpu, cpu);
  }
  const double design_bytes = 8.0 * static_cast<double>(n) * static_cast<double>(k);
  std::printf("%s n = %lld, k = %llu: edf %.10f\n", family.c_str(), static_cast<long long>(n),
              static_cast<unsigned long long>(k), edf);
  std::printf("design build: wall %.2f ms, thread CPU %.2f ms (fastest of %d)\n", 1e3 * best_build_wall,
              1e3 * best_build_cpu, repeats);
  std::printf("build + fit:  wall %.2f ms, thread CPU %.2f ms (fastest of %d)\n", 1e3 * best_wall, 1e3 * best_cpu,
              repeats);
  std::printf("peak memory growth %.3f x the design bytes\n", (peak_bytes() - baseline) / design_bytes);
  return 0;
}
