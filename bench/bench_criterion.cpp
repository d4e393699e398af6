// Times one criterion evaluation of the plain families at n = 1e5, p = 40,
// M = 4 (an additive model of four cubic regression splines), separating the
// inner fit from the criterion's own work: the trial score alone, the score
// with its gradient, and the score, gradient and analytic Hessian (exact, and
// the search's working form).  With `terms` and `k` the design is `terms`
// cubic regression splines of k knots each instead (one term: the single
// smooth design), and `families` (a comma list, default all) picks the
// families timed.  The criterion reads the designs' row structure; `dense`
// as the last argument times it on the stored X alone.
//
//   build/<dir>/bench_criterion [n] [repeats] [terms k] [families] [dense]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "core/blas.hpp"
#include "design/additive.hpp"
#include "design/single_smooth.hpp"
#include "family/families.hpp"
#include "inner/gaussian_solve.hpp"
#include "inner/pirls.hpp"
#include "score/envelope/criterion_numerics.hpp"
#include "score/envelope/envelope_score.hpp"
#include "score/envelope/span_products.hpp"

using namespace quarn;

namespace {

// The least thread CPU time of `repeats` runs of fn().
template <class Fn>
double best_of(int repeats, Fn&& fn) {
  return bench::best_thread_seconds(repeats, fn);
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
  // The pass over X alone, as the exact and the working Hessian run it.
  const auto ev = envelope_detail::evaluate(problem, rho, fit, envelope_detail::Depth::Full);
  const LocalSpanDesign* span = nullptr;
  if constexpr (requires { problem.local_span.get(); }) span = problem.local_span.get();
  // Each pass takes over the memory of the one before, as in the search.
  double t_pass_full = 0.0, t_pass_working = 0.0;
  envelope_detail::LeveragePass kept;
  if (ev.w1.size() > 0) {
    t_pass_full = best_of(repeats, [&] {
      kept = envelope_detail::leverage_pass(problem.x, ev.es.hinv, ev.dbeta, &ev.w1, true, &kept, span);
    });
    t_pass_working = best_of(repeats, [&] {
      kept = envelope_detail::leverage_pass(problem.x, ev.es.hinv, ev.dbeta, &ev.w1, false, &kept, span);
    });
  }
  // The products of all rows with [H⁻¹ | ∂β] alone, in the pass's row blocks.
  double t_rows = 0.0;
  if (span != nullptr && envelope_detail::span_route(span) == envelope_detail::SpanRoute::Rows) {
    const Index p = problem.x.cols();
    const Index width = p + ev.dbeta.cols();
    envelope_detail::ColMatrix abt(width, p);
    abt.topRows(p) = ev.es.hinv.transpose();
    abt.bottomRows(width - p) = ev.dbeta.transpose();
    envelope_detail::SpanRowProducts products(*span, abt.data(), width, width);
    std::vector<double> zt(static_cast<std::size_t>(products.stride() * envelope_detail::kPassRows));
    t_rows = best_of(repeats, [&] {
      for (Index r0 = 0; r0 < span->n; r0 += envelope_detail::kPassRows)
        products.rows(r0, std::min(envelope_detail::kPassRows, span->n - r0), zt.data());
    });
  }
  std::printf("%-18s row products %7.2f ms\n", name, 1e3 * t_rows);
  std::printf("%-18s pass over X: exact %7.2f ms | working %7.2f ms\n", name, 1e3 * t_pass_full,
              1e3 * t_pass_working);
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
  const bool dense = argc > 6 && std::string(argv[6]) == "dense";
  const Design d = terms == 1 ? std::move(build_design_cr(cov, knots)).expect("design")
                              : std::move(build_additive_design(specs, cov)).expect("design");
  const Index p = d.x.cols();
  const Index m = static_cast<Index>(d.penalties.size());
  std::printf("n = %lld, p = %lld, M = %lld, row structure %s\n", static_cast<long long>(n),
              static_cast<long long>(p), static_cast<long long>(m),
              d.local_span == nullptr ? "none" : (dense ? "not read" : "read"));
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
    if (!dense) pr.local_span = d.local_span;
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
