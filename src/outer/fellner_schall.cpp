/*
 * Computes one step's scale, then moves each log smoothing parameter by a bounded amount. The
 * caller passes that scale into the update along with traces and quadratic forms from the same
 * solve. No state is kept between calls; the returned largest change drives the caller's stopping
 * test.
 */
#include "outer/fellner_schall.hpp"

#include <algorithm>
#include <cmath>

namespace quarn {

namespace {

// max(v, c) that yields c for a NaN v.
double floor_nan(double v, double c) { return v > c ? v : c; }

// clamp that passes a NaN through.
double clamp_pass_nan(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

}  // namespace

FellnerSchallUpdate fellner_schall_update(const Vector& rho, const std::vector<u64>& ranks, const Vector& trace,
                                          const Vector& bsb, double scale) {
  const Index m = rho.size();
  QUARN_CHECK(static_cast<Index>(ranks.size()) >= m && trace.size() >= m && bsb.size() >= m,
              "fellner_schall_update: fewer ranks, traces or quadratic forms than smoothing parameters");
  FellnerSchallUpdate out;
  out.rho.resize(m);
  for (Index j = 0; j < m; ++j) {
    const double lambda = floor_nan(std::exp(rho[j]), 1e-20);
    // With rank 5, ρ = 0, trace 2, bsb 1.5 and scale 1, the ratio is 3/1.5 = 2 and ρ rises by ln 2
    // ≈ 0.693.
    const double numerator = floor_nan(static_cast<double>(ranks[static_cast<std::size_t>(j)]) / lambda - trace[j], 1e-10);
    const double denominator = floor_nan(bsb[j] / scale, 1e-10);
    const double step = clamp_pass_nan(std::log(numerator / denominator), -kFellnerSchallMaxStep, kFellnerSchallMaxStep);
    const double updated = clamp_pass_nan(rho[j] + step, kFellnerSchallRhoLower, kFellnerSchallRhoUpper);
    // Measured after the bounds, so a ρ held at a bound counts as unchanged and cannot block the
    // stop.
    const double change = std::abs(updated - rho[j]);
    if (change > out.max_change) out.max_change = change;  // a NaN change is passed over
    out.rho[j] = updated;
  }
  return out;
}

double fellner_schall_scale(ScaleRule rule, u64 n, u64 mp, double deviance, double penalty, double edf) {
  double phi = 1.0;
  switch (rule) {
    case ScaleRule::Known:
      return 1.0;
    case ScaleRule::Estimated: {
      // Converted before subtracting: unsigned n − mp would wrap to a huge value when mp exceeds
      // n.
      const double resid = static_cast<double>(n) - static_cast<double>(mp);
      if (!(resid > 0.0)) return 1.0;
      phi = (deviance + penalty) / resid;
      break;
    }
    case ScaleRule::GammaSolved: {
      const ScaleSolve solve = solve_scale_newton(n, mp, deviance, penalty, edf);
      if (!solve.found) return 1.0;
      phi = solve.phi;
      break;
    }
  }
  return (std::isfinite(phi) && phi > 0.0) ? phi : 1.0;
}

}  // namespace quarn
