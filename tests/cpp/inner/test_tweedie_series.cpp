// The Tweedie density series and the closed-form shape gradient: known
// values, an independent compound Poisson–gamma density, total probability,
// derivatives against central differences, and the guards on extreme
// (p, φ, y).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <limits>
#include <random>
#include <vector>

#include "family/shape_families.hpp"
#include "inner_test_support.hpp"
#include "shape_test_support.hpp"

namespace quarn {
namespace {

using test::close;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TweedieSeries, KnownValuesAndTheCasesWithoutSeries) {
  EXPECT_NEAR(tweedie_log_density_series(1.5, 1.0, 1.0), -1.028615, 1e-6);
  EXPECT_NEAR(tweedie_log_density_series(1.5, 2.0, 3.0), -2.220336, 1e-6);
  EXPECT_NEAR(tweedie_log_density_series(1.2, 0.5, 0.3), 0.06670426, 1e-8);
  for (double y : {0.0, -2.0}) EXPECT_EQ(tweedie_log_density_series(1.4, 0.7, y), 0.0);
  EXPECT_NEAR(tweedie_log_density_series(2.5, 1.0, 1.0), 1.0 / 0.75, 1e-14);
  // φ below 1e-12 is floored there.
  for (double tiny : {0.0, 1e-15}) {
    EXPECT_EQ(tweedie_log_density_series(1.6, tiny, 0.4), tweedie_log_density_series(1.6, 1e-12, 0.4));
  }
  EXPECT_TRUE(std::isnan(tweedie_log_density_series(1.5, 1.0, kNaN)));
}

// ln f(y; μ) = series(y) − d(y, μ)/(2φ) must be the compound Poisson–gamma
// density; the sum over N there is formed independently (its own
// parameterisation, std::lgamma).  Both sums are exact to rounding; their
// terms are of the size of the modal index (the `size` below), so the log
// densities agree to a few hundred ulps of it (1e-13 relative; measured up
// to 3e-15 at a modal index near 10⁸, where the walk strides).
struct DensityCase {
  double p, phi, mu, y;
};
class TweedieDensity : public ::testing::TestWithParam<DensityCase> {};

TEST_P(TweedieDensity, MatchesTheCompoundPoissonGammaDensity) {
  const auto c = GetParam();
  const Tweedie f = tweedie_log(c.p, c.phi);
  const double ours = tweedie_log_density_series(c.p, c.phi, c.y) - f.unit_deviance(c.y, c.mu) / (2.0 * c.phi);
  const double oracle = test::tweedie_compound_poisson_logf(c.y, c.mu, c.phi, c.p);
  const double size = std::abs(std::pow(c.y, 2.0 - c.p) / ((2.0 - c.p) * c.phi)) + std::abs(std::log(c.y)) + 1.0;
  EXPECT_NEAR(ours, oracle, 1e-13 * size) << ours << " vs " << oracle;
}

INSTANTIATE_TEST_SUITE_P(
    Grid, TweedieDensity,
    ::testing::Values(DensityCase{1.5, 1.0, 1.0, 1.0}, DensityCase{1.5, 1.0, 2.0, 0.05}, DensityCase{1.5, 0.3, 4.0, 7.0},
                      DensityCase{1.06, 1.0, 3.0, 2.5}, DensityCase{1.06, 0.05, 1.0, 1.3},
                      DensityCase{1.94, 1.0, 1.0, 0.2}, DensityCase{1.94, 4.0, 20.0, 35.0},
                      DensityCase{1.2, 0.5, 0.3, 0.3}, DensityCase{1.8, 2.0, 0.5, 1e-4},
                      // A modal index near 10⁸: the strided walk (limit beyond 10⁵ indices).
                      DensityCase{1.5, 1e-4, 2.0e7, 2.1e7}));

// Simpson's rule over y = u^m on (0, U]: with a = (2 − p)/(p − 1) the density
// behaves like y^(a−1) near 0, and m = 2⌈1/a⌉ makes the integrand in u
// vanish there like u^(m·a − 1), u^1 or smoother.  Plus the mass at zero, the
// total is 1.
struct MassCase {
  double p, phi, mu;
};
class TweedieMass : public ::testing::TestWithParam<MassCase> {};

TEST_P(TweedieMass, DensityAndTheMassAtZeroSumToOne) {
  const auto c = GetParam();
  const Tweedie f = tweedie_log(c.p, c.phi);
  auto density = [&](double y) {
    return std::exp(tweedie_log_density_series(c.p, c.phi, y) - f.unit_deviance(y, c.mu) / (2.0 * c.phi));
  };
  const double y_max = c.mu + 60.0 * std::sqrt(c.phi * std::pow(c.mu, c.p)) + 40.0 * c.phi;
  const double a = (2.0 - c.p) / (c.p - 1.0);
  const double pw = 2.0 * std::ceil(1.0 / a);
  const double u_max = std::pow(y_max, 1.0 / pw);
  const int m = 20000;  // even
  const double h = u_max / m;
  double total = 0.0;
  for (int k = 1; k <= m; ++k) {
    const double u = k * h;
    const double weight = (k == m) ? 1.0 : (k % 2 == 1 ? 4.0 : 2.0);
    total += weight * density(std::pow(u, pw)) * pw * std::pow(u, pw - 1.0);
  }
  total *= h / 3.0;
  const double zero = std::exp(-std::pow(c.mu, 2.0 - c.p) / (c.phi * (2.0 - c.p)));
  if (c.p == 1.5 && c.phi == 1.0 && c.mu == 1.0) {
    EXPECT_NEAR(total, 1.0 - std::exp(-2.0), 1e-7);
  }
  EXPECT_NEAR(total + zero, 1.0, 1e-7);
}

INSTANTIATE_TEST_SUITE_P(Grid, TweedieMass,
                         ::testing::Values(MassCase{1.5, 1.0, 1.0}, MassCase{1.3, 0.7, 2.0}, MassCase{1.7, 1.5, 0.8},
                                           MassCase{1.1, 0.4, 3.0}, MassCase{1.9, 2.0, 5.0}));

// Extreme arguments: no overflow in the modal index, the walks stay short
// (strided when the bell is wide), and the result is finite where the
// density is.
TEST(TweedieSeries, ExtremeArgumentsStayBoundedAndFinite) {
  struct Case {
    double p, phi, y;
  };
  const std::vector<Case> cases = {{1.5, 1e-12, 1e300}, {1.05, 1e-12, 1e200}, {1.95, 1e-12, 1e250},
                                   {1.5, 1e12, 1e-300}, {1.01, 1e-6, 1e6},    {1.99, 1e3, 1e-3},
                                   {1.5, 1.0, 1e10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "p=" << c.p << " phi=" << c.phi << " y=" << c.y);
    const u64 terms = tweedie_series_terms(c.p, c.phi, c.y);
    EXPECT_GE(terms, 1u);
    EXPECT_LE(terms, 1500u);
    EXPECT_FALSE(std::isnan(tweedie_log_density_series(c.p, c.phi, c.y)));
  }
  // The modal index saturates instead of overflowing.
  EXPECT_EQ(tweedie_modal_index(1.5, 1e-12, 1e300), static_cast<u64>(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(tweedie_modal_index(1.5, 1.0, kNaN), 1u);
  // A NaN response stops at its first term; a NaN power gives NaN quickly.
  EXPECT_LE(tweedie_series_terms(1.5, 1.0, kNaN), 2u);
  EXPECT_TRUE(std::isnan(tweedie_log_density_series(kNaN, 1.0, 2.0)));
  const Vector gp = analytic_shape_score_gradient(true, Vector{{2.0, 0.0}}, Vector{{1.0, 1.0}}, kNaN, 1.0, 1.0, 1.0);
  EXPECT_TRUE(std::isnan(gp[0]));
  // The gradient on extreme data: finite and quick (tables capped).
  const Vector y{{1e300, 3.0, 0.0, 1e-300}};
  const Vector mu{{1e300, 2.0, 0.5, 1e-3}};
  const auto t0 = std::chrono::steady_clock::now();
  const Vector g = analytic_shape_score_gradient(true, y, mu, 1.5, 10.0, 2.0, 1e-12);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
  EXPECT_EQ(g.size(), 2);
}

// On ordinary data the walks visit few terms.
TEST(TweedieSeries, OrdinaryDataNeedsFewTerms) {
  std::mt19937_64 rng(3);
  std::gamma_distribution<double> gd(2.0, 1.0);
  for (double p : {1.05, 1.5, 1.95}) {
    double total = 0.0;
    for (int i = 0; i < 200; ++i) total += static_cast<double>(tweedie_series_terms(p, 1.0, gd(rng)));
    EXPECT_LT(total / 200.0, 100.0) << "p=" << p;
  }
}

// The score part the gradient differentiates: Dp/(2φ) − ls − ((n − r)/2)·ln(2πφ)
// with Dp = D(p) + a fixed penalty term, D = Σᵢ aᵢ·d(yᵢ, μᵢ) and
// ls = Σᵢ aᵢ·lsᵢ (a the prior weights, all 1 when absent).
double shape_score(const Vector& y, const Vector& mu, const std::optional<Vector>& a, double p, double phi,
                   double penalty, double r) {
  const Tweedie f = tweedie_log(p, phi);
  const Index n = y.size();
  double dev = 0.0;
  double ls = 0.0;
  for (Index i = 0; i < n; ++i) {
    const double w = a ? (*a)[i] : 1.0;
    dev += w * f.unit_deviance(y[i], mu[i]);
    ls += w * tweedie_log_density_series(p, phi, y[i]);
  }
  return (dev + penalty) / (2.0 * phi) - ls - 0.5 * (static_cast<double>(n) - r) * std::log(2.0 * M_PI * phi);
}

struct GradCase {
  double p, phi;
  bool profile;
  double scale;   // of the response
  bool weighted;  // prior weights from {0, 0.5, 1, 3}
};
class TweedieGradient : public ::testing::TestWithParam<GradCase> {};

// Central differences with step 1e-5 in log φ and p_transform: truncation
// O(h²) ≈ 1e-10 and rounding ε·|score|/h ≈ 1e-10 relative; 1e-7 relative
// leaves room for the series' own 2⁻⁵² truncation without hiding a wrong term.
TEST_P(TweedieGradient, AgreesWithCentralDifferencesOfTheScore) {
  const auto c = GetParam();
  std::mt19937_64 rng(11);
  std::gamma_distribution<double> gd(1.5, 1.0);
  std::bernoulli_distribution zero(0.3);
  const Index n = 40;
  Vector y(n), mu(n);
  for (Index i = 0; i < n; ++i) {
    y[i] = zero(rng) ? 0.0 : c.scale * gd(rng);
    mu[i] = c.scale * (0.5 + gd(rng));
  }
  std::optional<Vector> a;
  if (c.weighted) {
    const double levels[] = {0.0, 0.5, 1.0, 3.0};
    std::uniform_int_distribution<int> pick(0, 3);
    a = Vector(n);
    for (Index i = 0; i < n; ++i) (*a)[i] = levels[pick(rng)];
  }
  const double penalty = 3.7;
  const double r = static_cast<double>(n) - 4.0;
  const double v0 = std::log(c.phi);
  const double v1 = std::log((c.p - 1.0) / (2.0 - c.p));
  auto score = [&](double lv0, double lv1) {
    const double pp = 1.0 + 1.0 / (1.0 + std::exp(-lv1));
    return shape_score(y, mu, a, pp, std::exp(lv0), penalty, r);
  };
  Tweedie f = tweedie_log(c.p, c.phi, c.profile);
  double dev = 0.0;
  for (Index i = 0; i < n; ++i) dev += (a ? (*a)[i] : 1.0) * f.unit_deviance(y[i], mu[i]);
  const Vector g = f.analytic_shape_score_gradient(y, mu, dev + penalty, r, a);
  ASSERT_EQ(g.size(), c.profile ? 2 : 1);
  const double h = 1e-5;
  const double d0 = (score(v0 + h, v1) - score(v0 - h, v1)) / (2.0 * h);
  EXPECT_TRUE(close(g[0], d0, 1e-7, 1e-7 * std::abs(score(v0, v1)))) << g[0] << " vs " << d0;
  if (c.profile) {
    const double d1 = (score(v0, v1 + h) - score(v0, v1 - h)) / (2.0 * h);
    EXPECT_TRUE(close(g[1], d1, 1e-7, 1e-7 * std::abs(score(v0, v1)))) << g[1] << " vs " << d1;
  }
}

INSTANTIATE_TEST_SUITE_P(Grid, TweedieGradient,
                         ::testing::Values(GradCase{1.5, 1.0, true, 1.0, false}, GradCase{1.5, 1.0, false, 1.0, false},
                                           GradCase{1.2, 0.3, true, 2.0, false}, GradCase{1.85, 3.0, true, 0.5, false},
                                           GradCase{1.08, 0.05, true, 5.0, false},
                                           GradCase{1.6, 0.002, true, 30.0, false}, GradCase{1.5, 1.0, true, 1.0, true},
                                           GradCase{1.5, 1.0, false, 1.0, true}, GradCase{1.2, 0.3, true, 2.0, true},
                                           GradCase{1.85, 3.0, true, 0.5, true}));

TEST(TweedieGradient, EdgeCases) {
  // No observations.
  const Vector none(0);
  const Vector g0 = analytic_shape_score_gradient(true, none, none, 1.5, 3.0, 2.0, 0.5);
  ASSERT_EQ(g0.size(), 2);
  EXPECT_NEAR(g0[0], 2.0 / 2.0 - 3.0 / (2.0 * 0.5), 1e-15);
  EXPECT_EQ(g0[1], 0.0);
  // Every response zero.
  const Vector zeros = Vector::Zero(5);
  const Vector mu = Vector::Constant(5, 0.7);
  const Vector gz = analytic_shape_score_gradient(false, zeros, mu, 1.4, 2.5, 3.0, 2.0);
  ASSERT_EQ(gz.size(), 1);
  EXPECT_NEAR(gz[0], -(5.0 - 3.0) / 2.0 - 2.5 / 4.0, 1e-14);
  // At the ends of the clamp the score is flat in p_transform.
  const Vector y{{0.0, 1.0, 2.5}};
  const Vector m{{0.5, 1.0, 2.0}};
  for (double p : {1.05, 1.95}) EXPECT_EQ(analytic_shape_score_gradient(true, y, m, p, 2.0, 1.0, 1.0)[1], 0.0);
  // A NaN response gives NaN in every entry.
  const Vector yn{{1.0, kNaN}};
  const Vector gn = analytic_shape_score_gradient(true, yn, Vector::Ones(2), 1.5, 2.0, 1.0, 1.0);
  EXPECT_TRUE(std::isnan(gn[0]) && std::isnan(gn[1]));
  EXPECT_THROW(analytic_shape_score_gradient(true, y, Vector(m.head(2)), 1.5, 2.0, 1.0, 1.0), InternalFault);
}

// The saturated term with its derivatives in (ln φ, p), from one walk per
// observation.  Cases cover both ends of the power range, small and large
// dispersion and response sizes, and a wide bell (modal index near 2·10⁴,
// strided walks).
struct JetCase {
  double p, phi, scale;
};
class TweedieSaturatedJetTest : public ::testing::TestWithParam<JetCase> {
 protected:
  Vector responses() const {
    std::mt19937_64 rng(17);
    std::gamma_distribution<double> gd(1.5, 1.0);
    std::bernoulli_distribution zero(0.3);
    Vector y(40);
    for (Index i = 0; i < y.size(); ++i) y[i] = zero(rng) ? 0.0 : GetParam().scale * gd(rng);
    return y;
  }
  static double series_sum(double p, double phi, const Vector& y) {
    double ls = 0.0;
    for (Index i = 0; i < y.size(); ++i) ls += tweedie_log_density_series(p, phi, y[i]);
    return ls;
  }
  // The size of the terms whose sums the value and the derivatives are: the
  // series of an observation runs near its modal index and e ≈ that index, and
  // ∂/∂ln φ is the difference of two sums of that size (a few ulps of it is
  // what rounding leaves).
  static double term_size(double p, double phi, const Vector& y) {
    double size = 1.0;
    for (Index i = 0; i < y.size(); ++i)
      if (y[i] > 0.0) size += std::pow(y[i], 2.0 - p) / ((2.0 - p) * phi) + std::abs(std::log(y[i]));
    return size;
  }
};

// The value is the sum of the per-observation series (the same terms, summed
// in another order and exponentiated by the vector kernels).
TEST_P(TweedieSaturatedJetTest, ValueIsTheSumOfTheSeries) {
  const auto c = GetParam();
  const Vector y = responses();
  const double size = term_size(c.p, c.phi, y);
  for (int order : {0, 1, 2}) {
    EXPECT_NEAR(tweedie_saturated_jet(c.p, c.phi, y, order).value, series_sum(c.p, c.phi, y), 1e-13 * size);
  }
}

// First derivatives against central differences of the summed series (step
// h = 1e-5: truncation ≈ h²·|f‴| ≈ 1e-10 relative; rounding ≈ 1e-16·size/h
// ≈ 1e-11·size); second derivatives against central differences of the first
// ones (the first derivatives carry 1e-16·size·(1 + |ln y|)/(1 − p)² of
// rounding and the ψ, ψ′ approximations about 1e-10 absolute per term, which
// jumps by that much where a term's argument crosses the recurrence
// threshold; over the step: 1e-10·Σj/(1 − p)²/h).  The tolerances sit a
// decade or more above those bounds and far below a wrong or missing term.
TEST_P(TweedieSaturatedJetTest, DerivativesAgreeWithCentralDifferences) {
  const auto c = GetParam();
  const Vector y = responses();
  const double h = 1e-5;
  const double lp = std::log(c.phi);
  const double size = term_size(c.p, c.phi, y);
  auto value = [&](double dlp, double dp) { return series_sum(c.p + dp, std::exp(lp + dlp), y); };
  auto jet = [&](double dlp, double dp) { return tweedie_saturated_jet(c.p + dp, std::exp(lp + dlp), y, 2); };
  const TweedieSaturatedJet j = jet(0.0, 0.0);
  const double tol1 = 1e-9 * size;
  EXPECT_TRUE(close(j.d_log_phi, (value(h, 0) - value(-h, 0)) / (2 * h), 1e-7, tol1)) << j.d_log_phi;
  EXPECT_TRUE(close(j.d_p, (value(0, h) - value(0, -h)) / (2 * h), 1e-7, tol1)) << j.d_p;
  const TweedieSaturatedJet fp = jet(h, 0.0), fm = jet(-h, 0.0), pp = jet(0.0, h), pm = jet(0.0, -h);
  double jsum = 0.0, log_y = 1.0;
  for (Index i = 0; i < y.size(); ++i) {
    jsum += static_cast<double>(tweedie_modal_index(c.p, c.phi, y[i])) + 1.0;
    if (y[i] > 0.0) log_y = std::max(log_y, 1.0 + std::abs(std::log(y[i])));
  }
  const double a1sq = 1.0 / ((1.0 - c.p) * (1.0 - c.p));
  const double tol2 = 10.0 * (1e-16 * size * log_y * a1sq + 1e-10 * jsum * a1sq) / h;
  auto near2 = [&](double got, double want) { return close(got, want, 1e-6, tol2); };
  EXPECT_TRUE(near2(j.d_log_phi2, (fp.d_log_phi - fm.d_log_phi) / (2 * h))) << j.d_log_phi2;
  EXPECT_TRUE(near2(j.d_log_phi_p, (fp.d_p - fm.d_p) / (2 * h))) << j.d_log_phi_p;
  EXPECT_TRUE(near2(j.d_log_phi_p, (pp.d_log_phi - pm.d_log_phi) / (2 * h))) << j.d_log_phi_p;
  EXPECT_TRUE(near2(j.d_p2, (pp.d_p - pm.d_p) / (2 * h))) << j.d_p2;
  // Lower orders give the same leading entries (to rounding).
  const TweedieSaturatedJet j1 = tweedie_saturated_jet(c.p, c.phi, y, 1);
  EXPECT_NEAR(j1.d_log_phi, j.d_log_phi, 1e-14 * size);
  EXPECT_NEAR(j1.d_p, j.d_p, 1e-14 * size * log_y * a1sq);
}

INSTANTIATE_TEST_SUITE_P(Grid, TweedieSaturatedJetTest,
                         ::testing::Values(JetCase{1.5, 1.0, 1.0}, JetCase{1.06, 0.05, 5.0}, JetCase{1.2, 0.3, 2.0},
                                           JetCase{1.85, 3.0, 0.5}, JetCase{1.94, 1.0, 1.0},
                                           JetCase{1.6, 0.002, 30.0}, JetCase{1.5, 1e-3, 100.0}));

// Prior weights count rows: whole-number weights 0 … 3 give every entry of the
// jet of the rows repeated that many times (the same terms summed in another
// order: rounding of the sums' size), and a row of weight 0 is not walked, so
// even a NaN response there leaves the jet finite.
TEST_P(TweedieSaturatedJetTest, WholeNumberWeightsAreRepeatedRows) {
  const auto c = GetParam();
  const Vector y = responses();
  std::mt19937_64 rng(23);
  std::uniform_int_distribution<int> count(0, 3);
  Vector a(y.size());
  std::vector<double> repeated;
  for (Index i = 0; i < y.size(); ++i) {
    a[i] = static_cast<double>(count(rng));
    for (int k = 0; k < static_cast<int>(a[i]); ++k) repeated.push_back(y[i]);
  }
  const Vector y_rep = Eigen::Map<const Vector>(repeated.data(), static_cast<Index>(repeated.size()));
  const TweedieSaturatedJet w = tweedie_saturated_jet(c.p, c.phi, y, 2, a);
  const TweedieSaturatedJet r = tweedie_saturated_jet(c.p, c.phi, y_rep, 2);
  const double size = 4.0 * term_size(c.p, c.phi, y);
  double log_y = 1.0;
  for (Index i = 0; i < y.size(); ++i)
    if (y[i] > 0.0) log_y = std::max(log_y, 1.0 + std::abs(std::log(y[i])));
  const double a1sq = 1.0 / ((1.0 - c.p) * (1.0 - c.p));
  const double tol_p = 1e-13 * size * log_y * log_y * a1sq * a1sq;
  EXPECT_NEAR(w.value, r.value, 1e-13 * size);
  EXPECT_NEAR(w.d_log_phi, r.d_log_phi, 1e-13 * size);
  EXPECT_NEAR(w.d_log_phi2, r.d_log_phi2, 1e-13 * size * a1sq);
  EXPECT_NEAR(w.d_p, r.d_p, tol_p);
  EXPECT_NEAR(w.d_log_phi_p, r.d_log_phi_p, tol_p);
  EXPECT_NEAR(w.d_p2, r.d_p2, tol_p);

  Vector y_nan = y;
  Vector a_nan = a;
  y_nan[0] = kNaN;
  a_nan[0] = 0.0;
  const TweedieSaturatedJet skipped = tweedie_saturated_jet(c.p, c.phi, y_nan, 2, a_nan);
  for (double v : {skipped.value, skipped.d_log_phi, skipped.d_p, skipped.d_log_phi2, skipped.d_log_phi_p, skipped.d_p2})
    EXPECT_TRUE(std::isfinite(v));
  EXPECT_THROW(tweedie_saturated_jet(c.p, c.phi, y, 0, Vector(a.head(3))), InternalFault);
}

TEST(TweedieSaturatedJet, ZerosNaNAndPowersOutsideTheSeries) {
  // Zero responses contribute nothing; none at all gives zeros.
  const TweedieSaturatedJet z = tweedie_saturated_jet(1.4, 0.7, Vector::Zero(6), 2);
  EXPECT_EQ(z.value, 0.0);
  EXPECT_EQ(z.d_log_phi, 0.0);
  EXPECT_EQ(z.d_p2, 0.0);
  // A NaN response makes every entry NaN.
  const TweedieSaturatedJet n = tweedie_saturated_jet(1.5, 1.0, Vector{{1.0, kNaN}}, 2);
  for (double v : {n.value, n.d_log_phi, n.d_p, n.d_log_phi2, n.d_log_phi_p, n.d_p2}) EXPECT_TRUE(std::isnan(v));
  // Outside 1 < p < 2 the value has no series and the derivatives are NaN.
  const TweedieSaturatedJet o = tweedie_saturated_jet(2.5, 1.0, Vector{{1.0}}, 1);
  EXPECT_NEAR(o.value, 1.0 / 0.75, 1e-14);
  EXPECT_TRUE(std::isnan(o.d_p));
  EXPECT_THROW(tweedie_saturated_jet(1.5, 1.0, Vector{{1.0}}, 3), InternalFault);
}

}  // namespace
}  // namespace quarn
