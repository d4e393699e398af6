// The probe screen's estimates of the criterion one smoothing coordinate away
// from an end point, against the criterion's own exact value there: each
// estimate must be within the error it states, on Poisson, Bernoulli, their
// quasi forms (the scale estimated from the penalised deviance) and gamma
// (log and inverse links, its scale solved at each point) fits of three
// smooths (one of them pure noise), weighted and not, through the design's
// row structure and through its plain rows, and on Tweedie fits (log link,
// Fisher weights in the criterion, observed ones in the steps) at three
// powers, with and without prior weights.  The screen must give nothing
// where it has no inner fit of its own end to start from, nor where its
// step leaves the link's domain; whole searches with it end where those
// that fit every probe end.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "design/additive.hpp"
#include "inner/pirls.hpp"
#include "outer/plain_instances.hpp"
#include "outer/probe_screen.hpp"
#include "outer/shape_instances.hpp"
#include "test_instances_support.hpp"

namespace quarn {
namespace {

using test::FamilyKind;

struct ScreenCase {
  std::string name;
  FamilyKind kind;
  bool weighted;
  bool row_structure;
};

Matrix three_covariates(Index n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix x(n, 3);
  for (Index i = 0; i < n; ++i)
    for (Index j = 0; j < 3; ++j) x(i, j) = u(rng);
  return x;
}

// y depends on x₀ (a wave) and x₁ (a line); x₂ is noise.
Vector draw(FamilyKind kind, const Matrix& x, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Vector y(x.rows());
  for (Index i = 0; i < x.rows(); ++i) {
    const double f = test::smooth_truth(x(i, 0)) + 0.6 * x(i, 1);
    if (kind == FamilyKind::Poisson) {
      std::poisson_distribution<int> pd(std::exp(0.5 + 0.8 * f));
      y[i] = pd(rng);
    } else if (kind == FamilyKind::QuasiPoisson) {
      // Counts over-dispersed by a gamma frailty of shape 2.
      std::gamma_distribution<double> frailty(2.0, 0.5);
      std::poisson_distribution<int> pd(std::exp(0.5 + 0.8 * f) * frailty(rng));
      y[i] = pd(rng);
    } else if (kind == FamilyKind::GammaLog) {
      // Shape 2, in units of a few thousand.
      std::gamma_distribution<double> gd(2.0, 1500.0 * std::exp(0.8 * f));
      y[i] = gd(rng);
    } else if (kind == FamilyKind::GammaInverse) {
      // Shape 3, mean 1/η with η between 0.7 and 2.3 (a rate per hour).
      const double mean = 1.0 / (1.2 + 0.5 * f);
      std::gamma_distribution<double> gd(3.0, mean / 3.0);
      y[i] = gd(rng);
    } else {
      y[i] = u(rng) < 1.0 / (1.0 + std::exp(-1.5 * f)) ? 1.0 : 0.0;
    }
  }
  return y;
}

template <class F>
void expect_estimates_within_their_error(const F& family, const ScreenCase& c) {
  std::mt19937_64 rng(2024u + static_cast<unsigned>(c.kind));
  const Index n = 1500;
  const Matrix x = three_covariates(n, rng);
  const Vector y = draw(c.kind, x, rng);
  std::optional<Vector> w;
  if (c.weighted) {
    std::uniform_int_distribution<int> wd(0, 3);
    w = Vector(n);
    for (Index i = 0; i < n; ++i) (*w)[i] = wd(rng);
  }
  const auto design = [&] {
    Design d = build_additive_design({term::Cr{0, 10}, term::Cr{1, 8}, term::Cr{2, 8}}, x).value();
    if (!c.row_structure) d.local_span.reset();
    return d;
  };
  PirlsProblem<F> problem = test::plain_problem(family, design(), y, w);
  PirlsProblem<F> direct = test::plain_problem(family, design(), y, w);
  ASSERT_EQ(problem.local_span != nullptr, c.row_structure);
  PlainPolicy<F> policy(problem, OuterOptions{}, uniform_bounds(3, -30.0, 30.0));

  const Vector end{{0.0, 4.0, 8.0}};
  const double score = std::move(policy.evaluate(end)).expect("end").score;
  policy.begin_probes(end, score);
  int usable = 0;
  for (Index j = 0; j < 3; ++j) {
    for (const double move : {-4.0, -1.0, 1.0, 4.0, 8.0}) {
      Vector probe = end;
      probe[j] += move;
      SCOPED_TRACE(testing::Message() << "coordinate " << j << ", move " << move);
      const std::optional<ProbeEstimate> estimate = policy.estimate_probe(probe);
      ASSERT_TRUE(estimate);
      const double exact = std::move(envelope_score_grad_hess(direct, probe, HessianForm::Search)).expect("probe").score;
      // The estimate's error is stated from the terms it leaves out; the
      // exact score itself carries the inner fit's convergence tolerance.
      EXPECT_LE(std::abs(estimate->value - exact), estimate->error + 1e-6 * (1.0 + std::abs(exact)))
          << "estimate " << estimate->value << " ± " << estimate->error << ", exact " << exact;
      EXPECT_GE(estimate->error, 0.0);
      // A screen that settles nothing is of no use: probes that rise a nat
      // or more must mostly be settled by their estimates.
      if (exact - score > 1.0 && estimate->error < 0.25 * (estimate->value - score)) ++usable;
    }
  }
  EXPECT_GE(usable, 4);

  // Built from a fit of its own, without the criterion's leverages, the
  // screen gives the same estimates (the two fits agree to the inner
  // solve's tolerance).
  const InnerFit fit =
      std::move(pirls_fit(direct, assemble_penalty(direct.penalties, end, direct.x.cols()))).expect("fit at the end");
  std::optional<ProbeScreen<F>> own = ProbeScreen<F>::build(direct, end, fit, score);
  ASSERT_TRUE(own);
  for (Index j = 0; j < 3; ++j) {
    Vector probe = end;
    probe[j] -= 4.0;
    const std::optional<ProbeEstimate> a = own->estimate(direct, probe);
    const std::optional<ProbeEstimate> b = policy.estimate_probe(probe);
    ASSERT_TRUE(a && b);
    EXPECT_NEAR(a->value, b->value, 1e-6 * (1.0 + std::abs(b->value))) << j;
    EXPECT_NEAR(a->error, b->error, 1e-6 * (1.0 + std::abs(b->value))) << j;
  }

  // No estimate at the end itself, nor where two coordinates move.
  EXPECT_FALSE(policy.estimate_probe(end));
  EXPECT_FALSE(policy.estimate_probe(Vector{{1.0, 5.0, 8.0}}));
}

TEST(ProbeScreen, EstimatesAreWithinTheirStatedError) {
  for (const ScreenCase& c : {ScreenCase{"poisson", FamilyKind::Poisson, false, true},
                              ScreenCase{"poisson, weighted, plain rows", FamilyKind::Poisson, true, false},
                              ScreenCase{"bernoulli", FamilyKind::Bernoulli, false, false},
                              ScreenCase{"bernoulli, weighted", FamilyKind::Bernoulli, true, true},
                              ScreenCase{"gamma", FamilyKind::GammaLog, false, true},
                              ScreenCase{"gamma, weighted, plain rows", FamilyKind::GammaLog, true, false},
                              ScreenCase{"quasi-poisson", FamilyKind::QuasiPoisson, false, true},
                              ScreenCase{"quasi-poisson, weighted, plain rows", FamilyKind::QuasiPoisson, true, false},
                              ScreenCase{"quasi-binomial, weighted", FamilyKind::QuasiBinomial, true, true},
                              ScreenCase{"gamma, inverse link", FamilyKind::GammaInverse, false, true},
                              ScreenCase{"gamma, inverse link, weighted, plain rows", FamilyKind::GammaInverse, true,
                                         false}}) {
    SCOPED_TRACE(c.name);
    if (c.kind == FamilyKind::Poisson) {
      expect_estimates_within_their_error(poisson_log(), c);
    } else if (c.kind == FamilyKind::GammaLog) {
      expect_estimates_within_their_error(gamma_log(), c);
    } else if (c.kind == FamilyKind::GammaInverse) {
      expect_estimates_within_their_error(gamma_inverse(), c);
    } else if (c.kind == FamilyKind::QuasiPoisson) {
      expect_estimates_within_their_error(quasipoisson_log(), c);
    } else if (c.kind == FamilyKind::QuasiBinomial) {
      expect_estimates_within_their_error(quasibinomial_logit(), c);
    } else {
      expect_estimates_within_their_error(bernoulli_logit(), c);
    }
  }
}

// The weights' move over a block of rows: Σ w̃ᵢhᵢ over every row, and the
// largest shares by which a positive weight rose or fell (a zero weight adds
// no share, a NaN one passes over the largest, subnormal weights are shares
// like any others), raised from what earlier blocks found and never
// lowered; nineteen rows reach two full lanes and a tail.  The values are
// exact in binary.
TEST(ProbeScreenRows, WeightShiftTakesTheSharesOfPositiveWeights) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double tiny = 1e-310;
  struct Case {
    std::string name;
    std::vector<double> w, w_t, h;
    probe_screen_detail::WeightShift before, want;
  };
  std::vector<double> many_w(19, 1.0), many_t(19, 1.0), many_h(19, 0.5);
  many_t[5] = 1.25;
  many_t[18] = 0.125;  // in the tail
  const std::vector<Case> cases = {
      {"rise and fall", {2.0, 4.0, 0.5}, {3.0, 3.0, 0.5}, {1.0, 2.0, 4.0}, {}, {11.0, 0.5, 0.25}},
      {"zero weight", {0.0, 1.0}, {5.0, 1.5}, {0.25, 2.0}, {}, {4.25, 0.5, 0.0}},
      {"NaN weight", {1.0, 1.0}, {nan, 0.75}, {1.0, 1.0}, {}, {nan, 0.25, 0.25}},
      {"earlier blocks", {1.0}, {1.5}, {1.0}, {1.0, 0.75, 0.625}, {2.5, 0.75, 0.625}},
      {"lanes and tail", many_w, many_t, many_h, {}, {9.1875, 0.875, 0.875}},
      {"subnormal weights", {tiny, tiny, 4.0 * tiny}, {2.0 * tiny, tiny, tiny}, {0.0, 0.0, 0.0}, {}, {0.0, 1.0, 0.75}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe_screen_detail::WeightShift got = c.before;
    probe_screen_detail::weight_shift(c.w_t.data(), c.w.data(), c.h.data(), static_cast<Index>(c.w.size()), got);
    if (std::isnan(c.want.weighted)) {
      EXPECT_TRUE(std::isnan(got.weighted));
    } else {
      EXPECT_EQ(got.weighted, c.want.weighted);
    }
    EXPECT_EQ(got.moved, c.want.moved);
    EXPECT_EQ(got.fell, c.want.fell);
  }
}

// Gamma responses under the inverse link whose rate drops to 0.05 for
// x₀ < 0.15 (means of 20 beside means near 1), the end heavily smoothed: a
// probe much lighter in x₀'s smooth takes a Newton step in η from the
// smoothed rate there, and for ½d = yη − log η + const that step overshoots
// to 2η − yη² < 0 wherever yη > 2: below zero, where the deviance has no
// value.  Those probes get no estimate (the inner fit there keeps η > 0 and
// scores them); every probe that gets one is within its stated error.
TEST(ProbeScreen, InverseLinkStepsThatLeaveTheDomainGiveNothing) {
  std::mt19937_64 rng(77u);
  const Index n = 800;
  const Matrix x = three_covariates(n, rng);
  Vector y(n);
  for (Index i = 0; i < n; ++i) {
    const double rate = x(i, 0) < 0.15 ? 0.05 : 1.2 + 0.5 * (test::smooth_truth(x(i, 0)) + 0.6 * x(i, 1));
    y[i] = std::gamma_distribution<double>(3.0, 1.0 / (3.0 * rate))(rng);
  }
  const auto design = [&] { return build_additive_design({term::Cr{0, 10}, term::Cr{1, 8}, term::Cr{2, 8}}, x).value(); };
  PirlsProblem<GammaInverse> problem = test::plain_problem(gamma_inverse(), design(), y);
  PirlsProblem<GammaInverse> direct = test::plain_problem(gamma_inverse(), design(), y);
  PlainPolicy<GammaInverse> policy(problem, OuterOptions{}, uniform_bounds(3, -30.0, 30.0));
  const Vector end{{10.0, 10.0, 10.0}};
  const double score = std::move(policy.evaluate(end)).expect("end").score;
  policy.begin_probes(end, score);
  int none = 0;
  int some = 0;
  for (const double move : {-2.0, -6.0, -10.0, -14.0, -18.0}) {
    Vector probe = end;
    probe[0] += move;
    SCOPED_TRACE(testing::Message() << "move " << move);
    const double exact = std::move(envelope_score_grad_hess(direct, probe, HessianForm::Search)).expect("probe").score;
    const std::optional<ProbeEstimate> estimate = policy.estimate_probe(probe);
    if (!estimate) {
      ++none;
      continue;
    }
    ++some;
    EXPECT_LE(std::abs(estimate->value - exact), estimate->error + 1e-6 * (1.0 + std::abs(exact)));
  }
  EXPECT_GE(none, 1);
  EXPECT_GE(some, 1);
}

TEST(ProbeScreen, GivesNothingWithoutTheEndsOwnInnerFit) {
  std::mt19937_64 rng(9u);
  const Matrix x = three_covariates(600, rng);
  const Vector y = draw(FamilyKind::Poisson, x, rng);
  PirlsProblem<Poisson> problem = test::plain_problem(
      poisson_log(), build_additive_design({term::Cr{0, 10}, term::Cr{1, 8}, term::Cr{2, 8}}, x).value(), y);
  PlainPolicy<Poisson> policy(problem, OuterOptions{}, uniform_bounds(3, -30.0, 30.0));
  const Vector end{{0.0, 4.0, 8.0}};
  const Vector probe{{0.0, 8.0, 8.0}};
  // Never evaluated.
  policy.begin_probes(end, 0.0);
  EXPECT_FALSE(policy.estimate_probe(probe));
  // Evaluated elsewhere, then a trial fit: the policy holds no fit at `end`.
  const double score = std::move(policy.evaluate(end)).expect("end").score;
  (void)std::move(policy.trial_score(Vector{{1.0, 1.0, 1.0}})).expect("trial");
  policy.begin_probes(end, score);
  EXPECT_FALSE(policy.estimate_probe(probe));
  // Evaluated at `end`: estimates again.
  (void)std::move(policy.evaluate(end)).expect("end again");
  policy.begin_probes(end, score);
  EXPECT_TRUE(policy.estimate_probe(probe));
}

// ---- Tweedie ---------------------------------------------------------------

// Compound Poisson–gamma responses of mean μ = exp(wave(x₀) + 0.6·x₁), power
// p and dispersion φ (x₂ is noise), times `unit` (the response's units).
Vector draw_tweedie(const Matrix& x, double p, double phi, double unit, std::mt19937_64& rng) {
  Vector y(x.rows());
  for (Index i = 0; i < x.rows(); ++i) {
    const double mu = std::exp(0.3 + 0.8 * (test::smooth_truth(x(i, 0)) + 0.6 * x(i, 1)));
    const int count = std::poisson_distribution<int>(std::pow(mu, 2.0 - p) / (phi * (2.0 - p)))(rng);
    const double shape = (2.0 - p) / (p - 1.0);
    const double scale = phi * (p - 1.0) * std::pow(mu, p - 1.0);
    y[i] = count > 0 ? unit * std::gamma_distribution<double>(count * shape, scale)(rng) : 0.0;
  }
  return y;
}

struct TweedieScreenCase {
  std::string name;
  double p;
  bool weighted;
  bool profile_p;  // the power estimated (θ = [ρ, ln φ, p transform]) or fixed (θ = [ρ, ln φ])
};

ShapeAwareProblem<Tweedie> tweedie_problem(const Matrix& x, const Vector& y, const std::optional<Vector>& w,
                                           const TweedieScreenCase& c) {
  Design d = build_additive_design({term::Cr{0, 10}, term::Cr{1, 8}, term::Cr{2, 8}}, x).value();
  return shape_problem(d, y, w, tweedie_log(c.p, 1.0, c.profile_p), 1e-9);
}

// The rise of every estimate over the end's score and its stated error, for
// the moves of each coordinate, on the case's data with responses in `unit`s
// and smoothing parameters shifted by (2 − p)·ln unit (the criterion's own
// rescaling: the deviance and Fisher weights scale by unit^(2−p), φ with them).
struct TweedieEstimates {
  std::vector<double> rise, error;
};

TweedieEstimates expect_tweedie_estimates_within_their_error(const TweedieScreenCase& c, double unit) {
  std::mt19937_64 rng(77u + static_cast<unsigned>(100.0 * c.p) + (c.weighted ? 1u : 0u));
  const Index n = 1500;
  const Matrix x = three_covariates(n, rng);
  const double phi = 1.5;
  const Vector y = draw_tweedie(x, c.p, phi, unit, rng);
  std::optional<Vector> w;
  if (c.weighted) {
    // Prior weights multiply each observation's deviance (and its Fisher
    // and observed weights): 0, ½, 1, …, 2½, zeros dropping rows.
    w = Vector(n);
    for (Index i = 0; i < n; ++i) (*w)[i] = 0.5 * std::uniform_int_distribution<int>(0, 5)(rng);
  }
  ShapeAwareProblem<Tweedie> problem = tweedie_problem(x, y, w, c);
  ShapeAwareProblem<Tweedie> direct = tweedie_problem(x, y, w, c);
  ShapeCriterion<Tweedie> criterion(problem);
  ShapeCriterion<Tweedie> exact_criterion(direct);

  const double shift = (2.0 - c.p) * std::log(unit);
  const Index m = 3;
  Vector end(c.profile_p ? m + 2 : m + 1);
  end.head(m) = Vector{{0.0 + shift, 4.0 + shift, 8.0 + shift}};
  end[m] = std::log(phi) + shift;
  if (c.profile_p) end[m + 1] = std::log((c.p - 1.0) / (2.0 - c.p));
  const double score = std::move(criterion.evaluate(end)).expect("end").score;
  (void)std::move(exact_criterion.evaluate(end)).expect("end");
  criterion.begin_probes(end, score);
  // The estimate at a probe, checked against the exact score there; counts
  // in `usable` where it would settle the probe (a rise of a nat or more,
  // with an error below a quarter of it).
  const auto check = [&](const Vector& probe, int& usable) -> std::optional<ProbeEstimate> {
    const FitStatsSnapshot before = problem.stats;
    const std::optional<ProbeEstimate> estimate = criterion.estimate_probe(probe);
    EXPECT_EQ(problem.stats, before) << "an estimate runs no inner fit";
    if (!estimate) {
      ADD_FAILURE() << "no estimate";
      return std::nullopt;
    }
    const double exact = std::move(exact_criterion.trial_score(probe)).expect("probe");
    // The exact score carries the inner fit's convergence tolerance (a
    // relative change of 1e-9 in the deviance, which enters divided by φ).
    EXPECT_LE(std::abs(estimate->value - exact), estimate->error + 1e-6 * (1.0 + std::abs(exact)))
        << "estimate " << estimate->value << " ± " << estimate->error << ", exact " << exact;
    EXPECT_GE(estimate->error, 0.0);
    if (exact - score > 1.0 && estimate->error < 0.25 * (estimate->value - score)) ++usable;
    return estimate;
  };
  TweedieEstimates out;
  int usable = 0;
  for (Index j = 0; j < m; ++j) {
    for (const double move : {-4.0, -1.0, 1.0, 4.0, 8.0}) {
      Vector probe = end;
      probe[j] += move;
      SCOPED_TRACE(testing::Message() << "coordinate " << j << ", move " << move);
      if (const std::optional<ProbeEstimate> estimate = check(probe, usable)) {
        out.rise.push_back(estimate->value - score);
        out.error.push_back(estimate->error);
      }
    }
  }
  EXPECT_GE(usable, 4);

  // Points that move the shape entries alone, ρ kept (the second look's
  // points in the power's other basins): φ by −1 … 1 in ln φ, and with the
  // power estimated its transform at the ends and the middle of its range.
  // Each estimate lies within its stated error of the exact score, and the
  // far powers, which score far above the end, are settled by it.
  std::vector<double> transforms{end.size() > m + 1 ? end[m + 1] : 0.0};
  if (c.profile_p) {
    const TweedieTransformRange range = tweedie_p_transform_range();
    transforms = {range.lower, 0.0, end[m + 1], range.upper};
  }
  int shape_usable = 0;
  for (const double transform : transforms) {
    for (const double phi_move : {-1.0, 0.0, 0.5, 1.0}) {
      Vector probe = end;
      probe[m] += phi_move;
      if (c.profile_p) probe[m + 1] = transform;
      if (probe == end) continue;
      SCOPED_TRACE(testing::Message() << "shape probe: ln phi moved by " << phi_move << ", transform " << transform);
      (void)check(probe, shape_usable);
    }
  }
  EXPECT_GE(shape_usable, c.profile_p ? 6 : 2);

  // A point that moves a shape entry too, or two smoothing coordinates, has
  // no estimate.
  Vector shape_moved = end;
  shape_moved[0] += 4.0;
  shape_moved[m] += 0.5;
  EXPECT_FALSE(criterion.estimate_probe(shape_moved));
  Vector two = end;
  two[0] += 1.0;
  two[1] += 1.0;
  EXPECT_FALSE(criterion.estimate_probe(two));
  EXPECT_FALSE(criterion.estimate_probe(end));
  return out;
}

TEST(ProbeScreen, TweedieEstimatesAreWithinTheirStatedError) {
  for (const TweedieScreenCase& c : {TweedieScreenCase{"p 1.2", 1.2, false, true},
                                     TweedieScreenCase{"p 1.5, weighted", 1.5, true, true},
                                     TweedieScreenCase{"p 1.5, power fixed", 1.5, false, false},
                                     TweedieScreenCase{"p 1.8", 1.8, false, true},
                                     TweedieScreenCase{"p 1.8, weighted", 1.8, true, true}}) {
    SCOPED_TRACE(c.name);
    (void)expect_tweedie_estimates_within_their_error(c, 1.0);
  }
}

// The responses in other units, with φ and λ in the matching units, are the
// same model: the estimates' rises and errors must not move with the units
// (beyond what the two inner fits' convergence tolerances let differ).
TEST(ProbeScreen, TweedieEstimatesDoNotDependOnTheResponsesUnits) {
  const TweedieScreenCase c{"p 1.5, weighted", 1.5, true, true};
  const TweedieEstimates a = expect_tweedie_estimates_within_their_error(c, 1.0);
  const TweedieEstimates b = expect_tweedie_estimates_within_their_error(c, 1e3);
  ASSERT_EQ(a.rise.size(), b.rise.size());
  for (std::size_t i = 0; i < a.rise.size(); ++i) {
    EXPECT_NEAR(a.rise[i], b.rise[i], 1e-5 * (1.0 + std::abs(a.rise[i]))) << i;
    EXPECT_NEAR(a.error[i], b.error[i], 1e-5 * (1.0 + std::abs(a.rise[i]))) << i;
  }
}

// Without the end's own inner fit (the last evaluation was elsewhere and no
// trial was scored there), the Tweedie criterion gives no estimate.
TEST(ProbeScreen, TweedieGivesNothingWithoutTheEndsInnerFit) {
  std::mt19937_64 rng(5u);
  const Matrix x = three_covariates(600, rng);
  const TweedieScreenCase c{"p 1.5", 1.5, false, true};
  const Vector y = draw_tweedie(x, c.p, 1.0, 1.0, rng);
  ShapeAwareProblem<Tweedie> problem = tweedie_problem(x, y, std::nullopt, c);
  ShapeCriterion<Tweedie> criterion(problem);
  const Vector end{{0.0, 4.0, 8.0, 0.0, 0.0}};
  const Vector probe{{0.0, 8.0, 8.0, 0.0, 0.0}};
  criterion.begin_probes(end, 0.0);
  EXPECT_FALSE(criterion.estimate_probe(probe));
  const double score = std::move(criterion.evaluate(end)).expect("end").score;
  (void)std::move(criterion.evaluate(Vector{{1.0, 1.0, 1.0, 0.0, 0.0}})).expect("elsewhere");
  criterion.begin_probes(end, score);
  EXPECT_FALSE(criterion.estimate_probe(probe));
  // A trial at the end holds its fit: estimates again.
  (void)std::move(criterion.trial_score(end)).expect("trial at the end");
  criterion.begin_probes(end, score);
  EXPECT_TRUE(criterion.estimate_probe(probe));
}

// Row i of five covariates in natural units: an hour of the day, a distance
// in metres, a year, a temperature and a tiny width.  Returns the signal on
// the link scale, a daily wave in the hour and a straight line in the
// distance; the other three are noise.
double natural_units_row(Matrix& x, Index i, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double hour = 24.0 * u(rng);
  const double metres = 100.0 + 2900.0 * u(rng);
  x(i, 0) = hour;
  x(i, 1) = metres;
  x(i, 2) = 1990.0 + 30.0 * u(rng);
  x(i, 3) = -40.0 + 80.0 * u(rng);
  x(i, 4) = 1e-3 * u(rng);
  return 0.5 * std::sin(2.0 * std::numbers::pi * hour / 24.0) + 0.8 * metres / 3000.0;
}

// The Tweedie criterion as it scored before it kept fits or screened
// probes: every full evaluation and every trial runs an inner fit of its own
// (a trial from, and leaving, the cached predictor of the last evaluation).
class OwnFitTweedieCriterion {
 public:
  explicit OwnFitTweedieCriterion(ShapeAwareProblem<Tweedie>& problem) : problem_(problem) {}
  Result<ScoreGradHess> evaluate(const Vector& theta) { return shape_aware_score_grad_hess(problem_, theta); }
  Result<double> trial_score(const Vector& theta) {
    std::optional<Vector> cache = problem_.cached_eta.read();
    Result<double> score = score_at_theta(problem_, theta);
    if (cache) problem_.cached_eta.write(std::move(*cache));
    return score;
  }
  std::optional<Vector> save_trial_state() const { return problem_.cached_eta.read(); }
  void restore_trial_state(const std::optional<Vector>& eta) {
    if (eta) problem_.cached_eta.write(*eta);
  }
  FitStatsSnapshot& stats() { return problem_.stats; }

 private:
  ShapeAwareProblem<Tweedie>& problem_;
};

// Whole searches with the power estimated on simulated data with covariates
// in their natural units (hours, metres, a year), one wiggly smooth, one
// straight line and noise smooths, the response in currency units: the
// search with the screen and the kept fits ends on the same point with the
// same score as the one that fits every probe, and the second look spends
// fewer inner fits.  The screen only skips probes that cannot gain, so the
// ends agree exactly: every fit that decides them is the same fit.
TEST(ProbeScreen, TweedieSearchEndsWhereItEndsWithoutTheScreen) {
  struct SearchCase {
    unsigned seed;
    Index n;
    double p;
    bool weighted;
  };
  u64 fits_with = 0;
  u64 fits_without = 0;
  for (const SearchCase& c : {SearchCase{11u, 1000, 1.5, false}, SearchCase{12u, 3000, 1.3, true},
                              SearchCase{13u, 3000, 1.7, false}}) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed);
    std::mt19937_64 rng(c.seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const Index terms = 5;
    Matrix x(c.n, terms);
    Vector y(c.n);
    const double phi = 2.0;
    for (Index i = 0; i < c.n; ++i) {
      const double mu = 120.0 * std::exp(natural_units_row(x, i, rng));
      // Compound Poisson–gamma in units of 120 (the mean's scale), times 120.
      const double m1 = mu / 120.0;
      const int count = std::poisson_distribution<int>(std::pow(m1, 2.0 - c.p) / (phi * (2.0 - c.p)))(rng);
      const double shape = (2.0 - c.p) / (c.p - 1.0);
      y[i] = count > 0 ? 120.0 * std::gamma_distribution<double>(count * shape, phi * (c.p - 1.0) *
                                                                                    std::pow(m1, c.p - 1.0))(rng)
                       : 0.0;
    }
    std::optional<Vector> w;
    if (c.weighted) {
      w = Vector(c.n);
      for (Index i = 0; i < c.n; ++i) (*w)[i] = 0.5 + 2.0 * u(rng);
    }
    // The fit path's units: the response over its mean.
    const Vector y_unit = y / y.mean();
    const auto problem = [&] {
      std::vector<TermSpec> spec;
      for (Index j = 0; j < terms; ++j) spec.push_back(term::Cr{static_cast<u64>(j), 10});
      Design d = build_additive_design(spec, x).value();
      return shape_problem(d, y_unit, w, tweedie_log(1.5, 1.0, true), 1e-9);
    };
    ShapeAwareProblem<Tweedie> screened = problem();
    ShapeAwareProblem<Tweedie> unscreened = problem();
    const OuterOptions options = std::move(resolve_outer_plan(OuterToleranceDefaults{5e-7, 1e-7}, false, "tweedie"))
                                     .expect("options")
                                     .options;
    const Vector theta0 = Vector::Zero(terms + 2);
    ShapeCriterion<Tweedie> with(screened);
    OwnFitTweedieCriterion without(unscreened);
    const OuterResult a = std::move(shape_search(with, options, shape_search_geometry(ShapeSearchPath::TweedieProfileP,
                                                                                      terms, 2),
                                                 theta0, terms))
                              .expect("screened search");
    const OuterResult b =
        std::move(shape_search(without, options, shape_search_geometry(ShapeSearchPath::TweedieProfileP, terms, 2),
                               theta0, terms))
            .expect("search fitting every probe");
    EXPECT_EQ(a.score, b.score);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.converged, b.converged);
    EXPECT_EQ(a.iterations, b.iterations);
    EXPECT_LE(screened.stats.inner_pirls_calls, unscreened.stats.inner_pirls_calls);
    fits_with += screened.stats.inner_pirls_calls;
    fits_without += unscreened.stats.inner_pirls_calls;
  }
  EXPECT_LT(fits_with, fits_without);
}

// The plain policy without its probe screen: every probe of the second look
// is fitted.
template <PirlsFamily F>
class UnscreenedPlainPolicy {
 public:
  explicit UnscreenedPlainPolicy(PlainPolicy<F>& inner) : inner_(inner) {}
  Result<ScoreGradHess> evaluate(const Vector& rho) { return inner_.evaluate(rho); }
  Result<double> trial_score(const Vector& rho) { return inner_.trial_score(rho); }
  FitStatsSnapshot& stats() { return inner_.stats(); }
  const OuterOptions& options() const { return inner_.options(); }
  std::span<const Bound> bounds() const { return inner_.bounds(); }
  const std::optional<Vector>& step_caps() const { return inner_.step_caps(); }
  std::optional<Vector> safer_start(const Vector& rho0, unsigned attempt) const {
    return inner_.safer_start(rho0, attempt);
  }

 private:
  PlainPolicy<F>& inner_;
};

// Whole searches of the families screened with a scale solved or estimated
// from the penalised deviance (gamma with the inverse link, quasi-Poisson,
// quasi-binomial), on covariates in natural units (hours, metres, a year, a
// temperature, a tiny width) with one wiggly smooth, one straight line and
// three noise smooths: the screened search ends on the point and score of
// the one that fits every probe, and fits fewer.
template <class F>
void expect_screened_search_ends_alike(const F& family, FamilyKind kind, unsigned seed, u64& fits_with,
                                       u64& fits_without) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const Index n = 2000;
  const Index terms = 5;
  Matrix x(n, terms);
  Vector y(n);
  for (Index i = 0; i < n; ++i) {
    const double f = natural_units_row(x, i, rng);
    if (kind == FamilyKind::GammaInverse) {
      // Waiting times in minutes, at a rate per minute of (1 + f)/30.
      const double mean = 30.0 / (1.0 + f);
      y[i] = std::gamma_distribution<double>(2.0, mean / 2.0)(rng);
    } else if (kind == FamilyKind::QuasiPoisson) {
      std::gamma_distribution<double> frailty(2.0, 0.5);
      y[i] = std::poisson_distribution<int>(3.0 * std::exp(f) * frailty(rng))(rng);
    } else {
      y[i] = u(rng) < 1.0 / (1.0 + std::exp(-(2.0 * f - 1.0))) ? 1.0 : 0.0;
    }
  }
  const auto problem = [&] {
    std::vector<TermSpec> spec;
    for (Index j = 0; j < terms; ++j) spec.push_back(term::Cr{static_cast<u64>(j), 10});
    return test::plain_problem(family, build_additive_design(spec, x).value(), y);
  };
  PirlsProblem<F> screened = problem();
  PirlsProblem<F> unscreened = problem();
  PlainPolicy<F> with(screened, OuterOptions{}, uniform_bounds(terms, -30.0, 30.0));
  PlainPolicy<F> inner(unscreened, OuterOptions{}, uniform_bounds(terms, -30.0, 30.0));
  UnscreenedPlainPolicy<F> without(inner);
  const OuterResult a = std::move(outer_search(with, Vector::Zero(terms), terms)).expect("screened search");
  const OuterResult b =
      std::move(outer_search(without, Vector::Zero(terms), terms)).expect("search fitting every probe");
  EXPECT_EQ(a.score, b.score);
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.converged, b.converged);
  EXPECT_LE(screened.stats.inner_pirls_calls, unscreened.stats.inner_pirls_calls);
  fits_with += screened.stats.inner_pirls_calls;
  fits_without += unscreened.stats.inner_pirls_calls;
}

TEST(ProbeScreen, SolvedAndEstimatedScaleSearchesEndWhereTheyEndWithoutTheScreen) {
  u64 fits_with = 0;
  u64 fits_without = 0;
  for (const unsigned seed : {21u, 22u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    {
      SCOPED_TRACE("gamma, inverse link");
      expect_screened_search_ends_alike(gamma_inverse(), FamilyKind::GammaInverse, seed, fits_with, fits_without);
    }
    {
      SCOPED_TRACE("quasi-poisson");
      expect_screened_search_ends_alike(quasipoisson_log(), FamilyKind::QuasiPoisson, seed, fits_with, fits_without);
    }
    {
      SCOPED_TRACE("quasi-binomial");
      expect_screened_search_ends_alike(quasibinomial_logit(), FamilyKind::QuasiBinomial, seed, fits_with,
                                        fits_without);
    }
  }
  EXPECT_LT(fits_with, fits_without);
}

}  // namespace
}  // namespace quarn
