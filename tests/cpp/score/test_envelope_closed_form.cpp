// Closed-form scores: intercept-only Gaussian and Poisson fits, and a ridge
// penalty on an orthonormal design, where score, gradient and Hessian are
// explicit functions of λ (including the flat case where the data leave the
// penalised directions empty and only the log-determinants shape the score).
// Also the driver's infeasible points, M = 0, counters and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <Eigen/Dense>

#include "score_test_support.hpp"

namespace quarn {
namespace {

constexpr double kLog2Pi = 1.8378770664093453;

GaussianProblem bare_gaussian(Matrix x, Vector y, std::vector<Matrix> pens, std::vector<u64> ranks,
                              std::vector<double> lds, u64 mp) {
  GaussianProblem pr = make_gaussian_problem(std::move(pens), std::move(x), std::move(y), std::nullopt);
  pr.penalty_ranks = std::move(ranks);
  pr.penalty_log_dets = std::move(lds);
  pr.null_space_dim = mp;
  return pr;
}

TEST(EnvelopeClosedForm, GaussianInterceptOnly) {
  Vector y(6);
  y << 1.0, 2.5, -0.5, 3.0, 0.25, 1.75;
  const Index n = y.size();
  GaussianProblem pr = bare_gaussian(Matrix::Ones(n, 1), y, {}, {}, {}, 1);
  const ScoreGradHess sgh = std::move(envelope_score_grad_hess(pr, Vector(0))).expect("evaluation");
  const double mean = y.mean();
  const double dev = (y.array() - mean).square().sum();
  const double phi = dev / static_cast<double>(n - 1);
  const double want = dev / (2.0 * phi) + 0.5 * static_cast<double>(n - 1) * std::log(2.0 * M_PI * phi) +
                      0.5 * std::log(static_cast<double>(n));
  EXPECT_NEAR(sgh.score, want, 1e-12 * std::abs(want));
  EXPECT_EQ(sgh.gradient.size(), 0);
  EXPECT_EQ(sgh.hessian.rows(), 0);
  EXPECT_EQ(sgh.hessian.cols(), 0);
  EXPECT_EQ(pr.stats.inner_pirls_calls, 1u);
  EXPECT_EQ(pr.stats.inner_pirls_iterations_total, 1u);
}

TEST(EnvelopeClosedForm, PoissonInterceptOnly) {
  Vector y(7);
  y << 0.0, 1.0, 3.0, 2.0, 0.0, 5.0, 2.5;
  const Index n = y.size();
  PirlsProblem<Poisson> pr;
  pr.x = Matrix::Ones(n, 1);
  pr.y = y;
  pr.max_iter = 100;
  pr.tol = 0.0;
  pr.null_space_dim = 1;
  const ScoreGradHess sgh = std::move(envelope_score_grad_hess(pr, Vector(0))).expect("evaluation");
  const double mu = y.mean();
  double dev = 0.0, ls = 0.0;
  for (Index i = 0; i < n; ++i) {
    dev += y[i] > 0.0 ? 2.0 * (y[i] * std::log(y[i] / mu) - (y[i] - mu)) : 2.0 * mu;
    ls += y[i] > 0.0 ? y[i] * std::log(y[i]) - y[i] : 0.0;
  }
  // H = n·μ at the fitted intercept, Mp = 1.
  const double want = dev / 2.0 + 0.5 * std::log(static_cast<double>(n) * mu) - 0.5 * kLog2Pi - ls;
  EXPECT_NEAR(sgh.score, want, 1e-12 * std::abs(want));
  EXPECT_EQ(sgh.gradient.size(), 0);
  EXPECT_GE(pr.stats.inner_pirls_calls, 1u);
  EXPECT_EQ(pr.stats.inner_pirls_iterations_total, 100u);
}

// Ridge on an orthonormal design: X has orthonormal columns, S₁ = diag(0, 1, …, 1)
// (rank r = p − 1, log pseudo-determinant 0, Mp = 1).  With c = Xᵀy,
// C = Σ_{a≥1} c_a² and R₀ = ‖y‖² − ‖c‖²: Dp = R₀ + C·λ/(1 + λ), φ = Dp/(n − 1),
// H = diag(1, 1 + λ, …), so
//   V(ρ) = (n − 1)/2 + (n − 1)/2·log(2π·Dp/(n − 1)) + (r/2)·(log(1 + λ) − ρ).
struct RidgeCase {
  double rho;
  bool flat;  // y orthogonal to the penalised columns: C = 0
};

class EnvelopeRidge : public ::testing::TestWithParam<RidgeCase> {};

TEST_P(EnvelopeRidge, ScoreGradientHessianInClosedForm) {
  const RidgeCase rc = GetParam();
  const Index n = 40, p = 6;
  std::mt19937_64 rng(5);
  std::normal_distribution<double> nd(0.0, 1.0);
  Matrix g(n, p);
  for (Index i = 0; i < n; ++i)
    for (Index j = 0; j < p; ++j) g(i, j) = nd(rng);
  const Matrix q = Matrix(Eigen::HouseholderQR<Matrix>(g).householderQ()).leftCols(p);
  Vector y(n);
  for (Index i = 0; i < n; ++i) y[i] = nd(rng);
  if (rc.flat) {
    // Remove the penalised directions from y, keep the intercept direction.
    const Vector c = q.transpose() * y;
    y -= q.rightCols(p - 1) * c.tail(p - 1);
  }
  Matrix s = Matrix::Identity(p, p);
  s(0, 0) = 0.0;
  const double r = static_cast<double>(p - 1);
  GaussianProblem pr = bare_gaussian(q, y, {s}, {static_cast<u64>(p - 1)}, {0.0}, 1);
  const ScoreGradHess sgh = std::move(envelope_score_grad_hess(pr, Vector::Constant(1, rc.rho))).expect("evaluation");

  const Vector c = q.transpose() * y;
  const double cc = c.tail(p - 1).squaredNorm();
  const double r0 = y.squaredNorm() - c.squaredNorm();
  const double lam = std::exp(rc.rho);
  const double nm = static_cast<double>(n - 1);
  const double dp = r0 + cc * lam / (1.0 + lam);
  const double dp1 = cc * lam / ((1.0 + lam) * (1.0 + lam));
  const double dp2 = cc * lam * (1.0 - lam) / std::pow(1.0 + lam, 3);
  const double v = 0.5 * nm + 0.5 * nm * std::log(2.0 * M_PI * dp / nm) + 0.5 * r * (std::log1p(lam) - rc.rho);
  const double g1 = 0.5 * nm * dp1 / dp + 0.5 * r * (lam / (1.0 + lam) - 1.0);
  const double h11 = 0.5 * nm * (dp2 / dp - (dp1 / dp) * (dp1 / dp)) + 0.5 * r * lam / ((1.0 + lam) * (1.0 + lam));

  // The closed-form solve jitters its system by 1e-12 relative; nothing else
  // separates the two sides but rounding.
  EXPECT_NEAR(sgh.score, v, 1e-11 * std::abs(v));
  EXPECT_NEAR(sgh.gradient[0], g1, 1e-10 * (std::abs(g1) + 1.0));
  EXPECT_NEAR(sgh.hessian(0, 0), h11, 1e-10 * (std::abs(h11) + 1.0));
  if (rc.flat) {
    // Only the log-determinants move: −r/(2(1 + λ)) and rλ/(2(1 + λ)²).
    EXPECT_NEAR(sgh.gradient[0], -0.5 * r / (1.0 + lam), 1e-10);
    EXPECT_NEAR(sgh.hessian(0, 0), 0.5 * r * lam / ((1.0 + lam) * (1.0 + lam)), 1e-10);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EnvelopeRidge,
                         ::testing::Values(RidgeCase{-3.0, false}, RidgeCase{0.0, false}, RidgeCase{2.0, false},
                                           RidgeCase{8.0, false}, RidgeCase{-3.0, true}, RidgeCase{0.0, true},
                                           RidgeCase{4.0, true}));

// No residual degrees of freedom (n = Mp): the infeasible record at every ρ,
// so the neighbours of the difference Hessian are infeasible too and it is zero.
TEST(EnvelopeDriver, InfeasiblePointGivesPlaceholderAndZeroHessian) {
  const Index n = 3, p = 5;
  std::mt19937_64 rng(1);
  std::normal_distribution<double> nd(0.0, 1.0);
  Matrix x(n, p);
  for (Index i = 0; i < n; ++i) {
    x(i, 0) = 1.0;
    for (Index j = 1; j < p; ++j) x(i, j) = nd(rng);
  }
  Vector y(n);
  for (Index i = 0; i < n; ++i) y[i] = nd(rng);
  Matrix s = Matrix::Zero(p, p);
  s.bottomRightCorner(2, 2).setIdentity();
  GaussianProblem pr = bare_gaussian(x, y, {s}, {2}, {0.0}, 3);
  const ScoreGradHess sgh = std::move(envelope_score_grad_hess(pr, Vector::Constant(1, 1.0))).expect("evaluation");
  EXPECT_EQ(sgh.score, kEnvelopeInfeasibleScore);
  EXPECT_EQ(sgh.gradient[0], 0.0);
  EXPECT_EQ(sgh.hessian(0, 0), 0.0);
  // The difference fits are not counted.
  EXPECT_EQ(pr.stats.inner_pirls_calls, 1u);

  const InnerFit fit = std::move(closed_form_solve(pr, Vector::Constant(1, 1.0))).expect("fit");
  const EnvelopeScore es = std::move(envelope_score(pr, Vector::Constant(1, 1.0), fit)).expect("score");
  EXPECT_FALSE(es.dphi_drho.has_value());
  EXPECT_EQ(es.hinv.size(), 0);
  EXPECT_EQ(es.phi, 1.0);
  EXPECT_EQ(es.trace[0], 0.0);
  EXPECT_EQ(es.bsb_per_term[0], 0.0);
}

// The infeasible tests in order, on a hand-made fit: zero deviance,
// n − Mp ≤ 0, edf ≥ n; n − Mp = 1 gives φ = Dp.
TEST(EnvelopeDriver, FeasibilityRules) {
  const Index n = 4;
  Matrix x = Matrix::Ones(n, 1);
  GaussianProblem pr = bare_gaussian(x, Vector::Zero(n), {}, {}, {}, 1);
  InnerFit fit = std::move(closed_form_solve(pr, Vector(0))).expect("fit");
  fit.deviance = 2.0;
  EXPECT_EQ(std::move(envelope_score(pr, Vector(0), fit)).expect("s").phi, 2.0 / 3.0);
  fit.deviance = 0.0;
  EXPECT_EQ(std::move(envelope_score(pr, Vector(0), fit)).expect("s").score, kEnvelopeInfeasibleScore);
  fit.deviance = 2.0;
  pr.null_space_dim = 4;
  EXPECT_EQ(std::move(envelope_score(pr, Vector(0), fit)).expect("s").score, kEnvelopeInfeasibleScore);
  pr.null_space_dim = 3;
  const EnvelopeScore one = std::move(envelope_score(pr, Vector(0), fit)).expect("s");
  EXPECT_EQ(one.phi, 2.0);
  // Dp/(2φ) + ½·log|XᵀX| + ((n − Mp)/2)·log(2πφ) with φ = 2, XᵀX = 4.
  EXPECT_NEAR(one.score, 0.5 + 0.5 * std::log(4.0) + 0.5 * std::log(4.0 * M_PI), 1e-14);
}

// A non-finite score is never an ordinary result: a NaN deviance (which the
// feasibility tests let through) and a known-scale fit with an infinite one.
TEST(EnvelopeDriver, NonFiniteScoreIsAnError) {
  const Index n = 4;
  GaussianProblem pr = bare_gaussian(Matrix::Ones(n, 1), Vector::LinSpaced(n, 0.0, 1.0), {}, {}, {}, 1);
  InnerFit fit = std::move(closed_form_solve(pr, Vector(0))).expect("fit");
  fit.deviance = std::numeric_limits<double>::quiet_NaN();
  const Result<EnvelopeScore> r = envelope_score(pr, Vector(0), fit);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::Linalg);
  EXPECT_EQ(r.error().message(), "REML criterion: non-finite score at rho = []");
  const Result<double> v = envelope_score_value(pr, Vector(0), fit);
  ASSERT_FALSE(v.ok());

  PirlsProblem<Poisson> pp;
  pp.x = Matrix::Ones(n, 1);
  pp.y = Vector::Constant(n, 2.0);
  pp.null_space_dim = 1;
  pp.penalties = {Matrix::Zero(1, 1)};
  pp.penalty_ranks = {0};
  pp.penalty_log_dets = {0.0};
  InnerFit pf = std::move(criterion_inner_fit(pp, Vector::Constant(1, 0.5))).expect("fit");
  pf.deviance = std::numeric_limits<double>::infinity();
  const Result<EnvelopeScore> pr2 = envelope_score(pp, Vector::Constant(1, 0.5), pf);
  ASSERT_FALSE(pr2.ok());
  EXPECT_EQ(pr2.error().message(), "REML criterion: non-finite score at rho = [0.5]");
}

// The families of known scale read prior weights as frequency weights: a
// weight of c scores as the row c times, the saturated terms included, and a
// weight of 0 as the row left out.  Intercept-only fits, where the weighted
// score has the closed form
//   D_w/2 + ½·log(Σ aᵢ·v(μ)) − ½·log 2π − Σ aᵢ·s(yᵢ),   μ the weighted mean,
// and the same rows repeated.
template <class F>
double intercept_score(const F& family, const Vector& y, std::optional<Vector> weights) {
  PirlsProblem<F> pr;
  pr.x = Matrix::Ones(y.size(), 1);
  pr.y = y;
  pr.family = family;
  pr.prior_weights = std::move(weights);
  pr.max_iter = 100;
  pr.tol = 0.0;
  pr.null_space_dim = 1;
  return std::move(envelope_score_grad_hess(pr, Vector(0))).expect("intercept fit").score;
}

TEST(EnvelopeClosedForm, KnownScaleWeightsCountTheirRowsInTheSaturatedTerms) {
  Vector counts(6);
  counts << 0.0, 4.0, 1.0, 7.0, 2.0, 3.0;
  Vector shares(6);  // proportions of successes
  shares << 0.25, 1.0, 0.5, 0.0, 0.75, 0.4;
  Vector a(6);
  a << 2.0, 1.0, 3.0, 0.0, 2.0, 5.0;
  auto repeated = [&a](const Vector& y) {
    std::vector<double> rows;
    for (Index i = 0; i < y.size(); ++i)
      for (int c = 0; c < static_cast<int>(a[i]); ++c) rows.push_back(y[i]);
    return Vector(Eigen::Map<const Vector>(rows.data(), static_cast<Index>(rows.size())));
  };
  const double total = a.sum();
  {
    const double mu = a.dot(counts) / total;
    double dev = 0.0, ls = 0.0;
    for (Index i = 0; i < counts.size(); ++i) {
      dev += a[i] * poisson_log().unit_deviance(counts[i], mu);
      ls += counts[i] > 0.0 ? a[i] * (counts[i] * std::log(counts[i]) - counts[i]) : 0.0;
    }
    const double want = dev / 2.0 + 0.5 * std::log(total * mu) - 0.5 * kLog2Pi - ls;
    const double weighted = intercept_score(poisson_log(), counts, a);
    EXPECT_NEAR(weighted, want, 1e-12 * std::abs(want));
    const double rows = intercept_score(poisson_log(), repeated(counts), std::nullopt);
    EXPECT_NEAR(weighted, rows, 1e-12 * std::abs(rows));
  }
  {
    const double mu = a.dot(shares) / total;
    double dev = 0.0, ls = 0.0;
    for (Index i = 0; i < shares.size(); ++i) {
      dev += a[i] * bernoulli_logit().unit_deviance(shares[i], mu);
      const double y = shares[i];
      if (y > 0.0 && y < 1.0) ls += a[i] * (y * std::log(y) + (1.0 - y) * std::log(1.0 - y));
    }
    const double want = dev / 2.0 + 0.5 * std::log(total * mu * (1.0 - mu)) - 0.5 * kLog2Pi - ls;
    const double weighted = intercept_score(bernoulli_logit(), shares, a);
    EXPECT_NEAR(weighted, want, 1e-12 * std::abs(want));
    const double rows = intercept_score(bernoulli_logit(), repeated(shares), std::nullopt);
    EXPECT_NEAR(weighted, rows, 1e-12 * std::abs(rows));
  }
}

// Intercept-only fits of the families whose scale rules and saturated terms the
// cases above do not reach.  For each of them the fitted mean is ȳ (canonical
// links; for the log-link Gamma and inverse Gaussian the score equation is
// Σ(yᵢ − μ)/μ^k = 0 as well), so the score follows from its definition: with
// Mp = 1, D the deviance at ȳ and H the 1 x 1 matrix of the score,
//   known scale      D/2 + ½·log H − ½·log 2π − Σ s(yᵢ)
//   estimated scale  D/(2φ) + ½·log H + ((n − 1)/2)·log(2πφ) (+ 1.5·Σ log yᵢ for
//                    the inverse Gaussian), φ = D/(n − 1)
//   Gamma            D/(2φ) + ½·log H − ½·log(2πφ) − Σ(K0(φ) − log yᵢ),
//                    K0 = −lnΓ(1/φ) − log(φ)/φ − 1/φ, φ the minimiser over φ
// (std::lgamma stands in for the criterion's own log-gamma).
template <class F>
PirlsProblem<F> intercept_problem(const F& family, const Vector& y) {
  PirlsProblem<F> pr;
  pr.x = Matrix::Ones(y.size(), 1);
  pr.y = y;
  pr.family = family;
  pr.max_iter = 100;
  pr.tol = 0.0;
  pr.null_space_dim = 1;
  return pr;
}

template <class F>
double deviance_at(const F& family, const Vector& y, double mu) {
  double d = 0.0;
  for (Index i = 0; i < y.size(); ++i) d += family.unit_deviance(y[i], mu);
  return d;
}

// The Gamma score at a given φ from its definition.
double gamma_score_at(double phi, double dev, double half_log_h, const Vector& y) {
  const double k0 = -std::lgamma(1.0 / phi) - std::log(phi) / phi - 1.0 / phi;
  double ls = 0.0;
  for (Index i = 0; i < y.size(); ++i) ls += k0 - std::log(y[i]);
  return dev / (2.0 * phi) + half_log_h - 0.5 * std::log(2.0 * M_PI * phi) - ls;
}

TEST(EnvelopeClosedForm, InterceptOnlyScoresOfTheOtherFamilies) {
  Vector pos(7);
  pos << 0.8, 1.7, 0.45, 2.9, 1.2, 0.6, 3.4;
  Vector unit(8);
  unit << 0.0, 1.0, 1.0, 0.3, 0.0, 1.0, 0.75, 0.0;
  const double np = static_cast<double>(pos.size());
  const double nu = static_cast<double>(unit.size());
  const double mp = pos.mean();
  const double mu_ = unit.mean();

  {  // Bernoulli: known scale, proportions allowed.
    auto pr = intercept_problem(bernoulli_logit(), unit);
    const double sc = std::move(envelope_score_grad_hess(pr, Vector(0))).expect("bernoulli").score;
    double ls = 0.0;
    for (Index i = 0; i < unit.size(); ++i)
      if (unit[i] > 0.0 && unit[i] < 1.0) ls += unit[i] * std::log(unit[i]) + (1.0 - unit[i]) * std::log(1.0 - unit[i]);
    const double want = 0.5 * deviance_at(bernoulli_logit(), unit, mu_) +
                        0.5 * std::log(nu * mu_ * (1.0 - mu_)) - 0.5 * kLog2Pi - ls;
    EXPECT_NEAR(sc, want, 1e-12 * std::abs(want));
  }
  {  // Quasi-binomial and quasi-Poisson: estimated scale.
    auto qb = intercept_problem(quasibinomial_logit(), unit);
    const double dev = deviance_at(quasibinomial_logit(), unit, mu_);
    const double phi = dev / (nu - 1.0);
    const double want = dev / (2.0 * phi) + 0.5 * std::log(nu * mu_ * (1.0 - mu_)) +
                        0.5 * (nu - 1.0) * std::log(2.0 * M_PI * phi);
    EXPECT_NEAR(std::move(envelope_score_grad_hess(qb, Vector(0))).expect("qb").score, want, 1e-12 * std::abs(want));

    auto qp = intercept_problem(quasipoisson_log(), pos);
    const double devp = deviance_at(quasipoisson_log(), pos, mp);
    const double phip = devp / (np - 1.0);
    const double wantp =
        devp / (2.0 * phip) + 0.5 * std::log(np * mp) + 0.5 * (np - 1.0) * std::log(2.0 * M_PI * phip);
    EXPECT_NEAR(std::move(envelope_score_grad_hess(qp, Vector(0))).expect("qp").score, wantp,
                1e-12 * std::abs(wantp));
  }
  {  // Inverse Gaussian: observed information Σ(2yᵢ − μ)/μ² = n/μ, and the −1.5·log y terms.
    auto pr = intercept_problem(inverse_gaussian_log(), pos);
    const double dev = deviance_at(inverse_gaussian_log(), pos, mp);
    const double phi = dev / (np - 1.0);
    const double want = dev / (2.0 * phi) + 0.5 * std::log(np / mp) + 0.5 * (np - 1.0) * std::log(2.0 * M_PI * phi) +
                        1.5 * pos.array().log().sum();
    EXPECT_NEAR(std::move(envelope_score_grad_hess(pr, Vector(0))).expect("ig").score, want, 1e-12 * std::abs(want));
  }
  // Gamma, both links: H = n·μ² (inverse) or n (log); the same deviance and scale.
  const double dev = deviance_at(gamma_inverse(), pos, mp);
  struct GammaRow {
    const char* name;
    double half_log_h;
    double score;
    double phi;
  };
  auto inv = intercept_problem(gamma_inverse(), pos);
  auto lg = intercept_problem(gamma_log(), pos);
  const InnerFit fi = std::move(criterion_inner_fit(inv, Vector(0))).expect("fit");
  const InnerFit fl = std::move(criterion_inner_fit(lg, Vector(0))).expect("fit");
  const GammaRow rows[] = {
      {"inverse", 0.5 * std::log(np * mp * mp), std::move(envelope_score_grad_hess(inv, Vector(0))).expect("gi").score,
       std::move(envelope_score(inv, Vector(0), fi)).expect("gi").phi},
      {"log", 0.5 * std::log(np), std::move(envelope_score_grad_hess(lg, Vector(0))).expect("gl").score,
       std::move(envelope_score(lg, Vector(0), fl)).expect("gl").phi},
  };
  for (const GammaRow& r : rows) {
    const double want = gamma_score_at(r.phi, dev, r.half_log_h, pos);
    EXPECT_NEAR(r.score, want, 1e-12 * std::abs(want)) << r.name;
    // φ minimises the score over φ (the solve stops at |F| below 1e-10 relative).
    EXPECT_LT(want, gamma_score_at(r.phi * 1.001, dev, r.half_log_h, pos)) << r.name;
    EXPECT_LT(want, gamma_score_at(r.phi * 0.999, dev, r.half_log_h, pos)) << r.name;
  }
}

}  // namespace
}  // namespace quarn
