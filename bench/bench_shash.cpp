// Timing of the sinh-arcsinh building blocks at n = 1e5 with one cr k = 10
// term per block: one value, gradient, gradient-and-Hessian, inner solve and
// criterion gradient, then a whole fit (only the fit with the argument
// "fit"), on the calling thread.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "core/blas.hpp"
#include "gamlss/shash_fit.hpp"
#include "gamlss/shash_outer.hpp"
#include "gamlss/shash_start.hpp"

namespace {

// Simulates a response whose location, scale and skewness depend on covariates, builds a
// four-block problem by hand, and times work on it. With the argument it times a whole fit and
// then the bare search; otherwise it goes from single evaluations through inner solves to a whole
// fit. The evaluations share one penalty and one coefficient vector. The first inner solve has to
// precede the warm solves and the criterion gradient, which both start from its result.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarn;
  std::printf("BLAS: %s | kernels %s\n", quarn::blas::library_config().c_str(), quarn::blas::kernel_family().c_str());
  const Index n = 100000;
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> nd(0.0, 1.0);
  Matrix x(n, 4);
  Vector y(n);
  for (Index i = 0; i < n; ++i) {
    for (int j = 0; j < 4; ++j) x(i, j) = u(rng);
    const double mu = std::sin(2.0 * M_PI * x(i, 0));
    const double sigma = 0.3 * std::exp(0.8 * x(i, 1));
    // A normal draw bent by the sinh-arcsinh map with tail parameter 1.2 and a skewness that grows
    // with the third covariate. A draw of 0 gives y = mu when that covariate is 0, and about mu +
    // 0.30 sigma when it is 1. The fourth covariate does not enter y.
    y[i] = mu + sigma * 1.2 * std::sinh((std::asinh(nd(rng)) + 0.3 * x(i, 2)) / 1.2);
  }
  ShashTermLists terms;
  for (int k = 0; k < 4; ++k) terms[k] = {term::Cr{static_cast<u64>(k), 10}};

  ShashProblem problem;
  for (int k = 0; k < 4; ++k) {
    // Block k has a single smooth of column k. Its design and penalty are moved into the problem,
    // while terms and x are kept because the whole fit takes them directly.
    ShashBlockDesign d = build_shash_designs(terms[k], x, "b").value();
    problem.designs[k] = std::move(d.x);
    problem.penalties[k] = std::move(d.penalty);
  }
  problem.y = y;
  const Vector rho = Vector::Zero(4);
  // Assembled once, outside every timed region, for the rho that all later calls on this problem
  // start from or use.
  const ShashPenalties s = assemble_shash_penalty(problem, rho);
  const Vector beta = Vector::Constant(shash_total_size(problem), 0.01);
  const bool fit_only = argc > 1 && std::string(argv[1]) == "fit";
  if (fit_only) {
    const auto t0 = std::chrono::steady_clock::now();
    const ShashGamFit model = fit_shash_model(terms, x, y, std::nullopt).value();
    std::printf("fit_shash   %.3f s converged=%d edf=%.3f\n", seconds_since(t0), model.converged, model.edf);
    // The search alone on the standardised response that fit_shash fits,
    // with its work counts.
    const double centre = y.mean();
    // Divides by n, not n − 1: values 1 and 3 have centre 2 and spread 1, and become −1 and 1.
    const double spread = std::sqrt((y.array() - centre).square().mean());
    // Replaces the response in the problem only; y keeps its raw values. This branch returns
    // before the building-block timings, which therefore run on the raw response.
    problem.y = (y.array() - centre) / spread;
    problem.b = 0.01;
    const auto p = shash_block_sizes(problem);
    const ShashStart start =
        shash_initial_coefficients(problem.designs[0], problem.designs[1], p[2], p[3], problem.y).value();
    // Coefficients lie block after block, so the first p[0] are the location's and the next p[1]
    // the second block's. The last two blocks start at zero.
    Vector beta0 = Vector::Zero(shash_total_size(problem));
    beta0.head(p[0]) = start.beta_mu;
    beta0.segment(p[0], p[1]) = start.beta_tau;
    // The clock starts after the initial coefficients are found, so the search time leaves them
    // out.
    const auto t1 = std::chrono::steady_clock::now();
    const ShashFitResult r = shash_reml_fit(problem, rho, beta0, ShashFitOptions{}).value();
    std::printf("search      %.3f s outer=%llu inner_solves=%llu newton=%llu laml=%.8f edf=%.4f rho=[%.3f %.3f %.3f %.3f]\n",
                seconds_since(t1), static_cast<unsigned long long>(r.outer_iterations),
                static_cast<unsigned long long>(r.inner_solves), static_cast<unsigned long long>(r.newton_iterations),
                r.laml, r.edf, r.rho[0], r.rho[1], r.rho[2], r.rho[3]);
    return 0;
  }
  const int reps = 20;
  auto t0 = std::chrono::steady_clock::now();
  // Collects one number from each timed call up to the last fit, so that the results are used and
  // the calls cannot be dropped as dead code.
  double sink = 0.0;
  for (int r = 0; r < reps; ++r) sink += shash_penalized_loglik(problem, s, beta);
  // These figures are means over the repetitions, not the fastest run.
  std::printf("loglik      %.2f ms\n", 1e3 * seconds_since(t0) / reps);
  t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r) sink += shash_gradient(problem, s, beta)[0];
  std::printf("gradient    %.2f ms\n", 1e3 * seconds_since(t0) / reps);
  t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r) sink += shash_grad_hess(problem, s, beta).hessian(0, 0);
  std::printf("grad_hess   %.2f ms\n", 1e3 * seconds_since(t0) / reps);
  const ShashFitOptions options;
  t0 = std::chrono::steady_clock::now();
  // A single run from the constant vector, not averaged. Its result is kept for the timings that
  // follow.
  const ShashInnerFit fit = shash_inner_newton(problem, rho, beta, options).value();
  std::printf("inner solve %.2f ms (cold)\n", 1e3 * seconds_since(t0));
  t0 = std::chrono::steady_clock::now();
  // Restarts at the solution for the same rho, so little is left for the iteration to do.
  for (int r = 0; r < 5; ++r) sink += shash_inner_newton(problem, rho, fit.beta, options).value().laml;
  std::printf("inner solve %.2f ms (warm)\n", 1e3 * seconds_since(t0) / 5);
  t0 = std::chrono::steady_clock::now();
  // The fit passed in must belong to this same rho.
  for (int r = 0; r < 5; ++r) sink += shash_laml_gradient(problem, rho, fit).gradient[0];
  std::printf("laml grad   %.2f ms\n", 1e3 * seconds_since(t0) / 5);
  t0 = std::chrono::steady_clock::now();
  const ShashGamFit model = fit_shash_model(terms, x, y, std::nullopt).value();
  std::printf("fit_shash   %.3f s converged=%d inner=%d edf=%.3f\n", seconds_since(t0), model.converged,
              model.inner_converged, model.edf);
  // The comparison makes the exit status depend on the sum; it is 0 unless the sum equals 0.123
  // exactly.
  return sink == 0.123 ? 1 : 0;
}
