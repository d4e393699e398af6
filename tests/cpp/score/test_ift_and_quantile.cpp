// The implicit-function-theorem Hessian block against the plain criterion's
// analytic Hessian on a Gaussian fit (where the working weights do not move,
// so the block is the whole fixed-scale Hessian), its closed-form edge cases,
// and the quantile (extended log-F) criterion: its normalising constant and
// score in closed form, and its gradient and Hessian against differences.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "inner/elf_armijo.hpp"
#include "score/envelope/elf_criterion.hpp"
#include "score/envelope/penalty_log_det.hpp"
#include "score/hess_ift/ift_hessian.hpp"
#include "score_test_support.hpp"

namespace quarn {
namespace {

using test::Des;
using test::Fam;

// The Gaussian criterion profiles its scale φ = Dp/(n − Mp); its Hessian is
// the block's N/(2φ) + ½·trace part minus the profiling term
// λⱼbsbⱼ·∂φ/∂ρₖ/(2φ²) (and the log|S|₊ curvature, zero for disjoint penalties).
TEST(IftHessian, MatchesGaussianAnalyticHessian) {
  for (bool weighted : {false, true}) {
    std::mt19937_64 rng(11);
    const Matrix cov = test::make_covariates(300, rng);
    const Design d = test::make_test_design(Des::Additive, cov);
    const Vector y = test::make_response(Fam::Gaussian, cov, rng);
    std::optional<Vector> prior;
    if (weighted) prior = Vector::LinSpaced(300, 0.5, 1.5);
    GaussianProblem pr = test::make_gauss_problem(d, y, prior);
    Vector rho(2);
    rho << 0.5, 2.5;
    const ScoreGradHess sgh = std::move(envelope_score_grad_hess(pr, rho)).expect("plain evaluation");
    const InnerFit fit = std::move(criterion_inner_fit(pr, rho)).expect("fit");
    const EnvelopeScore es = std::move(envelope_score(pr, rho, fit)).expect("score");
    const Vector w = prior ? *prior : Vector::Ones(300);
    const Matrix g_mat = weighted_crossprod(pr.x, w);
    const Vector g = ift_hessian_term(pr.x, w, pr.y, fit.beta);
    const Matrix h = ift_hessian(pr.penalties, es.lambda, fit.beta, es.hinv, g_mat, g, es.phi);
    const PenaltyLogDet slog =
        penalty_log_det(pr.penalties, pr.penalty_ranks, pr.penalty_log_dets, pr.null_space_dim, rho, pr.x.cols());
    const double scale = sgh.hessian.cwiseAbs().maxCoeff();
    for (Index j = 0; j < 2; ++j)
      for (Index k = 0; k < 2; ++k) {
        const double profiled = es.lambda[j] * es.bsb_per_term[j] * (*es.dphi_drho)[k] / (2.0 * es.phi * es.phi);
        EXPECT_NEAR(h(j, k) - profiled - 0.5 * slog.hessian(j, k), sgh.hessian(j, k), 1e-9 * scale)
            << "weighted " << weighted << " (" << j << ", " << k << ")";
        EXPECT_EQ(h(j, k), h(k, j));
      }
  }
}

TEST(IftHessian, EdgeCases) {
  std::mt19937_64 rng(3);
  const Matrix cov = test::make_covariates(50, rng);
  const Design d = test::make_test_design(Des::Cr, cov);
  const Index p = d.x.cols();
  const Matrix a = Matrix::Identity(p, p) * 0.5;
  const Matrix g_mat = Matrix::Identity(p, p);
  // No penalties: 0 x 0.
  EXPECT_EQ(ift_hessian(d.penalties, Vector(0), Vector::Ones(p), a, g_mat, Vector::Zero(p), 1.0).rows(), 0);
  // β = 0: only the trace part ½(λτ − λ²·tr(ASAS)).
  const Vector lam = Vector::Constant(1, 2.0);
  const Matrix h = ift_hessian(d.penalties, lam, Vector::Zero(p), a, g_mat, Vector::Zero(p), 1.0);
  const Matrix as = a * d.penalties[0];
  EXPECT_NEAR(h(0, 0), 0.5 * (2.0 * as.trace() - 4.0 * (as * as).trace()), 1e-12 * (1.0 + std::abs(h(0, 0))));
  // z = Xb gives a zero deviance gradient.
  const Vector b = Vector::LinSpaced(p, -1.0, 1.0);
  EXPECT_LT(ift_hessian_term(d.x, Vector::Ones(50), d.x * b, b).cwiseAbs().maxCoeff(), 1e-12);
}

// ---- quantile criterion ----

ElfProblem make_elf_problem(const Design& d, Vector y, double tau) {
  ElfProblem pr;
  pr.penalties = d.penalties;
  pr.x = d.x;
  pr.y = std::move(y);
  pr.tau = tau;
  pr.sigma = 0.5;
  pr.lambda = 0.2;
  pr.max_iter = 200;
  pr.tol = 1e-12;
  pr.penalty_ranks = d.penalty_ranks;
  pr.penalty_log_dets = d.penalty_log_dets;
  pr.null_space_dim = d.null_space_dim;
  return pr;
}

TEST(ElfCriterion, NormaliserAndScoreInClosedForm) {
  // τ = ½, σ = λ = 1: F = log ½ − 2·lnΓ(½) = −log 2π.
  EXPECT_NEAR(elf_log_normaliser(0.5, 1.0, 1.0), -1.8378770664093453, 1e-14);
  // Tiny σ and λ enter as 1e-12.
  EXPECT_EQ(elf_log_normaliser(0.3, 1e-20, 0.5), elf_log_normaliser(0.3, 1e-12, 0.5));

  std::mt19937_64 rng(17);
  const Matrix cov = test::make_covariates(200, rng);
  const Design d = test::make_test_design(Des::Cr, cov);
  ElfProblem pr = make_elf_problem(d, test::make_response(Fam::Gaussian, cov, rng), 0.3);
  const Vector rho = Vector::Constant(1, 1.5);
  const InnerFit fit = std::move(elf_armijo_solve(pr, rho)).expect("fit");
  const double bsb = fit.beta.dot(d.penalties[0] * fit.beta);
  double half_log_h = 0.0;
  for (Index i = 0; i < fit.factor.rows(); ++i) half_log_h += std::log(fit.factor(i, i));
  const double expect = half_log_h - 0.5 * static_cast<double>(d.null_space_dim) * 1.8378770664093453 +
                        0.5 * (std::exp(1.5) * bsb + fit.deviance) -
                        0.5 * (static_cast<double>(d.penalty_ranks[0]) * 1.5 + d.penalty_log_dets[0]) -
                        200.0 * elf_log_normaliser(0.3, 0.5, 0.2);
  EXPECT_NEAR(elf_score_value(pr, rho, fit), expect, 1e-10 * std::abs(expect));
  const ScoreGradHess sgh = std::move(envelope_score_grad_hess(pr, rho)).expect("driver");
  EXPECT_NEAR(sgh.score, expect, 1e-10 * std::abs(expect));
  EXPECT_EQ(pr.stats.inner_pirls_calls, 1u);
}

// The ELF fit's factor carries the solve's jitter, 1e-7 of the largest
// curvature XᵀW₁X can reach, which the derivatives leave out: relative 1e-5
// covers it with a margin, while a dropped weight term (relative 1e-2 and
// more here) fails.
TEST(ElfCriterion, GradientAndHessianMatchDifferences) {
  std::mt19937_64 rng(23);
  const Matrix cov = test::make_covariates(240, rng);
  const Design d = test::make_test_design(Des::Additive, cov);
  ElfProblem pr = make_elf_problem(d, test::make_response(Fam::Gaussian, cov, rng), 0.7);
  Vector rho(2);
  rho << 0.5, 2.0;
  auto score_of = [&](const Vector& r) {
    return Vector::Constant(1, std::move(envelope_score_at_rho(pr, r)).expect("score").score);
  };
  auto grad_of = [&](const Vector& r) { return std::move(envelope_score_at_rho(pr, r)).expect("gradient").gradient; };
  const ScoreGradHess sgh = std::move(envelope_score_grad_hess(pr, rho)).expect("driver");
  const double gscale = sgh.gradient.cwiseAbs().maxCoeff();
  const double hscale = sgh.hessian.cwiseAbs().maxCoeff();
  for (Index k = 0; k < 2; ++k) {
    const Vector ds = test::richardson_diff(score_of, rho, k);
    const Vector dg = test::richardson_diff(grad_of, rho, k);
    EXPECT_TRUE(test::near(sgh.gradient[k], ds[0], 1e-5, gscale, "gradient " + std::to_string(k)));
    for (Index j = 0; j < 2; ++j)
      EXPECT_TRUE(test::near(sgh.hessian(j, k), dg[j], 1e-5, hscale, "hessian " + std::to_string(j)));
  }
}

}  // namespace
}  // namespace quarn
