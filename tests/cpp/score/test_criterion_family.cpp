// The criterion's per-family weight derivatives: exact η-derivatives of the
// weights (checked by differences), equal to the families' own weights and
// weight derivatives, and, where the criterion relies on it, equal to half the
// second η-derivative of the unit deviance (the curvature of the penalised
// deviance that moves β̂).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <tuple>

#include "score/envelope/criterion_family.hpp"

namespace quarn {
namespace {

// Richardson-extrapolated central difference in η, step 1e-3·max(1, |η|):
// truncation O(h⁴), rounding about 1e-13 relative.
double d_eta(const std::function<double(double)>& f, double eta) {
  const double h = 1e-3 * std::max(1.0, std::abs(eta));
  auto c = [&](double s) { return (f(eta + s) - f(eta - s)) / (2.0 * s); };
  return (4.0 * c(h / 2.0) - c(h)) / 3.0;
}
// Second difference, step 1e-3·max(1, |η|): truncation about 1e-7 relative,
// rounding about 1e-10.
double d2_eta(const std::function<double(double)>& f, double eta) {
  const double h = 1e-3 * std::max(1.0, std::abs(eta));
  return (f(eta + h) - 2.0 * f(eta) + f(eta - h)) / (h * h);
}

void expect_rel(double got, double want, double rel, const char* what) {
  EXPECT_NEAR(got, want, rel * (std::abs(want) + 1e-3)) << what;
}

template <class F>
struct PointsFor;
template <> struct PointsFor<Poisson> { static constexpr double eta[3] = {-1.0, 0.3, 2.0}; static constexpr double y[3] = {0.0, 2.0, 7.0}; };
template <> struct PointsFor<QuasiPoisson> : PointsFor<Poisson> {};
template <> struct PointsFor<Bernoulli> { static constexpr double eta[3] = {-2.0, 0.1, 1.5}; static constexpr double y[3] = {0.0, 1.0, 0.3}; };
template <> struct PointsFor<QuasiBinomial> : PointsFor<Bernoulli> {};
template <> struct PointsFor<GammaInverse> { static constexpr double eta[3] = {0.4, 1.0, 3.0}; static constexpr double y[3] = {0.5, 1.2, 3.0}; };

template <class F>
class CanonicalWeights : public ::testing::Test {};
using CanonicalFamilies = ::testing::Types<Poisson, QuasiPoisson, Bernoulli, QuasiBinomial, GammaInverse>;
TYPED_TEST_SUITE(CanonicalWeights, CanonicalFamilies);

TYPED_TEST(CanonicalWeights, JetIsTheFamilyWeightAndTheDevianceCurvature) {
  using F = TypeParam;
  using T = CriterionFamilyTraits<F>;
  const F f{};
  static_assert(T::curvature == CurvatureRule::Canonical);
  for (int k = 0; k < 3; ++k) {
    const double eta = PointsFor<F>::eta[k];
    const double y = PointsFor<F>::y[k];
    const double mu = f.linkinv(eta);
    const WeightJet jet = T::weight_jet(y, mu);
    const double g1 = f.link_deriv(mu);
    expect_rel(jet.w, 1.0 / (f.variance(mu) * g1 * g1), 1e-14, "w");
    expect_rel(jet.d1, f.working_weight_deriv(mu), 1e-14, "d1 vs family");
    auto w_of = [&](double e) { return T::weight_jet(y, f.linkinv(e)).w; };
    auto d1_of = [&](double e) { return T::weight_jet(y, f.linkinv(e)).d1; };
    expect_rel(jet.d1, d_eta(w_of, eta), 1e-8, "d1 vs differences");
    expect_rel(jet.d2, d_eta(d1_of, eta), 1e-8, "d2 vs differences");
    // Canonical link: the expected weight is half the deviance's curvature in η.
    auto dev_of = [&](double e) { return f.unit_deviance(y, f.linkinv(e)); };
    expect_rel(0.5 * d2_eta(dev_of, eta), jet.w, 1e-5, "canonical curvature");
  }
}

TEST(GammaLogWeights, ObservedWeightIsTheDevianceCurvature) {
  using T = CriterionFamilyTraits<GammaLog>;
  const GammaLog f{};
  for (double eta : {-1.0, 0.2, 1.7})
    for (double y : {0.3, 1.0, 4.0}) {
      auto dev_of = [&](double e) { return f.unit_deviance(y, f.linkinv(e)); };
      expect_rel(T::observed_weight(y, f.linkinv(eta)), 0.5 * d2_eta(dev_of, eta), 1e-5, "observed weight");
      // The expected weight is constant: the score's H does not move with β̂.
      EXPECT_EQ(f.working_weight_deriv(f.linkinv(eta)), 0.0);
    }
}

TEST(InverseGaussianWeights, ObservedJetIsTheDevianceCurvatureAndTheNewtonWeight) {
  using T = CriterionFamilyTraits<InverseGaussian>;
  const InverseGaussian f{};
  for (double eta : {-0.7, 0.0, 0.9})
    for (double y : {0.2, 1.0, 3.5}) {
      const double mu = f.linkinv(eta);
      const WeightJet jet = T::observed_jet(f, y, mu);
      auto dev_of = [&](double e) { return f.unit_deviance(y, f.linkinv(e)); };
      expect_rel(jet.w, 0.5 * d2_eta(dev_of, eta), 1e-5, "observed curvature");
      auto w_of = [&](double e) { return T::observed_jet(f, y, f.linkinv(e)).w; };
      auto d1_of = [&](double e) { return T::observed_jet(f, y, f.linkinv(e)).d1; };
      expect_rel(jet.d1, d_eta(w_of, eta), 1e-8, "d1");
      expect_rel(jet.d2, d_eta(d1_of, eta), 1e-8, "d2");
      // Where α > 0 the inner solve uses the same observed weight.
      const WorkingPoint wp = working_point(f, y, mu, eta, 1.0);
      if (y > mu / 2.0) {
        expect_rel(wp.w, jet.w, 1e-14, "Newton weight");
        EXPECT_EQ(T::newton_weight_deriv(f, y, mu), jet.d1);
      } else {
        EXPECT_LT(jet.w, 0.0);
        EXPECT_EQ(T::newton_weight_deriv(f, y, mu), f.working_weight_deriv(mu));
      }
    }
}

TEST(SaturatedTerms, PoissonBernoulliGammaInverseGaussian) {
  using P = CriterionFamilyTraits<Poisson>;
  using B = CriterionFamilyTraits<Bernoulli>;
  EXPECT_EQ(P::saturated_term(0.0), 0.0);
  EXPECT_EQ(P::saturated_term(1.0), -1.0);
  EXPECT_DOUBLE_EQ(P::saturated_term(2.5), 2.5 * std::log(2.5) - 2.5);
  EXPECT_EQ(P::saturated_term(-1.0), 0.0);
  EXPECT_EQ(B::saturated_term(0.0), 0.0);
  EXPECT_EQ(B::saturated_term(1.0), 0.0);
  EXPECT_DOUBLE_EQ(B::saturated_term(0.5), std::log(0.5));
  EXPECT_DOUBLE_EQ(B::saturated_term(1e-20), B::saturated_term(1e-15));
  EXPECT_DOUBLE_EQ(CriterionFamilyTraits<GammaLog>::saturated_term(0.0), -std::log(1e-300));
  EXPECT_DOUBLE_EQ(CriterionFamilyTraits<InverseGaussian>::saturated_term(2.0), -1.5 * std::log(2.0));
  EXPECT_EQ(CriterionFamilyTraits<QuasiPoisson>::saturated_term(3.0), 0.0);
}

}  // namespace
}  // namespace quarn
