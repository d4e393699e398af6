// Scaled t, negative binomial and Tweedie: deviances against scipy.stats,
// working weights, shape decoding, shape derivatives against central
// differences, and their PIRLS solves (stationarity, invariances).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "family/shape_families.hpp"
#include "inner/pirls.hpp"
#include "inner_test_support.hpp"

namespace quarn {
namespace {

#include "golden/shape_golden.inc"

using test::central_diff;
using test::close;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kEuler = 0.5772156649015329;

// ---- deviances against scipy -------------------------------------------------

// d(y, μ₁) − d(y, μ₂) = 2·(ln f(y; μ₂) − ln f(y; μ₁)) for any two means, so the
// golden log densities check the deviance without any other formula.
TEST(ShapeDeviance, ScaledTMatchesScipyLogDensities) {
  const std::size_t rows = sizeof(kTGolden) / sizeof(kTGolden[0]);
  for (std::size_t a = 0; a < rows; ++a) {
    for (std::size_t b = 0; b < rows; ++b) {
      const double* ra = kTGolden[a];
      const double* rb = kTGolden[b];
      if (ra[0] != rb[0] || ra[1] != rb[1] || ra[2] != rb[2]) continue;
      const TDist f = tdist_identity(ra[0], ra[1]);
      const double lhs = f.unit_deviance(ra[2], ra[3]) - f.unit_deviance(rb[2], rb[3]);
      EXPECT_NEAR(lhs, 2.0 * (rb[4] - ra[4]), 1e-12) << "row " << a << " vs " << b;
    }
    // And the normalising constant: ln f(y; μ) = C − d(y, μ)/2.
    const double* r = kTGolden[a];
    const double nu = r[0];
    const double c = std::lgamma((nu + 1) / 2) - std::lgamma(nu / 2) - 0.5 * std::log(M_PI * nu * r[1]);
    EXPECT_NEAR(c - tdist_identity(nu, r[1]).unit_deviance(r[2], r[3]) / 2.0, r[4], 1e-12) << "row " << a;
  }
}

TEST(ShapeDeviance, NegativeBinomialMatchesScipyLogProbabilities) {
  const std::size_t rows = sizeof(kNbGolden) / sizeof(kNbGolden[0]);
  int pairs = 0;
  for (std::size_t a = 0; a < rows; ++a) {
    for (std::size_t b = 0; b < rows; ++b) {
      const double* ra = kNbGolden[a];
      const double* rb = kNbGolden[b];
      if (ra[0] != rb[0] || ra[1] != rb[1]) continue;
      const NegBin f = negbin_log(ra[0]);
      const double lhs = f.unit_deviance(ra[1], ra[2]) - f.unit_deviance(rb[1], rb[2]);
      EXPECT_NEAR(lhs, 2.0 * (rb[3] - ra[3]), 1e-11 * (1.0 + std::abs(lhs))) << "row " << a << " vs " << b;
      ++pairs;
    }
  }
  EXPECT_GT(pairs, 100);
}

// ---- scaled t ------------------------------------------------------------------

TEST(ScaledT, OperationsAndDecoding) {
  const TDist f = tdist_identity(5.0, 2.0);
  const Vector mu0 = f.initial_mu(Vector{{0.0, -0.0, 2.5, kNaN}});
  EXPECT_EQ(mu0[0], 0.1);
  EXPECT_EQ(mu0[1], 0.1);
  EXPECT_EQ(mu0[2], 2.5);
  EXPECT_TRUE(std::isnan(mu0[3]));
  EXPECT_EQ(f.variance(123.0), 2.0);
  EXPECT_EQ(f.total_deviance(Vector{{1.0, 2.0}}, Vector{{1.0, 2.0}}, Vector::Ones(2)), 0.0);
  EXPECT_EQ(f.total_deviance(Vector(0), Vector(0), Vector(0)), 0.0);

  TDist g = f;
  g.set_shape_params(Vector{{std::log(0.3), std::log(7.0)}});
  EXPECT_NEAR(g.sigma2, 0.3, 1e-15);
  EXPECT_EQ(g.variance_value, g.sigma2);
  EXPECT_NEAR(g.nu, 10.0, 1e-14);
  EXPECT_EQ(g.shape_size(), 2u);
  EXPECT_THROW(g.set_shape_params(Vector{{0.0}}), InternalFault);
}

TEST(ScaledT, WorkingWeightsObservedWhereCurvedMajorisingBeyond) {
  // ν = 5, σ² = 2 (s = 10): r = 1 gives the observed weight 54/121, z = η + 11/9.
  const TDist f = tdist_identity(5.0, 2.0);
  const WorkingPoint at1 = working_point(f, 1.5, 0.5, 0.5, 3.0);
  EXPECT_NEAR(at1.w, 3.0 * 54.0 / 121.0, 1e-15);
  EXPECT_NEAR(at1.z, 0.5 + 11.0 / 9.0, 1e-15);
  EXPECT_TRUE(f.newton_point(1.5, 0.5));
  EXPECT_EQ(f.fallback_weight(1.5, 0.5), f.observed_weight(1.5, 0.5));
  // r² = s: observed weight 0, the majorising weight (1 + ν)/(s + r²) and z = y;
  // the criterion's fallback takes the Fisher weight (1 + ν)/((ν + 3)σ²) there.
  const double r = std::sqrt(10.0);
  const WorkingPoint edge = working_point(f, r, 0.0, 0.0, 1.0);
  EXPECT_NEAR(edge.w, 6.0 / 20.0, 1e-15);
  EXPECT_NEAR(edge.z, r, 1e-15);
  EXPECT_FALSE(f.newton_point(r, 0.0));
  EXPECT_NEAR(f.fallback_weight(r, 0.0), 6.0 / 16.0, 1e-15);
  const WorkingPoint far = working_point(f, 10.0, 0.0, 0.0, 1.0);
  EXPECT_NEAR(far.w, 6.0 / 110.0, 1e-15);
  EXPECT_EQ(far.z, 10.0);
  EXPECT_NEAR(f.fallback_weight(10.0, 0.0), 6.0 / 16.0, 1e-15);
  // r = 0.
  const WorkingPoint zero = working_point(f, 0.7, 0.7, 0.7, 2.0);
  EXPECT_NEAR(zero.w, 2.0 * 6.0 / 10.0, 1e-15);
  EXPECT_EQ(zero.z, 0.7);
  // The vector form agrees with the scalar one.
  const Vector y{{1.5, r, 10.0, 0.7}}, m{{0.5, 0.0, 0.0, 0.7}}, a{{3.0, 1.0, 1.0, 2.0}};
  const TDistWorking wz = tdist_working_weights(y, m, m, a, 5.0, 2.0);
  EXPECT_EQ(wz.w[0], at1.w);
  EXPECT_EQ(wz.z[3], zero.z);
  EXPECT_EQ(wz.w[2], far.w);
}

// The working point of a tail observation is the quadratic that majorises ½d
// (so an inner step from it never raises the deviance) and touches it at μ:
// q(μ′) = ½d(μ) + ½d′·(μ′ − μ) + ½w·(μ′ − μ)² ≥ ½d(μ′) on a wide grid of μ′,
// for scales σ² from 1e-12 to 1e12 with the residuals in proportion.  The
// branch taken and the step in units of σ are the same at every scale.
TEST(ScaledT, TailStepMajorisesTheDevianceInAnyUnits) {
  for (double c : {1e-6, 1.0, 1e6}) {
    const TDist f = tdist_identity(4.0, 0.5 * c * c);
    for (double r : {1.5, 2.0, 4.0, 30.0, 1e4}) {
      const double y = r * c;
      const WorkingPoint wp = working_point(f, y, 0.0, 0.0, 1.0);
      EXPECT_FALSE(f.newton_point(y, 0.0)) << r;
      EXPECT_NEAR(wp.z / c, r, 1e-14 * r);
      const double s = f.nu * f.sigma2;
      const double half_d1 = -(1.0 + f.nu) * y / (s + y * y);
      const double half_d0 = 0.5 * f.unit_deviance(y, 0.0);
      for (double t = -3.0; t <= 3.0; t += 0.01) {
        const double mu = t * y;
        const double q = half_d0 + half_d1 * mu + 0.5 * wp.w * mu * mu;
        EXPECT_GE(q, 0.5 * f.unit_deviance(y, mu) - 1e-12 * (1.0 + std::abs(q))) << c << " " << r << " " << t;
      }
    }
    // Just inside r² = s the observed weight takes the Newton step, at every scale.
    EXPECT_TRUE(f.newton_point(0.999 * std::sqrt(f.nu * f.sigma2), 0.0));
  }
}

// Every entry of level1_shape_derivatives against one level of central
// differences (relative step 1e-5; errors near 1e-10 relative, asserted at
// 1e-6) of the weighted unit deviance and of its first two μ-derivatives,
// d′ = −2u·r/G and d″ = 2u(s − r²)/G², themselves checked against
// central differences of the deviance first.
TEST(ScaledT, ShapeDerivativesAgreeWithCentralDifferences) {
  const double nu = 6.3;
  const double s2 = 0.7;
  const Vector y{{1.2, -0.4, 3.0, 0.0, 5.5}};
  const Vector mu{{1.0, 0.3, -1.0, 0.0, 0.2}};
  const Vector a{{1.0, 2.5, 0.5, 1.0, 3.0}};
  const auto d = level1_shape_derivatives(y, mu, a, nu, s2);
  ASSERT_TRUE(d.has_value());
  // The k-th μ-derivative (k = 0, 1, 2) of aᵢ·dᵢ at (μ, v₀ = log σ², v₁ = log(ν − 3)).
  auto dev = [&](int k, Index i, double m, double v0, double v1) {
    const double n = 3.0 + std::exp(v1);
    const double sc = n * std::exp(v0);
    const double r = y[i] - m;
    const double g = sc + r * r;
    if (k == 0) return a[i] * (1.0 + n) * std::log1p(r * r / sc);
    if (k == 1) return a[i] * -2.0 * (1.0 + n) * r / g;
    return a[i] * 2.0 * (1.0 + n) * (sc - r * r) / (g * g);
  };
  const double v0 = std::log(s2);
  const double v1 = std::log(nu - 3.0);
  constexpr double kRel = 1e-6;
  constexpr double kAbs = 1e-8;
  for (Index i = 0; i < y.size(); ++i) {
    SCOPED_TRACE(i);
    for (int k = 1; k <= 2; ++k) {
      const double cd = central_diff([&](double m) { return dev(k - 1, i, m, v0, v1); }, mu[i], 1e-5, 0.1);
      ASSERT_TRUE(close(dev(k, i, mu[i], v0, v1), cd, kRel, kAbs)) << "oracle derivative " << k;
    }
    const double d3 = central_diff([&](double m) { return dev(2, i, m, v0, v1); }, mu[i], 1e-5, 0.1);
    EXPECT_TRUE(close(d->d3_mu[i], d3, kRel, kAbs)) << d->d3_mu[i] << " vs " << d3;
    for (int k = 0; k <= 2; ++k) {
      const double t0 = central_diff([&](double w) { return dev(k, i, mu[i], w, v1); }, v0);
      const double t1 = central_diff([&](double w) { return dev(k, i, mu[i], v0, w); }, v1);
      const Matrix& m = k == 0 ? d->d_theta : k == 1 ? d->d2_theta_mu : d->d3_theta_mu2;
      EXPECT_TRUE(close(m(i, 0), t0, kRel, kAbs)) << "k=" << k << ": " << m(i, 0) << " vs " << t0;
      EXPECT_TRUE(close(m(i, 1), t1, kRel, kAbs)) << "k=" << k << ": " << m(i, 1) << " vs " << t1;
    }
  }
  // r = 0 at ν = 5, σ² = 2, unit weight: the closed forms.
  const auto z = level1_shape_derivatives(Vector{{1.0}}, Vector{{1.0}}, std::nullopt, 5.0, 2.0);
  EXPECT_EQ(z->d3_mu[0], 0.0);
  EXPECT_EQ(z->d_theta(0, 0), 0.0);
  EXPECT_EQ(z->d2_theta_mu(0, 1), 0.0);
  EXPECT_NEAR(z->d3_theta_mu2(0, 0), -1.2, 1e-15);
  EXPECT_NEAR(z->d3_theta_mu2(0, 1), -0.08, 1e-15);
  // The member form reads the family's own ν and σ².
  const auto m = tdist_identity(nu, s2).level1_shape_derivatives(y, mu, a);
  EXPECT_EQ(m->d_theta, d->d_theta);
}

TEST(ScaledT, NormalisingTermGradientAndDigamma) {
  EXPECT_NEAR(digamma(1.0), -kEuler, 2e-10);
  EXPECT_NEAR(digamma(3.0), 1.5 - kEuler, 2e-10);
  for (double x : {0.3, 1.7, 4.2, 11.0, 250.0}) {
    const double cd = central_diff([](double t) { return std::lgamma(t); }, x);
    EXPECT_NEAR(digamma(x), cd, 1e-8 * (1.0 + std::abs(cd))) << x;
  }
  EXPECT_TRUE(std::isnan(digamma(kNaN)));
  // The gradient of Σ aᵢ·C(ν, σ²) over [log σ², log(ν − 3)].
  const double nu = 5.0;
  auto c = [](double v0, double v1) {
    const double n = 3.0 + std::exp(v1);
    return std::lgamma((n + 1) / 2) - std::lgamma(n / 2) - 0.5 * std::log(M_PI * n * std::exp(v0));
  };
  const Vector g1 = tdist_nu_terms(1, std::nullopt, nu);
  EXPECT_EQ(g1[0], -0.5);
  const double dv1 = central_diff([&](double v) { return c(0.0, v); }, std::log(nu - 3.0));
  EXPECT_NEAR(g1[1], dv1, 1e-9);
  EXPECT_GT(g1[1], 0.0);
  EXPECT_LT(g1[1], 0.02);
  const Vector g3 = tdist_nu_terms(3, Vector::Constant(3, 2.0), nu);
  EXPECT_NEAR(g3[0], 6.0 * g1[0], 1e-15);
  EXPECT_NEAR(g3[1], 6.0 * g1[1], 1e-15);
}

// ---- negative binomial -------------------------------------------------------

TEST(NegativeBinomial, NewtonWeightsAreTheObservedInformation) {
  const double theta = 1.7;
  const NegBin f = negbin_log(theta);
  for (double y : {0.0, 1.0, 4.0, 30.0}) {
    for (double eta : {-1.5, 0.2, 2.5}) {
      SCOPED_TRACE(::testing::Message() << "y=" << y << " eta=" << eta);
      const double mu = std::exp(eta);
      // ∂d/∂η = 2θ(μ − y)/(μ + θ), checked against the deviance, then
      // differentiated once more by central differences.
      auto d1 = [&](double e) {
        const double m = std::exp(e);
        return 2.0 * theta * (m - y) / (m + theta);
      };
      ASSERT_TRUE(close(d1(eta), central_diff([&](double e) { return f.unit_deviance(y, std::exp(e)); }, eta), 1e-7,
                        1e-9));
      const double d2 = central_diff(d1, eta);
      const WorkingPoint wp = working_point(f, y, mu, eta, 2.0);
      // Half the second η-derivative times the prior weight, and the Newton step.
      EXPECT_TRUE(close(wp.w, 2.0 * 0.5 * d2, 1e-7, 1e-12)) << wp.w << " vs " << d2;
      EXPECT_GT(wp.w, 0.0);
      EXPECT_TRUE(close(wp.z - eta, -d1(eta) / d2, 1e-7, 1e-12));
    }
  }
  // y = 0: α = θ/(θ + μ); y = μ: α = 1.
  const double mu = 3.0;
  const double w_f = theta * mu / (theta + mu);
  EXPECT_NEAR(working_point(f, 0.0, mu, std::log(mu), 1.0).w, w_f * theta / (theta + mu), 1e-15);
  EXPECT_NEAR(working_point(f, mu, mu, std::log(mu), 1.0).w, w_f, 1e-15);
  EXPECT_NEAR(f.variance_deriv(mu), 1.0 + 2.0 * mu / theta, 1e-15);
}

TEST(NegativeBinomial, DecodingAndEdgeValues) {
  NegBin f = negbin_log(2.0);
  f.set_shape_params(Vector{{std::log(5.0)}});
  EXPECT_NEAR(f.theta, 5.0, 1e-14);
  EXPECT_EQ(f.shape_size(), 1u);
  EXPECT_THROW(f.set_shape_params(Vector(0)), InternalFault);
  // y = 0 deviance 2θ·ln((μ + θ)/θ); large θ tends to the Poisson deviance.
  EXPECT_NEAR(f.unit_deviance(0.0, 2.0), 10.0 * std::log(7.0 / 5.0), 1e-14);
  EXPECT_EQ(f.unit_deviance(3.0, 3.0), 0.0);
  // Large θ: the Poisson deviance, to O(μ/θ).
  const NegBin big = negbin_log(1e6);
  EXPECT_NEAR(big.unit_deviance(4.0, 2.5), 2.0 * (4.0 * std::log(4.0 / 2.5) - 1.5), 1e-5);
  const Vector mu0 = f.initial_mu(Vector{{0.0, 0.05, 3.0, kNaN}});
  EXPECT_EQ(mu0, (Vector{{0.1, 0.1, 3.0, 0.1}}));
}

// ---- Tweedie -------------------------------------------------------------------

TEST(Tweedie, DevianceValuesAndDecoding) {
  const Tweedie f = tweedie_log(1.5, 1.0);
  EXPECT_NEAR(f.unit_deviance(1.0, 2.0), 0.4852814, 1e-7);
  EXPECT_NEAR(f.unit_deviance(0.0, 1.0), 4.0, 1e-14);
  EXPECT_NEAR(f.unit_deviance(3.0, 3.0), 0.0, 1e-14);
  for (double mu : {0.0, -1.0, kNaN}) EXPECT_NEAR(f.unit_deviance(0.0, mu), 4e-150, 1e-163);
  EXPECT_NEAR(tweedie_log(1.2, 1.0).unit_deviance(1.0, 2.0), 0.5582584, 1e-7);
  for (double p : {1.05, 1.3, 1.77, 1.95}) {
    for (double y : {1e-3, 0.4, 17.0}) EXPECT_NEAR(tweedie_log(p, 1.0).unit_deviance(y, y), 0.0, 1e-13);
  }
  EXPECT_EQ(f.initial_mu(Vector{{0.0, 0.05, 3.0, kNaN}}), (Vector{{0.1, 0.1, 3.0, 0.1}}));

  Tweedie prof = tweedie_log(1.5, 1.0, true);
  EXPECT_EQ(prof.shape_size(), 2u);
  struct Case {
    double v0, v1, phi, p;
  };
  for (const Case c : {Case{0, 0, 1.0, 1.5}, Case{0, 2, 1.0, 1.8807970779778824}, Case{0, 10, 1.0, 1.95},
                       Case{0, -10, 1.0, 1.05}, Case{-20, 0, 1e-6, 1.5}, Case{kNaN, 0, 1e-6, 1.5}}) {
    prof.set_shape_params(Vector{{c.v0, c.v1}});
    EXPECT_NEAR(prof.phi, c.phi, 1e-15 * c.phi);
    EXPECT_NEAR(prof.p, c.p, 1e-15);
    EXPECT_EQ(prof.variance_power, prof.p);
  }
  prof.set_shape_params(Vector{{0.0, kNaN}});
  EXPECT_TRUE(std::isnan(prof.p));
  EXPECT_THROW(prof.set_shape_params(Vector{{0.0}}), InternalFault);
  // Round trip of the start [ln φ₀, ln((p₀ − 1)/(2 − p₀))].
  for (double p0 : {1.05, 1.3, 1.5, 1.95}) {
    prof.set_shape_params(Vector{{std::log(2.5), std::log((p0 - 1.0) / (2.0 - p0))}});
    EXPECT_NEAR(prof.p, p0, 1e-14);
    EXPECT_NEAR(prof.phi, 2.5, 1e-14);
  }
  // The transforms at the ends of the clamp decode to exactly 1.05 and 1.95 and
  // leave p free to move (the criterion takes the derivative from inside
  // there); only beyond them does the clamp bind.
  const TweedieTransformRange range = tweedie_p_transform_range();
  EXPECT_NEAR(range.lower, -std::log(19.0), 1e-13);
  EXPECT_NEAR(range.upper, std::log(19.0), 1e-13);
  struct End {
    double v, p;
    bool clamped;
  };
  for (const End e : {End{range.lower, 1.05, false}, End{range.upper, 1.95, false}, End{0.0, 1.5, false},
                      End{std::nextafter(range.lower, -HUGE_VAL), 1.05, true},
                      End{std::nextafter(range.upper, HUGE_VAL), 1.95, true}, End{10.0, 1.95, true},
                      End{kNaN, kNaN, true}}) {
    prof.set_shape_params(Vector{{0.0, e.v}});
    if (std::isnan(e.p)) {
      EXPECT_TRUE(std::isnan(prof.p));
    } else {
      EXPECT_EQ(prof.p, e.p) << e.v;
    }
    EXPECT_EQ(prof.p_clamped, e.clamped) << e.v;
  }
  Tweedie fixed = tweedie_log(1.3, 1.0);
  EXPECT_EQ(fixed.shape_size(), 1u);
  fixed.set_shape_params(Vector{{0.0, 5.0}});
  EXPECT_EQ(fixed.p, 1.3);
  EXPECT_EQ(fixed.variance_power, 1.3);
}

// The observed-information working point is the Newton step of ½·a·d(y, e^η)
// in η: w·(z − η) = −a·g′(η) with g(η) = ½d(y, e^η), against central
// differences of the deviance (step 1e-5: truncation near 1e-10, rounding
// ε·|g|/h below 1e-9 of g′ even where g's terms cancel to a hundredth of
// their size), and w = a·g″(η), against central differences of that
// verified g′ (the same orders).  It is never below (2 − p) times the
// expected-information weight.
TEST(Tweedie, NewtonPointIsTheCurvatureOfTheDeviance) {
  const double a = 2.5;
  for (double p : {1.05, 1.5, 1.95}) {
    const Tweedie f = tweedie_log(p, 1.0);
    for (double y : {0.0, 0.3, 17.0}) {
      for (double eta : {-3.0, 0.0, 2.5}) {
        auto g = [&](double e) { return 0.5 * f.unit_deviance(y, std::exp(e)); };
        auto g1 = [&](double e) {
          const WorkingPoint np = f.newton_point(y, std::exp(e), e, a);
          return -np.w * (np.z - e) / a;
        };
        const double mu = std::exp(eta);
        const WorkingPoint np = f.newton_point(y, mu, eta, a);
        EXPECT_TRUE(close(g1(eta), central_diff(g, eta), 1e-7)) << p << " " << y << " " << eta;
        EXPECT_TRUE(close(np.w, a * central_diff(g1, eta), 1e-7)) << p << " " << y << " " << eta;
        const WorkingPoint expected = working_point(f, y, mu, eta, a);
        EXPECT_GE(np.w, (2.0 - p) * expected.w * (1.0 - 1e-14));
      }
    }
  }
}

// The one-evaluation form the inner solve uses equals the separate operations.
TEST(Tweedie, FusedPointAgreesWithTheSeparateOperations) {
  for (const Tweedie f : {tweedie_log(1.3, 1.0), tweedie_log(1.8, 2.0, true)}) {
    for (double y : {0.0, 0.4, 3.0}) {
      for (double eta : {-700.0, -2.0, 0.0, 1.7, 30.0}) {
        const FusedPoint fp = f.fused_point(y, eta, 1.5);
        const double mu = f.linkinv(eta);
        const WorkingPoint wp = working_point(f, y, mu, eta, 1.5);
        EXPECT_EQ(fp.mu, mu);
        EXPECT_TRUE(close(fp.deviance, f.unit_deviance(y, mu), 1e-15));
        EXPECT_TRUE(close(fp.w, wp.w, 1e-13)) << fp.w << " vs " << wp.w;
        EXPECT_TRUE(close(fp.z, wp.z, 1e-15));
      }
    }
  }
}

// ---- PIRLS solves of the three families -----------------------------------------

// Data and fit of one family on a shared design.
template <class F>
struct ShapeCase;

template <>
struct ShapeCase<NegBin> {
  static NegBin family() { return negbin_log(1.3); }
  static double draw(double eta, std::mt19937_64& rng) {
    std::gamma_distribution<double> g(1.3, std::exp(eta) / 1.3);
    return std::poisson_distribution<int>(g(rng))(rng);
  }
  static Result<InnerFit> fit(const PirlsProblem<NegBin>& pb, const Matrix&, const Vector& rho) {
    return pirls_fit(pb, rho);
  }
};
template <>
struct ShapeCase<Tweedie> {
  static Tweedie family() { return tweedie_log(1.4, 0.8); }
  static double draw(double eta, std::mt19937_64& rng) {
    // Compound Poisson–gamma with mean e^η.
    const double mu = std::exp(eta);
    const double p = 1.4;
    const double phi = 0.8;
    const double lambda = std::pow(mu, 2.0 - p) / (phi * (2.0 - p));
    const int n = std::poisson_distribution<int>(lambda)(rng);
    if (n == 0) return 0.0;
    std::gamma_distribution<double> g(n * (2.0 - p) / (p - 1.0), phi * (p - 1.0) * std::pow(mu, p - 1.0));
    return g(rng);
  }
  static Result<InnerFit> fit(const PirlsProblem<Tweedie>& pb, const Matrix&, const Vector& rho) {
    return pirls_fit(pb, rho);
  }
};
template <>
struct ShapeCase<TDist> {
  static TDist family() { return tdist_identity(4.0, 0.25); }
  static double draw(double eta, std::mt19937_64& rng) {
    std::student_t_distribution<double> t(4.0);
    return eta + 0.5 * t(rng);
  }
  static Result<InnerFit> fit(const PirlsProblem<TDist>& pb, const Matrix& s, const Vector&) {
    return pirls_fit(pb, Matrix(s));
  }
};

template <class F>
PirlsProblem<F> shape_problem(Index n, Index p, std::mt19937_64& rng, bool weighted) {
  PirlsProblem<F> pb;
  pb.x = test::make_design(n, p, rng);
  Vector beta = Vector::Zero(p);
  beta[0] = 0.4;
  for (Index j = 1; j < p; ++j) beta[j] = 0.5 / static_cast<double>(j);
  const Vector eta = pb.x * beta;
  pb.y.resize(n);
  for (Index i = 0; i < n; ++i) pb.y[i] = ShapeCase<F>::draw(eta[i], rng);
  pb.family = ShapeCase<F>::family();
  pb.penalties = {test::make_penalty(p, 1.0, rng)};
  if (weighted) {
    std::uniform_real_distribution<double> u(0.5, 2.0);
    pb.prior_weights = Vector(n);
    for (Index i = 0; i < n; ++i) (*pb.prior_weights)[i] = u(rng);
  }
  pb.tol = 1e-12;
  return pb;
}

template <class F>
class ShapePirls : public ::testing::Test {};
using ShapePirlsFamilies = ::testing::Types<NegBin, Tweedie, TDist>;
TYPED_TEST_SUITE(ShapePirls, ShapePirlsFamilies);

// At convergence the penalised deviance is stationary: Σᵢ aᵢ·∂dᵢ/∂ηᵢ·xᵢ + 2Sβ = 0,
// with ∂dᵢ/∂η by central differences of the unit deviance through the
// inverse link (errors ~1e-9 per term; asserted relative to the size of the
// gradient's terms).
TYPED_TEST(ShapePirls, ConvergesToAStationaryPointOfThePenalisedDeviance) {
  for (bool weighted : {false, true}) {
    SCOPED_TRACE(weighted);
    std::mt19937_64 rng(21);
    const Index n = 400;
    const Index p = 6;
    auto pb = shape_problem<TypeParam>(n, p, rng, weighted);
    const Vector rho{{std::log(0.5)}};
    const Matrix s = assemble_penalty(pb.penalties, rho, p);
    auto fit = ShapeCase<TypeParam>::fit(pb, s, rho);
    ASSERT_TRUE(fit.ok());
    const InnerFit& r = fit.value();
    EXPECT_TRUE(r.converged);
    EXPECT_GE(r.iterations, 2u);
    const TypeParam& f = pb.family;
    Vector grad = 2.0 * s * r.beta;
    double size = grad.cwiseAbs().maxCoeff();
    for (Index i = 0; i < n; ++i) {
      const double a = weighted ? (*pb.prior_weights)[i] : 1.0;
      const double d1 = central_diff([&](double e) { return f.unit_deviance(pb.y[i], f.linkinv(e)); }, r.eta[i]);
      grad += a * d1 * pb.x.row(i).transpose();
      size = std::max(size, std::abs(a * d1));
    }
    EXPECT_LT(grad.cwiseAbs().maxCoeff(), 1e-6 * size * std::sqrt(static_cast<double>(n)));
    EXPECT_NEAR(r.deviance, f.total_deviance(pb.y, r.mu, weighted ? *pb.prior_weights : Vector::Ones(n)),
                1e-12 * r.deviance);
  }
}

// Scaled t with ν near 3 and σ well below the spread of the residuals: most
// rows lie in the tails, where a majorising step converges only linearly
// (hundreds of iterations).  Near the optimum the solve turns to Newton
// steps on the observed information, of either sign, and settles in a few;
// the observed point is the Newton step of the unit deviance itself.
TEST(ShapePirls, ScaledTWithMostRowsInTheTailsSettlesInAFewSteps) {
  const TDist f = tdist_identity(3.01, 0.01);
  for (const double y : {0.05, 0.1, 0.2, 2.0, -7.5}) {
    SCOPED_TRACE(y);
    const double mu = 0.1;
    const auto d = [&](double m) { return f.unit_deviance(y, m); };
    const double d1 = central_diff(d, mu);
    const double h = 1e-4;
    const double d2 = (d(mu + h) - 2.0 * d(mu) + d(mu - h)) / (h * h);
    const ObservedPoint op = f.observed_point(y, mu, mu, 1.5);
    EXPECT_NEAR(op.w, 1.5 * 0.5 * d2, 1e-5 * std::abs(1.5 * 0.5 * d2) + 1e-9);
    EXPECT_NEAR(op.wz - op.w * mu, -1.5 * 0.5 * d1, 1e-7 * std::abs(1.5 * d1) + 1e-12);
  }
  std::mt19937_64 rng(21);
  auto pb = shape_problem<TDist>(400, 6, rng, false);
  pb.family = f;
  pb.tol = 1e-10;
  const Vector rho{{std::log(0.5)}};
  const Matrix s = assemble_penalty(pb.penalties, rho, 6);
  pb.max_iter = 40;
  const InnerFit fit = pirls_fit(pb, Matrix(s)).value();
  EXPECT_TRUE(fit.converged);
  Vector grad = 2.0 * s * fit.beta;
  double size = grad.cwiseAbs().maxCoeff();
  for (Index i = 0; i < pb.y.size(); ++i) {
    const double d1 = central_diff([&](double e) { return f.unit_deviance(pb.y[i], e); }, fit.eta[i]);
    grad += d1 * pb.x.row(i).transpose();
    size = std::max(size, std::abs(d1));
  }
  EXPECT_LT(grad.cwiseAbs().maxCoeff(), 1e-6 * size * std::sqrt(400.0));
}

TEST(ShapePirls, TweedieWeightsIgnorePhiAndFollowThePower) {
  std::mt19937_64 rng(5);
  auto pb = shape_problem<Tweedie>(300, 5, rng, false);
  const Vector rho{{0.0}};
  const InnerFit a = pirls_fit(pb, rho).value();
  pb.family.phi = 7.0;
  const InnerFit b = pirls_fit(pb, rho).value();
  EXPECT_EQ(a.beta, b.beta);
  for (Index i = 0; i < a.mu.size(); ++i) {
    const double w = std::pow(a.mu[i], 2.0 - 1.4);
    EXPECT_NEAR(a.working_weights[i], w, 1e-12 * w);
    EXPECT_NEAR((*a.dw_deta)[i], 0.6 * w, 1e-12 * w);
  }
  pb.max_iter = 0;
  const InnerFit z = pirls_fit(pb, rho).value();
  EXPECT_EQ(z.iterations, 0u);
  EXPECT_FALSE(z.converged);
  EXPECT_TRUE(z.beta.isZero());
  EXPECT_NEAR(z.eta[0], std::log(std::max(pb.y[0], 0.1)), 1e-15);
}

// The negative binomial Newton weights change the path, not the answer: the
// fit equals a textbook Fisher-scoring fit at the same θ.
TEST(ShapePirls, NegativeBinomialMatchesFisherScoring) {
  std::mt19937_64 rng(8);
  auto pb = shape_problem<NegBin>(500, 5, rng, false);
  const Vector rho{{std::log(2.0)}};
  const Matrix s = assemble_penalty(pb.penalties, rho, 5);
  const InnerFit fit = pirls_fit(pb, rho).value();
  const double theta = pb.family.theta;
  test::OracleLink lk{[](double e) { return std::exp(e); }, [](double e) { return std::exp(e); },
                      [theta](double m) { return m + m * m / theta; }, [](double m) { return std::log(m); }};
  const Vector oracle = test::textbook_irls(pb.x, pb.y, Vector::Ones(500), s, pb.family.initial_mu(pb.y), lk);
  EXPECT_LT((fit.beta - oracle).cwiseAbs().maxCoeff(), 1e-7 * (1.0 + oracle.cwiseAbs().maxCoeff()));
  // Observed information everywhere (α > 0 for every y ≥ 0).
  for (Index i = 0; i < 500; ++i) {
    const double mu = fit.mu[i];
    const double expect = theta * mu * (theta + pb.y[i]) / ((theta + mu) * (theta + mu));
    EXPECT_NEAR(fit.working_weights[i], expect, 1e-12 * expect);
  }
}

// The scaled t is a location-scale family: y·c with σ²·c² and the penalty
// over c² (so that the penalised deviance scales consistently) gives μ·c.
// The solve's jitter is relative to H's diagonal, so it scales with H and the
// fits agree up to the rounding of a converged solve (an absolute jitter,
// once H's diagonal falls below 1 at c = 1e4, moved μ by ~3e-7).
TEST(ShapePirls, ScaledTIsEquivariantUnderRescalingTheResponse) {
  std::mt19937_64 rng(13);
  auto pb = shape_problem<TDist>(300, 5, rng, false);
  const Matrix s = assemble_penalty(pb.penalties, Vector{{0.0}}, 5);
  const InnerFit base = pirls_fit(pb, Matrix(s)).value();
  for (double c : {1e-3, 7.0, 1e4}) {
    auto scaled = pb;
    scaled.y *= c;
    scaled.family = tdist_identity(pb.family.nu, pb.family.sigma2 * c * c);
    const InnerFit fit = pirls_fit(scaled, Matrix(s / (c * c))).value();
    EXPECT_TRUE(fit.converged);
    EXPECT_LT((fit.mu / c - base.mu).cwiseAbs().maxCoeff(), 1e-12 * (1.0 + base.mu.cwiseAbs().maxCoeff())) << c;
  }
  EXPECT_TRUE(base.dw_deta->isZero());
}

}  // namespace
}  // namespace quarn
