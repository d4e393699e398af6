// Family operations against independent formulas: links, variances, unit
// deviances from the densities, analytic derivatives against central
// differences, and the edge values each family fixes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "family/families.hpp"
#include "family/shape_families.hpp"
#include "inner/pirls.hpp"
#include "inner_test_support.hpp"
#include "shape_test_support.hpp"

namespace quarn {
namespace {

using test::central_diff;
using test::close;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Independent statements of each family: link, inverse link, variance and the
// log density at unit dispersion, log f(y; μ), from which the unit deviance is
// 2·(log f(y; y) − log f(y; μ)).  Sample points lie away from every floor.
template <class F>
struct Oracle;

// y·ln(μ) with 0·ln(0) = 0, as in a saturated likelihood.
double xlogy(double y, double mu) { return y == 0.0 ? 0.0 : y * std::log(mu); }

template <>
struct Oracle<Gaussian> {
  static Gaussian make() { return gaussian_identity(); }
  static std::vector<double> means() { return {-3.0, -0.2, 0.0, 1.5, 40.0}; }
  static std::vector<double> etas() { return {-3.0, 0.0, 2.5}; }
  static std::vector<double> ys() { return {-2.0, 0.0, 0.7, 12.0}; }
  static double link(double mu) { return mu; }
  static double linkinv(double eta) { return eta; }
  static double variance(double) { return 1.0; }
  static double logf(double y, double mu) { return -0.5 * std::log(2 * M_PI) - 0.5 * (y - mu) * (y - mu); }
  static constexpr const char* label = "Gaussian";
};

template <class F>
struct PoissonOracle {
  static F make() { return F{}; }
  static std::vector<double> means() { return {0.05, 0.7, 3.0, 40.0}; }
  static std::vector<double> etas() { return {-3.0, 0.0, 1.2, 4.0}; }
  static std::vector<double> ys() { return {0.0, 1.0, 2.0, 7.0, 2.5}; }
  static double link(double mu) { return std::log(mu); }
  static double linkinv(double eta) { return std::exp(eta); }
  static double variance(double mu) { return mu; }
  static double logf(double y, double mu) { return xlogy(y, mu) - mu - std::lgamma(y + 1.0); }
};
template <>
struct Oracle<Poisson> : PoissonOracle<Poisson> {
  static constexpr const char* label = "Poisson";
};
template <>
struct Oracle<QuasiPoisson> : PoissonOracle<QuasiPoisson> {
  static constexpr const char* label = "QuasiPoisson";
};

template <class F>
struct LogitOracle {
  static F make() { return F{}; }
  static std::vector<double> means() { return {0.02, 0.3, 0.5, 0.81, 0.97}; }
  static std::vector<double> etas() { return {-4.0, -0.5, 0.0, 1.0, 3.5}; }
  static std::vector<double> ys() { return {0.0, 0.3, 1.0}; }
  static double link(double mu) { return std::log(mu / (1.0 - mu)); }
  static double linkinv(double eta) { return 1.0 / (1.0 + std::exp(-eta)); }
  static double variance(double mu) { return mu * (1.0 - mu); }
  static double logf(double y, double mu) { return xlogy(y, mu) + xlogy(1.0 - y, 1.0 - mu); }
};
template <>
struct Oracle<Bernoulli> : LogitOracle<Bernoulli> {
  static constexpr const char* label = "Bernoulli";
};
template <>
struct Oracle<QuasiBinomial> : LogitOracle<QuasiBinomial> {
  static constexpr const char* label = "QuasiBinomial";
};

// Gamma density with shape 1 (unit dispersion): f = exp(−y/μ)/μ.
double gamma_logf(double y, double mu) { return -std::log(mu) - y / mu; }

template <>
struct Oracle<GammaInverse> {
  static GammaInverse make() { return gamma_inverse(); }
  static std::vector<double> means() { return {0.1, 0.9, 2.0, 25.0}; }
  static std::vector<double> etas() { return {0.05, 0.4, 1.0, 6.0}; }
  static std::vector<double> ys() { return {0.01, 0.5, 1.0, 9.0}; }
  static double link(double mu) { return 1.0 / mu; }
  static double linkinv(double eta) { return 1.0 / eta; }
  static double variance(double mu) { return mu * mu; }
  static double logf(double y, double mu) { return gamma_logf(y, mu); }
  static constexpr const char* label = "Gamma";
};
template <>
struct Oracle<GammaLog> {
  static GammaLog make() { return gamma_log(); }
  static std::vector<double> means() { return {0.1, 0.9, 2.0, 25.0}; }
  static std::vector<double> etas() { return {-2.0, 0.0, 1.5, 4.0}; }
  static std::vector<double> ys() { return {0.01, 0.5, 1.0, 9.0}; }
  static double link(double mu) { return std::log(mu); }
  static double linkinv(double eta) { return std::exp(eta); }
  static double variance(double mu) { return mu * mu; }
  static double logf(double y, double mu) { return gamma_logf(y, mu); }
  static constexpr const char* label = "Gamma";
};
template <>
struct Oracle<InverseGaussian> {
  static InverseGaussian make() { return inverse_gaussian_log(); }
  static std::vector<double> means() { return {0.1, 0.9, 2.0, 25.0}; }
  static std::vector<double> etas() { return {-2.0, 0.0, 1.5, 3.0}; }
  static std::vector<double> ys() { return {0.01, 0.5, 1.0, 9.0}; }
  static double link(double mu) { return std::log(mu); }
  static double linkinv(double eta) { return std::exp(eta); }
  static double variance(double mu) { return mu * mu * mu; }
  static double logf(double y, double mu) {
    return -0.5 * std::log(2 * M_PI * y * y * y) - (y - mu) * (y - mu) / (2.0 * mu * mu * y);
  }
  static constexpr const char* label = "InverseGaussian";
};

// The shape families at fixed shape parameters (unit dispersion for Tweedie).
template <>
struct Oracle<NegBin> {
  static NegBin make() { return negbin_log(1.7); }
  static std::vector<double> means() { return {0.05, 0.7, 3.0, 40.0}; }
  static std::vector<double> etas() { return {-3.0, 0.0, 1.2, 4.0}; }
  static std::vector<double> ys() { return {0.0, 1.0, 2.0, 7.0, 2.5}; }
  static double link(double mu) { return std::log(mu); }
  static double linkinv(double eta) { return std::exp(eta); }
  static double variance(double mu) { return mu + mu * mu / 1.7; }
  static double logf(double y, double mu) {
    const double t = 1.7;
    return std::lgamma(y + t) - std::lgamma(t) - std::lgamma(y + 1.0) + t * std::log(t / (t + mu)) +
           xlogy(y, mu / (t + mu));
  }
  static constexpr const char* label = "NegBin";
};
template <>
struct Oracle<TDist> {
  static TDist make() { return tdist_identity(4.5, 0.8); }
  static std::vector<double> means() { return {-3.0, -0.2, 0.0, 1.5, 40.0}; }
  static std::vector<double> etas() { return {-3.0, 0.0, 2.5}; }
  static std::vector<double> ys() { return {-2.0, 0.7, 12.0}; }
  static double link(double mu) { return mu; }
  static double linkinv(double eta) { return eta; }
  static double variance(double) { return 0.8; }
  static double logf(double y, double mu) {
    const double nu = 4.5;
    const double s2 = 0.8;
    return std::lgamma((nu + 1.0) / 2.0) - std::lgamma(nu / 2.0) - 0.5 * std::log(M_PI * nu * s2) -
           (nu + 1.0) / 2.0 * std::log1p((y - mu) * (y - mu) / (nu * s2));
  }
  static constexpr const char* label = "scat/TDist";
};
template <>
struct Oracle<Tweedie> {
  static Tweedie make() { return tweedie_log(1.35, 1.0); }
  static std::vector<double> means() { return {0.05, 0.7, 3.0, 12.0}; }
  static std::vector<double> etas() { return {-3.0, 0.0, 1.2, 4.0}; }
  static std::vector<double> ys() { return {0.0, 0.3, 1.0, 6.5}; }
  static double link(double mu) { return std::log(mu); }
  static double linkinv(double eta) { return std::exp(eta); }
  static double variance(double mu) { return std::pow(mu, 1.35); }
  static double logf(double y, double mu) { return test::tweedie_compound_poisson_logf(y, mu, 1.0, 1.35); }
  static constexpr const char* label = "Tweedie";
};

template <class F>
class FamilyOps : public ::testing::Test {};
using AllFamilies = ::testing::Types<Gaussian, Poisson, QuasiPoisson, Bernoulli, QuasiBinomial, GammaInverse,
                                     GammaLog, InverseGaussian, NegBin, TDist, Tweedie>;
TYPED_TEST_SUITE(FamilyOps, AllFamilies);

TYPED_TEST(FamilyOps, LinkInverseLinkAndVarianceMatchTheTextbookForms) {
  using O = Oracle<TypeParam>;
  const TypeParam f = O::make();
  EXPECT_EQ(f.label(), std::string_view(O::label));
  for (double mu : O::means()) {
    SCOPED_TRACE(mu);
    EXPECT_TRUE(close(f.link(mu), O::link(mu), 1e-14, 1e-15));
    EXPECT_TRUE(close(f.linkinv(f.link(mu)), mu, 1e-14));
    EXPECT_TRUE(close(f.variance(mu), O::variance(mu), 1e-14));
  }
  for (double eta : O::etas()) {
    SCOPED_TRACE(eta);
    EXPECT_TRUE(close(f.linkinv(eta), O::linkinv(eta), 1e-14));
  }
}

// Deviance = 2 × (saturated − fitted) log-likelihood at unit dispersion.
TYPED_TEST(FamilyOps, UnitDevianceIsTwiceTheLogLikelihoodGapToTheSaturatedModel) {
  using O = Oracle<TypeParam>;
  const TypeParam f = O::make();
  for (double y : O::ys()) {
    for (double mu : O::means()) {
      SCOPED_TRACE(::testing::Message() << "y=" << y << " mu=" << mu);
      const double expected = 2.0 * (O::logf(y, y) - O::logf(y, mu));
      EXPECT_TRUE(close(f.unit_deviance(y, mu), expected, 1e-12, 1e-13))
          << f.unit_deviance(y, mu) << " vs " << expected;
    }
    // The saturated model has zero deviance (Bernoulli's clamp leaves ~2e-15 at y ∈ {0, 1}).
    EXPECT_NEAR(f.unit_deviance(y, y), 0.0, 1e-14);
  }
}

TYPED_TEST(FamilyOps, TotalDevianceIsTheWeightedSumAndZeroForNoData) {
  using O = Oracle<TypeParam>;
  const TypeParam f = O::make();
  const std::vector<double> ys = O::ys();
  const Index n = static_cast<Index>(ys.size());
  Vector y(n), mu(n), w(n);
  double expected = 0.0;
  for (Index i = 0; i < n; ++i) {
    y[i] = ys[static_cast<std::size_t>(i)];
    mu[i] = O::means()[static_cast<std::size_t>(i) % O::means().size()];
    w[i] = 0.5 + static_cast<double>(i);
    expected += w[i] * f.unit_deviance(y[i], mu[i]);
  }
  EXPECT_DOUBLE_EQ(f.total_deviance(y, mu, w), expected);
  EXPECT_DOUBLE_EQ(f.total_deviance(y, mu, Vector(2.0 * w)), 2.0 * expected);
  EXPECT_EQ(f.total_deviance(Vector(0), Vector(0), Vector(0)), 0.0);
  EXPECT_THROW(f.total_deviance(y, Vector(mu.head(n - 1)), w), InternalFault);
}

// Every analytic derivative against a central difference of what it
// differentiates (relative step 1e-5: truncation and rounding both near
// 1e-10 relative, so 1e-6 leaves a wide margin without hiding a wrong formula).
TYPED_TEST(FamilyOps, AnalyticDerivativesAgreeWithCentralDifferences) {
  using O = Oracle<TypeParam>;
  const TypeParam f = O::make();
  constexpr double kRel = 1e-6;
  constexpr double kAbs = 1e-9;
  auto cd = [](const std::function<double(double)>& fn, double x) { return central_diff(fn, x); };
  for (double mu : O::means()) {
    SCOPED_TRACE(::testing::Message() << "mu=" << mu);
    const double g1 = cd([&](double m) { return f.link(m); }, mu);
    EXPECT_TRUE(close(f.link_deriv(mu), g1, kRel, kAbs)) << f.link_deriv(mu) << " vs " << g1;
    const double g2 = cd([&](double m) { return f.link_deriv(m); }, mu);
    EXPECT_TRUE(close(f.link_deriv2(mu), g2, kRel, kAbs)) << f.link_deriv2(mu) << " vs " << g2;
    const double v1 = cd([&](double m) { return f.variance(m); }, mu);
    EXPECT_TRUE(close(f.variance_deriv(mu), v1, kRel, kAbs)) << f.variance_deriv(mu) << " vs " << v1;
    // dμ/dη is 1/g′(μ).
    EXPECT_TRUE(close(f.mu_eta(f.link(mu)), 1.0 / f.link_deriv(mu), 1e-12));
  }
  auto weight = [&](double mu) {
    const double g = f.link_deriv(mu);
    return 1.0 / (f.variance(mu) * g * g);
  };
  for (double eta : O::etas()) {
    SCOPED_TRACE(::testing::Message() << "eta=" << eta);
    const double m1 = cd([&](double e) { return f.linkinv(e); }, eta);
    EXPECT_TRUE(close(f.mu_eta(eta), m1, kRel, kAbs)) << f.mu_eta(eta) << " vs " << m1;
    const double dw = cd([&](double e) { return weight(f.linkinv(e)); }, eta);
    const double analytic = f.working_weight_deriv(f.linkinv(eta));
    EXPECT_TRUE(close(analytic, dw, kRel, kAbs)) << analytic << " vs " << dw;
  }
}

// The concept's conditional clauses: a shape family must provide
// set_shape_params and shape_size, and each capability flag its operation.
struct ShapeMock : Poisson {
  static constexpr bool has_shape_params = true;
  double theta = 1.0;
  u64 shape_size() const { return 1; }
  void set_shape_params(const Vector& v) { theta = std::exp(v[0]); }
};
struct ShapeMockWithoutSetter : Poisson {
  static constexpr bool has_shape_params = true;
};
struct IftMockWithoutDerivatives : ShapeMock {
  static constexpr bool has_ift_shape_grad = true;
};
struct IftMock : ShapeMock {
  static constexpr bool has_ift_shape_grad = true;
  std::optional<Level1ShapeDerivatives> level1_shape_derivatives(const Vector&, const Vector&,
                                                                 const std::optional<Vector>&) const {
    return std::nullopt;
  }
};
struct NewtonMockWithoutSlope : Poisson {
  static constexpr WorkingWeights working_weights = WorkingWeights::Newton;
};
static_assert(Family<ShapeMock> && Family<IftMock>);
static_assert(!Family<ShapeMockWithoutSetter> && !Family<IftMockWithoutDerivatives> &&
              !Family<NewtonMockWithoutSlope>);
static_assert(PirlsFamily<Poisson> && PirlsFamily<InverseGaussian> && !PirlsFamily<Gaussian>);

TEST(LnGamma, AgreesWithTheLibraryLogGamma) {
  // Lanczos (g = 7, n = 9) is accurate to a few ulps of ln Γ away from its
  // zeros at 1 and 2, where the absolute error stays near 1e-15.
  for (double x : {1e-3, 0.01, 0.1, 0.3, 0.5, 0.7, 1.0, 1.5, 2.0, 2.5, 3.7, 10.0, 33.3, 100.0, 171.5, 1e4}) {
    SCOPED_TRACE(x);
    EXPECT_TRUE(close(ln_gamma(x), std::lgamma(x), 1e-13, 2e-15)) << ln_gamma(x) - std::lgamma(x);
  }
  EXPECT_NEAR(ln_gamma(0.5), 0.5 * std::log(M_PI), 1e-15);
  EXPECT_NEAR(ln_gamma(0.001), 6.9071788853838, 1e-12);
  EXPECT_NEAR(ln_gamma(10.0), std::log(362880.0), 1e-13);
  // The reflection gives ln|Γ| where Γ > 0 and NaN where Γ < 0.
  EXPECT_NEAR(ln_gamma(-1.5), 0.86004701537648, 1e-13);
  EXPECT_TRUE(std::isnan(ln_gamma(-0.5)));
  EXPECT_TRUE(std::isnan(ln_gamma(kNaN)));
}

TEST(PoissonFamily, FloorsAndInitialMeans) {
  const Poisson f = poisson_log();
  Vector y(3);
  y << 0.0, 3.0, kNaN;
  const Vector mu0 = f.initial_mu(y);
  EXPECT_EQ(mu0[0], 0.1);
  EXPECT_EQ(mu0[1], 3.0);
  EXPECT_EQ(mu0[2], 0.1);
  EXPECT_NEAR(f.unit_deviance(2.0, 1.0), 0.7725887222397811, 1e-15);
  EXPECT_EQ(f.unit_deviance(0.0, 2.5), 5.0);
  EXPECT_EQ(f.unit_deviance(-1.0, 2.5), 5.0);  // a negative response is treated like 0
  // μ underflowed to 0 stays finite through the floor.
  EXPECT_TRUE(std::isfinite(f.unit_deviance(3.0, 0.0)));
  EXPECT_EQ(f.link_deriv(0.0), 1.0 / 1e-300);
  Vector yy(2), mm(2), ww(2);
  yy << 0.0, 5.0;
  mm << 1.0, 1.0;
  ww << 2.0, 0.0;
  EXPECT_EQ(f.total_deviance(yy, mm, ww), 4.0);
}

TEST(BernoulliFamily, StartAndClampedExtremes) {
  const Bernoulli f = bernoulli_logit();
  Vector y(3);
  y << 0.0, 1.0, 0.5;
  const Vector mu0 = f.initial_mu(y);
  EXPECT_EQ(mu0[0], 0.25);
  EXPECT_EQ(mu0[1], 0.75);
  EXPECT_EQ(mu0[2], 0.5);
  EXPECT_NEAR(f.link(mu0[0]), -1.0986122886681098, 1e-15);
  EXPECT_NEAR(f.link(mu0[1]), 1.0986122886681098, 1e-15);
  EXPECT_EQ(f.link(mu0[2]), 0.0);
  // The inverse link saturates exactly without overflow.
  EXPECT_EQ(f.linkinv(40.0), 1.0);
  EXPECT_EQ(f.linkinv(-746.0), 0.0);
  EXPECT_TRUE(std::isnan(f.linkinv(kNaN)));
  // The clamp keeps the deviance finite at a saturated mean.
  EXPECT_NEAR(f.unit_deviance(1.0, 0.0), 2.0 * std::log(1e15), 1e-9);
  EXPECT_NEAR(f.unit_deviance(0.0, 1.0), 69.0792, 1e-4);
  EXPECT_NEAR(f.unit_deviance(1.0, 0.5), 2.0 * std::log(2.0), 1e-15);
  EXPECT_EQ(f.unit_deviance(0.5, 0.5), 0.0);
}

// Variance and link derivative come from the same clamped mean, so the
// working weight a·m(1 − m) stays bounded where the mean saturates (it used to
// be ~1e270 from an unclamped variance floored at 1e-300).
TEST(BernoulliFamily, WorkingWeightUsesTheClampedMeanEverywhere) {
  const Bernoulli f = bernoulli_logit();
  const WorkingPoint mid = working_point(f, 1.0, 0.5, 0.0, 1.0);
  EXPECT_DOUBLE_EQ(mid.w, 0.25);
  EXPECT_DOUBLE_EQ(f.link_deriv(0.5), 4.0);
  for (double mu : {0.0, 1.0}) {
    SCOPED_TRACE(mu);
    const WorkingPoint wp = working_point(f, 0.0, mu, mu == 0.0 ? -746.0 : 40.0, 3.0);
    // m(1 − m) at m = 1e-15 or 1 − 1e-15 (whose complement rounds to 9.992e-16).
    EXPECT_NEAR(wp.w, 3.0 * 1e-15, 3.0 * 1e-18);
    EXPECT_TRUE(std::isfinite(wp.z));
    EXPECT_GT(f.variance(mu), 0.0);
  }
  // Quasi-binomial shares every piece.
  const QuasiBinomial q = quasibinomial_logit();
  for (double mu : {0.0, 1e-16, 0.2, 1.0})
    EXPECT_EQ(working_point(q, 1.0, mu, 0.1, 1.0).w, working_point(f, 1.0, mu, 0.1, 1.0).w);
}

TEST(GammaFamilies, InverseLinkSignsAndFloors) {
  const GammaInverse f = gamma_inverse();
  EXPECT_EQ(f.linkinv(0.0), 1.0 / 1e-300);
  EXPECT_EQ(f.linkinv(-0.0), 1.0 / 1e-300);
  EXPECT_EQ(f.linkinv(kNaN), 1.0 / 1e-300);
  EXPECT_EQ(f.linkinv(-1e-320), -1.0 / 1e-300);
  EXPECT_EQ(f.linkinv(-2.0), -0.5);
  EXPECT_EQ(f.linkinv(kInf), 0.0);
  EXPECT_EQ(f.link(0.001), 1000.0);
  EXPECT_EQ(f.link(kInf), 0.0);
  // A non-positive mean enters the deviance at the floor.
  EXPECT_EQ(f.unit_deviance(2.0, -1.0), f.unit_deviance(2.0, 1e-300));
  EXPECT_NEAR(f.unit_deviance(2.0, 1.0), 2.0 * (std::log(0.5) + 1.0), 1e-15);
  // Working weight a·μ² for the inverse link, a for the log link.
  EXPECT_NEAR(working_point(f, 1.0, 3.0, 1.0 / 3.0, 2.0).w, 18.0, 1e-13);
  EXPECT_NEAR(working_point(gamma_log(), 1.0, 3.0, std::log(3.0), 2.0).w, 2.0, 1e-15);

  const GammaLog g = gamma_log();
  EXPECT_EQ(g.linkinv(800.0), kInf);
  Vector y(5);
  y << 0.0005, 5.0, kNaN, -kInf, kInf;
  const Vector mu0 = g.initial_mu(y);
  EXPECT_EQ(mu0[0], 0.001);
  EXPECT_EQ(mu0[1], 5.0);
  EXPECT_EQ(mu0[2], 0.001);
  EXPECT_EQ(mu0[3], 0.001);
  EXPECT_EQ(mu0[4], kInf);
  EXPECT_EQ(g.initial_mu(Vector(0)).size(), 0);
}

// The Newton weights: α = (2y − μ)/μ, observed information where α > 0;
// the observed point itself, of either sign, w = α·a/μ and
// w·z = (a/μ)·((y − μ)/μ + α·η), finite where α = 0.
TEST(InverseGaussianFamily, NewtonWeightsAndTheirFallback) {
  const InverseGaussian f = inverse_gaussian_log();
  const double mu = 2.0;
  const double eta = std::log(mu);
  const double wa = 1.5 / mu;  // the expected weight, prior weight 1.5
  struct Case {
    double y;
    double w;  // working weight
    double z;
    double ow;   // observed weight
    double owz;  // observed weight times its response
  };
  const Case cases[] = {
      {mu, wa, eta, wa, wa * eta},  // α = 1: all forms agree
      {2.0 * mu, 3.0 * wa, eta + 1.0 / 3.0, 3.0 * wa, wa * (1.0 + 3.0 * eta)},  // α = 3
      // α = 0: the fallback's undivided response; no observed curvature.
      {mu / 2.0, wa, eta + (mu / 2.0 - mu) / mu, 0.0, wa * -0.5},
      // α = −1/2: the fallback; a negative observed weight.
      {mu / 4.0, wa, eta + (mu / 4.0 - mu) / mu, -0.5 * wa, wa * (-0.75 - 0.5 * eta)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.y);
    const WorkingPoint wp = working_point(f, c.y, mu, eta, 1.5);
    EXPECT_NEAR(wp.w, c.w, 1e-15);
    EXPECT_NEAR(wp.z, c.z, 1e-15);
    const ObservedPoint op = f.observed_point(c.y, mu, eta, 1.5);
    EXPECT_NEAR(op.w, c.ow, 1e-15);
    EXPECT_NEAR(op.wz, c.owz, 1e-15);
  }
  EXPECT_NEAR(f.newton_slope(mu), 2.0 / mu, 1e-15);
  EXPECT_EQ(f.unit_deviance(3.0, 3.0), 0.0);
  // An underflowed mean: μ′² underflows to 0 and the deviance is +∞.
  EXPECT_EQ(f.unit_deviance(1.0, 0.0), kInf);
  EXPECT_EQ(f.variance(0.0), 1e-300);
}

TEST(GaussianFamily, IdentityPieces) {
  const Gaussian f = gaussian_identity();
  EXPECT_EQ(f.unit_deviance(3.0, 1.0), 4.0);
  Vector y(2);
  y << 1.5, -2.0;
  EXPECT_EQ(f.initial_mu(y), y);
  EXPECT_EQ(working_point(f, 2.0, 0.5, 0.5, 3.0).w, 3.0);
  EXPECT_EQ(working_point(f, 2.0, 0.5, 0.5, 3.0).z, 2.0);
}

}  // namespace
}  // namespace quarn
