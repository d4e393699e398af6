// The size of a criterion value that the outer searches take their
// tolerances relative to.
//
// A REML/LAML score is a negative log-likelihood in nats plus
// log-determinants: its magnitude grows with the number of observations and
// carries the response's saturated log-likelihood, a constant of the data,
// while a change of the score or a gradient entry of 1e-3 nats is as
// negligible at n = 1e6 as at n = 100.  So the tests that read the score's
// magnitude count it only up to kScoreScaleCap nats: below the cap they are
// relative to |V| as they always were, above it they hold in log-likelihood
// units and no longer loosen as n (and |V|) grows.  With the default gradient
// tolerance 5e-7 a fit with |V| ≥ 2000 stops once every gradient entry is
// below 1e-3 nats.
#pragma once

#include <cmath>

namespace quarn {

inline constexpr double kScoreScaleCap = 2000.0;

// A gradient entry (nats per unit of an outer coordinate) below which a point
// the line search cannot leave counts as an optimum, whatever the score's
// size: a move of one unit of the coordinate changes the score by less than
// 0.01 nats.
inline constexpr double kNegligibleGradient = 1e-2;

// min(|v|, kScoreScaleCap); a NaN v gives NaN and an infinite one +∞, so a
// score that is not a number never passes a test and an infinite one keeps
// the tests it had.
inline double capped_magnitude(double v) noexcept {
  const double a = std::abs(v);
  if (!std::isfinite(a)) return a;
  return a < kScoreScaleCap ? a : kScoreScaleCap;
}

// 1 + capped_magnitude(v): the scale of the gradient tests.
inline double score_scale(double v) noexcept { return 1.0 + capped_magnitude(v); }

// min(bound, kNegligibleGradient), NaN for a NaN bound: the largest gradient a
// test of a point the line search could not leave accepts.
inline double negligible_gradient_bound(double bound) noexcept {
  return bound < kNegligibleGradient || std::isnan(bound) ? bound : kNegligibleGradient;
}

// amount / max(capped_magnitude(v), 1), the denominator 1 when v is NaN: a
// change of the score relative to its size, in nats once |v| exceeds the cap.
inline double relative_to_score(double amount, double v) noexcept {
  const double c = capped_magnitude(v);
  return amount / (c > 1.0 ? c : 1.0);
}

// |v − v_prev| / max(capped_magnitude(v), 1), the denominator 1 when v is
// NaN: the relative change of the score, in nats once |v| exceeds the cap.
inline double capped_relative_change(double v, double v_prev) noexcept {
  return relative_to_score(std::abs(v - v_prev), v);
}

}  // namespace quarn
