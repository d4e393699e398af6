// The fit entries of the Gaussian and plain families: input checks in their
// fixed order with their exact messages, and the hand-over to the fit paths.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "design/single_smooth.hpp"
#include "fit/entries.hpp"
#include "fit/input_checks.hpp"
#include "outer/gaussian_instance.hpp"
#include "outer/overrides.hpp"
#include "outer/plain_instances.hpp"
#include "outer/test_instances_support.hpp"

namespace quarn {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Vector vec(std::vector<double> v) { return Eigen::Map<const Vector>(v.data(), static_cast<Index>(v.size())); }

// A cr design over `n` distinct covariate values.
Design design_of(Index n) {
  Matrix x(n, 1);
  for (Index i = 0; i < n; ++i) x(i, 0) = static_cast<double>(i) / static_cast<double>(n);
  return test::cr_design(x, 4);
}

struct RefusalCase {
  const char* name;
  PlainFamilyValue family;
  Index n;  // rows of the design
  std::vector<double> y;
  std::optional<std::vector<double>> weights;
  const char* message;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, NameTheFamilyTheValueAndTheRow) {
  const RefusalCase& rc = GetParam();
  std::optional<Vector> w;
  if (rc.weights) w = vec(*rc.weights);
  auto r = fit_family(rc.family, design_of(rc.n), static_cast<u64>(rc.n), vec(rc.y), std::move(w));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::InvalidParameter);
  EXPECT_EQ(r.error().message(), rc.message);
}

const std::vector<double> kTen = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
const std::vector<double> kNine = {1, 2, -3, 4, 5, 6, 7, 8, 9};

std::vector<double> ten_with(Index row, double value, std::vector<double> base = kTen) {
  base[static_cast<std::size_t>(row)] = value;
  return base;
}

const RefusalCase kRefusals[] = {
    // Lengths first, y before the weights, whatever else is wrong.
    {"y length", Poisson{}, 10, kNine, std::nullopt,
     "y must have one value per row of x; got 9 values of y for the 10 rows of x"},
    {"y length before weights", Poisson{}, 10, kNine, std::vector<double>(3, -1.0),
     "y must have one value per row of x; got 9 values of y for the 10 rows of x"},
    {"weights length", Gaussian{}, 10, kTen, std::vector<double>(8, 1.0),
     "weights must have one value per row of x; got 8 weights for the 10 rows of x"},
    // The family rules, first failing row.
    {"Poisson negative", Poisson{}, 4, {0, 1, -1, -2}, std::nullopt, "Poisson requires y ≥ 0; got y=-1 at row 2"},
    {"QuasiPoisson negative", QuasiPoisson{}, 4, {0, -0.5, 1, 2}, std::nullopt,
     "QuasiPoisson requires y ≥ 0; got y=-0.5 at row 1"},
    {"Gamma inverse zero", GammaInverse{}, 4, {0, 1, 2, 3}, std::nullopt, "Gamma requires y > 0; got y=0 at row 0"},
    {"Gamma log zero", GammaLog{}, 4, {0, 1, 2, 3}, std::nullopt, "Gamma requires y > 0; got y=0 at row 0"},
    {"InverseGaussian negative", InverseGaussian{}, 4, {1, 2, -0.25, 3}, std::nullopt,
     "InverseGaussian requires y > 0; got y=-0.25 at row 2"},
    {"Bernoulli above one", Bernoulli{}, 4, {0, 1.5, 0, 1}, std::nullopt,
     "Bernoulli requires y in [0, 1]; got y=1.5 at row 1; binomial data with several trials are passed as "
     "proportions (successes / trials) with the trials as prior weights"},
    {"Bernoulli NaN", Bernoulli{}, 4, {kNaN, 1, 0, 1}, std::nullopt,
     "Bernoulli requires y in [0, 1]; got y=NaN at row 0"},
    {"QuasiBinomial below zero", QuasiBinomial{}, 4, {0.5, 0.25, -0.125, 1}, std::nullopt,
     "QuasiBinomial requires y in [0, 1]; got y=-0.125 at row 2"},
    // The rule is tested before finiteness at each row.
    {"InverseGaussian -inf", InverseGaussian{}, 4, {1, 2, -kInf, 3}, std::nullopt,
     "InverseGaussian requires y > 0; got y=-inf at row 2"},
    {"Bernoulli inf", Bernoulli{}, 4, {0, 1, kInf, 1}, std::nullopt, "Bernoulli requires y in [0, 1]; got y=inf at row 2"},
    // Responses the rules let through but no fit can use.
    {"Poisson NaN", Poisson{}, 4, {0, kNaN, 1, 2}, std::nullopt, "Poisson requires finite y; got y=NaN at row 1"},
    {"Gamma inf", GammaLog{}, 4, {1, 2, 3, kInf}, std::nullopt, "Gamma requires finite y; got y=inf at row 3"},
    {"Gaussian NaN", Gaussian{}, 4, {-1, 2, kNaN, 3}, std::nullopt, "Gaussian requires finite y; got y=NaN at row 2"},
    {"Gaussian -inf", Gaussian{}, 4, {-kInf, 2, 1, 3}, std::nullopt, "Gaussian requires finite y; got y=-inf at row 0"},
    // Prior weights: negative or not finite, after the response.
    {"negative weight", Poisson{}, 10, kTen, ten_with(3, -1.0, std::vector<double>(10, 1.0)),
     "Poisson requires finite prior weights ≥ 0; got weight=-1 at row 3"},
    {"NaN weight", Gaussian{}, 10, kTen, ten_with(0, kNaN, std::vector<double>(10, 1.0)),
     "Gaussian requires finite prior weights ≥ 0; got weight=NaN at row 0"},
    {"infinite weight", QuasiBinomial{}, 10, std::vector<double>(10, 0.5), ten_with(9, kInf, std::vector<double>(10, 1.0)),
     "QuasiBinomial requires finite prior weights ≥ 0; got weight=inf at row 9"},
    {"response before weights", GammaInverse{}, 10, ten_with(5, -2.0), ten_with(1, -1.0, std::vector<double>(10, 1.0)),
     "Gamma requires y > 0; got y=-2 at row 5"},
    // Nothing left to fit, after every value check.
    {"no rows", Poisson{}, 0, {}, std::nullopt, "Poisson needs at least one observation; got n=0"},
    {"no rows with weights", Gaussian{}, 0, {}, std::vector<double>{}, "Gaussian needs at least one observation; got n=0"},
    {"all weights zero", Gaussian{}, 10, kTen, std::vector<double>(10, 0.0),
     "Gaussian needs a positive prior weight; all 10 prior weights are 0"},
    {"zero weights after the response", Bernoulli{}, 4, {0, 1, 2, 1}, std::vector<double>(4, 0.0),
     "Bernoulli requires y in [0, 1]; got y=2 at row 2; binomial data with several trials are passed as "
     "proportions (successes / trials) with the trials as prior weights"},
};

INSTANTIATE_TEST_SUITE_P(Table, Refusals, ::testing::ValuesIn(kRefusals), [](const auto& info) {
  std::string s = info.param.name;
  for (char& ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return s;
});

// ---- hand-over ---------------------------------------------------------------------

using test::OverridesReset;

// Inputs the checks let through: proportions for Bernoulli, any finite real
// for the Gaussian, zero prior weights.  The entry's model is its path's.
TEST(EntryHandOver, AcceptedInputsReachTheFitPath) {
  OverridesReset reset;
  std::mt19937_64 rng(31u);
  const Matrix x = test::uniform_covariate(120, rng);

  Vector yb = test::draw_response(test::FamilyKind::QuasiBinomial, x, rng);  // proportions
  auto bern = fit_family(bernoulli_logit(), test::cr_design(x, 6), 120, yb, std::nullopt);
  ASSERT_TRUE(bern.ok()) << error_to_string(bern.error());
  auto bern_path = fit_plain_path(bernoulli_logit(), test::cr_design(x, 6), 120, yb, std::nullopt);
  ASSERT_TRUE(bern_path.ok());
  EXPECT_EQ(bern.value().rho, bern_path.value().rho);
  EXPECT_EQ(bern.value().beta, bern_path.value().beta);
  EXPECT_EQ(bern.value().link_kind, LinkKind::Logit);

  Vector yg = test::draw_response(test::FamilyKind::Gaussian, x, rng);
  yg.array() -= 10.0;  // negative responses are fine for the Gaussian
  Vector w = Vector::Ones(120);
  w[7] = 0.0;
  auto gauss = fit_family(PlainFamilyValue{Gaussian{}}, test::cr_design(x, 6), 120, yg, w);
  ASSERT_TRUE(gauss.ok()) << error_to_string(gauss.error());
  auto gauss_path = fit_gaussian_path(test::cr_design(x, 6), 120, yg, w);
  ASSERT_TRUE(gauss_path.ok());
  // The entry fits in units where the response has unit spread and moves the
  // model back: the same fit up to rounding.
  EXPECT_NEAR(gauss.value().rho[0], gauss_path.value().rho[0], 1e-8);
  EXPECT_NEAR(gauss.value().scale, gauss_path.value().scale, 1e-8 * gauss_path.value().scale);
  EXPECT_TRUE(gauss.value().beta.isApprox(gauss_path.value().beta, 1e-8));
  EXPECT_EQ(gauss.value().link_kind, LinkKind::Identity);
}

// The variant entry dispatches to the entry of the family it holds.
TEST(EntryHandOver, EveryFamilyValueReachesItsOwnPath) {
  OverridesReset reset;
  struct Case {
    PlainFamilyValue family;
    test::FamilyKind kind;
    LinkKind link;
  };
  const Case cases[] = {
      {Gaussian{}, test::FamilyKind::Gaussian, LinkKind::Identity},
      {Bernoulli{}, test::FamilyKind::Bernoulli, LinkKind::Logit},
      {Poisson{}, test::FamilyKind::Poisson, LinkKind::Log},
      {QuasiPoisson{}, test::FamilyKind::QuasiPoisson, LinkKind::Log},
      {QuasiBinomial{}, test::FamilyKind::QuasiBinomial, LinkKind::Logit},
      {GammaInverse{}, test::FamilyKind::GammaInverse, LinkKind::Inverse},
      {GammaLog{}, test::FamilyKind::GammaLog, LinkKind::Log},
      {InverseGaussian{}, test::FamilyKind::InverseGaussian, LinkKind::Log},
  };
  for (const Case& c : cases) {
    std::mt19937_64 rng(5u);
    const Matrix x = test::uniform_covariate(150, rng);
    const Vector y = test::draw_response(c.kind, x, rng);
    auto r = fit_family(c.family, test::cr_design(x, 6), 150, y, std::nullopt);
    ASSERT_TRUE(r.ok()) << test::kind_name(c.kind) << ": " << error_to_string(r.error());
    EXPECT_EQ(r.value().link_kind, c.link) << test::kind_name(c.kind);
    EXPECT_EQ(r.value().n, 150u);
    EXPECT_EQ(r.value().scale == 1.0, c.kind == test::FamilyKind::Poisson || c.kind == test::FamilyKind::Bernoulli)
        << test::kind_name(c.kind);
  }
}

// The Gaussian fit of a streamed design is the fit of the stored one (the
// same rows added in the same order; only rounding may differ), with and
// without prior weights and for each single-smooth kind.  Another family
// cannot take a streamed design: an internal fault, not a read of rows that
// are not there.
TEST(EntryHandOver, GaussianFitOfAStreamedDesignIsTheStoredFit) {
  OverridesReset reset;
  std::mt19937_64 rng(41u);
  const Matrix x = test::uniform_covariate(3000, rng);
  const Vector y = test::draw_response(test::FamilyKind::Gaussian, x, rng);
  Vector w = Vector::Ones(3000);
  for (Index i = 0; i < 3000; i += 7) w[i] = 0.5 + 0.001 * static_cast<double>(i % 300);
  w[11] = 0.0;
  for (const bool weighted : {false, true}) {
    for (const bool stable : {false, true}) {
      SCOPED_TRACE(std::to_string(weighted) + " " + std::to_string(stable));
      const std::optional<Vector> pw = weighted ? std::optional<Vector>(w) : std::nullopt;
      Design a = std::move(stable ? build_design_cr_stable(x, 12) : build_design_cr(x, 12)).expect("stored");
      Design b = std::move(stable ? build_streamed_design_cr_stable(x, 12) : build_streamed_design_cr(x, 12))
                     .expect("streamed");
      const FittedGam fa = std::move(fit_family(gaussian_identity(), std::move(a), 3000, y, pw)).expect("stored fit");
      const FittedGam fb = std::move(fit_family(gaussian_identity(), std::move(b), 3000, y, pw)).expect("streamed fit");
      EXPECT_NEAR(fb.rho[0], fa.rho[0], 1e-8);
      EXPECT_TRUE(fb.beta.isApprox(fa.beta, 1e-9));
      EXPECT_NEAR(fb.scale, fa.scale, 1e-10 * fa.scale);
      EXPECT_NEAR(fb.edf_total, fa.edf_total, 1e-9 * fa.edf_total);
      EXPECT_NEAR(fb.reml_value, fa.reml_value, 1e-9 * std::abs(fa.reml_value));
      EXPECT_TRUE(fb.vcov.isApprox(fa.vcov, 1e-8));
      EXPECT_EQ(fb.n, 3000u);
      EXPECT_TRUE(fb.converged);
      EXPECT_TRUE(fb.predictor == fa.predictor);
    }
  }
  const Vector counts = test::draw_response(test::FamilyKind::Poisson, x, rng);
  EXPECT_THROW((void)fit_family(poisson_log(), std::move(build_streamed_design_cr(x, 12)).expect("streamed"), 3000,
                                counts, std::nullopt),
               InternalFault);
}


// The working-memory estimate of a fit takes any counts a caller can pass:
// no product overflows, and a need beyond every u64 is written as such.
TEST(FitMemory, AnyCountsGiveAnAnswerWithoutOverflow) {
  constexpr u64 kMax = std::numeric_limits<u64>::max();
  for (const FitWork work : {FitWork::GaussianStored, FitWork::GaussianStreamed, FitWork::Pirls, FitWork::ShapeLaml,
                             FitWork::Quantile, FitWork::Gaulss, FitWork::Shash}) {
    EXPECT_TRUE(check_fit_memory("small", work, {100, 10, 2, 3}).ok());
    for (const bool hessian : {false, true}) {
      const Status huge = check_fit_memory("huge", work, {kMax, kMax, kMax, kMax, hessian, kMax});
      ASSERT_FALSE(huge.ok());
      EXPECT_EQ(huge.error().message().rfind("huge needs about more than 18446744073709551615 bytes", 0), 0u);
    }
  }
  // Pairs of shape parameters count only with the Hessian: 10⁵ of them on
  // 100 rows are over 10¹² doubles there and under 10⁸ without.
  EXPECT_FALSE(check_fit_memory("pairs", FitWork::ShapeLaml, {100, 10, 1, 100000, true}).ok());
  EXPECT_TRUE(check_fit_memory("pairs", FitWork::ShapeLaml, {100, 10, 1, 100000, false}).ok());
}

// What each path charges beyond the design it holds: the Gaussian fits take
// a stored design over and search in p-space, so once anything is penalised
// their rows cost nothing, and a streamed design adds blocks of rows, never
// its n x p matrix; the paths with an inner iteration keep n-vectors.
TEST(FitMemory, GaussianFitsChargeNoRowsOnceAnythingIsPenalised) {
  const auto bytes = [](FitWork work, u64 n, u64 m) {
    return static_cast<double>(fit_working_bytes(work, {n, 20, m, 1}));
  };
  const u64 big = 1000000000, small = 1000;
  EXPECT_EQ(bytes(FitWork::GaussianStored, big, 1), bytes(FitWork::GaussianStored, small, 1));
  EXPECT_EQ(bytes(FitWork::GaussianStreamed, big, 1), bytes(FitWork::GaussianStreamed, 1000000, 1));
  EXPECT_LT(bytes(FitWork::GaussianStreamed, big, 1), 1e8);
  // Nothing penalised: the closed form's fitted values are n-vectors.
  EXPECT_GT(bytes(FitWork::GaussianStored, big, 0), 8.0 * 4.0 * static_cast<double>(big));
  for (const FitWork work :
       {FitWork::Pirls, FitWork::ShapeLaml, FitWork::Quantile, FitWork::Gaulss, FitWork::Shash}) {
    EXPECT_GT(bytes(work, big, 1), 8.0 * 4.0 * static_cast<double>(big)) << static_cast<int>(work);
  }
}

// The largest count of a count family beside the prior-weighted mean of the
// others: a row of weight 0 is no row, weight 2 is the row twice.
TEST(OutlyingCount, LargestCountAgainstTheWeightedMeanOfTheOthers) {
  struct Case {
    const char* name;
    std::vector<double> y;
    std::optional<std::vector<double>> w;
    std::optional<OutlyingCount> expected;
  };
  const std::vector<Case> cases = {
      {"plain", {2, 4, 90, 6}, std::nullopt, OutlyingCount{2, 90, 4}},
      {"weighted", {2, 4, 90, 6}, std::vector<double>{2, 0, 1, 1}, OutlyingCount{2, 90, 10.0 / 3.0}},
      {"heaviest row of weight 0 is no row", {2, 4, 90, 6}, std::vector<double>{1, 1, 0, 1}, OutlyingCount{3, 6, 3}},
      {"first of equal maxima", {5, 1, 5}, std::nullopt, OutlyingCount{0, 5, 3}},
      {"the others all 0", {0, 0, 7}, std::nullopt, std::nullopt},
      {"a single row", {7}, std::nullopt, std::nullopt},
      {"no row of positive weight", {1, 2}, std::vector<double>{0, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    const Vector y = Eigen::Map<const Vector>(c.y.data(), static_cast<Index>(c.y.size()));
    std::optional<Vector> w;
    if (c.w) w = Eigen::Map<const Vector>(c.w->data(), static_cast<Index>(c.w->size()));
    const std::optional<OutlyingCount> got = outlying_count(y, w);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->row, c.expected->row) << c.name;
    EXPECT_EQ(got->y, c.expected->y) << c.name;
    EXPECT_DOUBLE_EQ(got->rest_mean, c.expected->rest_mean) << c.name;
  }
}

// Refused before the fit from 2^52 times the others' mean; a singular fit is
// explained from 2^26; other errors, and smaller ratios, pass unchanged.
TEST(OutlyingCount, RefusalAndExplanationThresholds) {
  const auto count = [](double ratio) { return std::optional<OutlyingCount>(OutlyingCount{4, 3.0 * ratio, 3.0}); };
  EXPECT_TRUE(check_outlying_count("Poisson", count(0x1p52 * 0.99)).ok());
  const Status refused = check_outlying_count("Poisson", count(0x1p52));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("Poisson: y=13510798882111488 at row 4 is 4.5036e+15 times the mean of "
                                            "the other counts (3): ", 0),
            0u)
      << refused.error().message();
  const QuarnError singular = QuarnError::singular_system("PIRLS factor: Cholesky failed");
  EXPECT_EQ(explain_count_failure("Poisson", count(0x1p26), singular).kind(), QuarnError::Kind::InvalidParameter);
  EXPECT_EQ(explain_count_failure("Poisson", count(0x1p26 * 0.99), singular).kind(),
            QuarnError::Kind::SingularSystem);
  EXPECT_EQ(explain_count_failure("Poisson", std::nullopt, singular).kind(), QuarnError::Kind::SingularSystem);
  EXPECT_EQ(explain_count_failure("Poisson", count(1e30), QuarnError::not_converged(3, 0.5)).kind(),
            QuarnError::Kind::NotConverged);
}

}  // namespace
}  // namespace quarn
