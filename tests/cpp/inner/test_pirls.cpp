// PIRLS against an independent textbook IRLS, penalised stationarity, the
// step check, step halving, the iteration cap and the factorisation errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/error.hpp"
#include "core/linalg.hpp"
#include "family/families.hpp"
#include "family/tweedie.hpp"
#include "inner/pirls.hpp"
#include "inner_test_support.hpp"

namespace quarn {
namespace {

using test::close;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Per family: a response drawn from the model at a known linear predictor
// and the link written independently for the textbook IRLS.
template <class F>
struct GlmCase;

test::OracleLink log_link(std::function<double(double)> variance) {
  return {[](double e) { return std::exp(e); }, [](double e) { return std::exp(e); }, std::move(variance),
          [](double m) { return std::log(m); }};
}
test::OracleLink logit_link() {
  return {[](double e) { return 1.0 / (1.0 + std::exp(-e)); },
          [](double e) {
            const double m = 1.0 / (1.0 + std::exp(-e));
            return m * (1.0 - m);
          },
          [](double m) { return m * (1.0 - m); }, [](double m) { return std::log(m / (1.0 - m)); }};
}

template <>
struct GlmCase<Poisson> {
  static Vector beta_true() { return Vector{{0.5, 0.8, -0.6, 0.3}}; }
  static double draw(double eta, std::mt19937_64& rng) {
    return static_cast<double>(std::poisson_distribution<int>(std::exp(eta))(rng));
  }
  static test::OracleLink link() { return log_link([](double m) { return m; }); }
  static Vector mu0(const Vector& y) { return y.cwiseMax(0.1); }
};
template <>
struct GlmCase<QuasiPoisson> : GlmCase<Poisson> {
  // Over-dispersed, non-integer counts.
  static double draw(double eta, std::mt19937_64& rng) { return 1.5 * GlmCase<Poisson>::draw(eta, rng); }
};
template <>
struct GlmCase<Bernoulli> {
  static Vector beta_true() { return Vector{{0.2, 1.5, -1.0, 0.5}}; }
  static double draw(double eta, std::mt19937_64& rng) {
    return std::bernoulli_distribution(1.0 / (1.0 + std::exp(-eta)))(rng) ? 1.0 : 0.0;
  }
  static test::OracleLink link() { return logit_link(); }
  static Vector mu0(const Vector& y) { return (y.array() + 0.5) * 0.5; }
};
template <>
struct GlmCase<QuasiBinomial> : GlmCase<Bernoulli> {
  // Proportions out of 10 trials.
  static double draw(double eta, std::mt19937_64& rng) {
    return std::binomial_distribution<int>(10, 1.0 / (1.0 + std::exp(-eta)))(rng) / 10.0;
  }
};
double draw_gamma(double mu, std::mt19937_64& rng) { return std::gamma_distribution<double>(5.0, mu / 5.0)(rng); }
template <>
struct GlmCase<GammaInverse> {
  static Vector beta_true() { return Vector{{1.0, 0.3, -0.2, 0.1}}; }
  static double draw(double eta, std::mt19937_64& rng) { return draw_gamma(1.0 / eta, rng); }
  static test::OracleLink link() {
    return {[](double e) { return 1.0 / e; }, [](double e) { return -1.0 / (e * e); },
            [](double m) { return m * m; }, [](double m) { return 1.0 / m; }};
  }
  static Vector mu0(const Vector& y) { return y.cwiseMax(0.001); }
};
template <>
struct GlmCase<GammaLog> {
  static Vector beta_true() { return Vector{{0.5, 0.7, -0.4, 0.2}}; }
  static double draw(double eta, std::mt19937_64& rng) { return draw_gamma(std::exp(eta), rng); }
  static test::OracleLink link() { return log_link([](double m) { return m * m; }); }
  static Vector mu0(const Vector& y) { return y.cwiseMax(0.001); }
};
template <>
struct GlmCase<InverseGaussian> {
  static Vector beta_true() { return Vector{{0.2, 0.4, -0.3, 0.2}}; }
  static double draw(double eta, std::mt19937_64& rng) {
    return test::draw_inverse_gaussian(std::exp(eta), 10.0, rng);
  }
  static test::OracleLink link() { return log_link([](double m) { return m * m * m; }); }
  static Vector mu0(const Vector& y) { return y.cwiseMax(0.001); }
};

template <class F>
PirlsProblem<F> make_problem(Index n, u64 seed, bool with_weights) {
  std::mt19937_64 rng(seed);
  PirlsProblem<F> pb;
  pb.x = test::make_design(n, 4, rng);
  const Vector eta = pb.x * GlmCase<F>::beta_true();
  pb.y.resize(n);
  for (Index i = 0; i < n; ++i) pb.y[i] = GlmCase<F>::draw(eta[i], rng);
  if (with_weights) {
    std::uniform_real_distribution<double> u(0.5, 2.0);
    pb.prior_weights = Vector(n);
    for (Index i = 0; i < n; ++i) (*pb.prior_weights)[i] = u(rng);
  }
  return pb;
}

// Calls the instance whatever its signature.
template <class F>
Result<InnerFit> fit_at(const PirlsProblem<F>& pb, const Matrix& s) {
  return pirls_fit(pb, Matrix(s));
}

template <class F>
class PirlsGlm : public ::testing::Test {};
using PirlsFamilies =
    ::testing::Types<Poisson, QuasiPoisson, Bernoulli, QuasiBinomial, GammaInverse, GammaLog, InverseGaussian>;
TYPED_TEST_SUITE(PirlsGlm, PirlsFamilies);

// Both solves reach the penalised maximum-likelihood point; PIRLS's jittered
// solve (δ = 1e-12·max Hᵢᵢ) moves it by about 1e-12 relative, far inside
// 1e-8.  The comparison runs PIRLS to its fixed point (tol 0, 100
// iterations): a deviance-change test stops the linearly converging
// instances (Fisher scoring, or Newton weights with fallbacks) while β still
// moves by more than 1e-8.
TYPED_TEST(PirlsGlm, MatchesTextbookIrlsWithAndWithoutPenalty) {
  for (double scale : {0.0, 3.0}) {
    SCOPED_TRACE(scale);
    PirlsProblem<TypeParam> pb = make_problem<TypeParam>(300, 11, true);
    std::mt19937_64 rng(5);
    const Matrix s = test::make_penalty(4, scale, rng);
    const Result<InnerFit> usual = fit_at(pb, s);
    ASSERT_TRUE(usual.ok()) << error_to_string(usual.error());
    EXPECT_TRUE(usual.value().converged);
    EXPECT_GE(usual.value().iterations, 2u);

    pb.tol = 0.0;
    pb.max_iter = 100;
    const Result<InnerFit> r = fit_at(pb, s);
    ASSERT_TRUE(r.ok());
    const InnerFit& fit = r.value();
    EXPECT_FALSE(fit.converged);
    EXPECT_EQ(fit.iterations, 100u);
    const Vector ref = test::textbook_irls(pb.x, pb.y, *pb.prior_weights, s, GlmCase<TypeParam>::mu0(pb.y),
                                           GlmCase<TypeParam>::link());
    for (Index j = 0; j < 4; ++j) EXPECT_TRUE(close(fit.beta[j], ref[j], 1e-8, 1e-10)) << j << ": " << fit.beta[j] << " vs " << ref[j];
    // The returned iterate is self-consistent.
    EXPECT_TRUE(test::matches_product(fit.eta, pb.x, fit.beta));
    // μ is the inverse link of η, as the solve forms it (the array form for
    // the families that have one).
    if constexpr (ArrayFamilyOps<TypeParam>) {
      EXPECT_EQ(fit.mu, test::array_linkinv(pb.family, fit.eta));
      for (Index i = 0; i < 300; ++i) EXPECT_TRUE(close(fit.mu[i], pb.family.linkinv(fit.eta[i]), 1e-15));
    } else {
      for (Index i = 0; i < 300; ++i) EXPECT_EQ(fit.mu[i], pb.family.linkinv(fit.eta[i]));
    }
    EXPECT_DOUBLE_EQ(fit.deviance, pb.family.total_deviance(pb.y, fit.mu, *pb.prior_weights));
    EXPECT_EQ(fit.n, 300u);
    EXPECT_EQ(fit.p, 4u);
  }
}

// At convergence the penalised score vanishes: Xᵀ W (z − η) = S β, since
// wᵢ(zᵢ − ηᵢ) = aᵢ(yᵢ − μᵢ)/(V g′) is half the negative deviance gradient
// (for Newton weights too: α cancels).  Checked relative to the size of the
// two sides; converged to a 1e-13 deviance change, the residual is rounding
// plus the solve's 1e-12 jitter.
TYPED_TEST(PirlsGlm, PenalisedStationarityAndFactorAtConvergence) {
  PirlsProblem<TypeParam> pb = make_problem<TypeParam>(400, 23, true);
  pb.tol = 1e-13;
  std::mt19937_64 rng(9);
  const Matrix s = test::make_penalty(4, 2.0, rng);
  const Result<InnerFit> r = fit_at(pb, s);
  ASSERT_TRUE(r.ok());
  const InnerFit& fit = r.value();
  ASSERT_TRUE(fit.converged);
  const Vector lhs = pb.x.transpose() * fit.working_weights.cwiseProduct(fit.working_response - fit.eta);
  const Vector rhs = s * fit.beta;
  const double scale = (pb.x.cwiseAbs().transpose() * fit.working_weights.cwiseProduct(
                                                         (fit.working_response - fit.eta).cwiseAbs()))
                           .maxCoeff() +
                       rhs.cwiseAbs().maxCoeff();
  EXPECT_LT((lhs - rhs).cwiseAbs().maxCoeff(), 1e-9 * scale);
  // pearson is Σ w (z − η)².
  EXPECT_NEAR(fit.pearson,
              fit.working_weights.dot((fit.working_response - fit.eta).cwiseAbs2()), 1e-12 * fit.pearson);
  // … term by term wᵢ·(zᵢ − ηᵢ)², added in increasing i.
  double pearson = 0.0;
  for (Index i = 0; i < fit.eta.size(); ++i) {
    const double dz = fit.working_response[i] - fit.eta[i];
    pearson += fit.working_weights[i] * (dz * dz);
  }
  EXPECT_EQ(fit.pearson, pearson);
  // The factor is lower triangular and reproduces XᵀWX + S at the converged
  // weights (the weights of the last solved system, one step before, agree
  // to the convergence tolerance).
  const Matrix& l = fit.factor;
  EXPECT_EQ(Matrix(l.triangularView<Eigen::StrictlyUpper>()), Matrix::Zero(4, 4));
  const Matrix h = pb.x.transpose() * fit.working_weights.asDiagonal() * pb.x + s;
  EXPECT_TRUE((l * l.transpose()).isApprox(h, 1e-6));
}

// dw_deta is the derivative of the expected-information weight along η,
// checked against the central difference of that weight in μ (step
// 1e-6·max(|μ|, 0.001)) divided by g′(μ).
TYPED_TEST(PirlsGlm, WeightDerivativesMatchCentralDifferences) {
  PirlsProblem<TypeParam> pb = make_problem<TypeParam>(120, 31, true);
  const Result<InnerFit> r = fit_at(pb, Matrix::Zero(4, 4));
  ASSERT_TRUE(r.ok());
  const InnerFit& fit = r.value();
  ASSERT_TRUE(fit.dw_deta.has_value());
  EXPECT_FALSE(fit.x.has_value());
  const TypeParam& f = pb.family;
  for (Index i = 0; i < 120; ++i) {
    const double a = (*pb.prior_weights)[i];
    const double mu = fit.mu[i];
    auto w = [&](double m) { return a / (f.variance(m) * f.link_deriv(m) * f.link_deriv(m)); };
    const double h = 1e-6 * std::max(std::abs(mu), 0.001);
    const double cd = ((w(mu + h) - w(mu - h)) / (2.0 * h)) / f.link_deriv(mu);
    // The difference itself carries a rounding error of a few ulps of w over 2h.
    const double rounding = 4.0 * 2.2e-16 * std::abs(w(mu)) / (2.0 * h) / std::abs(f.link_deriv(mu));
    EXPECT_TRUE(close((*fit.dw_deta)[i], cd, 1e-6, rounding)) << i << ": " << (*fit.dw_deta)[i] << " vs " << cd;
  }
}

TEST(PirlsFit, QuasiBinomialAndBernoulliFitsAreIdentical) {
  const PirlsProblem<QuasiBinomial> q = make_problem<QuasiBinomial>(200, 3, false);
  PirlsProblem<Bernoulli> b;
  b.x = q.x;
  b.y = q.y;
  const InnerFit fq = pirls_fit(q, Matrix::Zero(4, 4)).value();
  const InnerFit fb = pirls_fit(b, Matrix::Zero(4, 4)).value();
  EXPECT_EQ(fq.beta, fb.beta);
  EXPECT_EQ(fq.deviance, fb.deviance);
  EXPECT_EQ(fq.iterations, fb.iterations);
}

// A response the unpenalised columns separate has no finite estimate: the
// fitted means reach the clamps, the deviance stops changing, and the
// coefficients keep growing.  Such a solve is not converged (and keeps its
// last iterate); the same columns without separation converge.
TEST(PirlsFit, SeparatedBinaryResponseDoesNotConverge) {
  for (const bool separated : {true, false}) {
    PirlsProblem<Bernoulli> pb;
    const Index n = 80;
    pb.x.resize(n, 2);
    pb.y.resize(n);
    for (Index i = 0; i < n; ++i) {
      const double t = (static_cast<double>(i) + 0.5) / static_cast<double>(n) - 0.5;
      pb.x(i, 0) = 1.0;
      pb.x(i, 1) = t;
      pb.y[i] = separated ? (t > 0.0 ? 1.0 : 0.0) : (i % 3 == 0 ? 1.0 : 0.0);
    }
    pb.max_iter = 50;
    pb.tol = 1e-9;
    const InnerFit fit = pirls_fit(pb, Matrix::Zero(2, 2)).value();
    EXPECT_EQ(fit.converged, !separated);
    EXPECT_TRUE(fit.beta.allFinite());
  }
}

TEST(PirlsFit, HalvingCheckRule) {
  const Poisson f = poisson_log();
  Vector y(2), eta(2), mu(2);
  y << 1.0, 2.0;
  eta << 0.1, 0.2;
  mu << std::exp(0.1), std::exp(0.2);
  const double thresh = ((std::abs(10.0) + 0.1) * 10.0) * 1.4901161193847656e-08;
  const StepCheckContext later{false, 10.0, thresh};
  const StepCheckContext first{true, 10.0, thresh};
  EXPECT_FALSE(halving_check(f, y, eta, mu, 10.0 + thresh, later));  // a rise of exactly div_thresh passes
  EXPECT_TRUE(halving_check(f, y, eta, mu, 10.0 + 1.01 * thresh, later));
  EXPECT_FALSE(halving_check(f, y, eta, mu, 1e6, first));  // the first iteration takes any finite trial
  EXPECT_TRUE(halving_check(f, y, eta, mu, kNaN, first));
  EXPECT_TRUE(halving_check(f, y, eta, mu, kInf, first));
  Vector bad_eta = eta;
  bad_eta[1] = kNaN;
  EXPECT_TRUE(halving_check(f, y, bad_eta, mu, 1.0, first));
  Vector bad_mu = mu;
  bad_mu[0] = kInf;
  EXPECT_TRUE(halving_check(f, y, eta, bad_mu, 1.0, first));
  // An underflowed mean with a finite η is not rejected (the floor keeps d finite).
  Vector tiny_mu = mu;
  tiny_mu[0] = 0.0;
  EXPECT_FALSE(halving_check(f, y, eta, tiny_mu, 1.0, first));
  EXPECT_THROW(halving_check(f, Vector(y.head(1)), eta, mu, 1.0, first), InternalFault);
}

// A start so far out that the first full steps overflow exp: halving towards
// the current iterate rescues the solve, which ends at the usual optimum.
TEST(PirlsFit, HalvingRescuesADivergentStart) {
  PirlsProblem<Poisson> pb = make_problem<Poisson>(200, 7, false);
  pb.tol = 1e-13;
  const InnerFit usual = pirls_fit(pb, Matrix::Zero(4, 4)).value();
  // The accepted halved step lands high on the exp curve, from which each
  // Newton step on the log link descends by about 1: a few hundred iterations.
  pb.eta_start = Vector::Constant(200, -30.0);
  pb.max_iter = 2000;
  const InnerFit rescued = pirls_fit(pb, Matrix::Zero(4, 4)).value();
  ASSERT_TRUE(rescued.converged);
  EXPECT_GT(rescued.iterations, usual.iterations);
  for (Index j = 0; j < 4; ++j) EXPECT_TRUE(close(rescued.beta[j], usual.beta[j], 1e-9, 1e-11));
}

// The fallback factor when no step is accepted: Xᵀ diag(a) X + S with the
// 1e-12·max(1, max|Hᵢᵢ|) jitter.
Matrix prior_weight_factor(const Matrix& x, const Vector& a, const Matrix& s) {
  Matrix h0 = x.transpose() * a.asDiagonal() * x + s;
  const double t = std::max(1.0, h0.diagonal().cwiseAbs().maxCoeff());
  h0.diagonal().array() += 1e-12 * t;
  return cholesky_factor(h0).value();
}

// A NaN response makes every trial NaN: 100 halvings cannot cure the first
// step, and the solve returns its start with the prior-weight factor.
TEST(PirlsFit, UncurableFirstStepReturnsTheStart) {
  PirlsProblem<Poisson> pb = make_problem<Poisson>(50, 8, true);
  pb.y[17] = kNaN;
  std::mt19937_64 rng(2);
  const Matrix s = test::make_penalty(4, 1.0, rng);
  const Result<InnerFit> r = pirls_fit(pb, s);
  ASSERT_TRUE(r.ok());
  const InnerFit& fit = r.value();
  EXPECT_FALSE(fit.converged);
  EXPECT_EQ(fit.iterations, 1u);
  EXPECT_EQ(fit.beta, Vector::Zero(4));
  EXPECT_EQ(fit.eta[0], std::log(std::max(pb.y[0], 0.1)));
  EXPECT_TRUE(fit.factor.isApprox(prior_weight_factor(pb.x, *pb.prior_weights, s), 1e-12));
}

TEST(PirlsFit, IterationCapIsNotAnError) {
  PirlsProblem<GammaLog> pb = make_problem<GammaLog>(100, 4, false);
  pb.max_iter = 2;
  pb.tol = 0.0;  // never met
  const Result<InnerFit> r = pirls_fit(pb, Matrix::Zero(4, 4));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().converged);
  EXPECT_EQ(r.value().iterations, 2u);
}

TEST(PirlsFit, ZeroIterationsReturnTheStartAndItsStartingRules) {
  PirlsProblem<Poisson> pb = make_problem<Poisson>(60, 5, true);
  pb.max_iter = 0;
  std::mt19937_64 rng(3);
  const Matrix s = test::make_penalty(4, 1.0, rng);
  const InnerFit plain = pirls_fit(pb, s).value();
  EXPECT_EQ(plain.iterations, 0u);
  EXPECT_FALSE(plain.converged);
  EXPECT_EQ(plain.beta, Vector::Zero(4));
  // η = ln max(y, 0.1), by the family's array link.
  const Vector start_mu = pb.y.unaryExpr([](double v) { return std::max(v, 0.1); });
  EXPECT_EQ(plain.eta, test::array_link(pb.family, start_mu));
  for (Index i = 0; i < 60; ++i) EXPECT_TRUE(close(plain.eta[i], std::log(std::max(pb.y[i], 0.1)), 1e-15, 1e-300));
  EXPECT_TRUE(plain.factor.isApprox(prior_weight_factor(pb.x, *pb.prior_weights, s), 1e-12));

  // β_start only seeds η; the coefficients still start at zero.
  const Vector b0{{0.3, -0.2, 0.1, 0.4}};
  const InnerFit seeded = pirls_fit(pb, s, b0).value();
  EXPECT_EQ(seeded.beta, Vector::Zero(4));
  EXPECT_TRUE(test::matches_product(seeded.eta, pb.x, b0));
  // eta_start wins over β_start.
  pb.eta_start = Vector::Constant(60, 0.25);
  const InnerFit both = pirls_fit(pb, s, b0).value();
  EXPECT_EQ(both.eta, Vector::Constant(60, 0.25));
  EXPECT_EQ(both.mu, test::array_linkinv(pb.family, Vector::Constant(60, 0.25)));
  EXPECT_TRUE(close(both.mu[0], std::exp(0.25), 1e-15));
}

// An exactly dependent (all-zero) unpenalised column makes H singular in
// the first iteration.
TEST(PirlsFit, SingularSystemCarriesThePirlsFactorContext) {
  PirlsProblem<Poisson> pb = make_problem<Poisson>(80, 6, false);
  pb.x.col(2).setZero();
  const Result<InnerFit> r = pirls_fit(pb, Matrix::Zero(4, 4));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::SingularSystem);
  EXPECT_EQ(error_to_string(r.error()),
            "singular system: PIRLS factor: Cholesky failed: Computational failure in LAPACK subroutine: "
            "return_code = 3");
  // The fallback factor after the loop (no step taken) returns its own error
  // without the context: its 1e-12 jitter cures a zero column, not a
  // negative-definite penalty.
  pb.max_iter = 0;
  const Result<InnerFit> r0 = pirls_fit(pb, Matrix(-1e6 * Matrix::Identity(4, 4)));
  ASSERT_FALSE(r0.ok());
  EXPECT_EQ(error_to_string(r0.error()),
            "singular system: Cholesky failed: Computational failure in LAPACK subroutine: return_code = 1");
}

TEST(PirlsFit, ShapeMismatchesAreInternalFaults) {
  PirlsProblem<Poisson> pb = make_problem<Poisson>(30, 1, false);
  EXPECT_THROW((void)pirls_fit(pb, Matrix::Zero(3, 3)), InternalFault);
  EXPECT_THROW((void)pirls_fit(pb, Matrix::Zero(4, 4), Vector::Zero(3)), InternalFault);
  pb.prior_weights = Vector::Ones(29);
  EXPECT_THROW((void)pirls_fit(pb, Matrix::Zero(4, 4)), InternalFault);
  pb.prior_weights.reset();
  pb.eta_start = Vector::Zero(31);
  EXPECT_THROW((void)pirls_fit(pb, Matrix::Zero(4, 4)), InternalFault);
}

// A family whose instance takes ρ assembles S_λ from the problem's penalties.
struct PoissonByRho : Poisson {
  static constexpr bool pirls_takes_rho = true;
};

TEST(PirlsFit, RhoInstancesAssembleTheirOwnPenalty) {
  const PirlsProblem<Poisson> base = make_problem<Poisson>(150, 12, false);
  std::mt19937_64 rng(4);
  PirlsProblem<PoissonByRho> pb;
  pb.x = base.x;
  pb.y = base.y;
  pb.penalties = {test::make_penalty(4, 1.0, rng), test::make_penalty(4, 1.0, rng)};
  const Vector rho{{0.5, -1.0, 99.0}};  // entries beyond the penalties are ignored
  const InnerFit by_rho = pirls_fit(pb, rho).value();
  const InnerFit by_s = pirls_fit(base, assemble_penalty(pb.penalties, rho, 4)).value();
  EXPECT_EQ(by_rho.beta, by_s.beta);
  EXPECT_EQ(by_rho.deviance, by_s.deviance);
}

// Heavy prior weights on responses many times their mean (weights lognormal
// with mean 1, counts up to 17): the expected-information weights understate
// the curvature of those rows, scoring steps overshoot and the penalised
// deviance rises and falls within the step check's allowed rise without
// settling.  The solve must still reach the optimum: the penalised score
// equations hold there, and the factor it returns is that of the
// expected-information system at the returned iterate, as the criteria read it.
TEST(PirlsTweedie, HeavyWeightsFarAboveTheirMeansConverge) {
  const Vector xs{{0.03, 0.12, 0.14, 0.2, 0.25, 0.26, 0.33, 0.47, 0.65, 0.75, 0.76, 0.77, 0.82, 0.85, 0.85, 0.99}};
  const Vector y{{2, 0, 0, 0, 3, 0, 1, 0, 14, 1, 17, 1, 0, 5, 0, 2}};
  const Vector a{{0.11, 5.33, 0.49, 0.36, 0.58, 0.26, 0.22, 0.24, 1.83, 2.92, 0.13, 0.91, 2.06, 0.12, 0.3, 0.13}};
  const Index n = xs.size();
  PirlsProblem<Tweedie> problem;
  problem.x = Matrix(n, 3);
  problem.x.col(0).setOnes();
  problem.x.col(1) = xs;
  problem.x.col(2) = xs.cwiseProduct(xs);
  Matrix s = Matrix::Zero(3, 3);
  s(1, 1) = s(2, 2) = 1e-3;
  problem.penalties = {s};
  problem.y = y;
  problem.prior_weights = a;
  problem.family = tweedie_log(1.5, 1.0);
  problem.max_iter = 50;
  problem.tol = 1e-9;

  auto fitted = pirls_fit(problem, Vector::Zero(1));
  ASSERT_TRUE(fitted.ok());
  const InnerFit& fit = fitted.value();
  EXPECT_TRUE(fit.converged);
  EXPECT_LT(fit.iterations, 50u);

  // Score equations Xᵀ(a·(y − μ)·μ^(1−p)) = S·β (half the deviance's
  // gradient, log link), each entry against the size of its terms.  Newton
  // steps end with a relative deviance change below 1e-9 after a step that
  // squared the error before it, so the residual is far below 1e-7.
  const Vector r = a.cwiseProduct((y - fit.mu).cwiseProduct(fit.mu.array().pow(-0.5).matrix()));
  const Vector lhs = problem.x.transpose() * r;
  const Vector rhs = s * fit.beta;
  const Vector size = problem.x.cwiseAbs().transpose() * r.cwiseAbs();
  for (Index j = 0; j < 3; ++j) EXPECT_LE(std::abs(lhs[j] - rhs[j]), 1e-7 * size[j]) << j;

  // The factor: H = Xᵀdiag(a·μ^(2−p))X + S at the returned iterate.
  const Vector w = a.cwiseProduct(fit.mu.array().pow(0.5).matrix());
  const Matrix h = problem.x.transpose() * w.asDiagonal() * problem.x + s;
  const Matrix llt = fit.factor * fit.factor.transpose();
  EXPECT_LE((llt - h).cwiseAbs().maxCoeff(), 1e-10 * h.cwiseAbs().maxCoeff());

  // Frequency weights: ten times every weight with ten times the penalty is
  // the same fit.
  PirlsProblem<Tweedie> tenfold = problem;
  tenfold.prior_weights = Vector(a * 10.0);
  auto again = pirls_fit(tenfold, Vector::Constant(1, std::log(10.0)));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again.value().converged);
  for (Index j = 0; j < 3; ++j) EXPECT_NEAR(again.value().beta[j], fit.beta[j], 1e-7 * (1.0 + std::abs(fit.beta[j])));
}

// The inverse Gaussian solve scores on Newton weights whose rows below half
// their mean fall back to the expected weight, which overstates their
// curvature (their observed information is negative): alone, those steps
// converge linearly, and on skewed data slowly.  Near the optimum it takes
// Newton steps on the observed information, and goes back to scoring where
// that system is not positive definite (on the most skewed responses
// below, early in the solve).  Each solve at the default tolerance ends
// converged at the penalised optimum: the score equations hold to 1e-7 of
// their terms, which scoring that stops on a relative deviance change of
// 1e-9 while it shrinks the error by a factor of 0.3 to 0.9 per step does
// not reach; and the returned factor is that of the scoring system at the
// returned iterate, as the criteria read it.
TEST(PirlsInverseGaussian, SkewedResponsesReachTheOptimumOnObservedSteps) {
  for (double shape : {0.005, 0.01, 0.02, 0.05, 0.5, 5.0}) {
    SCOPED_TRACE(shape);
    std::mt19937_64 rng(41);
    PirlsProblem<InverseGaussian> pb;
    const Index n = 400;
    pb.x = test::make_design(n, 4, rng);
    const Vector eta = pb.x * Vector{{1.0, 0.8, -0.5, 0.3}};
    pb.y.resize(n);
    for (Index i = 0; i < n; ++i) pb.y[i] = test::draw_inverse_gaussian(std::exp(eta[i]), shape, rng);
    const Matrix s = test::make_penalty(4, 0.5, rng);
    const Result<InnerFit> r = fit_at(pb, s);
    ASSERT_TRUE(r.ok()) << error_to_string(r.error());
    const InnerFit& fit = r.value();
    EXPECT_TRUE(fit.converged);
    // Xᵀ(a·(y − μ)/(V·g′)) = S·β, V·g′ = μ².
    const Vector g = (pb.y - fit.mu).cwiseQuotient(fit.mu.cwiseProduct(fit.mu));
    const Vector lhs = pb.x.transpose() * g;
    const Vector rhs = s * fit.beta;
    const Vector size = pb.x.cwiseAbs().transpose() * g.cwiseAbs() + (s.cwiseAbs() * fit.beta.cwiseAbs());
    for (Index j = 0; j < 4; ++j) EXPECT_LE(std::abs(lhs[j] - rhs[j]), 1e-7 * size[j]) << j;
    Vector w(n);
    for (Index i = 0; i < n; ++i) w[i] = working_point(pb.family, pb.y[i], fit.mu[i], fit.eta[i], 1.0).w;
    const Matrix h = pb.x.transpose() * w.asDiagonal() * pb.x + s;
    EXPECT_LE((fit.factor * fit.factor.transpose() - h).cwiseAbs().maxCoeff(), 1e-10 * h.cwiseAbs().maxCoeff());
  }
}

}  // namespace
}  // namespace quarn
