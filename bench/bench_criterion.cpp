// Times one criterion evaluation of the plain families at n = 1e5, p = 40,
// M = 4 (an additive model of four cubic regression splines), separating the
// inner fit from the criterion's own work: the trial score alone, the score
// with its gradient, and the score, gradient and analytic Hessian (exact, and
// the search's working form).  With `terms` and `k` the design is `terms`
// cubic regression splines of k knots each instead, and `families` (a comma
// list, default all) picks the families timed.
//
//   build/<dir>/bench_criterion [n] [repeats] [terms k] [families]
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
#include "inner/gaussian_solve.hpp"
#include "inner/pirls.hpp"
#include "score/envelope/criterion_numerics.hpp"
#include "score/envelope/envelope_score.hpp"

using namespace quarn;

namespace {

// The least thread CPU time of `repeats` runs of fn() (a shared machine's
// load does not enter it).
template <class Fn>
double best_of(int repeats, Fn&& fn) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const double t0 = bench::thread_seconds();
    fn();
    best = std::min(best, bench::thread_seconds() - t0);
  }
  return best;
}

template <class P>
void time_family(const char* name, const P& problem, const Vector& rho, int repeats) {
  InnerFit fit;
  const double t_fit = best_of(1, [&] { fit = std::move(criterion_inner_fit(problem, rho)).expect("fit"); });
  const double t_score = best_of(repeats, [&] { (void)envelope_score_value(problem, rho, fit); });
  const double t_grad = best_of(repeats, [&] { (void)envelope_score(problem, rho, fit); });
  const double t_full = best_of(repeats, [&] {
    auto ev = envelope_detail::evaluate(problem, rho, fit, envelope_detail::Depth::Full);
    (void)envelope_detail::analytic_hessian(problem, ev);
  });
  const double t_working = best_of(repeats, [&] {
    auto ev = envelope_detail::evaluate(problem, rho, fit, envelope_detail::Depth::Working);
    (void)envelope_detail::analytic_hessian(problem, ev);
  });
  std::printf(
      "%-18s inner fit %8.2f ms (%2llu it) | score %7.2f ms | +gradient %7.2f ms | +Hessian %7.2f ms"
      " | +working Hessian %7.2f ms\n",
      name, 1e3 * t_fit, static_cast<unsigned long long>(fit.iterations), 1e3 * t_score, 1e3 * t_grad, 1e3 * t_full,
      1e3 * t_working);
}

}  // namespace

int main(int argc, char** argv) {
  const Index n = argc > 1 ? std::atol(argv[1]) : 100000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  std::printf("BLAS: %s | kernels %s | times: least thread CPU time\n", quarn::blas::library_config().c_str(), quarn::blas::kernel_family().c_str());
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const Index terms = argc > 4 ? std::atol(argv[3]) : 0;
  const u64 knots = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 0;
  const std::string families = argc > 5 ? argv[5] : "all";
  auto wanted = [&](const char* name) {
    return families == "all" || ("," + families + ",").find("," + std::string(name) + ",") != std::string::npos;
  };
  Matrix cov(n, std::max<Index>(terms, 4));
  for (Index i = 0; i < n; ++i)
    for (Index j = 0; j < cov.cols(); ++j) cov(i, j) = u(rng);
  std::vector<TermSpec> specs{term::Cr{0, 11}, term::Cr{1, 11}, term::Cr{2, 11}, term::Cr{3, 10}};
  if (terms > 0) {
    specs.clear();
    for (Index j = 0; j < terms; ++j) specs.push_back(term::Cr{static_cast<u64>(j), knots});
  }
  const Design d = std::move(build_additive_design(specs, cov)).expect("design");
  const Index p = d.x.cols();
  const Index m = static_cast<Index>(d.penalties.size());
  std::printf("n = %lld, p = %lld, M = %lld\n", static_cast<long long>(n), static_cast<long long>(p),
              static_cast<long long>(m));
  Vector eta(n);
  for (Index i = 0; i < n; ++i)
    eta[i] = 0.6 * std::sin(6.0 * cov(i, 0)) + 0.4 * cov(i, 1) - 0.3 * cov(i, 2) * cov(i, 2) + 0.2 * cov(i, 3);
  Vector rho(m);
  const double rho_cycle[4] = {1.0, 2.0, 0.5, 3.0};
  for (Index j = 0; j < m; ++j) rho[j] = rho_cycle[j % 4];

  // Reference: one XᵀWX at this size.
  {
    Matrix w = Matrix::Ones(n, 1);
    const double t = best_of(repeats, [&] { (void)envelope_detail::weighted_grams(d.x, w); });
    std::printf("reference: one X'WX %.2f ms\n", 1e3 * t);
  }

  auto pirls = [&](auto family, const Vector& y) {
    using F = decltype(family);
    PirlsProblem<F> pr;
    pr.penalties = d.penalties;
    pr.x = d.x;
    pr.y = y;
    pr.family = family;
    pr.penalty_ranks = d.penalty_ranks;
    pr.penalty_log_dets = d.penalty_log_dets;
    pr.null_space_dim = d.null_space_dim;
    return pr;
  };
  std::normal_distribution<double> nd(0.0, 1.0);
  Vector yg(n), yp(n), yb(n), yl(n), yi(n);
  for (Index i = 0; i < n; ++i) {
    yg[i] = eta[i] + 0.3 * nd(rng);
    yp[i] = static_cast<double>(std::poisson_distribution<int>(std::exp(1.0 + eta[i]))(rng));
    yb[i] = u(rng) < 1.0 / (1.0 + std::exp(-eta[i])) ? 1.0 : 0.0;
    yl[i] = std::gamma_distribution<double>(3.0, std::exp(eta[i]) / 3.0)(rng);
    yi[i] = std::exp(eta[i]) * std::exp(0.2 * nd(rng));
  }
  GaussianProblem gp = make_gaussian_problem(d.penalties, d.x, yg, std::nullopt);
  gp.penalty_ranks = d.penalty_ranks;
  gp.penalty_log_dets = d.penalty_log_dets;
  gp.null_space_dim = d.null_space_dim;
  if (wanted("gaussian")) time_family("gaussian", gp, rho, repeats);
  if (wanted("poisson")) time_family("poisson", pirls(poisson_log(), yp), rho, repeats);
  if (wanted("bernoulli")) time_family("bernoulli", pirls(bernoulli_logit(), yb), rho, repeats);
  if (wanted("gamma_log")) time_family("gamma_log", pirls(gamma_log(), yl), rho, repeats);
  if (wanted("inverse_gaussian")) time_family("inverse_gaussian", pirls(inverse_gaussian_log(), yi), rho, repeats);
  return 0;
}
