// The damped Newton search on the working Hessian (the default of the plain
// fit paths) and the search on the exact Hessian find the same optimum (the
// exact gradient fixes it): on an additive model with five penalties, for a
// family of each link whose weights depend on the fit.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "design/additive.hpp"
#include "outer/plain_instances.hpp"
#include "outer/search.hpp"
#include "test_instances_support.hpp"

namespace quarn {
namespace {

using test::FamilyKind;

// Five cr terms on five covariates; the response follows the first one
// (test::draw_response reads column 0) plus a smaller effect of the second.
template <class F>
PirlsProblem<F> five_term_problem(const F& family, FamilyKind kind, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix x(800, 5);
  for (Index i = 0; i < x.rows(); ++i)
    for (Index j = 0; j < 5; ++j) x(i, j) = u(rng);
  Vector y = test::draw_response(kind, x, rng);
  std::vector<TermSpec> terms;
  for (u64 j = 0; j < 5; ++j) terms.push_back(term::Cr{j, 8});
  Design d = std::move(build_additive_design(terms, x)).expect("five-term design");
  return test::plain_problem(family, std::move(d), std::move(y));
}

struct Searched {
  OuterResult result;
  FitStatsSnapshot stats;
};

template <class F>
Searched search_with(PirlsProblem<F> problem, HessianForm form, const OuterOptions& options) {
  const Index m = static_cast<Index>(problem.penalties.size());
  PlainPolicy<F> policy(problem, options, uniform_bounds(m, -30.0, 30.0), form);
  OuterResult r = std::move(outer_newton(policy, Vector::Zero(m))).expect("search");
  return {std::move(r), problem.stats};
}

// Searches run to a tight gradient test, with the relative-change test off.
OuterOptions tight_options() {
  OuterOptions o;
  o.grad_tol = 1e-10;
  o.reml_tol = 0.0;
  return o;
}

template <class F>
void expect_same_optimum(const F& family, FamilyKind kind) {
  std::mt19937_64 rng(300 + static_cast<unsigned>(kind));
  const PirlsProblem<F> problem = five_term_problem(family, kind, rng);
  ASSERT_GT(static_cast<Index>(problem.penalties.size()), kExactSearchHessianPenalties);
  auto fitted_mean = [&](const Vector& rho) {
    PirlsProblem<F> p = problem;
    const InnerFit fit = std::move(criterion_inner_fit(p, rho)).expect("final fit");
    return fit.mu;
  };

  // Both searches converge to one optimum.  Run to a gradient of
  // 1e-10·(1 + |V|) they end where the score is flat to the accuracy of its
  // inner fits, along the ρⱼ of smoothed-out terms too: each inner fit stops
  // at a relative deviance change of 1e-9, and the score sums several terms
  // as large as the deviance, so the scores agree to 1e-8 relative and the
  // fitted models agree.
  const Searched exact_tight = search_with(problem, HessianForm::Exact, tight_options());
  const Searched working_tight = search_with(problem, HessianForm::Search, tight_options());
  EXPECT_TRUE(exact_tight.result.converged);
  EXPECT_TRUE(working_tight.result.converged);
  EXPECT_NEAR(working_tight.result.score, exact_tight.result.score, 1e-8 * (1.0 + std::abs(exact_tight.result.score)));
  const Vector mu_w = fitted_mean(working_tight.result.x);
  const Vector mu_e = fitted_mean(exact_tight.result.x);
  EXPECT_LE((mu_w - mu_e).cwiseAbs().maxCoeff(), 1e-5 * mu_e.cwiseAbs().maxCoeff());

  // With the fit paths' tolerances both converge, the working Hessian at the
  // cost of a few more iterations at most.  Where they stop differs by what
  // the stopping tests allow: the relative-change test ends a search after a
  // step that lowers V by less than 1e-7·|V|, and a few such steps may remain
  // to the optimum, so the scores stay within 1e-5 relative of each other
  // (a Hessian that steered the search wrong would stop far outside that).
  const Searched exact = search_with(problem, HessianForm::Exact, OuterOptions{});
  const Searched working = search_with(problem, HessianForm::Search, OuterOptions{});
  EXPECT_TRUE(exact.result.converged);
  EXPECT_TRUE(working.result.converged);
  EXPECT_NEAR(working.result.score, exact.result.score, 1e-5 * (1.0 + std::abs(exact.result.score)));
  EXPECT_LE(working.result.iterations, exact.result.iterations + 6);
  ::testing::Test::RecordProperty(std::string(test::kind_name(kind)) + "_outer_iterations_exact",
                                  static_cast<int>(exact.result.iterations));
  ::testing::Test::RecordProperty(std::string(test::kind_name(kind)) + "_outer_iterations_working",
                                  static_cast<int>(working.result.iterations));
}

TEST(WorkingHessianSearch, ReachesTheOptimumOfTheExactSearch) {
  expect_same_optimum(poisson_log(), FamilyKind::Poisson);
  expect_same_optimum(bernoulli_logit(), FamilyKind::Bernoulli);
  expect_same_optimum(gamma_inverse(), FamilyKind::GammaInverse);
}

}  // namespace
}  // namespace quarn
