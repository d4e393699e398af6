// Checks shared by the tests of the second look's probe estimates: every
// probe one smoothing coordinate away from an end, its estimate against the
// exact score there, and the points that must have no estimate.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>

#include "core/records.hpp"
#include "core/types.hpp"
#include "outer/second_look.hpp"

namespace quarn::test {

// Frequency weights 0 … 3 (a zero drops its row).
inline Vector frequency_weights(Index n, unsigned seed) {
  std::mt19937_64 rng(seed);
  Vector w(n);
  for (Index i = 0; i < n; ++i) w[i] = std::uniform_int_distribution<int>(0, 3)(rng);
  return w;
}

// For each of the first m coordinates of `end` moved by −4, −1, 1, 4 and 8:
// the criterion's estimate there (which must exist, run no inner fit and
// state a non-negative error) against `exact(probe)`, the exact score, which
// it must be within its error of, up to the inner solve's tolerance;
// `also(probe, estimate, exact score)` adds the caller's own checks.
// Returns how many probes that rose a nat or more above `score` the
// estimate settles (an error below a quarter of its rise).
template <class C, class Exact, class Also>
int count_settled_probes(C& criterion, const FitStatsSnapshot& stats, Index m, const Vector& end, double score,
                         Exact&& exact, Also&& also) {
  int settled = 0;
  for (Index j = 0; j < m; ++j) {
    for (const double move : {-4.0, -1.0, 1.0, 4.0, 8.0}) {
      Vector probe = end;
      probe[j] += move;
      SCOPED_TRACE(testing::Message() << "coordinate " << j << ", move " << move);
      const FitStatsSnapshot before = stats;
      const std::optional<ProbeEstimate> estimate = criterion.estimate_probe(probe);
      EXPECT_EQ(stats, before) << "an estimate runs no inner fit";
      if (!estimate) {
        ADD_FAILURE() << "no estimate";
        continue;
      }
      EXPECT_GE(estimate->error, 0.0);
      const double trial = exact(probe);
      const double tol = 1e-6 * (1.0 + std::abs(trial));
      EXPECT_LE(std::abs(estimate->value - trial), estimate->error + tol)
          << "estimate " << estimate->value << " ± " << estimate->error << ", exact " << trial;
      also(probe, *estimate, trial);
      if (trial - score > 1.0 && estimate->error < 0.25 * (estimate->value - score)) ++settled;
    }
  }
  return settled;
}

// No estimate at the end itself, where the shape entry `shape` moves (with a
// smoothing coordinate or alone), or where two smoothing coordinates move.
template <class C>
void expect_no_estimate_off_single_moves(C& criterion, const Vector& end, Index shape) {
  EXPECT_FALSE(criterion.estimate_probe(end));
  Vector shape_moved = end;
  shape_moved[shape] += 0.25;
  EXPECT_FALSE(criterion.estimate_probe(shape_moved));
  shape_moved[0] += 4.0;
  EXPECT_FALSE(criterion.estimate_probe(shape_moved));
  Vector two = end;
  two[0] += 1.0;
  two[1] += 1.0;
  EXPECT_FALSE(criterion.estimate_probe(two));
}

}  // namespace quarn::test
