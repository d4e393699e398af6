// The per-thread outer overrides and the resolution of a path's settings.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "outer/options.hpp"
#include "outer/overrides.hpp"

namespace quarn {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each test starts and ends with this thread's record cleared.
class Overrides : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    set_outer_algorithm(std::nullopt);
    set_outer_tuning_override(std::nullopt, std::nullopt);
  }
};

TEST_F(Overrides, AlgorithmNames) {
  struct Row {
    std::optional<std::string_view> name;
    std::uint8_t stored;
  };
  const Row rows[] = {{"REML", 0}, {"Newton", 0}, {"fREML", 1}, {"FellnerSchall", 1}, {"fellner-schall", 1},
                      {std::nullopt, 2}};
  for (const Row& r : rows) {
    // Start from a different value so that every row shows a change.
    set_outer_algorithm(r.stored == 1 ? OuterAlgorithm::Newton : OuterAlgorithm::FellnerSchall);
    ASSERT_TRUE(set_outer_algorithm_by_name(r.name).ok());
    EXPECT_EQ(current_outer_overrides().algorithm, r.stored) << r.name.value_or("None");
    EXPECT_EQ(outer_fellner_schall_requested(), r.stored == 1);
  }
}

TEST_F(Overrides, UnknownAlgorithmNameIsRefusedAndLeavesTheRecord) {
  ASSERT_TRUE(set_outer_algorithm_by_name("fREML").ok());
  for (const char* bad : {"reml", "freml", "", "REML "}) {
    const Status s = set_outer_algorithm_by_name(bad);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), QuarnError::Kind::InvalidParameter);
    EXPECT_EQ(s.error().message(), std::string("algorithm must be 'REML' or 'fREML' (got ") + bad + ")");
    EXPECT_TRUE(outer_fellner_schall_requested());
  }
}

TEST_F(Overrides, TuningFillsTheOmittedTolerance) {
  EXPECT_FALSE(outer_tuning_override().has_value());
  set_outer_tuning_override(1e-3, std::nullopt);
  EXPECT_EQ(outer_tuning_override(), (OuterTuningOverride{1e-3, 1e-7, 200, 5.0}));
  set_outer_tuning_override(std::nullopt, 1e-6);
  EXPECT_EQ(outer_tuning_override(), (OuterTuningOverride{5e-7, 1e-6, 200, 5.0}));
  // Stored as given, even when meaningless.
  set_outer_tuning_override(-1.0, kNaN);
  ASSERT_TRUE(outer_tuning_override().has_value());
  EXPECT_EQ(outer_tuning_override()->grad_tol, -1.0);
  EXPECT_TRUE(std::isnan(outer_tuning_override()->reml_tol));
  set_outer_tuning_override(std::nullopt, std::nullopt);
  EXPECT_FALSE(outer_tuning_override().has_value());
}

TEST_F(Overrides, SettingsOnOneThreadAreInvisibleToAnother) {
  set_outer_algorithm(OuterAlgorithm::FellnerSchall);
  set_outer_tuning_override(1e-3, 1e-4);

  OuterOverrides seen_by_other;
  OuterOverrides other_after_setting;
  std::thread t([&] {
    seen_by_other = current_outer_overrides();
    set_outer_algorithm(OuterAlgorithm::Newton);
    set_outer_tuning_override(std::nullopt, 1e-9);
    other_after_setting = current_outer_overrides();
  });
  t.join();

  // A new thread starts with no choice and no override...
  EXPECT_EQ(seen_by_other.algorithm, 2);
  EXPECT_FALSE(seen_by_other.tuning.has_value());
  EXPECT_EQ(other_after_setting.algorithm, 0);
  ASSERT_TRUE(other_after_setting.tuning.has_value());
  EXPECT_EQ(other_after_setting.tuning->reml_tol, 1e-9);
  // ...and its settings leave this thread's record alone.
  EXPECT_TRUE(outer_fellner_schall_requested());
  EXPECT_EQ(outer_tuning_override(), (OuterTuningOverride{1e-3, 1e-4, 200, 5.0}));
}

// A per-thread object built before the record's first use is destroyed after
// the record's teardown mark; reading the record from its destructor must be
// a reported internal fault, not a read of dead storage.
std::atomic<int> g_teardown_outcome{0};  // 1 fault raised, 2 read succeeded

struct LateReader {
  bool armed = false;
  ~LateReader() {
    if (!armed) return;
    try {
      (void)outer_fellner_schall_requested();
      g_teardown_outcome = 2;
    } catch (const InternalFault&) {
      g_teardown_outcome = 1;
    }
  }
};

TEST_F(Overrides, ReadDuringThreadTeardownIsInternalFault) {
  g_teardown_outcome = 0;
  std::thread t([] {
    static thread_local LateReader reader;
    reader.armed = true;
    set_outer_algorithm(OuterAlgorithm::FellnerSchall);
  });
  t.join();
  EXPECT_EQ(g_teardown_outcome.load(), 1);
}

// ---- resolution of a path's settings ---------------------------------------------

TEST_F(Overrides, ResolveUsesPathDefaultsWithoutOverride) {
  auto plan = resolve_outer_plan({5e-5, 1e-5}, true, "unused");
  ASSERT_TRUE(plan.ok());
  EXPECT_FALSE(plan.value().fellner_schall);
  const OuterOptions& o = plan.value().options;
  EXPECT_EQ(o.max_outer_iter, 200u);
  EXPECT_EQ(o.grad_tol, 5e-5);
  EXPECT_EQ(o.reml_tol, 1e-5);
  EXPECT_EQ(o.min_step, 0.001);
  EXPECT_EQ(o.hessian_floor, 1e-8);
  EXPECT_EQ(o.max_step, 5.0);
}

TEST_F(Overrides, ResolveAppliesTheTuningOverrideOnEveryPath) {
  // Only reml_tol given: grad_tol becomes 5e-7 even where the path's own is 5e-5.
  set_outer_tuning_override(std::nullopt, 1e-6);
  auto plan = resolve_outer_plan({5e-5, 1e-5}, true, "unused");
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan.value().options.grad_tol, 5e-7);
  EXPECT_EQ(plan.value().options.reml_tol, 1e-6);
  // "Newton" is the same as no choice.
  set_outer_algorithm(OuterAlgorithm::Newton);
  auto again = resolve_outer_plan({5e-5, 1e-5}, false, "gaussian closed-form");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().options.reml_tol, 1e-6);
}

TEST_F(Overrides, ResolveFellnerSchallRunsOrIsRefused) {
  set_outer_algorithm(OuterAlgorithm::FellnerSchall);
  set_outer_tuning_override(1e-3, 1e-3);
  auto offered = resolve_outer_plan({5e-7, 1e-7}, true, "unused");
  ASSERT_TRUE(offered.ok());
  EXPECT_TRUE(offered.value().fellner_schall);

  auto refused = resolve_outer_plan({5e-7, 1e-7}, false, "tweedie");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), QuarnError::Kind::InvalidParameter);
  EXPECT_EQ(refused.error().message(),
            "set_outer_algorithm(\"fREML\") chose Fellner-Schall updates of the smoothing parameters, which only "
            "the binomial, poisson, quasipoisson, quasibinomial, gamma, Gamma and inverse_gaussian fits offer; "
            "tweedie fits choose them by damped Newton on the REML score. Call set_outer_algorithm(\"REML\") or "
            "set_outer_algorithm(None) before it: both optimise the same REML criterion, so the choice changes the "
            "search, not the model.");
}

}  // namespace
}  // namespace quarn
