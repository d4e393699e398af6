// Extended log-F family: the smooth quantile loss of level τ (0 < τ < 1),
// softening width λ > 0 and scale σ > 0, identity link.
//
// With r = y − η and u = r/λ, sp(u) = ln(1 + e^u) (stable form), s = 1/(1 + e^(−u)):
//   loss      L = 2·(λ·sp(u) + λτ·ln τ + λ(1 − τ)·ln(1 − τ) − (1 − τ)·r)/σ ≥ 0,
//             0 at r = λ·ln((1 − τ)/τ); → 2/σ × the check loss as λ → 0
//   ∂L/∂η     −2(τ − 1 + s)/σ         ∂²L/∂η²  2s(1 − s)/(σλ)
//   working   w = s(1 − s)/(σλ) (half the curvature), z = η + ((s + τ − 1)/σ)/w
//             when w exceeds 1e-12 of its largest value 1/(4σλ), else η
//             (a floor relative to the weight, so the same in any units)
// The unit deviance is L.  The family is fitted by its own Newton solve with
// backtracking (inner/elf_armijo.hpp), not by pirls_fit; it has no shape
// vector.  A zero σ or λ (the constructor's default) asks the quantile fit
// path to calibrate the value before any inner solve.
#pragma once

#include <cmath>
#include <string_view>

#include "family/family.hpp"

namespace quarn {

// sp(u) = ln(1 + e^u) without overflow: ln(1 + e^(−u)) + u for u > 0,
// ln(1 + e^u) otherwise (a NaN u takes the second form).
inline double elf_softplus(double u) {
  if (u > 0.0) return std::log1p(std::exp(-u)) + u;
  return std::log1p(std::exp(u));
}

// The logistic function 1/(1 + e^(−u)), formed without overflow on either side.
inline double elf_logistic(double u) {
  if (u >= 0.0) return 1.0 / (std::exp(-u) + 1.0);
  const double e = std::exp(u);
  return e / (e + 1.0);
}

// The loss of one observation and the logistic s of its scaled residual.
struct ElfPoint {
  double loss;
  double s;
};

struct Elf : IdentityLink {
  static constexpr WorkingWeights working_weights = WorkingWeights::Custom;
  static constexpr bool has_shape_params = false;
  static constexpr bool has_ift_shape_grad = false;
  static constexpr bool has_analytic_shape_grad = false;

  double tau = 0.5;     // quantile level τ
  double sigma = 0.0;   // loss scale σ
  double lambda = 0.0;  // softening width λ

  // The curvature of the loss stands in for 1/V; this constant exists only to
  // complete the family interface and is read by no solve.
  double variance(double) const { return 1.0; }
  // The loss L of one observation at η = mu.
  double unit_deviance(double y, double mu) const {
    const double r = y - mu;
    const double u = r / lambda;
    return (2.0 * (lambda * elf_softplus(u) + (loss_constant() - r * (1.0 - tau)))) / sigma;
  }
  // The r-free part of the loss, ln τ·(τλ) + ln(1 − τ)·((1 − τ)λ).
  double loss_constant() const { return std::log(tau) * (tau * lambda) + std::log(1.0 - tau) * ((1.0 - tau) * lambda); }
  // The loss and s at η = eta with one exponential: e = exp(−|u|) gives both
  // sp(u) = ln(1 + e) + max(u, 0) and s = 1/(1 + e) or e/(1 + e);
  // `constant` is loss_constant().
  ElfPoint point(double y, double eta, double constant) const {
    const double r = y - eta;
    const double u = r / lambda;
    const double e = std::exp(-std::abs(u));
    const double sp = u > 0.0 ? std::log1p(e) + u : std::log1p(e);
    const double s = u >= 0.0 ? 1.0 / (e + 1.0) : e / (e + 1.0);
    return {(2.0 * (lambda * sp + (constant - r * (1.0 - tau)))) / sigma, s};
  }
  double total_deviance(const Eigen::Ref<const Vector>& y, const Eigen::Ref<const Vector>& mu,
                        const Eigen::Ref<const Vector>& w) const {
    return sum_unit_deviance(*this, y, mu, w);
  }
  Vector initial_mu(const Eigen::Ref<const Vector>& y) const { return y; }
  std::string_view label() const { return "ELF"; }

  double variance_deriv(double) const { return 0.0; }
  double working_weight_deriv(double) const { return 0.0; }
  // The working weight of one observation as a function of its residual's η.
  double working_weight(double y, double eta) const {
    const double s = elf_logistic((y - eta) / lambda);
    return ((2.0 * ((1.0 - s) * s / lambda)) / sigma) * 0.5;
  }
  WorkingPoint custom_working_point(double y, double mu, double eta, double a) const {
    const double s = elf_logistic((y - eta) / lambda);
    const double w = ((2.0 * ((1.0 - s) * s / lambda)) / sigma) * 0.5;
    const double z = (1.0 - s) * s > 0.25e-12 ? eta + ((s + tau - 1.0) / sigma) / w : eta;
    return {w * a, z};
  }
};

// The quantile family value; σ = λ = 0 ask the fit path to calibrate them.
inline Elf elf_identity(double tau = 0.5, double sigma = 0.0, double lambda = 0.0) {
  Elf f;
  f.tau = tau;
  f.sigma = sigma;
  f.lambda = lambda;
  return f;
}

}  // namespace quarn
