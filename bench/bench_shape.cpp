// Timing of the shape families' inner solves against Poisson, and the length
// of the Tweedie series walks.
//
//   OPENBLAS_NUM_THREADS=1 bench_shape [n] [p]     (default: 1000000 20)
//
// Per-iteration time is (t(k = 6) − t(k = 1)) / 5 with a tolerance that never
// stops the solve, so the start and the after-loop work cancel.  The series
// table gives the mean and largest number of terms the walks visit per
// positive observation, for responses drawn from the Tweedie law itself.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "family/families.hpp"
#include "family/shape_families.hpp"
#include "inner/elf_armijo.hpp"
#include "inner/ocat_newton_solve.hpp"
#include "inner/pirls.hpp"

#include "bench_timing.hpp"

namespace {

using quarn::Index;
using quarn::Matrix;
using quarn::Vector;

using quarn::bench::best_seconds;

// Per-iteration seconds of fit(k) = a solve capped at k iterations.
double per_iteration(const std::function<void(quarn::u64)>& fit, int reps) {
  // With a fixed cost of 10 ms and 4 ms per iteration the two times are 14 and 34 ms, and (34 −
  // 14) / 5 gives back 4. This holds only if `fit` really runs k iterations, hence the zero
  // tolerances set on the problems.
  const double t1 = best_seconds(reps, [&] { fit(1); });
  const double t6 = best_seconds(reps, [&] { fit(6); });
  return (t6 - t1) / 5.0;
}

// Draws from the compound Poisson-gamma form of the law, which needs 1 < p < 2 and positive mu and
// phi. A sum of k gamma variables with a common scale is itself gamma with k times the shape, so
// one draw replaces k. For mu = 1, p = 1.5, phi = 1 the count has mean 2, each part has shape 1
// and scale 0.5, and the mean is 2 · 1 · 0.5 = 1, as wanted.
double tweedie_draw(double mu, double p, double phi, std::mt19937_64& rng) {
  const double lambda = std::pow(mu, 2.0 - p) / (phi * (2.0 - p));
  const int k = std::poisson_distribution<int>(lambda)(rng);
  // No parts means an exact zero, the law's point mass. Returning here also keeps a zero shape
  // away from the gamma distribution, which requires a positive one.
  if (k == 0) return 0.0;
  std::gamma_distribution<double> g(k * (2.0 - p) / (p - 1.0), phi * (p - 1.0) * std::pow(mu, p - 1.0));
  return g(rng);
}

// Gives the families a common setup: the same design, a small ridge as the single penalty, and a
// zero tolerance so that the iteration cap decides when a solve ends. Callers set `max_iter`
// before each solve.
template <class F>
quarn::PirlsProblem<F> problem(const Matrix& x, Vector y, F family) {
  quarn::PirlsProblem<F> pb;
  pb.x = x;
  pb.y = std::move(y);
  pb.family = family;
  pb.penalties = {0.1 * Matrix::Identity(x.cols(), x.cols())};
  pb.tol = 0.0;
  return pb;
}

// Ends the run on a failed solve, so that its time never reaches the table; unlike assert, it also
// works with NDEBUG defined.
void ok(bool good) {
  if (!good) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  const Index n = argc > 1 ? std::atol(argv[1]) : 1000000;
  const Index p = argc > 2 ? std::atol(argv[2]) : 20;
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Matrix x(n, p);
  for (Index i = 0; i < n; ++i) {
    x(i, 0) = 1.0;
    for (Index j = 1; j < p; ++j) x(i, j) = u(rng);
  }
  // Dividing by √p keeps the spread of eta nearly independent of p: the slopes add a variance of
  // 0.09 · (p − 1) / p / 3, about 0.03, so exp(eta) stays near exp(0.5) ≈ 1.65.
  Vector beta = Vector::Constant(p, 0.3 / std::sqrt(static_cast<double>(p)));
  beta[0] = 0.5;
  const Vector eta = x * beta;
  Vector y_count(n), y_tw(n), y_t(n), y_cat(n);
  std::student_t_distribution<double> td(5.0);
  for (Index i = 0; i < n; ++i) {
    const double mu = std::exp(eta[i]);
    // A Poisson count whose mean is gamma with shape 2 and mean mu is negative binomial with size
    // 2, the value given to `negbin_log` below. The Poisson solve is timed on these same counts.
    std::gamma_distribution<double> g(2.0, mu / 2.0);
    y_count[i] = std::poisson_distribution<int>(g(rng))(rng);
    y_tw[i] = tweedie_draw(mu, 1.5, 1.0, rng);
    y_t[i] = eta[i] + 0.5 * td(rng);
    // Maps the draw from [−1, 1) to [0, 1), as the logistic quantile on the next line requires. A
    // v of 0 gives minus infinity, which simply lands in category 1.
    const double v = 0.5 * (u(rng) + 1.0);
    const double latent = eta[i] - 1.0 + std::log(v / (1.0 - v));
    // Cut points −1, 0 and 1 split the latent value into levels 1 to 4, matching the 4 passed to
    // `ocat_identity`. For eta = 0.5 and v = 0.5 the latent value is −0.5, so the level is 2.
    y_cat[i] = latent < -1.0 ? 1.0 : latent < 0.0 ? 2.0 : latent < 1.0 ? 3.0 : 4.0;
  }
  const Matrix s = 0.1 * Matrix::Identity(p, p);
  // One entry, for the single penalty each problem holds.
  const Vector rho{{0.0}};
  const int reps = n >= 1000000 ? 3 : 5;

  auto poisson = problem(x, y_count, quarn::poisson_log());
  const double t_poisson = per_iteration(
      [&](quarn::u64 k) {
        poisson.max_iter = k;
        // The solver gets its own copy of the penalty on each call; the copy costs the same at k =
        // 1 and k = 6, so it drops out of the difference.
        ok(quarn::pirls_fit(poisson, Matrix(s)).ok());
      },
      reps);
  auto negbin = problem(x, y_count, quarn::negbin_log(2.0));
  const double t_negbin = per_iteration(
      [&](quarn::u64 k) {
        negbin.max_iter = k;
        ok(quarn::pirls_fit(negbin, rho).ok());
      },
      reps);
  auto tweedie = problem(x, y_tw, quarn::tweedie_log(1.5, 1.0));
  const double t_tweedie = per_iteration(
      [&](quarn::u64 k) {
        tweedie.max_iter = k;
        ok(quarn::pirls_fit(tweedie, rho).ok());
      },
      reps);
  auto tdist = problem(x, y_t, quarn::tdist_identity(5.0, 0.25));
  const double t_tdist = per_iteration(
      [&](quarn::u64 k) {
        tdist.max_iter = k;
        ok(quarn::pirls_fit(tdist, Matrix(s)).ok());
      },
      reps);
  auto ocat = problem(x, y_cat, quarn::ocat_identity(4));
  const double t_ocat = per_iteration(
      [&](quarn::u64 k) {
        ocat.max_iter = k;
        ok(quarn::ocat_newton_solve(ocat, rho).ok());
      },
      reps);
  // This solver has its own problem type, so the ridge and the zero tolerance that `problem` sets
  // for the others are repeated here by hand.
  quarn::ElfProblem elf;
  elf.x = x;
  elf.y = y_t;
  elf.tau = 0.5;
  elf.sigma = 0.05;
  elf.lambda = 0.05;
  elf.tol = 0.0;
  elf.penalties = {s};
  const double t_elf = per_iteration(
      [&](quarn::u64 k) {
        elf.max_iter = k;
        ok(quarn::elf_armijo_solve(elf, rho).ok());
      },
      reps);

  std::printf("n=%lld p=%lld: one inner iteration (ms, and ratio to Poisson)\n", static_cast<long long>(n),
              static_cast<long long>(p));
  auto row = [&](const char* name, double t) { std::printf("  %-10s %8.2f ms  %5.2fx\n", name, 1e3 * t, t / t_poisson); };
  row("poisson", t_poisson);
  row("negbin", t_negbin);
  row("tweedie", t_tweedie);
  row("scat", t_tdist);
  row("ocat", t_ocat);
  row("elf", t_elf);

  std::printf("Tweedie series terms per positive observation (y drawn from the law, mu = exp(eta) as above)\n");
  for (double pw : {1.05, 1.5, 1.95}) {
    for (double phi : {1.0, 0.1}) {
      double total = 0.0;
      double largest = 0.0;
      Index positive = 0;
      // Reseeding for each pair makes its row independent of which pairs ran before it.
      std::mt19937_64 r2(7);
      for (Index i = 0; i < std::min<Index>(n, 200000); ++i) {
        const double yi = tweedie_draw(std::exp(eta[i]), pw, phi, r2);
        // Zeros are left out of both the total and the count, so the mean is per positive
        // response.
        if (!(yi > 0.0)) continue;
        const double t = static_cast<double>(quarn::tweedie_series_terms(pw, phi, yi));
        total += t;
        largest = std::max(largest, t);
        ++positive;
      }
      std::printf("  p=%.2f phi=%.1f: mean %6.1f terms, largest %5.0f (%lld positive responses)\n", pw, phi,
                  total / static_cast<double>(positive), largest, static_cast<long long>(positive));
    }
  }
  return 0;
}
