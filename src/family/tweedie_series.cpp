#include "family/tweedie_series.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/fault.hpp"
#include "core/saturate.hpp"
#include "family/family.hpp"

namespace quarn {
namespace {

// 104·ln 2: a term this far below the modal one is 2⁻¹⁰⁴ of it.
constexpr double kCutoff = 72.0873067782343;
// Samples per standard deviation of the bell of terms when the walk strides.
constexpr double kSamplesPerSpread = 32.0;
// Entries of the y-free tables of the gradient, at most.
constexpr u64 kTableCap = 65536;

// The y-free quantities of the series at (p, φ).
struct SeriesConstants {
  double p;
  double phi;    // φ′ = fl(φ, 1e-12)
  double alpha;  // (2 − p)/(1 − p)
  double f;      // ln φ′/(1 − p) + α·ln(p − 1) − ln(2 − p)
};

SeriesConstants series_constants(double p, double phi) {
  SeriesConstants c;
  c.p = p;
  c.phi = fl(phi, 1e-12);
  c.alpha = (2.0 - p) / (1.0 - p);
  c.f = std::log(c.phi) / (1.0 - p) + c.alpha * std::log(p - 1.0) - std::log(2.0 - p);
  return c;
}

// ℓ(j) without its y term: (f·j − ln Γ(j + 1)) − ln Γ(−α·j).
double base_term(const SeriesConstants& c, double j) {
  return (c.f * j - ln_gamma(j + 1.0)) - ln_gamma(-c.alpha * j);
}

// ⌊y^(2−p)/((2 − p)·φ′)⌋ with saturation (NaN → 0), as a signed count.
std::int64_t modal_floor(const SeriesConstants& c, double y) {
  return saturating_i64(std::floor(std::pow(y, 2.0 - c.p) / ((2.0 - c.p) * c.phi)));
}

// The walk plan of one observation: the entry index, how far each walk may
// go from it and the step between visited indices.
struct WalkPlan {
  u64 j0;
  u64 limit;
  u64 stride;
};

WalkPlan walk_plan(double p, std::int64_t k) {
  WalkPlan plan;
  plan.j0 = k >= 2 ? static_cast<u64>(k) : 1;
  // NaN for a NaN p (or p < 1 in a caller's hands): the saturating
  // conversions then give the smallest plan.
  const double spread = std::sqrt((p - 1.0) * static_cast<double>(plan.j0));
  plan.limit = static_cast<u64>(std::max<std::int64_t>(1000, saturating_i64(15.0 * spread)));
  plan.stride = static_cast<u64>(std::max<std::int64_t>(1, saturating_i64(spread / kSamplesPerSpread)));
  return plan;
}

// Walks the series of one observation from j₀ up, then (when j₀ ≥ 2) down,
// calling visit(j, ℓ(j) − ℓ(j₀), weight) for every visited term, weight the
// stride.
// `ell(j)` gives ℓ(j).  Each walk stops after the first term below
// ℓ(j₀) − 104·ln 2, after the first NaN term (the sum is NaN then anyway),
// beyond `limit` indices from j₀, or at j = 1.  Returns ℓ(j₀).
template <class Ell, class Visit>
double walk_series(const WalkPlan& plan, Ell&& ell, Visit&& visit) {
  const u64 j0 = plan.j0;
  const u64 h = plan.stride;
  const double l0 = ell(j0);
  const double threshold = l0 - kCutoff;
  for (u64 j = j0;; j += h) {
    const double lj = ell(j);
    visit(j, lj - l0, static_cast<double>(h));
    if (lj < threshold || std::isnan(lj) || j - j0 > plan.limit) break;
  }
  if (j0 >= 2) {
    for (u64 j = j0 - std::min(h, j0 - 1);; j -= std::min(h, j - 1)) {
      const double lj = ell(j);
      visit(j, lj - l0, static_cast<double>(h));
      if (lj < threshold || std::isnan(lj) || j0 - j > plan.limit || j == 1) break;
    }
  }
  return l0;
}

}  // namespace

u64 tweedie_modal_index(double p, double phi, double y) {
  const std::int64_t k = modal_floor(series_constants(p, phi), y);
  return k >= 2 ? static_cast<u64>(k) : 1;
}

double tweedie_log_density_series(double p, double phi, double y) {
  if (y <= 0.0) return 0.0;
  const SeriesConstants c = series_constants(p, phi);
  const double e = std::pow(y, 2.0 - p) / (((1.0 - p) * (2.0 - p)) * c.phi);
  if (p <= 1.0 || p >= 2.0) return e - std::log(y);
  const double alpha_log_y = c.alpha * std::log(y);
  auto ell = [&](u64 j) {
    const double jd = static_cast<double>(j);
    return base_term(c, jd) - jd * alpha_log_y;
  };
  const WalkPlan plan = walk_plan(p, modal_floor(c, y));
  double sum = 0.0;
  const double l0 = walk_series(plan, ell, [&](u64, double rel, double weight) { sum += weight * std::exp(rel); });
  return (e - std::log(y)) + (l0 + std::log(sum));
}

u64 tweedie_series_terms(double p, double phi, double y) {
  if (!(y > 0.0) || !(p > 1.0 && p < 2.0)) return 0;
  const SeriesConstants c = series_constants(p, phi);
  const double alpha_log_y = c.alpha * std::log(y);
  auto ell = [&](u64 j) {
    const double jd = static_cast<double>(j);
    return base_term(c, jd) - jd * alpha_log_y;
  };
  u64 count = 0;
  walk_series(walk_plan(p, modal_floor(c, y)), ell, [&](u64, double, double) { ++count; });
  return count;
}

Vector analytic_shape_score_gradient(bool profile_p, const Eigen::Ref<const Vector>& y,
                                     const Eigen::Ref<const Vector>& mu, double p, double dp, double r, double phi) {
  const Index n = y.size();
  QUARN_CHECK(mu.size() >= n, "analytic_shape_score_gradient: mu shorter than y");
  const SeriesConstants c = series_constants(p, phi);
  const double one_p = 1.0 - p;
  const double inv_one_p2 = 1.0 / (one_p * one_p);
  const double g = 1.0 / (2.0 - p) + (std::log(p - 1.0) + std::log(c.phi)) * inv_one_p2 - c.alpha / one_p;

  // The y-free tables L(j) = ℓ(j) + j·α·ln y and Q(j) = ∂L/∂p, j = 1 … K.
  u64 largest = 1;
  for (Index i = 0; i < n; ++i) {
    if (!(y[i] > 0.0)) continue;
    const std::int64_t k = modal_floor(c, y[i]);
    if (k >= 2) largest = std::max(largest, static_cast<u64>(k));
  }
  const u64 table_size = std::min(largest, kTableCap - 64) + 64;
  auto base_p = [&](double jd) { return digamma(-c.alpha * jd) * (jd * inv_one_p2) + g * jd; };
  std::vector<double> table_l(table_size + 1), table_q(table_size + 1);
  for (u64 j = 1; j <= table_size; ++j) {
    const double jd = static_cast<double>(j);
    table_l[j] = base_term(c, jd);
    table_q[j] = base_p(jd);
  }
  auto l_of = [&](u64 j) { return j <= table_size ? table_l[j] : base_term(c, static_cast<double>(j)); };
  auto q_of = [&](u64 j) { return j <= table_size ? table_q[j] : base_p(static_cast<double>(j)); };

  double sum_b = -0.0;
  double sum_p = -0.0;
  for (Index i = 0; i < n; ++i) {
    if (!(y[i] > 0.0) && !std::isnan(y[i])) continue;
    const double log_y = std::log(y[i]);
    const double alpha_log_y = c.alpha * log_y;
    auto ell = [&](u64 j) { return l_of(j) - static_cast<double>(j) * alpha_log_y; };
    double s0 = 0.0;
    double s1 = 0.0;
    double s2 = 0.0;
    const WalkPlan plan = walk_plan(p, modal_floor(c, y[i]));
    walk_series(plan, ell, [&](u64 j, double rel, double weight) {
      const double jd = static_cast<double>(j);
      const double t = weight * std::exp(rel);
      s0 += t;
      s1 += t * jd * (-1.0 / one_p);
      s2 += t * (q_of(j) - jd * log_y * inv_one_p2);
    });
    sum_b += (-s1) / s0;
    sum_p += s2 / s0;
  }

  // The series' leading terms e and their p-derivatives, and ∂D/∂p at fixed μ.
  const double cc = 1.0 / one_p - 1.0 / (2.0 - p);
  double e0 = 0.0;
  double e1 = 0.0;
  double dev_p = 0.0;
  for (Index i = 0; i < n; ++i) {
    const double yi = y[i];
    const double m = fl(mu[i], 1e-300);
    const double lm = std::log(m);
    const double hm = std::pow(m, one_p);
    double yy = 0.0;
    double zz = 0.0;
    if (yi > 0.0 || std::isnan(yi)) {
      const double ly = std::log(yi);
      yy = std::pow(yi, 2.0 - p);
      zz = ly * yy;
      e0 += cc * yy / c.phi;
      e1 += (inv_one_p2 - ly * cc - 1.0 / ((2.0 - p) * (2.0 - p))) * yy / c.phi;
    }
    const double a0 = (lm * yi * hm - zz) / one_p;
    const double a1 = (zz - lm * m * hm) / (2.0 - p);
    const double b0 = (yy - yi * hm) * inv_one_p2;
    const double b1 = (yy - m * hm) / ((2.0 - p) * (2.0 - p));
    dev_p += ((a1 + a0) - b1 + b0) * 2.0;
  }

  const double nd = static_cast<double>(n);
  Vector grad(profile_p ? 2 : 1);
  grad[0] = (nd - r) * (-0.5) - dp / (2.0 * c.phi) + e0 - sum_b;
  if (profile_p) {
    // The decoding clamps p to [1.05, 1.95]; there the score is flat in p_transform.
    const bool clamped = p <= 1.05 || p >= 1.95;
    grad[1] = clamped ? 0.0 : (p - 1.0) * (2.0 - p) * (dev_p / (2.0 * c.phi) - e1 - sum_p);
  }
  return grad;
}

}  // namespace quarn
