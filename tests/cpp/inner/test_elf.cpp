// The extended log-F (quantile) family and its Newton solve with line search:
// the loss, parameter checks, cases with a known answer, stationarity, and
// what a failed line search reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "family/shape_families.hpp"
#include "inner/elf_armijo.hpp"
#include "inner_test_support.hpp"

namespace quarn {
namespace {

using test::central_diff;
using test::close;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

ElfProblem intercept_problem(const Vector& y, double tau, double sigma, double lambda) {
  ElfProblem pb;
  pb.x = Matrix::Ones(y.size(), 1);
  pb.y = y;
  pb.tau = tau;
  pb.sigma = sigma;
  pb.lambda = lambda;
  return pb;
}

// y = X·β + standard normal noise on the shared random design.
ElfProblem linear_problem(Index n, Index p, const Vector& beta, std::mt19937_64& rng) {
  ElfProblem pb;
  pb.x = test::make_design(n, p, rng);
  std::normal_distribution<double> nd(0.0, 1.0);
  pb.y = pb.x * beta;
  for (Index i = 0; i < n; ++i) pb.y[i] += nd(rng);
  return pb;
}

TEST(ElfFamily, LossIsNonNegativeWithItsMinimumWhereExpected) {
  for (double tau : {0.1, 0.5, 0.9}) {
    const Elf f = elf_identity(tau, 2.0, 0.3);
    const double r_min = 0.3 * std::log((1.0 - tau) / tau);
    EXPECT_NEAR(f.unit_deviance(r_min, 0.0), 0.0, 1e-15);
    for (double r : {-50.0, -1.0, 0.0, 0.4, 3.0, 60.0}) {
      EXPECT_GE(f.unit_deviance(r, 0.0), 0.0);
      EXPECT_TRUE(std::isfinite(f.unit_deviance(r, 0.0)));
      // Slope and curvature against central differences of the loss in η.
      const double u = r / 0.3;
      const double s = elf_logistic(u);
      const double d1 = central_diff([&](double e) { return f.unit_deviance(r, e); }, 0.0, 1e-6, 1.0);
      EXPECT_TRUE(close(-2.0 * (tau - 1.0 + s) / 2.0, d1, 1e-6, 1e-9)) << r;
      const WorkingPoint wp = f.custom_working_point(r, 0.0, 0.0, 1.0);
      const double d2 = central_diff(
          [&](double e) { return -2.0 * (tau - 1.0 + elf_logistic((r - e) / 0.3)) / 2.0; }, 0.0, 1e-6, 1.0);
      EXPECT_TRUE(close(2.0 * wp.w, d2, 1e-6, 1e-12)) << r;
    }
    // Far from the softening width the loss is 2/σ times the check loss.
    const double r = 40.0;
    EXPECT_NEAR(f.unit_deviance(r, 0.0), 2.0 / 2.0 * tau * r + f.unit_deviance(0.0, 0.0) * 0.0 +
                                             (2.0 / 2.0) * 0.3 * (tau * std::log(tau) + (1 - tau) * std::log(1 - tau)),
                1e-9);
  }
  EXPECT_EQ(elf_identity().sigma, 0.0);
  EXPECT_EQ(elf_identity().tau, 0.5);
}

TEST(ElfSolve, RefusesParametersOutsideTheirDomain) {
  const Vector y{{1.0, 2.0}};
  for (double tau : {0.0, 1.0, kNaN, -0.5}) {
    auto r = elf_armijo_solve(intercept_problem(y, tau, 1.0, 1.0), Vector(0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), QuarnError::Kind::InvalidParameter);
    EXPECT_EQ(r.error().message(), "ELF τ must be in (0, 1); got " + format_real(tau));
  }
  for (auto [sigma, lambda] : std::vector<std::pair<double, double>>{{0.0, 1.0}, {1.0, -1.0}, {kNaN, 1.0}}) {
    auto r = elf_armijo_solve(intercept_problem(y, 0.5, sigma, lambda), Vector(0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "ELF σ and λ must be > 0; got σ=" + format_real(sigma) + " λ=" + format_real(lambda));
  }
  // τ is tested before σ and λ.
  auto both = elf_armijo_solve(intercept_problem(y, 0.0, 0.0, 0.0), Vector(0));
  EXPECT_EQ(both.error().message(), "ELF τ must be in (0, 1); got " + format_real(0.0));
}

// Known answers of the intercept-only fit: every response equal to c puts
// every residual at the loss minimum, β = c − λ·ln((1 − τ)/τ); in general β
// solves Σᵢ (τ − 1 + s((yᵢ − β)/λ)) = 0, found here by bisection.
TEST(ElfSolve, InterceptOnlyFitsHaveTheirKnownAnswer) {
  for (double tau : {0.2, 0.5, 0.85}) {
    SCOPED_TRACE(tau);
    const InnerFit equal = elf_armijo_solve(intercept_problem(Vector::Constant(7, 3.0), tau, 1.5, 0.4), Vector(0)).value();
    EXPECT_TRUE(equal.converged);
    EXPECT_NEAR(equal.beta[0], 3.0 - 0.4 * std::log((1.0 - tau) / tau), 1e-10);

    std::mt19937_64 rng(17);
    std::normal_distribution<double> nd(5.0, 2.0);
    Vector y(301);
    for (Index i = 0; i < y.size(); ++i) y[i] = nd(rng);
    // σ and λ of the size the quantile fit path calibrates (≈ 0.09 sd), from
    // a start near the data as that path gives it.
    const double lambda = 0.18;
    ElfProblem pb = intercept_problem(y, tau, 0.18, lambda);
    pb.beta_start = Vector{{y.mean()}};
    const InnerFit fit = elf_armijo_solve(pb, Vector(0)).value();
    EXPECT_TRUE(fit.converged);
    auto score = [&](double b) {
      double t = 0.0;
      for (Index i = 0; i < y.size(); ++i) t += tau - 1.0 + elf_logistic((y[i] - b) / lambda);
      return t;
    };
    double lo = y.minCoeff() - 10.0;
    double hi = y.maxCoeff() + 10.0;
    for (int k = 0; k < 200; ++k) {
      const double mid = 0.5 * (lo + hi);
      (score(mid) > 0.0 ? lo : hi) = mid;
    }
    EXPECT_NEAR(fit.beta[0], 0.5 * (lo + hi), 1e-8);
    // With a width a tenth of the spread it lies near the sample quantile.
    std::vector<double> sorted(y.data(), y.data() + y.size());
    std::sort(sorted.begin(), sorted.end());
    const double q = sorted[static_cast<std::size_t>(std::floor(tau * 301.0))];
    EXPECT_NEAR(fit.beta[0], q, 0.15);
  }
}

// A penalised fit with a design: the gradient of F vanishes at convergence,
// −(2/σ)·Xᵀ(τ − 1 + s) + 2Sβ = 0; the result's fields are those of the family.
TEST(ElfSolve, PenalisedFitIsStationaryAndFillsTheResult) {
  std::mt19937_64 rng(23);
  const Index n = 400;
  const Index p = 6;
  ElfProblem pb = linear_problem(n, p, Vector::LinSpaced(p, 1.0, -1.0), rng);
  pb.tau = 0.3;
  pb.sigma = 0.8;
  pb.lambda = 0.1;
  pb.tol = 1e-10;
  pb.penalties = {test::make_penalty(p, 1.0, rng)};
  const Vector rho{{std::log(3.0)}};
  const InnerFit fit = elf_armijo_solve(pb, rho).value();
  EXPECT_TRUE(fit.converged);
  const Matrix s = assemble_penalty(pb.penalties, rho, p);
  Vector slope(n);
  for (Index i = 0; i < n; ++i) slope[i] = pb.tau - 1.0 + elf_logistic((pb.y[i] - fit.eta[i]) / pb.lambda);
  const Vector grad = -(2.0 / pb.sigma) * pb.x.transpose() * slope + 2.0 * s * fit.beta;
  EXPECT_LT(grad.cwiseAbs().maxCoeff(), 1e-8 * (2.0 / pb.sigma) * std::sqrt(static_cast<double>(n)));
  EXPECT_EQ(fit.deviance, fit.pearson);
  EXPECT_NEAR(fit.deviance + fit.beta.dot(s * fit.beta), elf_loss_sum(pb, s, fit.beta), 1e-10 * fit.deviance);
  EXPECT_EQ(fit.mu, fit.eta);
  ASSERT_TRUE(fit.x.has_value() && fit.dw_deta.has_value());
  const Elf f = pb.family();
  for (Index i = 0; i < n; i += 37) {
    const double dw = central_diff([&](double e) { return f.working_weight(pb.y[i], e); }, fit.eta[i], 1e-7, 1.0);
    EXPECT_TRUE(close((*fit.dw_deta)[i], dw, 1e-5, 1e-6)) << i;
    EXPECT_NEAR(fit.working_weights[i], f.working_weight(pb.y[i], fit.eta[i]), 1e-15);
  }
}

// The same data in other units: y, σ and λ times c, the penalty over c²
// (and the tolerance, which is absolute on β, times c) give β times c, and
// every per-observation quantity of the result moves by its own power of c:
// w by 1/c², z by c, dw/dη by 1/c³ (also where λ is far below any fixed
// difference step).
TEST(ElfSolve, RescalingTheResponseRescalesTheFit) {
  std::mt19937_64 rng(29);
  const Index n = 200;
  const Index p = 4;
  ElfProblem pb = linear_problem(n, p, Vector::LinSpaced(p, 2.0, 0.5), rng);
  pb.tau = 0.7;
  pb.sigma = 0.09;
  pb.lambda = 0.09;
  pb.tol = 1e-10;
  pb.penalties = {test::make_penalty(p, 1.0, rng)};
  const Vector rho{{0.0}};
  const InnerFit base = elf_armijo_solve(pb, rho).value();
  ASSERT_TRUE(base.converged);
  for (double c : {1e-4, 3.0, 1e5}) {
    ElfProblem scaled = pb;
    scaled.y *= c;
    scaled.sigma *= c;
    scaled.lambda *= c;
    scaled.tol *= c;
    scaled.penalties[0] /= c * c;
    const InnerFit fit = elf_armijo_solve(scaled, rho).value();
    EXPECT_TRUE(fit.converged) << c;
    EXPECT_LT((fit.beta / c - base.beta).cwiseAbs().maxCoeff(), 1e-8 * base.beta.cwiseAbs().maxCoeff()) << c;
    EXPECT_NEAR(fit.deviance, base.deviance, 1e-9 * base.deviance) << c;
    const Vector& w = fit.working_weights;
    EXPECT_LT((w * (c * c) - base.working_weights).cwiseAbs().maxCoeff(),
              1e-7 * base.working_weights.cwiseAbs().maxCoeff()) << c;
    EXPECT_LT((fit.working_response / c - base.working_response).cwiseAbs().maxCoeff(),
              1e-6 * base.working_response.cwiseAbs().maxCoeff()) << c;
    // dw/dη against its closed form −(1 − 2s)·s(1 − s)/(σλ²), s at the fit.
    for (Index i = 0; i < n; ++i) {
      const double s = elf_logistic((scaled.y[i] - fit.eta[i]) / scaled.lambda);
      const double exact = -(1.0 - 2.0 * s) * s * (1.0 - s) / (scaled.sigma * scaled.lambda * scaled.lambda);
      const double bound = 1.0 / (scaled.sigma * scaled.lambda * scaled.lambda);  // |dw/dη| < this
      ASSERT_TRUE(close((*fit.dw_deta)[i], exact, 1e-6, 1e-9 * bound)) << c << " row " << i;
    }
  }
}

// A heavy penalty with a null space: the penalised coefficients go to 0 and
// the free ones to the unpenalised quantile fit of the rest.  The Newton
// system's jitter must stay small beside the data's curvature along the
// free directions, or the steps there shrink by the ratio of the penalty to
// the data and the solve stalls far from the optimum.
TEST(ElfSolve, HeavyPenaltyLeavesTheFreeDirectionsTheirNewtonSteps) {
  std::mt19937_64 rng(31);
  const Index n = 300;
  const Index p = 5;
  ElfProblem pb = linear_problem(n, p, Vector{{2.0, 3.0, 0.0, 0.0, 0.0}}, rng);
  pb.tau = 0.3;
  pb.sigma = 0.1;
  pb.lambda = 0.1;
  pb.tol = 1e-9;
  Matrix b = Matrix::Zero(p, p);
  std::normal_distribution<double> nd(0.0, 1.0);
  for (Index i = 2; i < p; ++i)
    for (Index j = 2; j < p; ++j) b(i, j) = nd(rng);
  pb.penalties = {b * b.transpose()};
  for (double rho : {20.0, 30.0}) {
    SCOPED_TRACE(rho);
    const Vector r{{rho}};
    const InnerFit fit = elf_armijo_solve(pb, r).value();
    EXPECT_TRUE(fit.converged);
    EXPECT_LE(fit.iterations, 20u);
    // Stationary along the free columns (intercept and slope): the gradient
    // there is what the curvature makes of a step below the tolerance.
    Vector slope(n);
    for (Index i = 0; i < n; ++i) slope[i] = pb.tau - 1.0 + elf_logistic((pb.y[i] - fit.eta[i]) / pb.lambda);
    const Vector free_grad = (2.0 / pb.sigma) * pb.x.leftCols(2).transpose() * slope;
    const double curvature = static_cast<double>(n) / (pb.sigma * pb.lambda);
    EXPECT_LT(free_grad.cwiseAbs().maxCoeff(), 1e-8 * curvature);
    EXPECT_LT(fit.beta.tail(p - 2).cwiseAbs().maxCoeff(), 1e-3);
  }
}

TEST(ElfSolve, LoopLimitsAndWhatAFailedLineSearchReports) {
  const Vector y{{0.5, 1.5, 2.0, 4.0, 7.0}};
  ElfProblem pb = intercept_problem(y, 0.5, 1.0, 0.5);
  pb.max_iter = 0;
  const InnerFit none = elf_armijo_solve(pb, Vector(0)).value();
  EXPECT_EQ(none.iterations, 0u);
  EXPECT_FALSE(none.converged);
  EXPECT_EQ(none.beta[0], 0.0);

  // No step length tried: from a start far from the optimum the line search
  // fails at a point that is not stationary, which is not convergence.
  pb.max_iter = 50;
  pb.max_halvings = 0;
  const InnerFit stuck = elf_armijo_solve(pb, Vector(0)).value();
  EXPECT_EQ(stuck.iterations, 1u);
  EXPECT_EQ(stuck.beta[0], 0.0);
  EXPECT_FALSE(stuck.converged);
  // From the optimum itself the same failure is convergence.
  pb.max_halvings = 20;
  const double optimum = elf_armijo_solve(pb, Vector(0)).value().beta[0];
  pb.max_halvings = 0;
  pb.beta_start = Vector{{optimum}};
  const InnerFit at_optimum = elf_armijo_solve(pb, Vector(0)).value();
  EXPECT_TRUE(at_optimum.converged);
  EXPECT_EQ(at_optimum.beta[0], optimum);

  // A non-finite response makes every loss +∞.
  ElfProblem bad = intercept_problem(Vector{{1.0, kNaN}}, 0.5, 1.0, 0.5);
  EXPECT_EQ(elf_loss_sum(bad, Matrix::Zero(1, 1), Vector::Zero(1)), std::numeric_limits<double>::infinity());
  // No observations: the penalty alone, and a zero deviance.
  ElfProblem empty = intercept_problem(Vector(0), 0.5, 1.0, 0.5);
  empty.penalties = {Matrix::Identity(1, 1)};
  EXPECT_EQ(elf_loss_sum(empty, Matrix::Constant(1, 1, 2.0), Vector::Constant(1, 3.0)), 18.0);
  const InnerFit e = elf_armijo_solve(empty, Vector{{0.0}}).value();
  EXPECT_EQ(e.deviance, 0.0);
  // Far outside the width the weight underflows and z stays at η.
  const WorkingPoint far = elf_identity(0.5, 1.0, 0.01).custom_working_point(100.0, 0.0, 0.0, 1.0);
  EXPECT_LT(far.w, 1e-12);
  EXPECT_EQ(far.z, 0.0);
}

// An interruption between iterations ends the solve; a poll that says no
// changes nothing.
TEST(ElfSolve, StopsWhenInterrupted) {
  const ElfProblem pb = intercept_problem(Vector{{0.5, 1.5, 2.0, 4.0}}, 0.5, 1.0, 0.5);
  const InnerFit plain = elf_armijo_solve(pb, Vector(0)).value();
  {
    InterruptScope no([] { return false; }, InterruptScope::Clock::duration::zero());
    EXPECT_EQ(elf_armijo_solve(pb, Vector(0)).value().beta, plain.beta);
  }
  InterruptScope yes([] { return true; }, InterruptScope::Clock::duration::zero());
  auto r = elf_armijo_solve(pb, Vector(0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::Interrupted);
}

}  // namespace
}  // namespace quarn
