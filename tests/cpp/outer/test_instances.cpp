// The plain-family and Gaussian fit paths end to end on seeded data with a
// known smooth truth: the fitted model's fields against the criterion
// evaluated independently at the returned ρ, and the invariants that tie the
// summaries together.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <ostream>
#include <random>
#include <type_traits>

#include "core/error.hpp"
#include "core/linalg.hpp"
#include "outer/gaussian_instance.hpp"
#include "outer/overrides.hpp"
#include "outer/plain_instances.hpp"
#include "score/envelope/envelope_score.hpp"
#include "test_instances_support.hpp"

namespace quarn {
namespace {

using test::FamilyKind;

using test::OverridesReset;

using test::with_family;

Result<FittedGam> run_path(FamilyKind kind, Design design, Vector y, std::optional<Vector> w = std::nullopt) {
  const u64 n = static_cast<u64>(y.size());
  return with_family(kind, [&](const auto& family) -> Result<FittedGam> {
    using F = std::decay_t<decltype(family)>;
    if constexpr (std::is_same_v<F, Gaussian>) {
      return fit_gaussian_path(std::move(design), n, std::move(y), std::move(w));
    } else {
      return fit_plain_path(family, std::move(design), n, std::move(y), std::move(w));
    }
  });
}

// A fresh full evaluation of the family's criterion at ρ (cold inner fit).
Result<ScoreGradHess> criterion_at(FamilyKind kind, Design design, Vector y, const Vector& rho,
                                   std::optional<Vector> w = std::nullopt) {
  return with_family(kind, [&](const auto& family) -> Result<ScoreGradHess> {
    using F = std::decay_t<decltype(family)>;
    if constexpr (std::is_same_v<F, Gaussian>) {
      GaussianProblem problem = test::gaussian_problem(std::move(design), std::move(y), std::move(w));
      return envelope_score_grad_hess(problem, rho);
    } else {
      PirlsProblem<F> problem = test::plain_problem(family, std::move(design), std::move(y), std::move(w));
      return envelope_score_grad_hess(problem, rho);
    }
  });
}

// The tail's final fit, redone: cold, at ρ.
InnerFit refit_at(FamilyKind kind, Design design, Vector y, const Vector& rho) {
  return with_family(kind, [&](const auto& family) -> InnerFit {
    using F = std::decay_t<decltype(family)>;
    if constexpr (std::is_same_v<F, Gaussian>) {
      GaussianProblem problem = test::gaussian_problem(std::move(design), std::move(y));
      return std::move(closed_form_solve(problem, rho)).expect("closed-form refit");
    } else {
      PirlsProblem<F> problem = test::plain_problem(family, std::move(design), std::move(y));
      return std::move(criterion_inner_fit(problem, rho)).expect("PIRLS refit");
    }
  });
}

struct PathCase {
  FamilyKind kind;
  LinkKind link;
  double grad_tol;         // the path's default
  bool warm_start;         // the trials start from the warm-start cache
  double true_dispersion;  // NaN: none to compare with; 0: known scale 1
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << test::kind_name(c.kind); }
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const PathCase kPathCases[] = {
    {FamilyKind::Gaussian, LinkKind::Identity, 5e-7, false, 0.09},
    {FamilyKind::Poisson, LinkKind::Log, 5e-7, true, 0.0},
    {FamilyKind::QuasiPoisson, LinkKind::Log, 5e-7, false, kNaN},
    {FamilyKind::Bernoulli, LinkKind::Logit, 5e-7, true, 0.0},
    {FamilyKind::QuasiBinomial, LinkKind::Logit, 5e-7, false, 0.1},
    {FamilyKind::GammaInverse, LinkKind::Inverse, 5e-5, true, 0.2},
    {FamilyKind::GammaLog, LinkKind::Log, 5e-5, true, 0.2},
    {FamilyKind::InverseGaussian, LinkKind::Log, 5e-5, false, 0.2},
};

constexpr Index kN = 400;
constexpr u64 kK = 10;

class PathTable : public ::testing::TestWithParam<PathCase> {
 protected:
  void SetUp() override {
    std::mt19937_64 rng(20240611u + static_cast<unsigned>(GetParam().kind));
    x_ = test::uniform_covariate(kN, rng);
    y_ = test::draw_response(GetParam().kind, x_, rng);
  }
  Matrix x_;
  Vector y_;
  OverridesReset reset_;
};

TEST_P(PathTable, FittedModelAgreesWithTheCriterionAtItsRho) {
  const PathCase& pc = GetParam();
  auto r = run_path(pc.kind, test::cr_design(x_, kK), y_);
  ASSERT_TRUE(r.ok()) << error_to_string(r.error());
  const FittedGam& g = r.value();

  EXPECT_TRUE(g.converged);
  EXPECT_EQ(g.link_kind, pc.link);
  ASSERT_EQ(g.rho.size(), 1);
  ASSERT_EQ(g.beta.size(), static_cast<Index>(kK));
  EXPECT_EQ(g.lambda[0], std::exp(g.rho[0]));
  EXPECT_EQ(g.n, static_cast<u64>(kN));
  EXPECT_EQ(g.shape_params.size(), 0);
  // The truth is neither linear nor rough: ρ ends inside the box.
  EXPECT_GT(g.rho[0], -25.0);
  EXPECT_LT(g.rho[0], 25.0);

  // The criterion evaluated afresh at ρ: the stored value is its score (the
  // search's last evaluation may have started its inner fit warm, this one is
  // cold; both stop at a relative deviance change below 1e-9), and its
  // gradient passes the convergence test that ended the search.
  auto at = criterion_at(pc.kind, test::cr_design(x_, kK), y_, g.rho);
  ASSERT_TRUE(at.ok()) << error_to_string(at.error());
  const ScoreGradHess& c = at.value();
  EXPECT_NEAR(g.reml_value, c.score, 1e-7 * (1.0 + std::abs(c.score)));
  // Which exit ended the search: a convergence test at the head of the
  // iteration after n_iters accepted steps (one more iteration counted), or an
  // exhausted line search judged by the stall verdict (as many iterations as
  // n_iters).  At an interior point with positive curvature only the stall
  // verdict's small-gradient test can hold.
  const double m = std::abs(c.gradient[0]);
  const double s_v = 1.0 + std::abs(c.score);
  if (g.stats.outer_iterations == g.n_iters + 1) {
    EXPECT_LT(m, pc.grad_tol * s_v) << "exit by a test after " << g.n_iters << " steps";
  } else {
    ASSERT_EQ(g.stats.outer_iterations, g.n_iters);
    EXPECT_GT(c.hessian(0, 0), 0.0);
    EXPECT_LT(m, 1e-3 * s_v) << "exit by the stall verdict after " << g.n_iters << " iterations";
  }

  // Covariance: scale·H⁻¹ of the final fit, exactly symmetric, positive definite.
  ASSERT_EQ(g.vcov.rows(), static_cast<Index>(kK));
  const InnerFit final_fit = refit_at(pc.kind, test::cr_design(x_, kK), y_, g.rho);
  EXPECT_EQ(g.beta, final_fit.beta);
  const Matrix h_inv = cholesky_inverse(final_fit.factor);
  EXPECT_TRUE(g.vcov.isApprox(g.scale * h_inv, 1e-14));
  EXPECT_TRUE(g.vcov.isApprox(g.vcov.transpose(), 0.0));
  Eigen::LLT<Eigen::MatrixXd> llt(Eigen::MatrixXd(g.vcov));
  EXPECT_EQ(llt.info(), Eigen::Success);

  // edf: tr(H⁻¹XᵀWX) = p − Σⱼ λⱼ tr(H⁻¹Sⱼ) = p − Σⱼ nⱼ + Σⱼ edfⱼ, where the
  // cr penalty touches the k − 1 smooth coefficients.  Exact up to rounding
  // where the fit's factor carries the returned weights; PIRLS factors the
  // system of the previous iterate, which the returned one matches to the
  // inner tolerance.
  const double p = static_cast<double>(kK);
  EXPECT_NEAR(g.edf_total, p - (p - 1.0) + g.edf_per_term[0], 1e-6 * p);
  const Design d = test::cr_design(x_, kK);
  EXPECT_GE(g.edf_total, static_cast<double>(d.null_space_dim) - 1e-9);
  EXPECT_LE(g.edf_total, p + 1e-9);

  // The dispersion.
  if (pc.true_dispersion == 0.0) {
    EXPECT_EQ(g.scale, 1.0);
    EXPECT_EQ(g.vcov, h_inv);  // H⁻¹ itself, not a rescaled copy
  } else {
    EXPECT_TRUE(std::isfinite(g.scale) && g.scale > 0.0) << g.scale;
    // A sanity check of the rule against the simulated dispersion: with n = 400
    // the estimate's relative standard error is about 0.07 to 0.11 for these
    // responses, so 30% is about three of them.
    if (!std::isnan(pc.true_dispersion)) {
      EXPECT_NEAR(g.scale, pc.true_dispersion, 0.3 * pc.true_dispersion);
    }
  }

  // Counters.
  const FitStatsSnapshot& s = g.stats;
  EXPECT_GE(s.inner_pirls_calls, 1u);
  EXPECT_GE(s.inner_pirls_iterations_total, s.inner_pirls_calls);
  EXPECT_LE(s.no_refresh_hits, s.no_refresh_attempts);
  EXPECT_LE(s.no_refresh_attempts, s.line_search_trials);
  EXPECT_GE(s.outer_iterations, g.n_iters);
  EXPECT_LE(s.outer_iterations, g.n_iters + 1);
  if (pc.warm_start) {
    // Every trial follows a full evaluation that stored its point, so the
    // trials do start from the prediction.
    EXPECT_GT(s.no_refresh_hits, 0u);
  } else {
    EXPECT_EQ(s.no_refresh_attempts, 0u);
  }
  if (pc.kind == FamilyKind::Gaussian) {
    EXPECT_EQ(s.inner_pirls_iterations_total, s.inner_pirls_calls);
    // The start point, the full evaluation of every accepted step (one per
    // iteration but the last) and every trial: all of them solve successfully here.
    EXPECT_EQ(s.inner_pirls_calls, s.outer_iterations + s.line_search_trials);
  }
  // Each accepted step is one trial at least (a search that ended on an
  // exhausted line search counts its last, failed iteration in n_iters too; a
  // step too small for the score to resolve exhausts it without a trial).
  const u64 accepted_steps = s.outer_iterations == g.n_iters ? g.n_iters - 1 : g.n_iters;
  EXPECT_GE(s.line_search_trials, accepted_steps);
}

INSTANTIATE_TEST_SUITE_P(PlainAndGaussian, PathTable, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(test::kind_name(info.param.kind)); });

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// ---- Gaussian invariances ----------------------------------------------------

class GaussianInvariance : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937_64 rng(77u);
    x_ = test::uniform_covariate(kN, rng);
    y_ = test::draw_response(FamilyKind::Gaussian, x_, rng);
  }
  FittedGam fit(const Vector& y, std::optional<Vector> w = std::nullopt) {
    auto r = fit_gaussian_path(test::cr_design(x_, kK), kN, y, std::move(w));
    if (!r.ok()) internal_fault(error_to_string(r.error()));
    return std::move(r).value();
  }
  Matrix x_;
  Vector y_;
  OverridesReset reset_;
};

TEST_F(GaussianInvariance, ScalingTheResponse) {
  // The Gaussian criterion changes by a constant when y is scaled, so its
  // gradient and Hessian over ρ, and hence the Newton iterates from ρ = 0,
  // are the same up to rounding.  The exit tests are relative to |V|, which
  // does change; on this data both searches end after the same number of
  // iterations, so the end points agree to rounding.
  const FittedGam a = fit(y_);
  const FittedGam b = fit(1000.0 * y_);
  ASSERT_EQ(a.n_iters, b.n_iters);
  ASSERT_EQ(a.stats.outer_iterations, b.stats.outer_iterations);
  EXPECT_NEAR(b.rho[0], a.rho[0], 1e-12 * std::abs(a.rho[0]));
  EXPECT_NEAR(b.edf_total, a.edf_total, 1e-12 * a.edf_total);
  EXPECT_NEAR(b.edf_per_term[0], a.edf_per_term[0], 1e-12 * a.edf_total);
  EXPECT_TRUE(b.beta.isApprox(1000.0 * a.beta, 1e-10));
  EXPECT_NEAR(b.scale, 1e6 * a.scale, 1e-10 * 1e6 * a.scale);
  EXPECT_TRUE(b.vcov.isApprox(1e6 * a.vcov, 1e-10));
}

TEST_F(GaussianInvariance, ConstantPriorWeights) {
  // Weights c scale XᵀWX by c, so the optimum moves to ρ + ln c, where β,
  // the edf and the covariance φH⁻¹ are those of the unweighted fit and the
  // scale is c·φ.  The two searches start at the same ρ = 0, at different
  // distances from their optima, so their end points differ within the
  // precision the search reaches: each lies within about |g|/H of its optimum.
  const double c = 4.0;
  const FittedGam a = fit(y_);
  const FittedGam b = fit(y_, Vector::Constant(kN, c));
  auto ga = criterion_at(FamilyKind::Gaussian, test::cr_design(x_, kK), y_, a.rho);
  auto gb = criterion_at(FamilyKind::Gaussian, test::cr_design(x_, kK), y_, b.rho, Vector::Constant(kN, c));
  ASSERT_TRUE(ga.ok() && gb.ok());
  const double reach = std::abs(ga.value().gradient[0]) / ga.value().hessian(0, 0) +
                       std::abs(gb.value().gradient[0]) / gb.value().hessian(0, 0);
  ASSERT_LT(reach, 1e-3);
  const double shift = b.rho[0] - a.rho[0];
  EXPECT_NEAR(shift, std::log(c), 2.0 * reach);
  // Quantities smooth in ρ agree to first order in the ρ difference: their
  // relative change per unit of ρ is below 1 here.
  const double tol = 2.0 * (std::abs(shift - std::log(c)) + 1e-12);
  EXPECT_NEAR(b.edf_total, a.edf_total, tol * a.edf_total);
  EXPECT_NEAR(b.scale, c * a.scale, tol * c * a.scale);
  EXPECT_TRUE(b.beta.isApprox(a.beta, tol));
  EXPECT_TRUE(b.vcov.isApprox(a.vcov, tol));
}

}  // namespace
}  // namespace quarn
