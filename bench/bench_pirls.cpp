// Timing of the inner solves: per-iteration cost of PIRLS and the Gaussian
// closed form at n = 1e5 and 1e6, p = 20 and 60 (or the p given).
//
//   bench_pirls [n ...] [p=P,P,...] [binomial] [cr]   (default: 100000 1000000, p=20,60, Poisson)
//
// With `cr` the design is a cr smooth (k = p) of a uniform covariate with its
// row structure, and the per-iteration time is given with the structure and
// on the stored matrix alone, beside the structure's system pass and X·β.
//
// PIRLS per-iteration time is (t(k = 6) − t(k = 1)) / 5 with tol = 0, so the
// start and the after-loop work cancel.  An iteration is one blocked pass
// over X per trial point (its X·β, deviance and, while each block is in
// cache, the next system).  Timed alone for comparison: the blocked XᵀWX
// pass (core weighted_system), a rank update on a full scaled copy of X, the
// general product Xᵀ(WX) through one dgemm, and one X·β.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "core/blas.hpp"
#include "core/local_span_pass.hpp"
#include "design/single_smooth.hpp"
#include "family/families.hpp"
#include "inner/gaussian_solve.hpp"
#include "inner/pirls.hpp"

#include "bench_timing.hpp"

namespace {

using quarn::Index;
using quarn::Matrix;
using quarn::Vector;
using Clock = std::chrono::steady_clock;

using quarn::bench::best_seconds;

// Poisson counts, or with F = Bernoulli 0/1 responses, on a uniform design.
// With `cr`, the design is a cr smooth of k = p knots with its row structure.
template <class F>
quarn::PirlsProblem<F> make_problem(Index n, Index p, std::mt19937_64& rng, bool cr) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  quarn::PirlsProblem<F> pb;
  if (cr) {
    Matrix v(n, 1);
    for (Index i = 0; i < n; ++i) v(i, 0) = u(rng);
    quarn::Design d = std::move(quarn::build_design_cr(v, static_cast<quarn::u64>(p))).expect("cr design");
    pb.x = std::move(d.x);
    pb.local_span = d.local_span;
  } else {
    pb.x.resize(n, p);
    for (Index i = 0; i < n; ++i) {
      pb.x(i, 0) = 1.0;
      for (Index j = 1; j < p; ++j) pb.x(i, j) = u(rng);
    }
  }
  Vector beta = Vector::Zero(p);
  beta[0] = 0.5;
  for (Index j = 1; j < p; ++j) beta[j] = 0.3 / std::sqrt(static_cast<double>(p));
  const Vector eta = pb.x * beta;
  pb.y.resize(n);
  for (Index i = 0; i < n; ++i) {
    if constexpr (std::is_same_v<F, quarn::Bernoulli>) {
      pb.y[i] = u(rng) < 1.0 / (1.0 + std::exp(-(eta[i] - 0.5))) ? 1.0 : 0.0;
    } else {
      pb.y[i] = std::poisson_distribution<int>(std::exp(eta[i]))(rng);
    }
  }
  return pb;
}

template <class F>
void run(Index n, Index p, bool cr) {
  std::mt19937_64 rng(42);
  auto pb = make_problem<F>(n, p, rng, cr);
  const Matrix s = 0.1 * Matrix::Identity(p, p);
  pb.tol = 0.0;
  auto fit_k = [&](quarn::u64 k) {
    pb.max_iter = k;
    auto r = quarn::pirls_fit(pb, Matrix(s));
    if (!r.ok()) std::abort();
  };
  const int reps = n >= 1000000 ? 3 : 5;
  const double t1 = best_seconds(reps, [&] { fit_k(1); });
  const double t6 = best_seconds(reps, [&] { fit_k(6); });
  const double per_iter = (t6 - t1) / 5.0;
  if (pb.local_span) {
    // The same solve on the stored matrix alone, and the structure's parts.
    const auto span = pb.local_span;
    pb.local_span.reset();
    const double d1 = best_seconds(reps, [&] { fit_k(1); });
    const double d6 = best_seconds(reps, [&] { fit_k(6); });
    pb.local_span = span;
    Vector w = Vector::Constant(n, 1.3), wz = Vector::Constant(n, 0.7), eta(n);
    Matrix h;
    Vector r;
    const double t_system = best_seconds(reps, [&] {
      quarn::SpanSystemSums sums;
      quarn::span_system_begin(*span, sums);
      for (Index start = 0; start < n; start += 1024) {
        const Index m = std::min<Index>(1024, n - start);
        quarn::span_system_add_block(*span, start, m, w.data() + start, wz.data() + start, sums);
      }
      quarn::span_system_finish(*span, sums, s, h, &r);
    });
    const Vector beta = Vector::Constant(p, 0.01);
    const double t_product = best_seconds(reps, [&] {
      quarn::SpanProductTables tables;
      quarn::span_prepare_product(*span, beta, tables);
      quarn::span_block_product(*span, tables, 0, n, eta.data());
    });
    std::printf("%s n=%-8lld p=%-3lld  cr: per iteration %8.2f ms with the row structure, %8.2f ms on X alone | "
                "structure's XtWX+XtWz %7.2f ms, X*beta %6.2f ms\n",
                std::string(pb.family.label()).c_str(), static_cast<long long>(n), static_cast<long long>(p),
                1e3 * per_iter, 1e3 * (d6 - d1) / 5.0, 1e3 * t_system, 1e3 * t_product);
  }

  // Alone: the blocked XᵀWX and XᵀWz pass, a rank update on a full n × p
  // scaled copy, and the general product Xᵀ(WX) through dgemm.
  Vector w = Vector::Constant(n, 1.3);
  Vector wz = Vector::Constant(n, 0.7);
  Matrix h(p, p);
  Vector r(p);
  quarn::GramWorkspace ws;
  const double t_gram = best_seconds(reps, [&] { quarn::weighted_system(pb.x, w, &wz, s, ws, h, &r); });
  Matrix xw(n, p);
  const double t_full = best_seconds(reps, [&] {
    xw.noalias() = w.cwiseSqrt().asDiagonal() * pb.x;
    h = s;
    h.selfadjointView<Eigen::Lower>().rankUpdate(xw.transpose());
  });
  const double t_gemm = best_seconds(n >= 1000000 ? 1 : 2, [&] {
    xw.noalias() = w.asDiagonal() * pb.x;
    h.noalias() = pb.x.transpose() * xw;
  });
  Vector beta = Vector::Constant(p, 0.01), eta(n);
  const double t_gemv = best_seconds(reps, [&] { eta.noalias() = pb.x * beta; });

  // Gaussian: cross-products once per fit, then p-space re-solves.
  const Vector y = pb.y;
  double t_build = 0.0;
  quarn::GaussianProblem gp;
  {
    Matrix x_copy = pb.x;  // the problem takes the design over; copy outside the timer
    const auto t0 = Clock::now();
    gp = quarn::make_gaussian_problem({s}, std::move(x_copy), y, std::nullopt);
    t_build = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const Vector rho{{0.5}};
  const double t_coef = best_seconds(20, [&] {
    if (!quarn::gaussian_coefficients(gp, rho).ok()) std::abort();
  });
  const double t_closed = best_seconds(reps, [&] {
    if (!quarn::closed_form_solve(gp, rho).ok()) std::abort();
  });

  std::printf("%s n=%-8lld p=%-3lld  pirls: 1 iter %8.2f ms | 6 iters %8.2f ms | per iteration %8.2f ms\n",
              std::string(pb.family.label()).c_str(), static_cast<long long>(n), static_cast<long long>(p), 1e3 * t1, 1e3 * t6, 1e3 * per_iter);
  std::printf("                   parts: blocked XtWX+XtWz %7.2f ms | full-copy rank update %7.2f ms | "
              "Xt(WX) dgemm %8.2f ms | X*beta %6.2f ms\n",
              1e3 * t_gram, 1e3 * t_full, 1e3 * t_gemm, 1e3 * t_gemv);
  std::printf("                   gaussian: build (XtWX, XtWy) %7.2f ms | p-space solve %7.3f ms | "
              "closed_form_solve %7.2f ms\n",
              1e3 * t_build, 1e3 * t_coef, 1e3 * t_closed);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Index> ns;
  std::vector<Index> ps;
  bool binomial = false;
  bool cr = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "binomial") {
      binomial = true;
    } else if (arg == "cr") {
      cr = true;
    } else if (arg.rfind("p=", 0) == 0) {
      for (std::size_t at = 2; at < arg.size();) {
        std::size_t used = 0;
        ps.push_back(std::stoll(arg.substr(at), &used));
        at += used + 1;
      }
    } else {
      ns.push_back(std::atoll(arg.c_str()));
    }
  }
  if (ns.empty()) ns = {100000, 1000000};
  if (ps.empty()) ps = {20, 60};
  std::printf("BLAS: %s | kernels %s\n", quarn::blas::library_config().c_str(), quarn::blas::kernel_family().c_str());
  for (Index n : ns)
    for (Index p : ps) binomial ? run<quarn::Bernoulli>(n, p, cr) : run<quarn::Poisson>(n, p, cr);
  return 0;
}
