// Shared pieces of the criterion tests: seeded data for every plain family,
// problem records built from real designs, a family-erased handle on the
// criterion, and central differences.
#pragma once

#include <cmath>
#include <algorithm>
#include <functional>
#include <sstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/records.hpp"
#include "core/types.hpp"
#include "design/additive.hpp"
#include "design/design.hpp"
#include "design/single_smooth.hpp"
#include "family/families.hpp"
#include "inner/gaussian_solve.hpp"
#include "inner/inner_test_support.hpp"
#include "inner/pirls.hpp"
#include "score/envelope/envelope_score.hpp"

namespace quarn::test {

enum class Fam { Gaussian, Poisson, QuasiPoisson, Bernoulli, QuasiBinomial, GammaInverse, GammaLog, InverseGaussian };
enum class Des { Cr, Additive, Tensor };

inline const char* fam_name(Fam f) {
  switch (f) {
    case Fam::Gaussian: return "gaussian";
    case Fam::Poisson: return "poisson";
    case Fam::QuasiPoisson: return "quasipoisson";
    case Fam::Bernoulli: return "bernoulli";
    case Fam::QuasiBinomial: return "quasibinomial";
    case Fam::GammaInverse: return "gamma_inverse";
    case Fam::GammaLog: return "gamma_log";
    case Fam::InverseGaussian: return "inverse_gaussian";
  }
  return "?";
}
inline const char* des_name(Des d) {
  switch (d) {
    case Des::Cr: return "cr";
    case Des::Additive: return "additive";
    case Des::Tensor: return "tensor";
  }
  return "?";
}

// Covariates uniform on (0, 1), two columns.
inline Matrix make_covariates(Index n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix x(n, 2);
  for (Index i = 0; i < n; ++i) {
    x(i, 0) = u(rng);
    x(i, 1) = u(rng);
  }
  return x;
}

// A smooth signal in [−1, 1] of the covariates the design reads.
inline double signal(const Matrix& x, Index i) {
  return 0.7 * std::sin(2.0 * 3.141592653589793 * x(i, 0)) + 0.3 * (2.0 * x(i, 1) - 1.0);
}

inline Design make_test_design(Des d, const Matrix& x) {
  switch (d) {
    case Des::Cr: return std::move(build_design_cr(x, 10)).expect("cr design");
    case Des::Additive:
      return std::move(build_additive_design({term::Cr{0, 8}, term::Cr{1, 6}}, x)).expect("additive design");
    case Des::Tensor:
      return std::move(build_additive_design({term::Tensor{0, 1, 5, 4}}, x)).expect("tensor design");
  }
  return {};
}

// A response of the family around the signal.
inline Vector make_response(Fam f, const Matrix& x, std::mt19937_64& rng) {
  const Index n = x.rows();
  Vector y(n);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (Index i = 0; i < n; ++i) {
    const double s = signal(x, i);
    switch (f) {
      case Fam::Gaussian: y[i] = s + 0.3 * nd(rng); break;
      case Fam::Poisson:
      case Fam::QuasiPoisson: y[i] = static_cast<double>(std::poisson_distribution<int>(std::exp(0.8 + s))(rng)); break;
      case Fam::Bernoulli:
      case Fam::QuasiBinomial: y[i] = u(rng) < 1.0 / (1.0 + std::exp(-1.5 * s)) ? 1.0 : 0.0; break;
      case Fam::GammaInverse: {
        const double mu = 1.0 / (1.2 + 0.4 * s);
        y[i] = std::gamma_distribution<double>(3.0, mu / 3.0)(rng);
        break;
      }
      case Fam::GammaLog: y[i] = std::gamma_distribution<double>(3.0, std::exp(s) / 3.0)(rng); break;
      case Fam::InverseGaussian: y[i] = draw_inverse_gaussian(std::exp(0.3 * s), 3.0, rng); break;
    }
  }
  return y;
}

// Inner solves run to the end of their iteration budget (tolerance 0), so
// the fitted coefficients and the fit's factor are converged to rounding and
// differences of the score see only the criterion.
template <class F>
PirlsProblem<F> make_pirls_problem(const Design& d, Vector y, std::optional<Vector> prior, F family = {}) {
  PirlsProblem<F> pr;
  pr.penalties = d.penalties;
  pr.x = d.x;
  pr.local_span = d.local_span;
  pr.y = std::move(y);
  pr.prior_weights = std::move(prior);
  pr.family = family;
  pr.max_iter = 100;
  pr.tol = 0.0;
  pr.penalty_ranks = d.penalty_ranks;
  pr.penalty_log_dets = d.penalty_log_dets;
  pr.null_space_dim = d.null_space_dim;
  return pr;
}

inline GaussianProblem make_gauss_problem(const Design& d, Vector y, std::optional<Vector> prior) {
  GaussianProblem pr = make_gaussian_problem(d.penalties, d.x, std::move(y), std::move(prior));
  pr.penalty_ranks = d.penalty_ranks;
  pr.penalty_log_dets = d.penalty_log_dets;
  pr.null_space_dim = d.null_space_dim;
  return pr;
}

// The criterion of one family on one problem, with the family erased.
struct Criterion {
  std::function<Result<ScoreGradHess>(const Vector&)> full;
  std::function<Result<GradientAndScore>(const Vector&)> at;
  std::function<Result<EnvelopeScore>(const Vector&)> record;  // cold fit, then envelope_score
  std::function<FitStatsSnapshot()> stats;
};

template <class P>
Criterion wrap(std::shared_ptr<P> pr) {
  Criterion c;
  c.full = [pr](const Vector& rho) { return envelope_score_grad_hess(*pr, rho); };
  c.at = [pr](const Vector& rho) { return envelope_score_at_rho(*pr, rho); };
  c.record = [pr](const Vector& rho) -> Result<EnvelopeScore> {
    QUARN_TRY(InnerFit fit, criterion_inner_fit(*pr, rho));
    return envelope_score(*pr, rho, fit);
  };
  c.stats = [pr]() { return pr->stats; };
  return c;
}

// Calls fn with the problem record of the non-Gaussian family f, so that a
// test written as a generic lambda runs over the plain families.
template <class Fn>
void with_pirls_problem(Fam f, const Design& d, const Vector& y, const std::optional<Vector>& prior, Fn&& fn) {
  switch (f) {
    case Fam::Gaussian: break;
    case Fam::Poisson: fn(make_pirls_problem<Poisson>(d, y, prior)); return;
    case Fam::QuasiPoisson: fn(make_pirls_problem<QuasiPoisson>(d, y, prior)); return;
    case Fam::Bernoulli: fn(make_pirls_problem<Bernoulli>(d, y, prior)); return;
    case Fam::QuasiBinomial: fn(make_pirls_problem<QuasiBinomial>(d, y, prior)); return;
    case Fam::GammaInverse: fn(make_pirls_problem<GammaInverse>(d, y, prior)); return;
    case Fam::GammaLog: fn(make_pirls_problem<GammaLog>(d, y, prior)); return;
    case Fam::InverseGaussian: fn(make_pirls_problem<InverseGaussian>(d, y, prior)); return;
  }
  QUARN_CHECK(false, "with_pirls_problem: not a PIRLS family");
}

inline Criterion make_criterion(Fam f, const Design& d, Vector y, std::optional<Vector> prior) {
  switch (f) {
    case Fam::Gaussian: return wrap(std::make_shared<GaussianProblem>(make_gauss_problem(d, y, prior)));
    case Fam::Poisson: return wrap(std::make_shared<PirlsProblem<Poisson>>(make_pirls_problem<Poisson>(d, y, prior)));
    case Fam::QuasiPoisson:
      return wrap(std::make_shared<PirlsProblem<QuasiPoisson>>(make_pirls_problem<QuasiPoisson>(d, y, prior)));
    case Fam::Bernoulli:
      return wrap(std::make_shared<PirlsProblem<Bernoulli>>(make_pirls_problem<Bernoulli>(d, y, prior)));
    case Fam::QuasiBinomial:
      return wrap(std::make_shared<PirlsProblem<QuasiBinomial>>(make_pirls_problem<QuasiBinomial>(d, y, prior)));
    case Fam::GammaInverse:
      return wrap(std::make_shared<PirlsProblem<GammaInverse>>(make_pirls_problem<GammaInverse>(d, y, prior)));
    case Fam::GammaLog:
      return wrap(std::make_shared<PirlsProblem<GammaLog>>(make_pirls_problem<GammaLog>(d, y, prior)));
    case Fam::InverseGaussian:
      return wrap(
          std::make_shared<PirlsProblem<InverseGaussian>>(make_pirls_problem<InverseGaussian>(d, y, prior)));
  }
  return {};
}

// Richardson-extrapolated central difference of a vector function along
// coordinate k: (4·D(h/2) − D(h))/3 with D(h) = (f(x + h·e_k) − f(x − h·e_k))/2h.
// Its truncation error is O(h⁴) and its rounding error O(ε·|f|/h); with h = 1e-3
// both stay near 1e-12 relative for the smooth criteria tested here.
inline Vector richardson_diff(const std::function<Vector(const Vector&)>& f, const Vector& x, Index k,
                              double h = 1e-3) {
  auto central = [&](double step) {
    Vector xp = x, xm = x;
    xp[k] += step;
    xm[k] -= step;
    return Vector((f(xp) - f(xm)) / (2.0 * step));
  };
  return (4.0 * central(h / 2.0) - central(h)) / 3.0;
}

// |a − b| ≤ rel·(max(|a|, |b|) + scale), scale the largest entry of the
// analytic vector or matrix being checked.
inline ::testing::AssertionResult near(double a, double b, double rel, double scale, const std::string& what) {
  if (std::abs(a - b) <= rel * (std::max(std::abs(a), std::abs(b)) + scale)) return ::testing::AssertionSuccess();
  std::ostringstream os;
  os.precision(15);
  os << what << ": analytic " << a << " vs differences " << b;
  return ::testing::AssertionFailure() << os.str();
}

}  // namespace quarn::test
