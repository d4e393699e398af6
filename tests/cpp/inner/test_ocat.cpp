// Ordered categorical family and its Newton solve: cut points, categories,
// probabilities without cancellation, derivatives against central
// differences, and the solve's stationarity, units and invariances.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/interrupt.hpp"
#include "family/shape_families.hpp"
#include "inner/ocat_newton_solve.hpp"
#include "inner_test_support.hpp"

namespace quarn {
namespace {

using test::central_diff;
using test::close;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Ocat, CutPointsCategoriesAndChecks) {
  EXPECT_EQ(ocat_cut_points(ocat_with_thresholds(Vector{{0.0}}, 3)), (Vector{{-kInf, -1.0, 0.0, kInf}}));
  const Vector c5 = ocat_cut_points(ocat_with_thresholds(Vector{{0.0, std::log(2.0), 0.0}}, 5));
  EXPECT_EQ(c5[0], -kInf);
  EXPECT_EQ(c5[1], -1.0);
  EXPECT_EQ(c5[2], 0.0);
  EXPECT_NEAR(c5[3], 2.0, 1e-15);
  EXPECT_NEAR(c5[4], 3.0, 1e-15);
  EXPECT_EQ(c5[5], kInf);
  EXPECT_EQ(ocat_cut_points(ocat_identity(6)), (Vector{{-kInf, -1.0, 0.0, 1.0, 2.0, 3.0, kInf}}));
  for (auto [y, k] : std::vector<std::pair<double, u64>>{
           {2.5, 3}, {-0.4, 1}, {0.0, 1}, {1e300, 5}, {kNaN, 1}, {-1e300, 1}, {3.49, 3}, {4.5, 5}}) {
    EXPECT_EQ(ocat_category(y, 5), k) << y;
  }
  EXPECT_THROW(ocat_identity(2), InternalFault);
  EXPECT_THROW(ocat_with_thresholds(Vector{{0.0, 0.0}}, 3), InternalFault);
  Ocat o = ocat_identity(4);
  EXPECT_EQ(o.shape_size(), 2u);
  o.set_shape_params(Vector{{0.5, -0.5, 9.0}});
  EXPECT_EQ(o.thresholds, (Vector{{0.5, -0.5}}));
  EXPECT_THROW(o.set_shape_params(Vector{{0.5}}), InternalFault);
}

TEST(Ocat, IntervalProbabilitiesAvoidCancellation) {
  auto logistic = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
  for (double lo : {-kInf, -30.0, -2.0, -0.3, 0.0, 0.7, 25.0}) {
    for (double hi : {-20.0, -1.0, 0.0, 0.4, 3.0, 40.0, kInf}) {
      if (!(hi > lo)) continue;
      const double naive = logistic(hi) - logistic(lo);
      const double p = ocat_interval_probability(lo, hi);
      EXPECT_TRUE(close(p, naive, 1e-13, 1e-16)) << lo << " " << hi;
    }
  }
  // Both ends far in one tail: the naive difference cancels to 0 (or 1e-16
  // noise); the exact value is e^−40·(1 − e^−1)/(1 + …).
  EXPECT_NEAR(ocat_interval_probability(40.0, 41.0) / (std::exp(-40.0) - std::exp(-41.0)), 1.0, 1e-12);
  EXPECT_NEAR(ocat_interval_probability(-41.0, -40.0) / (std::exp(-40.0) - std::exp(-41.0)), 1.0, 1e-12);
  EXPECT_EQ(ocat_interval_probability(-kInf, kInf), 1.0);
}

TEST(Ocat, DevianceValuesStartAndFloors) {
  const Ocat o = ocat_with_thresholds(Vector{{0.0}}, 3);
  EXPECT_NEAR(o.unit_deviance(1.0, 0.0), 2.0 * std::log(1.0 + std::exp(1.0)), 1e-14);
  EXPECT_NEAR(o.unit_deviance(3.0, 0.0), 2.0 * std::log(2.0), 1e-15);
  const double cap = -2.0 * std::log(kOcatProbabilityFloor);
  EXPECT_EQ(o.unit_deviance(2.0, 1000.0), cap);
  EXPECT_EQ(o.unit_deviance(2.0, -1000.0), cap);
  EXPECT_EQ(o.unit_deviance(2.0, kNaN), cap);
  EXPECT_EQ(o.initial_mu(Vector{{1.0, 2.0, 3.0}}), (Vector{{-1.5, -0.5, 0.5}}));
  const Vector y{{1.0, 2.0, 3.0, 2.0}};
  const Vector eta{{0.3, -0.2, 1.1, -4.0}};
  const double d1 = ocat_deviance(o, y, eta, Vector::Ones(4));
  EXPECT_NEAR(ocat_deviance(o, y, eta, Vector::Constant(4, 2.0)), 2.0 * d1, 1e-14 * d1);
  EXPECT_NEAR(o.total_deviance(y, eta, Vector::Ones(4)), d1, 1e-14 * d1);
  EXPECT_EQ(ocat_deviance(o, Vector(0), Vector(0), Vector(0)), 0.0);
  // A midpoint of an interior interval has d1 = 0.
  const auto nd = ocat_newton_derivatives(o, Vector{{2.0}}, Vector{{-0.5}});
  EXPECT_NEAR(nd.d1[0], 0.0, 1e-15);
}

// The block form against the one-observation form, over every kind of
// interval (both ends finite on either side of 0, one end infinite, the whole
// line), the far tails, the probability floor and NaN, with and without prior
// weights.  The two differ only by the rounding of their exponentials,
// logarithms and reciprocals: a few ulp, far inside 1e-12 relative.
TEST(Ocat, BlockNewtonPointsMatchTheSingleObservationForm) {
  const std::vector<std::pair<double, double>> ends = {
      {-kInf, -1.0}, {-1.0, 0.5}, {0.5, 2.0}, {2.0, kInf}, {-kInf, kInf}, {-3.0, -2.5}};
  const std::vector<double> etas = {0.0, -0.7, 1.3, 4.0, -6.0, 40.0, -40.0, 800.0, -800.0, kNaN};
  std::vector<double> lo, hi, eta, a;
  for (const auto& [l, h] : ends)
    for (double e : etas) {
      lo.push_back(l);
      hi.push_back(h);
      eta.push_back(e);
      a.push_back(0.25 + 0.5 * static_cast<double>(a.size() % 4));
    }
  const Index m = static_cast<Index>(lo.size());
  for (bool weighted : {false, true}) {
    SCOPED_TRACE(weighted);
    std::vector<double> dev(m), w(m), z(m), scratch(2 * m);
    ocat_newton_points_n(lo.data(), hi.data(), eta.data(), weighted ? a.data() : nullptr, m, dev.data(), w.data(),
                         z.data(), scratch.data());
    for (Index i = 0; i < m; ++i) {
      SCOPED_TRACE(testing::Message() << "(" << lo[i] << ", " << hi[i] << ") eta " << eta[i]);
      const auto [d, wp] = ocat_deviance_and_newton_point(lo[i], hi[i], eta[i], weighted ? a[i] : 1.0);
      auto same = [](double got, double want) {
        if (std::isnan(want)) return std::isnan(got);
        if (std::isinf(want)) return got == want;
        return std::abs(got - want) <= 1e-12 * std::max(std::abs(want), 1e-300);
      };
      EXPECT_TRUE(same(dev[i], d)) << dev[i] << " vs " << d;
      EXPECT_TRUE(same(w[i], wp.w)) << w[i] << " vs " << wp.w;
      EXPECT_TRUE(same(z[i], wp.z)) << z[i] << " vs " << wp.z;
    }
  }
}

// Every derivative against central differences of the one below it
// (relative step 1e-5, absolute floor 1e-3 on the step; errors ~1e-9
// relative, asserted at 1e-6).
TEST(Ocat, DerivativesAgreeWithCentralDifferences) {
  const Vector theta{{0.2, -0.4, 0.6}};
  const u64 r = 5;
  const Vector y{{1.0, 2.0, 3.0, 4.0, 5.0, 3.0, 2.0}};
  const Vector eta{{-1.7, -0.2, 0.4, 1.5, 3.0, -2.5, 2.2}};
  const Vector a{{1.0, 0.5, 2.0, 1.5, 1.0, 3.0, 0.7}};
  const Level1ShapeDerivatives h = ocat_hessian_terms(ocat_with_thresholds(theta, r), y, eta, a);
  ASSERT_EQ(h.d_theta.cols(), 3);
  // k-th η-derivative (k = 0, 1, 2) of aᵢ·Dᵢ at (η, θ).
  auto dk = [&](int k, Index i, double e, const Vector& th) {
    const Ocat o = ocat_with_thresholds(th, r);
    const Vector yi{{y[i]}};
    const Vector ei{{e}};
    if (k == 0) return a[i] * o.unit_deviance(y[i], e);
    const auto nd = ocat_newton_derivatives(o, yi, ei);
    return a[i] * (k == 1 ? nd.d1[0] : nd.d2[0]);
  };
  constexpr double kRel = 1e-6;
  constexpr double kAbs = 1e-9;
  for (Index i = 0; i < y.size(); ++i) {
    SCOPED_TRACE(i);
    for (int k = 1; k <= 2; ++k) {
      const double cd = central_diff([&](double e) { return dk(k - 1, i, e, theta); }, eta[i], 1e-5, 0.1);
      EXPECT_TRUE(close(dk(k, i, eta[i], theta), cd, kRel, kAbs)) << "d" << k << ": " << dk(k, i, eta[i], theta)
                                                                   << " vs " << cd;
    }
    const double d3 = central_diff([&](double e) { return dk(2, i, e, theta); }, eta[i], 1e-5, 0.1);
    EXPECT_TRUE(close(h.d3_mu[i], d3, kRel, kAbs)) << h.d3_mu[i] << " vs " << d3;
    for (Index j = 0; j < 3; ++j) {
      for (int k = 0; k <= 2; ++k) {
        auto along = [&](double t) {
          Vector th = theta;
          th[j] = t;
          return dk(k, i, eta[i], th);
        };
        const double cd = central_diff(along, theta[j], 1e-5, 0.1);
        const Matrix& m = k == 0 ? h.d_theta : k == 1 ? h.d2_theta_mu : h.d3_theta_mu2;
        EXPECT_TRUE(close(m(i, j), cd, kRel, kAbs)) << "j=" << j << " k=" << k << ": " << m(i, j) << " vs " << cd;
      }
    }
  }
  // Category 1 depends on no threshold.
  EXPECT_TRUE(h.d_theta.row(0).isZero() && h.d2_theta_mu.row(0).isZero() && h.d3_theta_mu2.row(0).isZero());
  EXPECT_NE(h.d3_mu[0], 0.0);
  // Unweighted terms are the weighted ones over aᵢ.
  const Level1ShapeDerivatives u = ocat_hessian_terms(ocat_with_thresholds(theta, r), y, eta, std::nullopt);
  EXPECT_NEAR(u.d_theta(2, 0) * a[2], h.d_theta(2, 0), 1e-15);
}

// The criterion's jets (the gradient-depth ones are ocat_hessian_terms,
// checked above): the curvature is the Newton derivatives', and every higher
// array is the central
// difference of the one below it, in η or along each threshold (same steps
// and tolerances as above: the differenced arrays are smooth, so the
// difference errors are ~1e-9 relative).  The pairs (j, l) run over j ≤ l,
// so both the θ² terms of the exponential cut points (j = l) and the mixed
// ones are seen; every category, including the two open ends, occurs.
TEST(Ocat, DevianceJetsAgreeWithCentralDifferences) {
  const Vector theta{{0.2, -0.4, 0.6}};
  const u64 r = 5;
  const Vector y{{1.0, 2.0, 3.0, 4.0, 5.0, 3.0, 2.0}};
  const Vector eta{{-1.7, -0.2, 0.4, 1.5, 3.0, -2.5, 2.2}};
  const std::optional<Vector> a = Vector{{1.0, 0.5, 2.0, 1.5, 1.0, 3.0, 0.7}};
  auto jets_at = [&](const Vector& e, const Vector& th) {
    return ocat_deviance_jets(ocat_with_thresholds(th, r), y, e, a, true);
  };
  const OcatDevianceJets jt = jets_at(eta, theta);
  const OcatNewtonDerivatives nd = ocat_newton_derivatives(ocat_with_thresholds(theta, r), y, eta);
  const Index k = 3, kk = 6;
  ASSERT_EQ(jt.d_vv.cols(), kk);
  constexpr double kRel = 1e-6;
  constexpr double kAbs = 1e-9;
  for (Index i = 0; i < y.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(close(jt.d2[i], (*a)[i] * nd.d2[i], 1e-10, 0.0));
    // In η: d4 from d3, d_eeev from d_eev.
    auto in_eta = [&](auto pick) {
      return central_diff(
          [&](double e) {
            Vector ee = eta;
            ee[i] = e;
            return pick(jets_at(ee, theta));
          },
          eta[i], 1e-5, 0.1);
    };
    const double d4 = in_eta([&](const OcatDevianceJets& o) { return o.d3[i]; });
    EXPECT_TRUE(close(jt.d4[i], d4, kRel, kAbs)) << jt.d4[i] << " vs " << d4;
    for (Index j = 0; j < k; ++j) {
      const double cd = in_eta([&](const OcatDevianceJets& o) { return o.d_eev(i, j); });
      EXPECT_TRUE(close(jt.d_eeev(i, j), cd, kRel, kAbs)) << "j=" << j << ": " << jt.d_eeev(i, j) << " vs " << cd;
    }
    // Along θₗ: the pair arrays from the single-threshold ones.
    for (Index l = 0; l < k; ++l) {
      auto along = [&](auto pick) {
        return central_diff(
            [&](double t) {
              Vector th = theta;
              th[l] = t;
              return pick(jets_at(eta, th));
            },
            theta[l], 1e-5, 0.1);
      };
      for (Index j = 0; j < k; ++j) {
        const Index lo = std::min(j, l), hi = std::max(j, l);
        const Index pair = lo * k - lo * (lo - 1) / 2 + (hi - lo);
        const double vv = along([&](const OcatDevianceJets& o) { return o.d_v(i, j); });
        const double evv = along([&](const OcatDevianceJets& o) { return o.d_ev(i, j); });
        const double eevv = along([&](const OcatDevianceJets& o) { return o.d_eev(i, j); });
        SCOPED_TRACE(testing::Message() << "pair " << j << "," << l);
        EXPECT_TRUE(close(jt.d_vv(i, pair), vv, kRel, kAbs)) << jt.d_vv(i, pair) << " vs " << vv;
        EXPECT_TRUE(close(jt.d_evv(i, pair), evv, kRel, kAbs)) << jt.d_evv(i, pair) << " vs " << evv;
        EXPECT_TRUE(close(jt.d_eevv(i, pair), eevv, kRel, kAbs)) << jt.d_eevv(i, pair) << " vs " << eevv;
      }
    }
  }
  // Without `full` only the gradient-depth arrays are formed, and they agree.
  const OcatDevianceJets g = ocat_deviance_jets(ocat_with_thresholds(theta, r), y, eta, a, false);
  EXPECT_EQ(g.d4.size(), 0);
  EXPECT_EQ(g.d_vv.size(), 0);
  EXPECT_EQ(g.d_ev, jt.d_ev);
}

// ---- the Newton solve ------------------------------------------------------------

PirlsProblem<Ocat> ocat_problem(Index n, Index p, u64 r, std::mt19937_64& rng, bool weighted) {
  PirlsProblem<Ocat> pb;
  pb.x = test::make_design(n, p, rng);
  Vector beta = Vector::Zero(p);
  for (Index j = 1; j < p; ++j) beta[j] = 1.5 / static_cast<double>(j);
  const Vector eta = pb.x * beta;
  pb.family = ocat_with_thresholds(Vector::Constant(static_cast<Index>(r - 2), std::log(0.8)), r);
  const Vector cuts = ocat_cut_points(pb.family);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  pb.y.resize(n);
  for (Index i = 0; i < n; ++i) {
    const double v = u(rng);
    const double latent = eta[i] + std::log(v / (1.0 - v));
    u64 k = 1;
    while (k < r && latent > cuts[static_cast<Index>(k)]) ++k;
    pb.y[i] = static_cast<double>(k);
  }
  pb.penalties = {test::make_penalty(p, 1.0, rng), test::make_penalty(p, 0.5, rng)};
  if (weighted) {
    pb.prior_weights = Vector(n);
    for (Index i = 0; i < n; ++i) (*pb.prior_weights)[i] = 0.5 + u(rng);
  }
  pb.tol = 1e-10;
  return pb;
}

// The fixed point of the Newton iteration is the stationary point of the
// penalised deviance itself, D + βᵀSβ: Xᵀ(a∘d1) + 2Sβ = 0, with no ridge in
// it; the factor is that of H = XᵀWX + S at the final η.
TEST(OcatNewtonSolve, ConvergesToTheStationaryPointOfThePenalisedDeviance) {
  for (bool weighted : {false, true}) {
    SCOPED_TRACE(weighted);
    std::mt19937_64 rng(31);
    const Index n = 500;
    const Index p = 5;
    auto pb = ocat_problem(n, p, 4, rng, weighted);
    const Vector rho{{std::log(0.3), std::log(2.0)}};
    auto res = ocat_newton_solve(pb, rho);
    ASSERT_TRUE(res.ok());
    const InnerFit& fit = res.value();
    EXPECT_TRUE(fit.converged);
    EXPECT_GE(fit.iterations, 2u);
    EXPECT_EQ(fit.mu, fit.eta);
    EXPECT_FALSE(fit.dw_deta.has_value());
    EXPECT_FALSE(fit.x.has_value());
    const Vector a = weighted ? *pb.prior_weights : Vector::Ones(n);
    const auto nd = ocat_newton_derivatives(pb, fit.eta);
    const Matrix g = pb.x.transpose() * fit.working_weights.asDiagonal() * pb.x;
    const Matrix s = assemble_penalty(pb.penalties, rho, p);
    const Vector data_part = pb.x.transpose() * a.cwiseProduct(nd.d1);
    const Vector grad = data_part + 2.0 * (s * fit.beta);
    // Newton has converged quadratically to tol = 1e-10 on η: what remains is
    // the rounding of the sums, far below 1e-9 of the gradient's parts.
    const double size = data_part.cwiseAbs().maxCoeff() + (2.0 * s * fit.beta).cwiseAbs().maxCoeff();
    EXPECT_LT(grad.cwiseAbs().maxCoeff(), 1e-9 * size) << grad.transpose();
    const Matrix h = g + s;
    EXPECT_LT((fit.factor * fit.factor.transpose() - h).cwiseAbs().maxCoeff(), 1e-12 * h.cwiseAbs().maxCoeff());
    EXPECT_NEAR(fit.deviance, ocat_deviance(pb, fit.eta, a), 1e-12 * fit.deviance);
  }
}

// A column of X in other units or far from zero (a calendar year, an income)
// changes β by the change of variables alone: η, the deviance and the
// factor's log-determinant (up to 2·log c for a column times c) are those of
// the unit column.  Rows: the column's scale and offset.
TEST(OcatNewtonSolve, ColumnsInAnyUnitsGiveTheSameFit) {
  std::mt19937_64 rng(12);
  const auto base = ocat_problem(400, 4, 3, rng, false);
  const Vector rho{{0.5, -0.5}};
  // The last column carries no penalty: the column that changes units.
  auto unpenalised = base;
  for (Matrix& s : unpenalised.penalties) {
    s.row(3).setZero();
    s.col(3).setZero();
  }
  const InnerFit ref = ocat_newton_solve(unpenalised, rho).value();
  for (const auto& [scale, offset] : std::vector<std::pair<double, double>>{
           {30.0, 1990.0}, {1.0, 1000.0}, {1.8e5, 2e4}, {1e8, -5e7}, {1e-6, 0.0}}) {
    SCOPED_TRACE(testing::Message() << scale << " " << offset);
    auto pb = unpenalised;
    pb.x.col(3) = (pb.x.col(3).array() * scale + offset).matrix();
    const InnerFit fit = ocat_newton_solve(pb, rho).value();
    EXPECT_TRUE(fit.converged);
    EXPECT_LT((fit.eta - ref.eta).cwiseAbs().maxCoeff(), 1e-8);
    EXPECT_NEAR(fit.deviance, ref.deviance, 1e-10 * ref.deviance);
    // log|H| moves by log c² for the scale; the offset leaves it (a shear).
    const double shift = cholesky_logdet(fit.factor) - cholesky_logdet(ref.factor);
    EXPECT_NEAR(shift, 2.0 * std::log(scale), 1e-6);
  }
}

// An unpenalised column repeated in X (the intercept, in other units) leaves
// one direction without data or penalty: the solve still converges to the
// fit of the design without the copy (the jitter of the factor only damps
// the step), and its factor is that of H jittered relative to each diagonal
// entry.
TEST(OcatNewtonSolve, ARepeatedColumnGivesTheFitWithoutIt) {
  std::mt19937_64 rng(5);
  auto pb = ocat_problem(300, 4, 3, rng, false);
  for (Matrix& s : pb.penalties) s = s.topLeftCorner(3, 3).eval();
  pb.x = pb.x.leftCols(3).eval();
  const Vector rho{{0.0, 0.0}};
  const InnerFit ref = ocat_newton_solve(pb, rho).value();
  auto dup = pb;
  dup.x.conservativeResize(Eigen::NoChange, 4);
  dup.x.col(3) = dup.x.col(0) * 1e3;
  for (Matrix& s : dup.penalties) s.conservativeResizeLike(Matrix::Zero(4, 4));
  const InnerFit fit = ocat_newton_solve(dup, rho).value();
  EXPECT_TRUE(fit.converged);
  EXPECT_LT((fit.eta - ref.eta).cwiseAbs().maxCoeff(), 1e-8);
  EXPECT_TRUE(fit.factor.allFinite());
}

// The jitter is relative to each diagonal entry: none where H factors, and
// where it does not, the factor of D·H·D is D times that of H (D diagonal
// with entries far apart), as for a matrix with no jitter at all.
TEST(OcatNewtonSolve, FactorWithRelativeJitter) {
  Matrix h{{4.0, 2.0, 0.0}, {2.0, 3.0, 1.0}, {0.0, 1.0, 2.0}};
  EXPECT_EQ(factor_with_relative_jitter(h).value(), cholesky_factor(h).value());
  Matrix singular{{1.0, 1.0, 0.0}, {1.0, 1.0, 0.0}, {0.0, 0.0, 2.0}};
  const Vector d{{1e-6, 1e3, 1e8}};
  const Matrix scaled = d.asDiagonal() * singular * d.asDiagonal();
  const Matrix l = factor_with_relative_jitter(singular).value();
  const Matrix ls = factor_with_relative_jitter(scaled).value();
  EXPECT_LT(((l * l.transpose()) - singular).cwiseAbs().maxCoeff(), 1e-8);
  const Matrix expected = d.asDiagonal() * l;
  for (Index i = 0; i < 3; ++i)
    for (Index j = 0; j <= i; ++j) EXPECT_NEAR(ls(i, j), expected(i, j), 1e-12 * std::abs(d[i] * d[j]) + 1e-300);
  // Nothing helps a matrix without a positive diagonal entry.
  EXPECT_FALSE(factor_with_relative_jitter(Matrix::Zero(2, 2)).ok());
}

// Doubling the prior weights and the penalties doubles the whole system, so
// the coefficients do not move.
TEST(OcatNewtonSolve, ScalingWeightsAndPenaltiesTogetherLeavesTheFit) {
  std::mt19937_64 rng(4);
  auto pb = ocat_problem(400, 4, 5, rng, false);
  const Vector rho{{0.0, 0.0}};
  const InnerFit a = ocat_newton_solve(pb, rho).value();
  pb.prior_weights = Vector::Constant(400, 2.0);
  for (auto& s : pb.penalties) s *= 2.0;
  const InnerFit b = ocat_newton_solve(pb, rho).value();
  EXPECT_LT((a.beta - b.beta).cwiseAbs().maxCoeff(), 1e-8);
  EXPECT_NEAR(b.deviance, 2.0 * a.deviance, 1e-9 * a.deviance);
}

TEST(OcatNewtonSolve, StartsAndTheLoopWithoutIterations) {
  std::mt19937_64 rng(9);
  auto pb = ocat_problem(50, 3, 3, rng, false);
  pb.max_iter = 0;
  const InnerFit none = ocat_newton_solve(pb, Vector{{0.0, 0.0}}).value();
  EXPECT_EQ(none.iterations, 0u);
  EXPECT_FALSE(none.converged);
  EXPECT_TRUE(none.beta.isZero());
  EXPECT_EQ(none.eta, pb.family.initial_mu(pb.y));
  pb.eta_start = Vector::Constant(50, 0.25);
  const InnerFit started = ocat_newton_solve(pb, Vector{{0.0, 0.0}}).value();
  EXPECT_EQ(started.eta, *pb.eta_start);
  // A solve without penalties.
  pb.penalties.clear();
  pb.eta_start.reset();
  pb.max_iter = 50;
  EXPECT_TRUE(ocat_newton_solve(pb, Vector(0)).value().converged);
}

TEST(OcatNewtonSolve, StopsWhenInterrupted) {
  std::mt19937_64 rng(2);
  const auto pb = ocat_problem(60, 3, 3, rng, false);
  const InnerFit plain = ocat_newton_solve(pb, Vector{{0.0, 0.0}}).value();
  {
    InterruptScope no([] { return false; }, InterruptScope::Clock::duration::zero());
    EXPECT_EQ(ocat_newton_solve(pb, Vector{{0.0, 0.0}}).value().beta, plain.beta);
  }
  InterruptScope yes([] { return true; }, InterruptScope::Clock::duration::zero());
  auto r = ocat_newton_solve(pb, Vector{{0.0, 0.0}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::Interrupted);
}

}  // namespace
}  // namespace quarn
