// The shape-aware criterion: for every shape family the gradient is the
// derivative of the score and the Hessian the derivative of the gradient
// (central differences with refits, over the ρ–ρ, ρ–shape and shape–shape
// blocks), with and without prior weights and with penalties that share
// columns; the fit counts of one evaluation; the negative-binomial fixed-fit
// score and warm start; refusing a fit that did not converge; the scaled-t
// score's continuity where residuals cross the scale.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "design/null_space_basis.hpp"
#include "score/shape/tdist_level2.hpp"
#include "shape_test_support.hpp"

namespace quarn {
namespace {

using test::Des;
using test::ShapeFam;

struct ShapeCase {
  ShapeFam fam;
  Des des;
};

std::string case_name(const ::testing::TestParamInfo<ShapeCase>& info) {
  return std::string(test::shape_fam_name(info.param.fam)) + "_" + test::des_name(info.param.des);
}

struct Built {
  Design design;
  Vector y;
  std::optional<Vector> prior;
};

// The additive design carries prior weights; the others none.
Built build_case(const ShapeCase& c, u64 seed) {
  std::mt19937_64 rng(seed);
  const Matrix cov = test::make_covariates(240, rng);
  Built b{test::make_test_design(c.des, cov), test::make_shape_response(c.fam, cov, rng), std::nullopt};
  if (c.des == Des::Additive) {
    std::uniform_real_distribution<double> u(0.5, 1.5);
    Vector a(cov.rows());
    for (Index i = 0; i < a.size(); ++i) a[i] = u(rng);
    b.prior = a;
  }
  return b;
}

Vector rho_start(Index m) {
  Vector r(m);
  for (Index j = 0; j < m; ++j) r[j] = j % 2 == 0 ? 1.0 : 3.0;
  return r;
}

using test::near;

class ShapeDerivatives : public ::testing::TestWithParam<ShapeCase> {};

// Tolerances: the inner solves stop at a relative deviance change of 1e-13,
// which leaves about 1e-9 of noise in a gradient; with Richardson-extrapolated
// differences of step 1e-3 the analytic derivatives agree to about 1e-7
// relative, so 1e-6 keeps a margin while a dropped weight or IFT term
// (relative size 1e-3 and more here) fails.  (Smaller steps only amplify the
// solve's noise.)  The ocat solve converges on η to 1e-12 (quadratically, so
// far below), so its gradient carries rounding alone (about 1e-13 relative):
// with step 1e-4 the differences agree to about 1e-10, asserted at 1e-8.
TEST_P(ShapeDerivatives, GradientAndHessianMatchDifferences) {
  const ShapeCase c = GetParam();
  Built b = build_case(c, 4321 + static_cast<u64>(c.fam) * 13 + static_cast<u64>(c.des));
  const Index m = static_cast<Index>(b.design.penalties.size());
  test::ShapeCriterion crit = test::make_shape_criterion(c.fam, b.design, b.y, b.prior, rho_start(m));
  const Vector& theta = crit.theta0;
  const Index d = crit.derivs;
  const double h = c.fam == ShapeFam::Ocat ? 1e-4 : 1e-3;
  const double hess_rel = c.fam == ShapeFam::Ocat ? 1e-8 : 1e-6;

  auto score_of = [&](const Vector& t) { return Vector::Constant(1, std::move(crit.score(t)).expect("score")); };
  auto grad_of = [&](const Vector& t) { return std::move(crit.gradient(t)).expect("gradient"); };

  const ScoreGradHess sgh = std::move(crit.full(theta)).expect("full evaluation");
  ASSERT_EQ(sgh.gradient.size(), d);
  ASSERT_EQ(sgh.hessian.rows(), d);
  EXPECT_NEAR(sgh.score, std::move(crit.score(theta)).expect("score"), 1e-9 * (1.0 + std::abs(sgh.score)));
  const double gscale = sgh.gradient.cwiseAbs().maxCoeff() + 1e-3;
  const double hscale = sgh.hessian.cwiseAbs().maxCoeff() + 1e-3;
  for (Index k = 0; k < d; ++k) {
    const Vector ds = test::richardson_diff(score_of, theta, k, h);
    const Vector dg = test::richardson_diff(grad_of, theta, k, h);
    std::ostringstream where;
    where << "theta = (" << theta.transpose() << "), k = " << k;
    EXPECT_TRUE(near(sgh.gradient[k], ds[0], 1e-6, gscale, "gradient " + where.str()));
    for (Index j = 0; j < d; ++j) {
      EXPECT_TRUE(
          near(sgh.hessian(j, k), dg[j], hess_rel, hscale, "hessian row " + std::to_string(j) + " " + where.str()));
      EXPECT_EQ(sgh.hessian(j, k), sgh.hessian(k, j));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Families, ShapeDerivatives,
    ::testing::Values(ShapeCase{ShapeFam::TDist, Des::Cr}, ShapeCase{ShapeFam::TDist, Des::Additive},
                      ShapeCase{ShapeFam::TDist, Des::Tensor}, ShapeCase{ShapeFam::TweedieFixed, Des::Cr},
                      ShapeCase{ShapeFam::TweedieFixed, Des::Additive},
                      ShapeCase{ShapeFam::TweedieProfile, Des::Cr}, ShapeCase{ShapeFam::TweedieProfile, Des::Additive},
                      ShapeCase{ShapeFam::NegBin, Des::Cr}, ShapeCase{ShapeFam::NegBin, Des::Additive},
                      ShapeCase{ShapeFam::Ocat, Des::Cr}, ShapeCase{ShapeFam::Ocat, Des::Additive}),
    case_name);

// The ocat Hessian with three and five categories (one and three cut-point
// parameters), with and without prior weights: against Richardson differences
// of the exact gradient (as above, 1e-8), and against the second differences
// of the score with step h = 1e-4, whose rounding error is about
// 64·ε·|V|/h² (the score a sum of a few hundred terms of size |V|/n), asserted
// at 1e3·ε·|V|/h² plus 1e-6 of the entry for the truncation error h²/12 of V⁗.
struct OcatCase {
  u64 r;
  bool weighted;
};

class OcatHessian : public ::testing::TestWithParam<OcatCase> {};

TEST_P(OcatHessian, MatchesDifferencesOfGradientAndScore) {
  const OcatCase c = GetParam();
  std::mt19937_64 rng(900 + c.r * 2 + (c.weighted ? 1 : 0));
  const Matrix cov = test::make_covariates(240, rng);
  Design design = test::make_test_design(Des::Cr, cov);
  const Index n = cov.rows();
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Vector y(n);
  for (Index i = 0; i < n; ++i) {
    // Latent 1.5·s + logistic noise, cut at −1, 0, 1, …: categories 1 … R.
    const double uu = u(rng);
    const double z = 1.5 * test::signal(cov, i) + std::log(uu / (1.0 - uu));
    u64 k = 1;
    while (k < c.r && z > static_cast<double>(k) - 2.0) ++k;
    y[i] = static_cast<double>(k);
  }
  std::optional<Vector> prior;
  if (c.weighted) {
    Vector a(n);
    for (Index i = 0; i < n; ++i) a[i] = 0.5 + u(rng);
    prior = a;
  }
  auto pr = test::make_shape_problem(design, y, prior, ocat_identity(c.r), 1e-12);
  const Index m = static_cast<Index>(design.penalties.size());
  const Index d = m + static_cast<Index>(c.r - 2);
  Vector theta(d);
  theta.head(m) = rho_start(m);
  for (Index j = m; j < d; ++j) theta[j] = 0.15 * static_cast<double>(j - m) - 0.1;

  const ScoreGradHess sgh = std::move(shape_aware_score_grad_hess(*pr, theta)).expect("full evaluation");
  ASSERT_EQ(sgh.hessian.rows(), d);
  EXPECT_EQ(pr->stats.inner_pirls_calls, 1u);
  auto score_of = [&](const Vector& t) { return std::move(score_at_theta(*pr, t)).expect("score"); };
  auto grad_of = [&](const Vector& t) {
    return std::move(shape_aware_score_gradient(*pr, t)).expect("gradient").gradient;
  };
  const double hscale = sgh.hessian.cwiseAbs().maxCoeff();
  const double h = 1e-4;
  const double noise = 1e3 * std::numeric_limits<double>::epsilon() * std::abs(sgh.score) / (h * h);
  const double f0 = score_of(theta);
  for (Index k = 0; k < d; ++k) {
    const Vector dg = test::richardson_diff(grad_of, theta, k, h);
    for (Index j = 0; j < d; ++j) {
      EXPECT_TRUE(near(sgh.hessian(j, k), dg[j], 1e-8, hscale, "gradient differences " + std::to_string(j) + "," +
                                                                   std::to_string(k)));
      EXPECT_EQ(sgh.hessian(j, k), sgh.hessian(k, j));
      // The second difference of the score in (θⱼ, θₖ).
      auto at = [&](double sj, double sk) {
        Vector t = theta;
        t[j] += sj;
        t[k] += sk;
        return score_of(t);
      };
      const double second = j == k ? ((at(h, 0.0) - 2.0 * f0) + at(-h, 0.0)) / (h * h)
                                   : (((at(h, h) - at(h, -h)) - at(-h, h)) + at(-h, -h)) / (4.0 * h * h);
      EXPECT_NEAR(sgh.hessian(j, k), second, noise + 1e-6 * std::abs(second)) << j << "," << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Categories, OcatHessian,
                         ::testing::Values(OcatCase{3, false}, OcatCase{3, true}, OcatCase{5, false},
                                           OcatCase{5, true}),
                         [](const ::testing::TestParamInfo<OcatCase>& info) {
                           return "r" + std::to_string(info.param.r) + (info.param.weighted ? "_weighted" : "");
                         });

// The ocat score as every smoothing parameter grows, on the problem as the
// fit builds it (the penalties' null space split off): a proper criterion
// levels off as λ → ∞, where the fit tends to the unpenalised fit of the
// null space, because ½·log|H| gains exactly ½·rⱼ per unit ρⱼ there, as
// ½·log|S|₊ does.  Over ρ = 10 … 40 the steps of the score shrink by about
// e⁻⁵ each and the last is at the rounding of the score (1e-10 of it); the
// gradient falls with them.  And at a large ρ the exact gradient and
// Hessian still match differences of the score and gradient (step 1e-3:
// the score changes by some 1e-4 there, far above its rounding).
class OcatLargeRho : public ::testing::TestWithParam<Des> {};

TEST_P(OcatLargeRho, ScoreLevelsOffAndItsDerivativesHold) {
  std::mt19937_64 rng(4410 + static_cast<u64>(GetParam()));
  const Matrix cov = test::make_covariates(300, rng);
  Design design = test::make_test_design(GetParam(), cov);
  auto pr = test::make_shape_problem(design, test::make_shape_response(ShapeFam::Ocat, cov, rng), std::nullopt,
                                     ocat_identity(4), 1e-12);
  const NullSpaceBasis basis =
      null_space_basis(pr->penalties, pr->penalty_ranks, pr->null_space_dim, pr->x.cols()).value();
  to_null_space_basis(basis, pr->x, pr->penalties);
  const Index m = static_cast<Index>(pr->penalties.size());
  auto at = [&](double rho) {
    Vector theta(m + 2);
    theta.head(m).setConstant(rho);
    theta[m] = 0.1;
    theta[m + 1] = -0.1;
    return theta;
  };
  std::vector<double> v;
  for (double rho = 10.0; rho <= 40.0; rho += 5.0) v.push_back(std::move(score_at_theta(*pr, at(rho))).expect("score"));
  for (std::size_t i = 2; i < v.size(); ++i) {
    const double step = std::abs(v[i] - v[i - 1]);
    EXPECT_LE(step, std::max(0.05 * std::abs(v[i - 1] - v[i - 2]), 1e-10 * std::abs(v[i]))) << i;
  }
  EXPECT_NEAR(v.back(), v[v.size() - 2], 1e-10 * std::abs(v.back()));
  const Vector far = std::move(shape_aware_score_gradient(*pr, at(40.0))).expect("gradient").gradient;
  EXPECT_LT(far.head(m).cwiseAbs().maxCoeff(), 1e-8);

  const Vector theta = at(9.0);
  const ScoreGradHess sgh = std::move(shape_aware_score_grad_hess(*pr, theta)).expect("full evaluation");
  auto score_of = [&](const Vector& t) { return Vector::Constant(1, std::move(score_at_theta(*pr, t)).expect("score")); };
  auto grad_of = [&](const Vector& t) {
    return std::move(shape_aware_score_gradient(*pr, t)).expect("gradient").gradient;
  };
  const double gscale = sgh.gradient.cwiseAbs().maxCoeff();
  const double hscale = sgh.hessian.cwiseAbs().maxCoeff();
  for (Index k = 0; k < theta.size(); ++k) {
    const Vector ds = test::richardson_diff(score_of, theta, k, 1e-3);
    const Vector dg = test::richardson_diff(grad_of, theta, k, 1e-3);
    EXPECT_TRUE(near(sgh.gradient[k], ds[0], 1e-6, gscale, "gradient " + std::to_string(k)));
    for (Index j = 0; j < theta.size(); ++j)
      EXPECT_TRUE(near(sgh.hessian(j, k), dg[j], 1e-6, hscale, "hessian " + std::to_string(j) + "," + std::to_string(k)));
  }
}

INSTANTIATE_TEST_SUITE_P(Designs, OcatLargeRho, ::testing::Values(Des::Cr, Des::Additive, Des::Tensor),
                         [](const ::testing::TestParamInfo<Des>& info) { return test::des_name(info.param); });

// Without penalties the gradient covers the shape parameters alone (nothing
// for the negative binomial) and still matches differences of the score.
// The unpenalised PIRLS fits leave more noise in the score (its factor is that
// of the last iteration's weights, about 1e-7 here), so the step is 1e-2: the
// extrapolated difference's truncation error O(h⁴) stays below 1e-7 and the
// noise contributes about 1e-5.
TEST(ShapeDriver, NoPenalties) {
  for (ShapeFam f : {ShapeFam::TDist, ShapeFam::TweedieProfile, ShapeFam::NegBin, ShapeFam::Ocat}) {
    Built b = build_case({f, Des::Cr}, 31);
    b.design.penalties.clear();
    b.design.penalty_ranks.clear();
    b.design.penalty_log_dets.clear();
    b.design.null_space_dim = static_cast<u64>(b.design.x.cols());
    test::ShapeCriterion crit = test::make_shape_criterion(f, b.design, b.y, b.prior, Vector(0));
    const ScoreGradHess sgh = std::move(crit.full(crit.theta0)).expect("full evaluation");
    ASSERT_EQ(sgh.gradient.size(), crit.derivs) << test::shape_fam_name(f);
    ASSERT_EQ(sgh.hessian.rows(), crit.derivs);
    auto score_of = [&](const Vector& t) { return Vector::Constant(1, std::move(crit.score(t)).expect("score")); };
    for (Index k = 0; k < crit.derivs; ++k) {
      const Vector ds = test::richardson_diff(score_of, crit.theta0, k, 1e-2);
      EXPECT_TRUE(near(sgh.gradient[k], ds[0], 1e-5, sgh.gradient.cwiseAbs().maxCoeff(),
                       std::string(test::shape_fam_name(f)) + " gradient " + std::to_string(k)));
    }
  }
}

// At the ends of the Tweedie power's range (the p transforms decoding to 1.05
// and 1.95, the bounds of the search) the p entries of the gradient and
// Hessian are the derivatives from inside, the only side the search may move
// to; beyond the ends the decoded power is clamped, so the score is that of
// the end and its p entries are zero.  The one-sided differences
// (−3f(0) + 4f(h) − f(2h))/(2h), Richardson-extrapolated from h = 1e-3 and
// h/2, err by O(h³) and carry the solve's noise (1e-9 of a gradient) over h: about
// 1e-6 relative, asserted at 1e-5, while the derivative of the wrong side (0
// where the score is flat) fails by its whole size.
TEST(TweedieCriterion, PowerDerivativesAtTheEndsOfItsRange) {
  Built b = build_case({ShapeFam::TweedieProfile, Des::Cr}, 4321);
  const Index m = static_cast<Index>(b.design.penalties.size());
  test::ShapeCriterion crit = test::make_shape_criterion(ShapeFam::TweedieProfile, b.design, b.y, b.prior,
                                                         rho_start(m));
  const Index d = crit.derivs;
  const Index k = m + 1;
  const TweedieTransformRange range = tweedie_p_transform_range();
  for (double end : {range.lower, range.upper}) {
    Vector theta = crit.theta0;
    theta[k] = end;
    const double inward = end > 0.0 ? -1.0 : 1.0;
    const ScoreGradHess sgh = std::move(crit.full(theta)).expect("full evaluation");
    auto moved = [&](double t) {
      Vector th = theta;
      th[k] = end + inward * t;
      return th;
    };
    auto one_sided = [&](const std::function<Vector(const Vector&)>& f, double h) {
      auto diff = [&](double step) {
        return Vector((-3.0 * f(moved(0.0)) + 4.0 * f(moved(step)) - f(moved(2.0 * step))) / (2.0 * step));
      };
      return Vector(inward * (4.0 * diff(h / 2.0) - diff(h)) / 3.0);
    };
    auto score_of = [&](const Vector& t) { return Vector::Constant(1, std::move(crit.score(t)).expect("score")); };
    auto grad_of = [&](const Vector& t) { return std::move(crit.gradient(t)).expect("gradient"); };
    const Vector ds = one_sided(score_of, 1e-3);
    const Vector dg = one_sided(grad_of, 1e-3);
    const double gscale = sgh.gradient.cwiseAbs().maxCoeff();
    const double hscale = sgh.hessian.cwiseAbs().maxCoeff();
    const std::string where = end > 0.0 ? "at p = 1.95" : "at p = 1.05";
    EXPECT_GT(std::abs(sgh.gradient[k]), 1e-3 * gscale) << where;
    EXPECT_TRUE(near(sgh.gradient[k], ds[0], 1e-5, gscale, "gradient " + where));
    for (Index j = 0; j < d; ++j)
      EXPECT_TRUE(near(sgh.hessian(j, k), dg[j], 1e-5, hscale, "hessian row " + std::to_string(j) + " " + where));

    const ScoreGradHess past = std::move(crit.full(moved(-0.5))).expect("full evaluation beyond the end");
    EXPECT_EQ(past.gradient[k], 0.0) << where;
    for (Index j = 0; j < d; ++j) EXPECT_EQ(past.hessian(j, k), 0.0) << where;
    EXPECT_NEAR(past.score, sgh.score, 1e-9 * std::abs(sgh.score)) << where;
  }
}

// Inner fits per full evaluation: one for every family (all Hessians are
// analytic); a score alone costs one.
TEST(ShapeDriver, InnerFitsPerEvaluation) {
  for (ShapeFam f : {ShapeFam::TDist, ShapeFam::TweedieProfile, ShapeFam::NegBin, ShapeFam::Ocat}) {
    Built b = build_case({f, Des::Cr}, 77);
    test::ShapeCriterion crit = test::make_shape_criterion(f, b.design, b.y, b.prior, rho_start(1));
    ASSERT_TRUE(crit.full(crit.theta0).ok());
    const u64 expected = 1;
    EXPECT_EQ(crit.stats().inner_pirls_calls, expected) << test::shape_fam_name(f);
    ASSERT_TRUE(crit.score(crit.theta0).ok());
    EXPECT_EQ(crit.stats().inner_pirls_calls, expected + 1) << test::shape_fam_name(f);
    EXPECT_GT(crit.stats().inner_pirls_iterations_total, expected);
  }
}

// A solve stopped by its iteration limit is not scored as a stationary point.
TEST(ShapeDriver, UnconvergedFitIsAnError) {
  Built b = build_case({ShapeFam::TDist, Des::Cr}, 5);
  auto pr = test::make_shape_problem(b.design, b.y, std::nullopt, tdist_identity(5.0, 0.16), 1e-13);
  pr->max_iter = 1;
  Vector theta(3);
  theta << 1.0, std::log(0.16), std::log(2.0);
  Result<ScoreGradHess> r = shape_aware_score_grad_hess(*pr, theta);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::NotConverged);
  Result<double> trial = score_at_theta(*pr, theta);
  ASSERT_FALSE(trial.ok());
  EXPECT_EQ(trial.error().kind(), QuarnError::Kind::NotConverged);
}

// The cached linear predictor seeds the next fit, which then needs fewer iterations.
TEST(ShapeDriver, CachedEtaSeedsTheNextFit) {
  Built b = build_case({ShapeFam::NegBin, Des::Cr}, 8);
  auto pr = test::make_shape_problem(b.design, b.y, std::nullopt, negbin_log(3.0), 1e-10);
  Vector theta(2);
  theta << 1.0, std::log(3.0);
  ShapeFit<NegBin> first = std::move(fit_at_theta(*pr, theta)).expect("first fit");
  ASSERT_TRUE(pr->cached_eta.value.has_value());
  ShapeFit<NegBin> again = std::move(fit_at_theta(*pr, theta)).expect("second fit");
  EXPECT_LT(again.fit.iterations, first.fit.iterations);
  EXPECT_EQ(pr->family.theta, 3.0);  // the problem's own family value is not changed
  EXPECT_EQ(pr->stats.inner_pirls_calls, 2u);
}

// The fixed-fit score reproduces the score of its own fit and moves with θ_nb;
// the warm start predicts the coefficients at a nearby ρ to first order.
TEST(NegBinCriterion, FixedFitScoreAndWarmStart) {
  Built b = build_case({ShapeFam::NegBin, Des::Additive}, 21);
  auto pr = test::make_shape_problem(b.design, b.y, b.prior, negbin_log(3.0), 1e-13);
  Vector theta(3);
  theta << 1.0, 2.0, std::log(3.0);
  NegBinEvaluation ev = std::move(negbin_score_grad_hess(*pr, theta)).expect("evaluation");
  EXPECT_NEAR(negbin_score_at_fit(*pr, ev.fit, theta), ev.sgh.score, 1e-9 * std::abs(ev.sgh.score));
  Vector shifted = theta;
  shifted[2] += 0.3;
  EXPECT_GT(std::abs(negbin_score_at_fit(*pr, ev.fit, shifted) - ev.sgh.score), 1e-3);

  const std::optional<NegBinWarmEntry> entry = pr->negbin_warm_start.read();
  ASSERT_TRUE(entry.has_value());
  ASSERT_EQ(entry->shape.size(), 1);
  EXPECT_EQ(entry->shape[0], theta[2]);
  Vector moved = theta;
  moved[0] += 1e-3;
  ShapeFit<NegBin> there = std::move(fit_at_theta(*pr, moved)).expect("fit");
  const Vector predicted = entry->beta + entry->dbeta_drho.col(0) * 1e-3;
  // First order: the error is O(δ²) while the step moves β by O(δ).
  EXPECT_LT((predicted - there.fit.beta).norm(), 1e-2 * (there.fit.beta - entry->beta).norm());
}

// Σᵢ of the log-likelihood at μ = y against the closed forms of y = 0
// (θ·log 1 = 0 apart from lnΓ(1)) and of a direct sum.
TEST(NegBinCriterion, SaturatedLogLikelihood) {
  Vector y(3);
  y << 0.0, 1.0, 4.0;
  const double th = 2.5;
  double expect = 0.0;
  for (Index i = 0; i < 3; ++i) {
    const double yi = y[i];
    expect += std::lgamma(yi + th) - std::lgamma(th) - std::lgamma(yi + 1.0) + th * std::log(th / (th + yi)) +
              (yi > 0.0 ? yi * std::log(yi / (th + yi)) : 0.0);
  }
  EXPECT_NEAR(negbin_saturated_loglik(y, th), expect, 1e-12);
  EXPECT_EQ(negbin_saturated_loglik(Vector(0), th), 0.0);
}

// The problem's memo of the last few θ hands back, for every θ asked in any
// order (repeats, more θ than it holds, a θ it dropped), the value formed
// anew from the problem's y and prior weights.
TEST(NegBinCriterion, SaturatedLogLikelihoodMemoGivesEachThetaItsOwnValue) {
  ShapeAwareProblem<NegBin> problem;
  problem.y = Vector(5);
  problem.y << 0.0, 3.0, 1.0, 12.0, 7.0;
  problem.prior_weights = Vector(5);
  *problem.prior_weights << 1.0, 2.0, 0.0, 1.0, 3.0;
  std::vector<double> thetas = {2.5, 2.5 * std::exp(1e-3), 2.5, 2.5 * std::exp(-1e-3), 0.7, 40.0, 2.5, 9.0, 0.7, 1e6};
  // Twice as many θ as the memo holds, then the first ones again.
  for (int k = 0; k < 16; ++k) thetas.push_back(0.3 * std::exp(0.4 * k));
  for (int k = 0; k < 4; ++k) thetas.push_back(thetas[static_cast<std::size_t>(k)]);
  for (const double th : thetas) {
    SCOPED_TRACE(::testing::Message() << "theta " << th);
    EXPECT_EQ(negbin_saturated_loglik(problem, th), negbin_saturated_loglik(problem.y, th, problem.prior_weights));
  }
}

// lnΓ(z + a) − lnΓ(z + b) for large z, where the two values are some 1e12 and
// their difference of rounding alone would be 1e-3: the closed form
// lnΓ(z + 2) − lnΓ(z + 1) = ln(z + 1), and on both sides of the switch to the
// series the direct difference where it still keeps its digits.
TEST(NegBinCriterion, LogGammaDifferenceOfLargeArguments) {
  for (const double z : {1e3, 1e6, 1e11, 1e15}) {
    EXPECT_NEAR(ln_gamma_difference(z, 2.0, 1.0), std::log(z + 1.0), 4e-16 * std::log(z + 1.0)) << z;
  }
  for (const double z : {990.0, 1e3, 5e3}) {
    for (const double a : {4.5e-5, 0.5, 2.5, 22026.0}) {
      const double direct = std::lgamma(z + a) - std::lgamma(z + 1.0);
      // The direct difference loses about 1e-16 of lnΓ(z + a) itself.
      EXPECT_NEAR(ln_gamma_difference(z, a, 1.0), direct, 4e-16 * std::lgamma(z + a + 1.0)) << z << " " << a;
    }
  }
}

// The negative-binomial deviance of a response near its mean, in any units:
// y·s against μ·s with θ fixed is of the size of θ, and its form must not
// leave it to the rounding of y·ln(y/μ) (some 1e11 at s = 1e8, 1e-5 of
// rounding).  Against the textbook form in long double, which keeps 1e-8 of
// it there.
TEST(NegBinCriterion, DevianceOfLargeResponsesKeepsItsDigits) {
  const NegBin f = negbin_log(0.5);
  for (const double s : {1.0, 1e6, 1e8}) {
    for (const double ratio : {0.3, 0.999, 1.0, 1.7}) {
      const double mu = 3000.0 * s;
      const double y = ratio * mu;
      const long double yl = y, ml = mu, tl = 0.5L;
      const long double reference =
          2.0L * (yl * std::log(yl / ml) - (yl + tl) * std::log((yl + tl) / (ml + tl)));
      EXPECT_NEAR(f.unit_deviance(y, mu), static_cast<double>(reference),
                  1e-7 + 1e-9 * std::abs(static_cast<double>(reference)))
          << s << " " << ratio;
    }
  }
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// Every entry of the second-level scaled-t derivatives against central
// differences of the family's first-level ones (and of its deviance), in μ
// and in the shape vector; rows with r = 0, small and large residuals and a
// prior weight.
TEST(TDistLevel2, MatchesDifferencesOfLevelOne) {
  Vector y(4), mu(4), w(4);
  y << 0.3, -1.2, 4.0, 0.0;
  mu << 0.3, 0.1, -0.5, 0.2;
  w << 1.0, 2.0, 0.5, 1.5;
  const double v0 = std::log(0.7), v1 = std::log(2.5);
  auto l1_at = [&](double dmu, double a0, double a1) {
    const double s2 = std::exp(a0), nu = 3.0 + std::exp(a1);
    Vector m = mu.array() + dmu;
    return *level1_shape_derivatives(y, m, w, nu, s2);
  };
  const Level2ShapeDerivatives l2 = level2_shape_derivatives(y, mu, w, 3.0 + std::exp(v1), std::exp(v0));
  const double h = 1e-5;
  const Level1ShapeDerivatives mp = l1_at(h, v0, v1), mm = l1_at(-h, v0, v1);
  const Level1ShapeDerivatives ap = l1_at(0, v0 + h, v1), am = l1_at(0, v0 - h, v1);
  const Level1ShapeDerivatives bp = l1_at(0, v0, v1 + h), bm = l1_at(0, v0, v1 - h);
  for (Index i = 0; i < 4; ++i) {
    const double tol = 1e-6 * (1.0 + std::abs(l2.d4_mu4[i]));
    EXPECT_NEAR(l2.d4_mu4[i], (mp.d3_mu[i] - mm.d3_mu[i]) / (2 * h), tol);
    for (Index s = 0; s < 2; ++s) {
      const Level1ShapeDerivatives& p = s == 0 ? ap : bp;
      const Level1ShapeDerivatives& m = s == 0 ? am : bm;
      EXPECT_NEAR(l2.d4_mu3_shape(i, s), (p.d3_mu[i] - m.d3_mu[i]) / (2 * h), 1e-6 * (1 + std::abs(l2.d4_mu3_shape(i, s))));
      for (Index t = s; t < 2; ++t) {
        const Index c = s + t;
        EXPECT_NEAR(l2.d2_shape_pair(i, c), (p.d_theta(i, t) - m.d_theta(i, t)) / (2 * h),
                    1e-6 * (1 + std::abs(l2.d2_shape_pair(i, c)))) << "row " << i << " pair " << c;
        EXPECT_NEAR(l2.d3_mu_shape_pair(i, c), (p.d2_theta_mu(i, t) - m.d2_theta_mu(i, t)) / (2 * h),
                    1e-6 * (1 + std::abs(l2.d3_mu_shape_pair(i, c)))) << "row " << i << " pair " << c;
        EXPECT_NEAR(l2.d4_mu2_shape_pair(i, c), (p.d3_theta_mu2(i, t) - m.d3_theta_mu2(i, t)) / (2 * h),
                    1e-6 * (1 + std::abs(l2.d4_mu2_shape_pair(i, c)))) << "row " << i << " pair " << c;
      }
    }
  }
  // The normalising term's gradient is the derivative of n·c(ν, σ²).
  auto nu_terms = [&](double a1) { return tdist_nu_terms(3, std::nullopt, 3.0 + std::exp(a1)); };
  auto ls = [&](double a1) {
    const double nu = 3.0 + std::exp(a1);
    return 3.0 * (ln_gamma((nu + 1) / 2) - ln_gamma(nu / 2) - 0.5 * std::log(3.141592653589793 * nu * 0.7));
  };
  EXPECT_NEAR(nu_terms(v1)[1], (ls(v1 + h) - ls(v1 - h)) / (2 * h), 1e-7);
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// The scaled t is a location-scale family: y·c with σ²·c² and λ/c² (so that
// λ·β̂ᵀSβ̂ is unchanged) gives the same fit up to the factor c and moves the
// score by a constant, so gradient and Hessian are unchanged.
TEST(ShapeDriver, ScaledTIsInvariantToTheUnitsOfY) {
  Built b = build_case({ShapeFam::TDist, Des::Additive}, 61);
  const double c = 40.0, lc = std::log(c);
  auto eval = [&](const Vector& y, const Vector& theta) {
    auto pr = test::make_shape_problem(b.design, y, b.prior, tdist_identity(5.0, 0.16), 1e-13);
    return std::move(shape_aware_score_grad_hess(*pr, theta)).expect("evaluation");
  };
  Vector theta(4);
  theta << 1.0, 3.0, std::log(0.16), std::log(2.0);
  Vector scaled = theta;
  scaled[0] -= 2.0 * lc;
  scaled[1] -= 2.0 * lc;
  scaled[2] += 2.0 * lc;
  const ScoreGradHess a = eval(b.y, theta);
  const ScoreGradHess o = eval(b.y * c, scaled);
  const double gs = a.gradient.cwiseAbs().maxCoeff() + 1.0;
  const double hs = a.hessian.cwiseAbs().maxCoeff() + 1.0;
  // Only rounding differs, amplified by the inner solve's tolerance.
  for (Index j = 0; j < 4; ++j) {
    EXPECT_NEAR(a.gradient[j], o.gradient[j], 1e-6 * gs) << j;
    for (Index k = 0; k < 4; ++k) EXPECT_NEAR(a.hessian(j, k), o.hessian(j, k), 1e-6 * hs) << j << "," << k;
  }
}

// The scaled-t score is one smooth function of θ: along a line over which
// residuals cross r² = νσ², where the observed information of an observation
// changes sign (and where an H built on the inner solve's Fisher weights
// would jump), every step's change of the score is the trapezoid rule on the
// exact gradient.  Its error h³·|V‴|/12 is about 3e-7 here (|V‴| ≈ 25 along
// the line: halving h divides it by 8), asserted at 2e-6; a jump of the
// log-determinant, of the order of a leverage times the weight change (1e-3
// and more), fails.
TEST(ShapeDriver, ScaledTScoreIsContinuousWhereResidualsCrossTheScale) {
  Built b = build_case({ShapeFam::TDist, Des::Cr}, 4321);
  auto pr = test::make_shape_problem(b.design, b.y, std::nullopt, tdist_identity(5.0, 0.16), 1e-13);
  Vector theta0(3), dir(3);
  theta0 << 1.0, std::log(0.16), std::log(2.0);
  dir << 0.2, 1.0, 0.3;
  const double h = 0.005;
  const int steps = 400;
  // Which side of r² = νσ² each residual is on, at a point of the line.
  auto sides = [&](const Vector& t) {
    ShapeFit<TDist> sf = std::move(fit_at_theta(*pr, t)).expect("fit");
    std::vector<bool> inside(static_cast<std::size_t>(b.y.size()));
    for (Index i = 0; i < b.y.size(); ++i)
      inside[static_cast<std::size_t>(i)] = sf.family.observed_weight(b.y[i], sf.fit.eta[i]) > 0.0;
    return inside;
  };
  int crossings = 0;
  double worst = 0.0;
  Vector t = theta0 - (steps / 2) * h * dir;
  ShapeScoreGradient prev = std::move(shape_aware_score_gradient(*pr, t)).expect("evaluation");
  std::vector<bool> prev_sides = sides(t);
  for (int i = 0; i < steps; ++i) {
    t += h * dir;
    ShapeScoreGradient next = std::move(shape_aware_score_gradient(*pr, t)).expect("evaluation");
    const std::vector<bool> next_sides = sides(t);
    for (std::size_t j = 0; j < next_sides.size(); ++j) crossings += next_sides[j] != prev_sides[j];
    const double trapezoid = 0.5 * h * (prev.gradient.dot(dir) + next.gradient.dot(dir));
    worst = std::max(worst, std::abs(next.score - prev.score - trapezoid));
    prev = std::move(next);
    prev_sides = next_sides;
  }
  EXPECT_GT(crossings, 10);
  EXPECT_LT(worst, 2e-6);
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// The problem of `design` with its rows repeated: row i appears aᵢ times (aᵢ
// a whole number, 0 leaving the row out), on the penalties of the original
// design, so that the two problems differ in nothing but how rows are counted.
struct RepeatedRows {
  Design design;
  Vector y;
};

RepeatedRows repeat_rows(const Design& design, const Vector& y, const Vector& a) {
  const Index rows = static_cast<Index>(a.sum());
  RepeatedRows out{design, Vector(rows)};
  out.design.x.resize(rows, design.x.cols());
  Index r = 0;
  for (Index i = 0; i < y.size(); ++i) {
    for (int c = 0; c < static_cast<int>(a[i]); ++c, ++r) {
      out.design.x.row(r) = design.x.row(i);
      out.y[r] = y[i];
    }
  }
  return out;
}

// Whole-number prior weights 0 … 3 over the rows.
Vector counts(Index n, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> count(0, 3);
  Vector a(n);
  for (Index i = 0; i < n; ++i) a[i] = static_cast<double>(count(rng));
  return a;
}

struct FrequencyCase {
  ShapeFam fam;
  Vector a;  // the weights
  Built built;
  RepeatedRows repeated;
};

FrequencyCase frequency_case(ShapeFam fam, u64 seed) {
  std::mt19937_64 rng(seed);
  const Matrix cov = test::make_covariates(200, rng);
  Built b{test::make_test_design(Des::Additive, cov), test::make_shape_response(fam, cov, rng), std::nullopt};
  Vector a = counts(cov.rows(), rng);
  RepeatedRows rep = repeat_rows(b.design, b.y, a);
  b.prior = a;
  return {fam, std::move(a), std::move(b), std::move(rep)};
}

class ShapeFrequencyWeights : public ::testing::TestWithParam<ShapeFam> {};

// Prior weights are frequency weights in every shape criterion, the
// saturated term included: weights 0 … 3 give the score, gradient and Hessian
// (over ρ and the shape parameters, ρ alone for the negative binomial) of
// the rows repeated that many times.  The two problems are the same sums in
// another order, fitted to 1e-13: they agree to rounding (about 1e-15
// relative here), asserted at 1e-10 so that an inner solve stopping one
// iteration apart on other kernels still passes; an unweighted saturated
// term moves the score by O(n) and its shape derivatives by O(1).
TEST_P(ShapeFrequencyWeights, WholeNumberWeightsScoreAsRepeatedRows) {
  const ShapeFam fam = GetParam();
  FrequencyCase c = frequency_case(fam, 97 + static_cast<u64>(fam));
  const Vector rho = rho_start(static_cast<Index>(c.built.design.penalties.size()));
  test::ShapeCriterion weighted = test::make_shape_criterion(fam, c.built.design, c.built.y, c.a, rho);
  test::ShapeCriterion copies = test::make_shape_criterion(fam, c.repeated.design, c.repeated.y, std::nullopt, rho);
  const ScoreGradHess w = std::move(weighted.full(weighted.theta0)).expect("weighted evaluation");
  const ScoreGradHess r = std::move(copies.full(copies.theta0)).expect("repeated-rows evaluation");
  EXPECT_NEAR(w.score, r.score, 1e-10 * (1.0 + std::abs(r.score)));
  EXPECT_NEAR(std::move(weighted.score(weighted.theta0)).expect("score"), r.score, 1e-10 * (1.0 + std::abs(r.score)));
  ASSERT_EQ(w.gradient.size(), r.gradient.size());
  const double gscale = r.gradient.cwiseAbs().maxCoeff() + 1.0;
  const double hscale = r.hessian.cwiseAbs().maxCoeff() + 1.0;
  for (Index k = 0; k < r.gradient.size(); ++k) {
    EXPECT_TRUE(near(w.gradient[k], r.gradient[k], 1e-10, gscale, "gradient " + std::to_string(k)));
    for (Index j = 0; j < r.gradient.size(); ++j)
      EXPECT_TRUE(near(w.hessian(j, k), r.hessian(j, k), 1e-10, hscale,
                       "hessian " + std::to_string(j) + "," + std::to_string(k)));
  }
}

INSTANTIATE_TEST_SUITE_P(Families, ShapeFrequencyWeights,
                         ::testing::Values(ShapeFam::TDist, ShapeFam::TweedieFixed, ShapeFam::TweedieProfile,
                                           ShapeFam::NegBin, ShapeFam::Ocat),
                         [](const ::testing::TestParamInfo<ShapeFam>& info) {
                           return std::string(test::shape_fam_name(info.param));
                         });

// The scores the negative-binomial profile search moves θ with, and that of
// its saturated term alone, count the rows alike: the fixed-fit score at
// shifted values of log θ and Σᵢ aᵢ·lsᵢ equal those of the repeated rows.
TEST(NegBinCriterion, ProfileScoresCountWeightedRowsAsRepeatedRows) {
  FrequencyCase c = frequency_case(ShapeFam::NegBin, 131);
  auto weighted = test::make_shape_problem(c.built.design, c.built.y, c.a, negbin_log(3.0), 1e-13);
  auto copies = test::make_shape_problem(c.repeated.design, c.repeated.y, std::nullopt, negbin_log(3.0), 1e-13);
  Vector theta(3);
  theta << 1.0, 2.0, std::log(3.0);
  const NegBinEvaluation w = std::move(negbin_score_grad_hess(*weighted, theta)).expect("weighted evaluation");
  const NegBinEvaluation r = std::move(negbin_score_grad_hess(*copies, theta)).expect("repeated-rows evaluation");
  for (double shift : {-0.5, 0.0, 0.3, 2.0}) {
    Vector t = theta;
    t[2] += shift;
    const double want = negbin_score_at_fit(*copies, r.fit, t);
    EXPECT_NEAR(negbin_score_at_fit(*weighted, w.fit, t), want, 1e-10 * std::abs(want)) << "shift " << shift;
    const double ls = negbin_saturated_loglik(c.repeated.y, std::exp(t[2]));
    EXPECT_NEAR(negbin_saturated_loglik(c.built.y, std::exp(t[2]), c.a), ls, 1e-12 * std::abs(ls));
  }
}

}  // namespace
}  // namespace quarn
