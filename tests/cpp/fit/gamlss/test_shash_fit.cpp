// fit_shash_model end to end: the checks and messages, the block designs,
// recovery of known parameters, invariance to the units of y, and the
// fitted model's predictions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "core/error.hpp"
#include "fit/gamlss/shash_test_support.hpp"
#include "gamlss/shash_fit.hpp"
#include "gamlss/shash_model.hpp"

namespace quarn {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<TermSpec> cr(u64 col, u64 k = 10) { return {term::Cr{col, k}}; }

ShashTermLists lists(std::vector<TermSpec> mu, std::vector<TermSpec> tau, std::vector<TermSpec> eps,
                     std::vector<TermSpec> phi) {
  ShashTermLists out;
  out[0] = std::move(mu);
  out[1] = std::move(tau);
  out[2] = std::move(eps);
  out[3] = std::move(phi);
  return out;
}

// n rows with x uniform on (0, 1) and a shash response whose location and
// scale vary smoothly with x; ε and δ are constant.
struct Simulated {
  Matrix x;
  Vector y;
};

double true_mu(double x) { return std::sin(2.0 * M_PI * x); }
double true_sigma(double x) { return 0.3 * std::exp(0.8 * x); }
constexpr double kTrueEps = 0.4;
constexpr double kTrueDelta = 1.3;

Simulated simulate(Index n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Simulated s{Matrix(n, 1), Vector(n)};
  for (Index i = 0; i < n; ++i) {
    const double xi = u(rng);
    s.x(i, 0) = xi;
    s.y[i] = test::draw_shash(true_mu(xi), true_sigma(xi), kTrueEps, kTrueDelta, rng);
  }
  return s;
}

struct RefusalCase {
  const char* name;
  Index x_rows;
  Index n;
  double bad_y;       // written to y[1] when finite-checking; 0 = leave
  double bad_x;       // written to x(2, 0); 0 = leave
  std::optional<double> b;
  ShashTermLists terms;
  std::string message;
};

class ShashFitRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ShashFitRefusal, InvalidParameterWithItsMessage) {
  const RefusalCase& c = GetParam();
  Matrix x(c.x_rows, 2);
  for (Index i = 0; i < c.x_rows; ++i) x.row(i) << static_cast<double>(i) / 10.0, std::sqrt(static_cast<double>(i));
  Vector y = Vector::LinSpaced(c.n, 0.0, 1.0);
  if (c.bad_y != 0.0) y[1] = c.bad_y;
  if (c.bad_x != 0.0) x(2, 0) = c.bad_x;
  const auto r = fit_shash_model(c.terms, x, y, c.b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::InvalidParameter);
  EXPECT_EQ(r.error().message(), c.message);
}

const ShashTermLists kNone{};

INSTANTIATE_TEST_SUITE_P(
    Cases, ShashFitRefusal,
    ::testing::Values(
        RefusalCase{"empty", 3, 0, 0.0, 0.0, std::nullopt, kNone, "fit_shash: empty response"},
        RefusalCase{"rows", 5, 4, 0.0, 0.0, std::nullopt, kNone, "fit_shash: x has 5 rows but y has 4 entries"},
        RefusalCase{"nan_y", 20, 20, kNaN, 0.0, std::nullopt, kNone, "fit_shash: y must be finite; got y=NaN at row 1"},
        RefusalCase{"inf_x", 20, 20, 0.0, kInf, std::nullopt, kNone,
                    "fit_shash: x must be finite; got x=inf at row 2, column 0"},
        RefusalCase{"negative_b", 20, 20, 0.0, 0.0, -0.5, kNone, "fit_shash: b must be finite and \u2265 0; got b=-0.5"},
        RefusalCase{"nan_b", 20, 20, 0.0, 0.0, kNaN, kNone, "fit_shash: b must be finite and \u2265 0; got b=NaN"},
        RefusalCase{"two_smooths", 20, 20, 0.0, 0.0, std::nullopt,
                    lists({term::Cr{0, 5}, term::Cr{1, 5}}, {}, {}, {}),
                    "fit_shash: mu_terms gives the mu predictor 2 smoothing penalties; each predictor takes at "
                    "most one, that is one cr, cr_stable, re or tp term beside any parametric terms. A te, te_multi or "
                    "ti term has one penalty per column, so a te term of two columns counts as two; a tp term smooths "
                    "several columns with one penalty"},
        RefusalCase{"tensor_in_tau", 20, 20, 0.0, 0.0, std::nullopt,
                    lists({}, {term::Tensor{0, 1, 4, 4}}, {}, {}),
                    "fit_shash: tau_terms gives the tau predictor 2 smoothing penalties; each predictor takes at "
                    "most one, that is one cr, cr_stable, re or tp term beside any parametric terms. A te, te_multi or "
                    "ti term has one penalty per column, so a te term of two columns counts as two; a tp term smooths "
                    "several columns with one penalty"},
        RefusalCase{"missing_column", 20, 20, 0.0, 0.0, std::nullopt, lists({}, {}, {}, cr(7, 5)),
                    "fit_shash (phi terms): term 0 reads column 7 but x has only 2 columns"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShashDesigns, InterceptParametricAndSmoothBlocks) {
  const Simulated s = simulate(50, 1);
  const ShashBlockDesign none = build_shash_designs({}, s.x, "mu").value();
  EXPECT_EQ(none.x, Matrix::Ones(50, 1));
  EXPECT_FALSE(none.penalty);
  EXPECT_FALSE(none.predictor);
  const ShashBlockDesign linear = build_shash_designs({term::Parametric{0}}, s.x, "mu").value();
  EXPECT_EQ(linear.x.cols(), 2);
  EXPECT_FALSE(linear.penalty);
  // A parametric column beside a smooth of another covariate.
  Matrix x2(s.x.rows(), 2);
  x2 << s.x, s.x.array().square().matrix();
  const ShashBlockDesign mixed = build_shash_designs({term::Parametric{1}, term::Cr{0, 6}}, x2, "mu").value();
  ASSERT_TRUE(mixed.penalty);
  EXPECT_EQ(mixed.x.cols(), 1 + 1 + 5);
  EXPECT_EQ(mixed.penalty->matrix.rows(), mixed.x.cols());
  EXPECT_TRUE(mixed.penalty->matrix.row(0).isZero());
}

// Four empty lists: a constant shash distribution fitted by maximum likelihood.
TEST(ShashFit, InterceptOnlyModel) {
  const Simulated s = simulate(4000, 2);
  const ShashGamFit fit = fit_shash_model(kNone, s.x, s.y, std::nullopt).value();
  EXPECT_TRUE(fit.converged);
  EXPECT_TRUE(fit.inner_converged);
  EXPECT_EQ(fit.rho.size(), 0);
  EXPECT_EQ(fit.block_p, (std::array<u64, 4>{1, 1, 1, 1}));
  EXPECT_NEAR(fit.edf, 4.0, 1e-9);
  const Matrix x_new(3, 0);
  const Matrix eta = shash_eta_matrix(fit, x_new).value();
  for (Index i = 1; i < 3; ++i) EXPECT_EQ(eta.row(i), eta.row(0));
}

// A smooth location and scale with constant skewness and tails: the fitted
// μ and σ follow the truth and ε, δ land within sampling error.
TEST(ShashFit, RecoversKnownParameters) {
  const Simulated s = simulate(6000, 3);
  const ShashTermLists terms = lists(cr(0), cr(0), {}, {});
  const ShashGamFit fit = fit_shash_model(terms, s.x, s.y, std::nullopt).value();
  ASSERT_TRUE(fit.converged);
  ASSERT_TRUE(fit.inner_converged);
  EXPECT_EQ(fit.rho.size(), 2);
  Matrix grid(9, 1);
  for (Index i = 0; i < 9; ++i) grid(i, 0) = 0.1 * static_cast<double>(i + 1);
  const ShashParams p = shash_predict_params(fit, grid).value();
  for (Index i = 0; i < 9; ++i) {
    const double xi = grid(i, 0);
    // Standard errors at n = 6000 are a few hundredths of σ for μ and a few
    // percent for σ; the bounds are several of them.
    EXPECT_NEAR(p.mu[i], true_mu(xi), 0.12) << xi;
    EXPECT_NEAR(p.sigma[i] / true_sigma(xi), 1.0, 0.2) << xi;
    EXPECT_NEAR(p.eps[i], kTrueEps, 0.15);
    EXPECT_NEAR(p.delta[i], kTrueDelta, 0.15);
  }
}

// Rescaling and shifting y maps μ and σ (and their quantiles) along and
// leaves ε, δ and edf alone; the bound, relative by default, follows.
TEST(ShashFit, UnitsOfTheResponseDoNotMatter) {
  const Simulated s = simulate(1500, 4);
  const ShashTermLists terms = lists(cr(0, 6), cr(0, 6), {}, {});
  const ShashGamFit base = fit_shash_model(terms, s.x, s.y, std::nullopt).value();
  const double scale = 250.0;
  const double shift = -40.0;
  const Vector y2 = (scale * s.y.array() + shift).matrix();
  const ShashGamFit moved = fit_shash_model(terms, s.x, y2, std::nullopt).value();
  EXPECT_NEAR(moved.b, scale * base.b, 1e-12 * moved.b);
  // The standardised problems agree to rounding, but the searches' discrete
  // decisions (value comparisons at the noise level) may part near the end:
  // both stop where |∂V/∂ρ| < 1e-4, so ρ may differ by about that much and
  // every fitted quantity by a relative 1e-4.
  EXPECT_NEAR(moved.edf, base.edf, 1e-4 * base.edf);
  Matrix grid(5, 1);
  grid << 0.1, 0.3, 0.5, 0.7, 0.9;
  const ShashParams a = shash_predict_params(base, grid).value();
  const ShashParams c = shash_predict_params(moved, grid).value();
  for (Index i = 0; i < 5; ++i) {
    EXPECT_NEAR(c.mu[i], scale * a.mu[i] + shift, 1e-4 * scale * a.sigma[i]);
    EXPECT_NEAR(c.sigma[i], scale * a.sigma[i], 1e-4 * scale * a.sigma[i]);
    EXPECT_NEAR(c.eps[i], a.eps[i], 1e-4);
    EXPECT_NEAR(c.delta[i], a.delta[i], 1e-4);
  }
  // V moves by (−n + p_mu − rank_mu)·log(scale): the response density and the
  // mu block's two unpenalised directions (a cr term of k = 6 has 6
  // coefficients with the intercept and a penalty of rank 4).
  EXPECT_NEAR(moved.laml - base.laml, (-1500.0 + 2.0) * std::log(scale), 1e-6 * std::abs(base.laml));
}

TEST(ShashModel, QuantileChecksAndMedian) {
  ShashGamFit fit;
  for (int k = 0; k < 4; ++k) fit.blocks[k].beta = Vector::Constant(1, k == 1 ? std::log(2.0) : 0.0);
  fit.blocks[2].beta[0] = 0.0;
  fit.b = 0.0;
  const Matrix x(2, 0);
  const Vector median = shash_predict_quantile(fit, x, 0.5).value();
  EXPECT_NEAR(median[0], 0.0, 1e-12);
  for (const double p : {0.0, 1.0, kNaN, -0.1}) {
    const auto r = shash_predict_quantile(fit, x, p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("shash quantile p must be in (0, 1); got ", 0), 0u);
  }
  // ε = 0, δ = 1: the normal quantiles of N(0, 2²).
  EXPECT_NEAR(shash_predict_quantile(fit, x, 0.975).value()[0], 2.0 * 1.959963984540054, 1e-7);
  const Matrix empty(0, 0);
  EXPECT_EQ(shash_predict_quantile(fit, empty, 0.3).value().size(), 0);
}

}  // namespace
}  // namespace quarn
