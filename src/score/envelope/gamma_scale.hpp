// The scale of the Gamma criterion: the φ at which the Laplace-approximate
// score (with the Gamma saturated log-likelihood at shape 1/φ) is stationary
// in φ, found by scalar Newton, and its implicit derivative over ρ.
#pragma once

#include <optional>

#include "core/types.hpp"

namespace quarn {

// ψ(x), digamma: the recurrence ψ(x) = ψ(x + 1) − 1/x until the argument is at
// least 6, then the asymptotic series to the 1/x⁸ term.  NaN for x ≤ 0 or NaN.
double criterion_digamma(double x);
// ψ′(x), trigamma, the same way to the 1/x⁹ term.  NaN for x ≤ 0 or NaN.
double criterion_trigamma(double x);

struct ScaleSolve {
  bool found = false;  // false at an infeasible point; φ is then meaningless
  double phi = 0.0;
};

// Solves F(φ) = Mp·φ + 2n·(log φ + ψ(1/φ)) + Dp = 0, Dp = D + P, which is −2φ²
// times the φ-derivative of the score at fixed β̂.  Infeasible (found = false),
// tested in this order: D ≤ 0, Dp ≤ 0, edf ≥ n, n − Mp ≤ 0 (plain comparisons,
// so NaN passes them).  Otherwise Newton from max(Dp/(n − Mp), 1e-8), each step
// limited to a factor 10 either way and floored at 1e-8, at most 30 updates,
// stopping when |F| < (|Dp| + Mp + 1)·1e-10, |F′| < 1e-15, the step overflows
// or the relative change is below 1e-12; the last φ is returned as found.
ScaleSolve solve_scale_newton(u64 n, u64 mp, double deviance, double penalty, double edf);

// ∂φ̂/∂ρⱼ = −λⱼ·bsbⱼ / F′(φ̂) (implicit differentiation of F(φ̂(ρ)) = 0 with
// ∂Dp/∂ρⱼ = λⱼ·bsbⱼ at fixed β̂), for j below min(len bsb, len λ); nothing
// when Mp ≥ n; zeros when |F′| < 1e-15.  φ is floored at 1e-8 first.
std::optional<Vector> scale_derivative(u64 n, const Vector& bsb, const Vector& lambda, double phi, u64 mp);

}  // namespace quarn
