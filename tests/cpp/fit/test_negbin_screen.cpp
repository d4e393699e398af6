// The no-refresh screen of the negative-binomial search against the full
// criterion: at the stored point itself the predicted coefficients are the
// fit's, one Newton step from a converged fit stays there, and the screen's
// score is the criterion's score; away from it the screen tracks the refitted
// score to first order.  Both hold for penalties on disjoint columns and for
// the margins of tensor-product terms, which share their columns.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "design/additive.hpp"
#include "fit/negbin_screen.hpp"
#include "outer/test_instances_support.hpp"
#include "score/shape/negbin_criterion.hpp"
#include "score/shape/shape_criterion.hpp"
#include "score/shape/shape_families.hpp"

namespace quarn {
namespace {

enum class Terms { Cr, Te, TeMulti, CrBesideTe };

const char* terms_name(Terms t) {
  switch (t) {
    case Terms::Cr: return "cr";
    case Terms::Te: return "te";
    case Terms::TeMulti: return "te_multi";
    case Terms::CrBesideTe: return "cr_beside_te";
  }
  return "?";
}

struct Fixture {
  ShapeAwareProblem<NegBin> problem;
  Vector x_c;
};

// n = 400 counts with θ = 3.  The cr case smooths column 0 alone; the tensor
// cases add a column with a quadratic effect (and a third, inert one for the
// cr term beside the tensor).
Fixture make(Terms terms, bool weighted) {
  std::mt19937_64 rng(4242);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  const Index n = 400;
  const Index cols = terms == Terms::Cr ? 1 : 3;
  Matrix x(n, cols);
  Vector y(n);
  for (Index i = 0; i < n; ++i) {
    for (Index c = 0; c < cols; ++c) x(i, c) = unif(rng);
    const double quad = cols > 1 ? 3.0 * (x(i, 1) - 0.5) * (x(i, 1) - 0.5) : 0.0;
    const double mu = std::exp(1.0 + std::sin(6.0 * x(i, 0)) + quad);
    std::gamma_distribution<double> g(3.0, mu / 3.0);
    std::poisson_distribution<int> pois(g(rng));
    y[i] = pois(rng);
  }
  const std::vector<MarginBasis> cr2(2, MarginBasis::Cr);
  Design design;
  Vector rho_c;
  switch (terms) {
    case Terms::Cr:
      design = test::cr_design(x, 8);
      rho_c = Vector::Constant(1, 1.0);
      break;
    case Terms::Te:
      design = std::move(build_additive_design({term::Tensor{0, 1, 5, 5}}, x)).expect("te design");
      rho_c = (Vector(2) << 1.0, 4.0).finished();
      break;
    case Terms::TeMulti:
      design = std::move(build_additive_design({term::TensorMulti{{0, 1}, {4, 4}, cr2}}, x)).expect("te_multi design");
      rho_c = (Vector(2) << -0.5, 3.5).finished();
      break;
    case Terms::CrBesideTe:
      design = std::move(build_additive_design({term::Cr{2, 6}, term::Tensor{0, 1, 5, 5}}, x)).expect("design");
      rho_c = (Vector(3) << 6.0, 1.0, 4.0).finished();
      break;
  }
  Fixture f;
  ShapeAwareProblem<NegBin>& p = f.problem;
  p.penalties = design.penalties;
  p.penalty_ranks = design.penalty_ranks;
  p.penalty_log_dets = design.penalty_log_dets;
  p.x = design.x;
  p.y = y;
  if (weighted) {
    p.prior_weights = Vector(n);
    for (Index i = 0; i < n; ++i) (*p.prior_weights)[i] = 0.5 + unif(rng);
  }
  p.family = negbin_log(3.0);
  p.null_space_dim = design.null_space_dim;
  p.max_iter = 50;
  p.tol = 1e-10;
  f.x_c = Vector(rho_c.size() + 1);
  f.x_c << rho_c, std::log(3.0);
  return f;
}

std::optional<double> screen(Fixture& f, const Vector& x) {
  const std::optional<NegBinWarmEntry> entry = f.problem.negbin_warm_start.read();
  EXPECT_TRUE(entry.has_value());
  NegBinScreenData data{&f.problem.penalties, &f.problem.penalty_ranks, &f.problem.penalty_log_dets, &f.problem.x,
                        &f.problem.y, &f.problem.prior_weights, f.problem.null_space_dim};
  NegBinScreenPoint point{&entry->lambda, &entry->beta, &entry->dbeta_drho};
  return negbin_no_refresh_score(data, point, x,
                                 negbin_saturated_loglik(f.problem.y, std::exp(x[x.size() - 1]), f.problem.prior_weights));
}

class NegBinScreen : public ::testing::TestWithParam<std::tuple<Terms, bool>> {};

TEST_P(NegBinScreen, MatchesTheCriterionAtTheStoredPointAndTracksItNearby) {
  Fixture f = make(std::get<0>(GetParam()), std::get<1>(GetParam()));
  auto ev = negbin_score_grad_hess(f.problem, f.x_c);
  ASSERT_TRUE(ev.ok()) << error_to_string(ev.error());
  const auto at = screen(f, f.x_c);
  ASSERT_TRUE(at.has_value());
  // A converged fit (tolerance 1e-10) moves by a Newton step of that order;
  // the score agrees to far better than the 1e-10·|V| acceptance margin.
  EXPECT_NEAR(*at, ev.value().sgh.score, 1e-7 * std::abs(ev.value().sgh.score));

  // Away from the stored point the prediction error is second order in Δρ.
  Vector moved = f.x_c;
  moved.head(moved.size() - 1).array() += 0.05;
  const auto near = screen(f, moved);
  ASSERT_TRUE(near.has_value());
  auto refit = score_at_theta(f.problem, moved);
  ASSERT_TRUE(refit.ok());
  EXPECT_NEAR(*near, refit.value(), 1e-4 * std::abs(refit.value()));
}

INSTANTIATE_TEST_SUITE_P(TermsAndPriorWeights, NegBinScreen,
                         ::testing::Combine(::testing::Values(Terms::Cr, Terms::Te, Terms::TeMulti, Terms::CrBesideTe),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(terms_name(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) ? "_weighted" : "_unweighted");
                         });

TEST(NegBinScreenFailures, NonFinitePredictionsGiveNothing) {
  Fixture f = make(Terms::Cr, false);
  ASSERT_TRUE(negbin_score_grad_hess(f.problem, f.x_c).ok());
  Vector far = f.x_c;
  far[0] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(screen(f, far).has_value());
}

}  // namespace
}  // namespace quarn
