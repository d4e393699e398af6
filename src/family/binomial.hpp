// Bernoulli and quasi-binomial families, logit link, for a response in [0, 1]
// (proportions allowed).
//
// Wherever m appears it is the mean clamped to [1e-15, 1 − 1e-15]
// (m = min(max(μ, 1e-15), 1 − 1e-15); a NaN mean stays NaN):
//   link      ln(m / (1 − m))
//   linkinv   1/(1 + e^(−η)) for η ≥ 0, e^η/(1 + e^η) otherwise (never
//             overflows; exactly 0 or 1 for large |η|; NaN gives NaN)
//   g′(μ)     1/((1 − m)·m)
//   V(μ)      m·(1 − m), from the same clamped mean as g′, so the working
//             weight is aᵢ·m(1 − m) and stays bounded (≈ 1e-15·aᵢ) when the
//             mean saturates at 0 or 1
//   d(y, μ)   2·(y·ln(y/m) + (1 − y)·ln((1 − y)/(1 − m))), a term dropped
//             when its factor y or 1 − y is 0
//   initial   (yᵢ + 0.5)·0.5
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "family/family.hpp"
#include "family/vector_math.hpp"

namespace quarn {

struct LogitOps {
  static constexpr WorkingWeights working_weights = WorkingWeights::ExpectedInformation;
  static constexpr bool has_shape_params = false;
  static constexpr bool has_ift_shape_grad = false;
  static constexpr bool has_analytic_shape_grad = false;
  static constexpr bool pirls_takes_rho = false;

  static constexpr double kEps = 1e-15;
  static constexpr double kOneMinusEps = 1.0 - 1e-15;

  // The clamp of the mean shared by every operation below.
  static double clamp_mean(double mu) { return std::min(std::max(mu, kEps), kOneMinusEps); }
  static bool clamp_inactive(double mu) { return mu > kEps && mu < kOneMinusEps; }
  // A fitted mean held at a clamp (odds beyond 1e15): where separated data
  // send the coefficients, with no finite estimate to find.
  static bool mean_at_clamp(double mu) { return !clamp_inactive(mu); }

  double link(double mu) const {
    const double m = clamp_mean(mu);
    return std::log(m / (1.0 - m));
  }
  double linkinv(double eta) const {
    if (eta >= 0.0) return 1.0 / (1.0 + std::exp(-eta));
    const double e = std::exp(eta);
    return e / (1.0 + e);
  }
  double link_deriv(double mu) const {
    const double m = clamp_mean(mu);
    return 1.0 / ((1.0 - m) * m);
  }
  double variance(double mu) const {
    const double m = clamp_mean(mu);
    return (1.0 - m) * m;
  }
  double unit_deviance(double y, double mu) const {
    const double m = clamp_mean(mu);
    const double t1 = y > 0.0 ? std::log(y / m) * y : 0.0;
    const double t2 = y < 1.0 ? std::log((1.0 - y) / (1.0 - m)) * (1.0 - y) : 0.0;
    return 2.0 * (t1 + t2);
  }
  double total_deviance(const Eigen::Ref<const Vector>& y, const Eigen::Ref<const Vector>& mu,
                        const Eigen::Ref<const Vector>& w) const {
    return sum_unit_deviance_n(*this, y, mu, w);
  }

  // Array forms (ArrayFamilyOps).  linkinv_n takes exp(−|η|), which is the
  // exp(−η) of the branch η ≥ 0 and the exp(η) of the other.
  void link_n(const double* mu, double* eta, Index n) const {
    for (Index i = 0; i < n; ++i) {
      const double m = clamp_mean(mu[i]);
      eta[i] = m / (1.0 - m);
    }
    log_n(eta, eta, n);
  }
  QUARN_ARRAY_LOOP void linkinv_n(const double* eta, double* mu, Index n) const {
    for (Index i = 0; i < n; ++i) mu[i] = -std::abs(eta[i]);
    exp_n(mu, mu, n);
    for (Index i = 0; i < n; ++i) {
      const double e = mu[i];
      mu[i] = (eta[i] >= 0.0 ? 1.0 : e) / (1.0 + e);
    }
  }
  QUARN_ARRAY_LOOP void unit_deviance_n(const double* y, const double* mu, double* d, Index n) const {
    constexpr Index kChunk = 256;
    double t2[kChunk];
    for (Index start = 0; start < n; start += kChunk) {
      const Index len = std::min(kChunk, n - start);
      const double* yc = y + start;
      const double* mc = mu + start;
      double* dc = d + start;
      // A chunk of 0/1 responses (the Bernoulli case) has one term per row,
      // the other's factor being 0: one log of the ratio y/m or
      // (1 − y)/(1 − m) whose factor is 1, the same value as the two-term
      // form below (there the other term adds log(1)·0 = 0).
      // The test is on the bits (0, −0 and 1), so that it vectorises.
      std::uint64_t other = 0;
      for (Index i = 0; i < len; ++i) {
        const auto b = std::bit_cast<std::uint64_t>(yc[i]);
        other |= static_cast<std::uint64_t>((b << 1) != 0 && b != std::bit_cast<std::uint64_t>(1.0));
      }
      if (other == 0) {
        for (Index i = 0; i < len; ++i) {
          const double lo = mc[i] < kEps ? kEps : mc[i];
          const double m = kOneMinusEps < lo ? kOneMinusEps : lo;
          const bool one = yc[i] > 0.0;
          dc[i] = (one ? yc[i] : 1.0 - yc[i]) / (one ? m : 1.0 - m);
        }
        log_n(dc, dc, len);
        for (Index i = 0; i < len; ++i) dc[i] = 2.0 * dc[i];
        continue;
      }
      // The loops select between stored values or constants only, never
      // between two computations (which the compiler would not vectorise):
      // a ratio whose factor y or 1 − y is 0 (or y NaN) is replaced by 1,
      // whose log 0 then meets that factor taken as 0.  The clamp is
      // clamp_mean's comparisons spelled out.
      for (Index i = 0; i < len; ++i) {
        const double lo = mc[i] < kEps ? kEps : mc[i];
        const double m = kOneMinusEps < lo ? kOneMinusEps : lo;
        dc[i] = yc[i] / m;
        t2[i] = (1.0 - yc[i]) / (1.0 - m);
      }
      for (Index i = 0; i < len; ++i) {
        dc[i] = yc[i] > 0.0 ? dc[i] : 1.0;
        t2[i] = yc[i] < 1.0 ? t2[i] : 1.0;
      }
      log_n(dc, dc, len);
      log_n(t2, t2, len);
      for (Index i = 0; i < len; ++i) {
        const double y1 = yc[i] > 0.0 ? yc[i] : 0.0;
        const double y2 = yc[i] < 1.0 ? yc[i] : 1.0;
        dc[i] = 2.0 * (dc[i] * y1 + t2[i] * (1.0 - y2));
      }
    }
  }
  Vector initial_mu(const Eigen::Ref<const Vector>& y) const {
    return y.unaryExpr([](double v) { return (v + 0.5) * 0.5; });
  }

  // The working point in closed form (ArrayFisherPoint): with v = (1 − m)·m,
  // w = a·v and z = η + (y − μ)/v.  The clamp is spelled out in the array
  // form (the same comparisons as clamp_mean) so that the loop vectorises.
  WorkingPoint fisher_point(double y, double mu, double eta, double a) const {
    const double m = clamp_mean(mu);
    const double v = (1.0 - m) * m;
    return {v * a, eta + (y - mu) / v};
  }
  QUARN_ARRAY_LOOP void fisher_point_n(const double* y, const double* mu, const double* eta, const double* a, double* w, double* z,
                      Index n) const {
    for (Index i = 0; i < n; ++i) {
      const double lo = mu[i] < kEps ? kEps : mu[i];
      const double m = kOneMinusEps < lo ? kOneMinusEps : lo;
      const double v = (1.0 - m) * m;
      w[i] = v;
      z[i] = eta[i] + (y[i] - mu[i]) / v;
    }
    if (a != nullptr)
      for (Index i = 0; i < n; ++i) w[i] = w[i] * a[i];
  }
  // fisher_point_n's weights alone (ArrayFisherPoint).
  QUARN_ARRAY_LOOP void fisher_weight_n(const double* mu, const double* a, double* w, Index n) const {
    for (Index i = 0; i < n; ++i) {
      const double lo = mu[i] < kEps ? kEps : mu[i];
      const double m = kOneMinusEps < lo ? kOneMinusEps : lo;
      w[i] = (1.0 - m) * m;
    }
    if (a != nullptr)
      for (Index i = 0; i < n; ++i) w[i] = w[i] * a[i];
  }

  double mu_eta(double eta) const {
    const double mu = linkinv(eta);
    return mu * (1.0 - mu);
  }
  double variance_deriv(double mu) const {
    return clamp_inactive(mu) ? 1.0 - 2.0 * mu : 0.0;
  }
  double link_deriv2(double mu) const {
    if (!clamp_inactive(mu)) return 0.0;
    const double v = mu * (1.0 - mu);
    return -(1.0 - 2.0 * mu) / (v * v);
  }
  // w = m(1 − m): dw/dη = (1 − 2m)·m(1 − m) inside the clamp, 0 outside.
  double working_weight_deriv(double mu) const {
    if (!clamp_inactive(mu)) return 0.0;
    return (1.0 - 2.0 * mu) * (mu * (1.0 - mu));
  }
};

// Family type Bernoulli: scale 1.  Its inner solve accepts starting coefficients.
struct Bernoulli : LogitOps {
  static constexpr bool pirls_takes_beta_start = true;
  std::string_view label() const { return "Bernoulli"; }
};

// Family type QuasiBinomial: dispersion estimated by the criteria.  Its inner
// solve always starts from the initial means (or the problem's eta_start).
struct QuasiBinomial : LogitOps {
  static constexpr bool pirls_takes_beta_start = false;
  std::string_view label() const { return "QuasiBinomial"; }
};

inline Bernoulli bernoulli_logit() { return {}; }
inline QuasiBinomial quasibinomial_logit() { return {}; }

}  // namespace quarn
