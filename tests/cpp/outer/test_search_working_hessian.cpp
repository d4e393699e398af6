// The damped Newton search on the working Hessian (the default of the plain
// fit paths) ends at the optimum the search on the exact Hessian finds: on
// an additive model with five penalties, for a family of each link whose
// weights depend on the fit.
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
Searched search_with(PirlsProblem<F> problem, HessianForm form) {
  const Index m = static_cast<Index>(problem.penalties.size());
  PlainPolicy<F> policy(problem, OuterOptions{}, uniform_bounds(m, -30.0, 30.0), form);
  OuterResult r = std::move(outer_newton(policy, Vector::Zero(m))).expect("search");
  return {std::move(r), problem.stats};
}

template <class F>
void expect_same_optimum(const F& family, FamilyKind kind) {
  std::mt19937_64 rng(300 + static_cast<unsigned>(kind));
  const PirlsProblem<F> problem = five_term_problem(family, kind, rng);
  ASSERT_GT(static_cast<Index>(problem.penalties.size()), kExactSearchHessianPenalties);
  const Searched exact = search_with(problem, HessianForm::Exact);
  const Searched working = search_with(problem, HessianForm::Search);
  EXPECT_TRUE(exact.result.converged);
  EXPECT_TRUE(working.result.converged);
  // Both stop on the gradient test (5e-7·(1 + |V|)) or the relative change
  // of the score (1e-7); the scores at two such points agree to about the
  // square of the gradient over the curvature, far below 1e-8 relative.
  EXPECT_NEAR(working.result.score, exact.result.score, 1e-8 * std::abs(exact.result.score));
  // Where the score is flat in a ρⱼ (a term smoothed out, ρⱼ heading for its
  // bound) the two may stop at different ρⱼ; the fitted models do not differ.
  const Vector rho_w = working.result.x;
  const Vector rho_e = exact.result.x;
  auto fitted_mean = [&](const Vector& rho) {
    PirlsProblem<F> p = problem;
    const InnerFit fit = std::move(criterion_inner_fit(p, rho)).expect("final fit");
    return fit.mu;
  };
  const Vector mu_w = fitted_mean(rho_w);
  const Vector mu_e = fitted_mean(rho_e);
  EXPECT_LE((mu_w - mu_e).cwiseAbs().maxCoeff(), 1e-4 * mu_e.cwiseAbs().maxCoeff());
  // The working Hessian costs a few more iterations at most.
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
