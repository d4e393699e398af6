// The inverse-Gaussian score's log-determinant routes: the observed-information
// matrix by Cholesky (a converged fit), by the signed eigendecomposition (an
// indefinite matrix away from the optimum), and the fallback to the fit's own
// factor when the observed weights are not finite.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <Eigen/Dense>

#include "score_test_support.hpp"

namespace quarn {
namespace {

// Σ over the unit deviances, the IG saturated term and the estimated scale:
// the score for a given ½·log|H| (everything but the log-determinant is the
// same on every route).
double ig_score(const PirlsProblem<InverseGaussian>& pr, const InnerFit& fit, const Vector& rho, double half_ld) {
  const double n = static_cast<double>(fit.n);
  const double mp = static_cast<double>(pr.null_space_dim);
  double pen = 0.0;
  for (std::size_t j = 0; j < pr.penalties.size(); ++j)
    pen += std::exp(rho[static_cast<Index>(j)]) * fit.beta.dot(pr.penalties[j] * fit.beta);
  const double dp = fit.deviance + pen;
  const double phi = dp / (n - mp);
  double logy = 0.0;
  for (Index i = 0; i < pr.y.size(); ++i) logy += std::log(pr.y[i]);
  double half_ls = 0.0;
  for (std::size_t j = 0; j < pr.penalties.size(); ++j)
    half_ls += 0.5 * (static_cast<double>(pr.penalty_ranks[j]) * rho[static_cast<Index>(j)] + pr.penalty_log_dets[j]);
  return dp / (2.0 * phi) + 0.5 * (n - mp) * std::log(2.0 * M_PI * phi) + 1.5 * logy + half_ld - half_ls;
}

Matrix observed_matrix(const PirlsProblem<InverseGaussian>& pr, const Vector& mu, const Vector& rho) {
  Vector w(mu.size());
  for (Index i = 0; i < mu.size(); ++i) w[i] = (2.0 * pr.y[i] - mu[i]) / (mu[i] * mu[i]);
  Matrix h = pr.x.transpose() * w.asDiagonal() * pr.x;
  for (std::size_t j = 0; j < pr.penalties.size(); ++j) h += std::exp(rho[static_cast<Index>(j)]) * pr.penalties[j];
  return h;
}

TEST(InverseGaussianScore, ConvergedFitUsesTheObservedCholesky) {
  std::mt19937_64 rng(17);
  const Matrix cov = test::make_covariates(150, rng);
  const Design d = test::make_test_design(test::Des::Cr, cov);
  const Vector y = test::make_response(test::Fam::InverseGaussian, cov, rng);
  const PirlsProblem<InverseGaussian> pr = test::make_pirls_problem<InverseGaussian>(d, y, std::nullopt);
  const Vector rho = Vector::Constant(1, 1.5);
  const InnerFit fit = std::move(criterion_inner_fit(pr, rho)).expect("fit");
  // At the optimum the observed matrix is the Hessian of Dp/2: positive definite,
  // even though some observed weights are negative.
  const Matrix h = observed_matrix(pr, fit.mu, rho);
  const Eigen::LLT<Matrix> llt(h);
  ASSERT_EQ(llt.info(), Eigen::Success);
  double half_ld = 0.0;
  for (Index i = 0; i < h.rows(); ++i) half_ld += std::log(llt.matrixL()(i, i));
  const EnvelopeScore es = std::move(envelope_score(pr, rho, fit)).expect("score");
  EXPECT_NEAR(es.score, ig_score(pr, fit, rho, half_ld), 1e-11 * std::abs(es.score));
  EXPECT_FALSE(es.hessian_by_differences);
  // trace and hinv stay those of the fit's own factor.
  EXPECT_TRUE(es.hinv.isApprox(cholesky_inverse(fit.factor), 1e-14));
}

// A hand-made fit away from the optimum, with observations far below their
// means at high leverage: the observed matrix is indefinite, the score holds
// log|det H_obs| and the gradient's traces and leverages use the signed inverse.
TEST(InverseGaussianScore, IndefiniteObservedMatrixUsesSignedEigenvalues) {
  const Index n = 30, p = 3;
  PirlsProblem<InverseGaussian> pr;
  pr.x.resize(n, p);
  pr.y.resize(n);
  for (Index i = 0; i < n; ++i) {
    const double t = -1.0 + 2.0 * static_cast<double>(i) / static_cast<double>(n - 1);
    pr.x.row(i) << 1.0, t, t * t * t;
    pr.y[i] = std::abs(t) > 0.9 ? 0.02 : 1.0 + 0.3 * std::sin(7.0 * t);
  }
  Matrix s = Matrix::Zero(p, p);
  s(2, 2) = 1.0;
  pr.penalties = {s};
  pr.penalty_ranks = {1};
  pr.penalty_log_dets = {0.0};
  pr.null_space_dim = 2;
  const Vector rho = Vector::Constant(1, -1.0);
  const InverseGaussian f{};

  InnerFit fit;
  fit.n = n;
  fit.p = p;
  fit.beta = (Vector(3) << 0.1, 0.2, -0.1).finished();
  fit.eta = pr.x * fit.beta;
  fit.mu = fit.eta.array().exp().matrix();
  fit.deviance = f.total_deviance(pr.y, fit.mu, Vector::Ones(n));
  Matrix hf = pr.x.transpose() * fit.mu.cwiseInverse().asDiagonal() * pr.x + std::exp(rho[0]) * s;
  fit.factor = std::move(cholesky_factor(hf)).expect("Fisher factor");

  const Matrix h = observed_matrix(pr, fit.mu, rho);
  const Eigen::SelfAdjointEigenSolver<Matrix> eig(h);
  ASSERT_LT(eig.eigenvalues().minCoeff(), 0.0);
  const double half_ld = 0.5 * eig.eigenvalues().array().abs().log().sum();
  const EnvelopeScore es = std::move(envelope_score(pr, rho, fit)).expect("score");
  EXPECT_NEAR(es.score, ig_score(pr, fit, rho, half_ld), 1e-11 * std::abs(es.score));
  EXPECT_FALSE(es.hessian_by_differences);

  // The gradient from an independent LU inverse of the indefinite matrix.
  const Matrix hinv = h.partialPivLu().inverse();
  const double lam = std::exp(rho[0]);
  const Vector dbeta = -lam * hinv * (s * fit.beta);
  const Vector deta = pr.x * dbeta;
  double weight_term = 0.0;
  for (Index i = 0; i < n; ++i) {
    const double mu = fit.mu[i];
    const double w1 = 1.0 / mu - 4.0 * pr.y[i] / (mu * mu);
    const double lev = pr.x.row(i) * hinv * pr.x.row(i).transpose();
    weight_term += w1 * deta[i] * lev;
  }
  const double bsb = fit.beta.dot(s * fit.beta);
  const double phi = (fit.deviance + lam * bsb) / static_cast<double>(n - 2);
  const double want = 0.5 * lam * (hinv * s).trace() + 0.5 * weight_term + lam * bsb / (2.0 * phi) - 0.5;
  EXPECT_NEAR(es.gradient[0], want, 1e-10 * (std::abs(want) + 1.0));
}

// A non-finite observed weight leaves the fit's factor in the score, and the
// record asks the driver for a Hessian by differences (β̂ has no exact
// derivative without the observed matrix).
TEST(InverseGaussianScore, NonFiniteWeightFallsBackToTheFitFactor) {
  std::mt19937_64 rng(4);
  const Matrix cov = test::make_covariates(80, rng);
  const Design d = test::make_test_design(test::Des::Cr, cov);
  const Vector y = test::make_response(test::Fam::InverseGaussian, cov, rng);
  const PirlsProblem<InverseGaussian> pr = test::make_pirls_problem<InverseGaussian>(d, y, std::nullopt);
  const Vector rho = Vector::Constant(1, 0.5);
  InnerFit fit = std::move(criterion_inner_fit(pr, rho)).expect("fit");
  fit.mu[3] = std::numeric_limits<double>::quiet_NaN();
  double half_ld = 0.0;
  for (Index i = 0; i < fit.factor.rows(); ++i) half_ld += std::log(fit.factor(i, i));
  const double v = std::move(envelope_score_value(pr, rho, fit)).expect("score");
  EXPECT_NEAR(v, ig_score(pr, fit, rho, half_ld), 1e-11 * std::abs(v));
  const EnvelopeScore es = std::move(envelope_score(pr, rho, fit)).expect("record");
  EXPECT_EQ(es.score, v);
  EXPECT_TRUE(es.hessian_by_differences);
}

}  // namespace
}  // namespace quarn
