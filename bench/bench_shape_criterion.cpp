// Times one full evaluation (inner fit, score, gradient and Hessian over ρ
// and the shape parameters) of the shape-aware criteria at n = 1e5, p = 40,
// M = 4 (an additive model of four cubic regression splines) beside the plain
// Poisson evaluation at the same size: "cold" from a fresh problem record,
// "warm" a second evaluation at a nearby point (the inner fit then starts
// from the previous one, as in an outer search).
//
//   build/<dir>/bench_shape_criterion [n] [repeats]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

#include "design/additive.hpp"
#include "family/families.hpp"
#include "score/envelope/envelope_score.hpp"
#include "score/shape/negbin_criterion.hpp"
#include "score/shape/shape_criterion.hpp"
#include "score/shape/shape_families.hpp"

using namespace quarn;

namespace {

// Simulates four responses from one additive predictor, evaluates a fitting criterion twice in a
// row for each, and prints the times beside those of the Poisson case. The timing loop takes a
// factory: each repeat calls it for a new problem record and gets back a closure that evaluates at
// a shifted point. Both calls of a closure work on the same record, so the second finds whatever
// the first left there. All responses share one design, and the Poisson timing must be complete
// before a row is printed, since every row divides by it.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds, starting at 1e300 so that the first repeat replaces them. The two minima are taken
// separately and may come from different repeats; the iteration count belongs to the fastest cold
// run.
struct Timing {
  double cold = 1e300;
  double warm = 1e300;
  u64 iterations_cold = 0;
};

// `make` builds a fresh evaluator (problem record included); it returns the
// evaluation at a point offset by `shift` from the start.
Timing time_it(int repeats, const std::function<std::function<u64(double)>()>& make) {
  Timing t;
  for (int r = 0; r < repeats; ++r) {
    // The record is filled before the clock is read, so copying the design and response stays out
    // of the cold time.
    auto eval = make();
    auto t0 = std::chrono::steady_clock::now();
    const u64 it = eval(0.0);
    const double cold = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    (void)eval(0.1);
    const double warm = seconds_since(t0);
    if (cold < t.cold) {
      t.cold = cold;
      t.iterations_cold = it;
    }
    t.warm = std::min(t.warm, warm);
  }
  return t;
}

// Sets only what the two problem types have in common; family and, where wanted, tolerance are the
// caller's to set. The design is const and stays whole for the next repeat's record.
template <class P>
void fill(P& pr, const Design& d, const Vector& y) {
  pr.penalties = d.penalties;
  pr.x = d.x;
  pr.y = y;
  pr.penalty_ranks = d.penalty_ranks;
  pr.penalty_log_dets = d.penalty_log_dets;
  pr.null_space_dim = d.null_space_dim;
}

// One full shape-criterion evaluation at θ = [ρ + shift, shape + shift/10].
template <class F>
Timing shape_timing(int repeats, const Design& d, const Vector& rho, F family, const Vector& y, double tol,
                    std::vector<double> shape) {
  return time_it(repeats, [&] {
    auto pr = std::make_shared<ShapeAwareProblem<F>>();
    fill(*pr, d, y);
    pr->family = family;
    pr->tol = tol;
    // The closure outlives the factory call, so it holds the record by shared pointer and the
    // shape values by copy; rho is a reference to the caller's vector, which lasts through the
    // timing.
    return std::function<u64(double)>([pr, shape, &rho](double shift) {
      const Index m = rho.size();
      // With four entries in rho and two shape values the vector has length 6, the shapes at
      // positions 4 and 5. A shift of 0.1 moves rho by 0.1 and the shapes by 0.01.
      Vector t(m + static_cast<Index>(shape.size()));
      t.head(m) = rho.array() + shift;
      for (std::size_t s = 0; s < shape.size(); ++s) t[m + static_cast<Index>(s)] = shape[s] + shift * 0.1;
      if constexpr (std::is_same_v<F, NegBin>) {
        (void)std::move(negbin_score_grad_hess(*pr, t)).expect("negbin");
      } else {
        (void)std::move(shape_aware_score_grad_hess(*pr, t)).expect("shape");
      }
      return pr->stats.inner_pirls_iterations_total;
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  const Index n = argc > 1 ? std::atol(argv[1]) : 100000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> nd(0.0, 1.0);
  Matrix cov(n, 4);
  for (Index i = 0; i < n; ++i)
    for (Index j = 0; j < 4; ++j) cov(i, j) = u(rng);
  // Sizes 11, 11, 11 and 10 give p = 40: centring takes one column from each term, leaving 10 + 10
  // + 10 + 9, and the intercept adds one.
  const Design d = std::move(build_additive_design({term::Cr{0, 11}, term::Cr{1, 11}, term::Cr{2, 11}, term::Cr{3, 10}},
                                                   cov))
                       .expect("design");
  std::printf("n = %lld, p = %lld, M = %lld\n", static_cast<long long>(n), static_cast<long long>(d.x.cols()),
              static_cast<long long>(d.penalties.size()));
  Vector eta(n);
  for (Index i = 0; i < n; ++i)
    eta[i] = 0.6 * std::sin(6.0 * cov(i, 0)) + 0.4 * cov(i, 1) - 0.3 * cov(i, 2) * cov(i, 2) + 0.2 * cov(i, 3);
  Vector yp(n), yt(n), ynb(n), ytw(n);
  for (Index i = 0; i < n; ++i) {
    const double mu = std::exp(1.0 + eta[i]);
    yp[i] = static_cast<double>(std::poisson_distribution<int>(mu)(rng));
    // A gamma of shape 2.5 and scale 2 is a chi-square with 5 degrees of freedom, so the next line
    // draws a t with 5 degrees of freedom and scale 0.4. Its square, 0.16, is the value passed to
    // the family below.
    const double chi = std::gamma_distribution<double>(2.5, 2.0)(rng);
    yt[i] = eta[i] + 0.4 * nd(rng) / std::sqrt(chi / 5.0);
    // A Poisson whose mean is gamma with shape 3 and mean mu is negative binomial with variance mu
    // + mu²/3, matching the 3.0 passed below.
    ynb[i] = static_cast<double>(
        std::poisson_distribution<int>(std::gamma_distribution<double>(3.0, mu / 3.0)(rng))(rng));
    const double mt = std::exp(0.3 + eta[i]);
    // A Poisson number of gamma amounts is a Tweedie draw with power 1.5 and dispersion 1. For mt
    // = 1 the expected count is 2 and each amount averages 0.5, so the mean is 1; a count of zero
    // gives exactly 0.
    const int count = std::poisson_distribution<int>(std::pow(mt, 0.5) / 0.5)(rng);
    double total = 0.0;
    for (int c = 0; c < count; ++c) total += std::gamma_distribution<double>(1.0, 0.5 * std::pow(mt, 0.5))(rng);
    ytw[i] = total;
  }
  const Vector rho = (Vector(4) << 1.0, 2.0, 0.5, 3.0).finished();

  const Timing poisson = time_it(repeats, [&] {
    auto pr = std::make_shared<PirlsProblem<Poisson>>();
    fill(*pr, d, yp);
    pr->family = poisson_log();
    return std::function<u64(double)>([pr, &rho](double shift) {
      const Vector r = rho.array() + shift;
      (void)std::move(envelope_score_grad_hess(*pr, r)).expect("poisson");
      return pr->stats.inner_pirls_iterations_total;
    });
  });
  // The length of the last argument sets how many shape entries follow rho: one here, two in each
  // of the next two calls.
  const Timing nb = shape_timing(repeats, d, rho, negbin_log(3.0), ynb, 1e-6, {std::log(3.0)});
  const Timing tw = shape_timing(repeats, d, rho, tweedie_log(1.5, 1.0, true), ytw, 1e-9, {0.0, 0.0});
  const Timing td = shape_timing(repeats, d, rho, tdist_identity(5.0, 0.16), yt, 1e-8, {std::log(0.16), std::log(2.0)});

  auto row = [&](const char* name, const Timing& t) {
    std::printf("%-24s cold %8.1f ms (%2llu it, %.2fx Poisson) | warm %8.1f ms (%.2fx Poisson)\n", name, 1e3 * t.cold,
                static_cast<unsigned long long>(t.iterations_cold), t.cold / poisson.cold, 1e3 * t.warm,
                t.warm / poisson.warm);
  };
  row("poisson (plain)", poisson);
  row("negative binomial", nb);
  row("tweedie (p estimated)", tw);
  row("scaled t", td);
  return 0;
}
