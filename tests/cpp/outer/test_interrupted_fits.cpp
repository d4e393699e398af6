// Interrupted fits: every fit path (Gaussian closed form, PIRLS under Newton,
// PIRLS under Fellner-Schall) ends with QuarnError::Interrupted when the
// thread's interruption poll answers yes, at its first check or in the middle
// of the search; a poll that always answers no changes nothing in the fit.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <random>

#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "outer/gaussian_instance.hpp"
#include "outer/overrides.hpp"
#include "outer/plain_instances.hpp"
#include "test_instances_support.hpp"

namespace quarn {
namespace {

using test::FamilyKind;

enum class Path { GaussianNewton, PoissonNewton, PoissonFellnerSchall, BernoulliNewton };

struct InterruptCase {
  Path path;
  int yes_at_poll;  // the poll that first answers yes (every check polls)
  friend void PrintTo(const InterruptCase& c, std::ostream* os) {
    *os << static_cast<int>(c.path) << " at poll " << c.yes_at_poll;
  }
};

// A path's data and design, built before any interrupt scope so that the
// polls counted are the fit's own.
struct PathData {
  Design design;
  Vector y;
};

PathData path_data(Path path) {
  std::mt19937_64 rng(7);
  const Matrix x = test::uniform_covariate(600, rng);
  Design design = test::cr_design(x, 12);
  const FamilyKind kind = path == Path::GaussianNewton    ? FamilyKind::Gaussian
                          : path == Path::BernoulliNewton ? FamilyKind::Bernoulli
                                                          : FamilyKind::Poisson;
  return PathData{std::move(design), test::draw_response(kind, x, rng)};
}

Result<FittedGam> run_path(Path path, const PathData& data) {
  const Design& design = data.design;
  switch (path) {
    case Path::GaussianNewton:
      return fit_gaussian_path(design, 600, data.y, std::nullopt);
    case Path::PoissonNewton:
      return fit_plain_path(Poisson{}, design, 600, data.y, std::nullopt);
    case Path::PoissonFellnerSchall: {
      set_outer_algorithm(OuterAlgorithm::FellnerSchall);
      auto r = fit_plain_path(Poisson{}, design, 600, data.y, std::nullopt);
      set_outer_algorithm(std::nullopt);
      return r;
    }
    case Path::BernoulliNewton:
      return fit_plain_path(Bernoulli{}, design, 600, data.y, std::nullopt);
  }
  internal_fault("run_path: unknown path");
}

class InterruptedFits : public ::testing::TestWithParam<InterruptCase> {
 protected:
  test::OverridesReset reset_;
};

TEST_P(InterruptedFits, EndWithInterruptedAndStopPolling) {
  const InterruptCase& c = GetParam();
  const PathData data = path_data(c.path);
  int polls = 0;
  Result<FittedGam> r = [&] {
    InterruptScope scope([&] { return ++polls >= c.yes_at_poll; }, InterruptScope::Clock::duration::zero());
    return run_path(c.path, data);
  }();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::Interrupted);
  EXPECT_EQ(error_to_string(r.error()), "interrupted");
  EXPECT_EQ(polls, c.yes_at_poll);  // the yes is kept: no poll after it
}

class PolledFits : public ::testing::TestWithParam<Path> {
 protected:
  test::OverridesReset reset_;
};

TEST_P(PolledFits, APollThatAnswersNoChangesNothing) {
  const PathData data = path_data(GetParam());
  const FittedGam plain = std::move(run_path(GetParam(), data)).expect("fit without a scope");
  int polls = 0;
  InterruptScope scope([&] { return ++polls, false; }, InterruptScope::Clock::duration::zero());
  const FittedGam polled = std::move(run_path(GetParam(), data)).expect("fit with a scope");
  EXPECT_GT(polls, 1);
  EXPECT_EQ(polled.beta, plain.beta);
  EXPECT_EQ(polled.reml_value, plain.reml_value);
}

INSTANTIATE_TEST_SUITE_P(Paths, PolledFits,
                         ::testing::Values(Path::GaussianNewton, Path::PoissonNewton, Path::PoissonFellnerSchall,
                                           Path::BernoulliNewton));

INSTANTIATE_TEST_SUITE_P(Paths, InterruptedFits,
                         ::testing::Values(InterruptCase{Path::GaussianNewton, 1}, InterruptCase{Path::GaussianNewton, 3},
                                           InterruptCase{Path::PoissonNewton, 1}, InterruptCase{Path::PoissonNewton, 4},
                                           InterruptCase{Path::PoissonFellnerSchall, 1},
                                           InterruptCase{Path::PoissonFellnerSchall, 3},
                                           InterruptCase{Path::BernoulliNewton, 5}));

}  // namespace
}  // namespace quarn
