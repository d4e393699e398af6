// Seeded data sets with a known smooth truth for every plain family, and the
// problem records the fit paths build, so that a test can evaluate the
// criterion at a fitted model's ρ independently of the path.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "core/fault.hpp"
#include "core/types.hpp"
#include "design/design.hpp"
#include "design/single_smooth.hpp"
#include "family/families.hpp"
#include "inner/gaussian_solve.hpp"
#include "inner/inner_test_support.hpp"
#include "inner/pirls.hpp"
#include "outer/overrides.hpp"
#include "outer/plain_instances.hpp"

namespace quarn::test {

// x uniform on (0, 1) in column 0; the truth f(x) = sin(2πx) + 0.5·x.
inline Matrix uniform_covariate(Index n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix x(n, 1);
  for (Index i = 0; i < n; ++i) x(i, 0) = u(rng);
  return x;
}

inline double smooth_truth(double x) { return std::sin(2.0 * std::numbers::pi * x) + 0.5 * x; }

// A cr design with k knots on column 0 (the build cannot fail on this data).
inline Design cr_design(const Matrix& x, u64 k) { return std::move(build_design_cr(x, k)).expect("cr design"); }

enum class FamilyKind { Gaussian, Poisson, QuasiPoisson, Bernoulli, QuasiBinomial, GammaInverse, GammaLog, InverseGaussian };

inline const char* kind_name(FamilyKind k) {
  switch (k) {
    case FamilyKind::Gaussian: return "Gaussian";
    case FamilyKind::Poisson: return "Poisson";
    case FamilyKind::QuasiPoisson: return "QuasiPoisson";
    case FamilyKind::Bernoulli: return "Bernoulli";
    case FamilyKind::QuasiBinomial: return "QuasiBinomial";
    case FamilyKind::GammaInverse: return "GammaInverse";
    case FamilyKind::GammaLog: return "GammaLog";
    case FamilyKind::InverseGaussian: return "InverseGaussian";
  }
  return "?";
}

// Calls `fn` with the family value of `kind`, one of the PIRLS families
// (internal fault for the Gaussian).
template <class Fn>
decltype(auto) with_plain_family(FamilyKind kind, Fn&& fn) {
  switch (kind) {
    case FamilyKind::Poisson: return fn(poisson_log());
    case FamilyKind::QuasiPoisson: return fn(quasipoisson_log());
    case FamilyKind::Bernoulli: return fn(bernoulli_logit());
    case FamilyKind::QuasiBinomial: return fn(quasibinomial_logit());
    case FamilyKind::GammaInverse: return fn(gamma_inverse());
    case FamilyKind::GammaLog: return fn(gamma_log());
    case FamilyKind::InverseGaussian: return fn(inverse_gaussian_log());
    case FamilyKind::Gaussian: break;
  }
  internal_fault("with_plain_family: not a PIRLS family");
}

// Calls `fn` with the family value of `kind`.
template <class Fn>
decltype(auto) with_family(FamilyKind kind, Fn&& fn) {
  if (kind == FamilyKind::Gaussian) return fn(gaussian_identity());
  return with_plain_family(kind, fn);
}

// A response of the family around the truth; `phi` is the Gamma dispersion
// (shape 1/φ) where it applies.
inline Vector draw_response(FamilyKind kind, const Matrix& x, std::mt19937_64& rng, double phi = 0.2) {
  const Index n = x.rows();
  Vector y(n);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (Index i = 0; i < n; ++i) {
    const double f = smooth_truth(x(i, 0));
    switch (kind) {
      case FamilyKind::Gaussian:
        y[i] = f + 0.3 * nd(rng);
        break;
      case FamilyKind::Poisson: {
        std::poisson_distribution<int> pd(std::exp(1.0 + 0.8 * f));
        y[i] = pd(rng);
        break;
      }
      case FamilyKind::QuasiPoisson: {
        // Over-dispersed counts: a Gamma-mixed Poisson with mean exp(1 + 0.8 f).
        const double mu = std::exp(1.0 + 0.8 * f);
        std::gamma_distribution<double> gd(2.0, mu / 2.0);
        std::poisson_distribution<int> pd(gd(rng));
        y[i] = pd(rng);
        break;
      }
      case FamilyKind::Bernoulli:
        y[i] = u(rng) < 1.0 / (1.0 + std::exp(-1.5 * f)) ? 1.0 : 0.0;
        break;
      case FamilyKind::QuasiBinomial: {
        std::binomial_distribution<int> bd(10, 1.0 / (1.0 + std::exp(-1.5 * f)));
        y[i] = bd(rng) / 10.0;
        break;
      }
      case FamilyKind::GammaInverse: {
        const double mu = 1.0 / (1.5 + 0.5 * f);
        std::gamma_distribution<double> gd(1.0 / phi, mu * phi);
        y[i] = gd(rng);
        break;
      }
      case FamilyKind::GammaLog: {
        const double mu = std::exp(0.5 + 0.7 * f);
        std::gamma_distribution<double> gd(1.0 / phi, mu * phi);
        y[i] = gd(rng);
        break;
      }
      case FamilyKind::InverseGaussian:
        y[i] = draw_inverse_gaussian(std::exp(0.3 * f), 5.0, rng);
        break;
    }
  }
  return y;
}

// The problem record a plain fit path builds from the design.
template <class F>
PirlsProblem<F> plain_problem(const F& family, Design design, Vector y, std::optional<Vector> w = std::nullopt) {
  return make_plain_problem(family, design, std::move(y), std::move(w));
}

// Two full evaluations that must be the same computation: equal bit for bit.
inline void expect_same_evaluation(const ScoreGradHess& a, const ScoreGradHess& b) {
  EXPECT_EQ(a.score, b.score);
  EXPECT_EQ(a.gradient, b.gradient);
  EXPECT_EQ(a.hessian, b.hessian);
}

// The record of the Gaussian path.
inline GaussianProblem gaussian_problem(Design design, Vector y, std::optional<Vector> w = std::nullopt) {
  GaussianProblem problem =
      make_gaussian_problem(std::move(design.penalties), std::move(design.x), std::move(y), std::move(w));
  problem.penalty_ranks = std::move(design.penalty_ranks);
  problem.penalty_log_dets = std::move(design.penalty_log_dets);
  problem.null_space_dim = design.null_space_dim;
  return problem;
}

// Leaves the calling thread's outer overrides as a new thread has them, on
// entry and on exit.
struct OverridesReset {
  OverridesReset() { clear(); }
  ~OverridesReset() { clear(); }
  static void clear() {
    set_outer_algorithm(std::nullopt);
    set_outer_tuning_override(std::nullopt, std::nullopt);
  }
};

}  // namespace quarn::test
