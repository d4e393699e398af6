#include "family/tweedie_series.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/fault.hpp"
#include "core/saturate.hpp"
#include "family/family.hpp"
#include "family/vector_math.hpp"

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

// ⌊y^(2−p)/((2 − p)·φ′)⌋ with saturation (NaN → 0), as a signed count, from
// y^(2−p).
std::int64_t modal_floor_of(const SeriesConstants& c, double y_pow) {
  return saturating_i64(std::floor(y_pow / ((2.0 - c.p) * c.phi)));
}

std::int64_t modal_floor(const SeriesConstants& c, double y) { return modal_floor_of(c, std::pow(y, 2.0 - c.p)); }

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

namespace {

// The y-free parts of ℓ(j) and of its p-derivatives, tabulated for j = 1 … size:
//   L(j) = (f·j − ln Γ(j + 1)) − ln Γ(−α·j)                        ℓ(j) = L(j) − j·α·ln y
//   Q(j) = ψ(−α·j)·j/(1 − p)² + f′·j                                ∂ℓ/∂p = Q(j) − j·ln y/(1 − p)²
//   R(j) = −ψ′(−α·j)·j²/(1 − p)⁴ + 2ψ(−α·j)·j/(1 − p)³ + f″·j       ∂²ℓ/∂p² = R(j) − 2j·ln y/(1 − p)³
// (dα/dp = 1/(1 − p)², f′ and f″ the p-derivatives of f); beyond the table
// the same formulas are evaluated directly.
class SeriesTables {
 public:
  SeriesTables(const SeriesConstants& c, int order, u64 largest_mode) : c_(c) {
    const double p = c.p;
    a1_ = 1.0 / (1.0 - p);
    a1sq_ = a1_ * a1_;
    const double a2 = 1.0 / (2.0 - p);
    const double log_pm1 = std::log(p - 1.0);
    fp_ = a2 + (log_pm1 + std::log(c.phi)) * a1sq_ - c.alpha * a1_;
    fpp_ = 2.0 * (std::log(c.phi) + log_pm1) * a1sq_ * a1_ - 2.0 * a1sq_ * a1_ - c.alpha * a1sq_ + a2 * a2;
    // The walks reach about 12 spreads √((p − 1)·j₀) beyond the mode.
    const double reach = 64.0 + 16.0 * std::sqrt(static_cast<double>(largest_mode));
    size_ = std::min<u64>(largest_mode + static_cast<u64>(reach), kTableCap);
    l_.resize(size_ + 1);
    if (order >= 1) q_.resize(size_ + 1);
    if (order >= 2) r_.resize(size_ + 1);
    for (u64 j = 1; j <= size_; ++j) {
      const double jd = static_cast<double>(j);
      l_[j] = base_term(c, jd);
      if (order >= 1) q_[j] = q_direct(jd);
      if (order >= 2) r_[j] = r_direct(jd);
    }
  }
  double l(u64 j) const { return j <= size_ ? l_[j] : base_term(c_, static_cast<double>(j)); }
  double q(u64 j) const { return j <= size_ ? q_[j] : q_direct(static_cast<double>(j)); }
  double r(u64 j) const { return j <= size_ ? r_[j] : r_direct(static_cast<double>(j)); }
  double a1() const { return a1_; }
  double a1sq() const { return a1sq_; }

 private:
  double q_direct(double jd) const { return digamma(-c_.alpha * jd) * (jd * a1sq_) + fp_ * jd; }
  double r_direct(double jd) const {
    const double x = -c_.alpha * jd;
    return -trigamma(x) * (jd * jd) * (a1sq_ * a1sq_) + 2.0 * digamma(x) * jd * (a1sq_ * a1_) + fpp_ * jd;
  }

  SeriesConstants c_;
  double a1_ = 0.0, a1sq_ = 0.0, fp_ = 0.0, fpp_ = 0.0;
  u64 size_ = 0;
  std::vector<double> l_, q_, r_;
};

// The visited terms of one observation's walk: their indices and ℓ(j) − ℓ(j₀),
// then their exponentials.
struct TermBuffer {
  std::vector<u64> j;
  std::vector<double> rel;
  std::vector<double> t;
};

}  // namespace

TweedieSaturatedJet tweedie_saturated_jet(double p, double phi, const Eigen::Ref<const Vector>& y, int order,
                                          const std::optional<Vector>& prior_weights) {
  QUARN_CHECK(order >= 0 && order <= 2, "tweedie_saturated_jet: order must be 0, 1 or 2");
  const Index n = y.size();
  QUARN_CHECK(!prior_weights || prior_weights->size() >= n, "tweedie_saturated_jet: prior weights shorter than y");
  // Each row counts aᵢ times; a row of weight 0 is no observation and is
  // not walked at all.
  auto weight = [&](Index i) { return prior_weights ? (*prior_weights)[i] : 1.0; };
  auto counted = [&](Index i) { return !prior_weights || (*prior_weights)[i] != 0.0; };
  TweedieSaturatedJet out;
  if (!(p > 1.0 && p < 2.0)) {
    for (Index i = 0; i < n; ++i)
      if (counted(i)) out.value += weight(i) * tweedie_log_density_series(p, phi, y[i]);
    const double nan = std::nan("");
    if (order >= 1) out.d_log_phi = out.d_p = nan;
    if (order >= 2) out.d_log_phi2 = out.d_log_phi_p = out.d_p2 = nan;
    return out;
  }
  const SeriesConstants c = series_constants(p, phi);
  // ln y and y^(2−p) = exp((2 − p)·ln y) of every observation with a series
  // (y > 0 or NaN; the others read 1), on the vector log and exp, and the
  // largest modal index.
  auto has_series = [&](Index i) { return counted(i) && (y[i] > 0.0 || std::isnan(y[i])); };
  Vector log_y(n), y_pow(n);
  for (Index i = 0; i < n; ++i) log_y[i] = has_series(i) ? y[i] : 1.0;
  log_n(log_y.data(), log_y.data(), n);
  y_pow = (2.0 - p) * log_y;
  exp_n(y_pow.data(), y_pow.data(), n);
  u64 largest = 1;
  for (Index i = 0; i < n; ++i) {
    if (!has_series(i)) continue;
    const std::int64_t k = modal_floor_of(c, y_pow[i]);
    if (k >= 2) largest = std::max(largest, static_cast<u64>(k));
  }
  const SeriesTables tab(c, order, std::min<u64>(largest, kTableCap));
  const double a1 = tab.a1(), a1sq = tab.a1sq(), a1cu = a1sq * a1;
  const double a2 = 1.0 / (2.0 - p);
  // e = y^(2−p)·κ/φ′ with κ = 1/((1 − p)(2 − p)) = a1 − a2 and its p-derivatives.
  const double kappa = a1 - a2;
  const double kappa_p = a1sq - a2 * a2;
  const double kappa_pp = 2.0 * (a1cu - a2 * a2 * a2);

  TermBuffer buf;
  // Per observation: (e − ln y) + ℓ(j₀), and the sum of the terms over
  // W(j₀), whose logarithms are taken together at the end.
  Vector head = Vector::Zero(n), sums = Vector::Ones(n);
  for (Index i = 0; i < n; ++i) {
    if (!has_series(i)) continue;
    const double ly = log_y[i];
    const double yq = y_pow[i];
    const double e = yq / (((1.0 - p) * (2.0 - p)) * c.phi);
    const double alpha_log_y = c.alpha * ly;
    auto ell = [&](u64 j) { return tab.l(j) - static_cast<double>(j) * alpha_log_y; };
    const WalkPlan plan = walk_plan(p, modal_floor_of(c, yq));
    // Each walk visits at most limit/stride + 2 terms.
    const std::size_t bound = 2 * (plan.limit / plan.stride + 2);
    if (buf.j.size() < bound) {
      buf.j.resize(bound);
      buf.rel.resize(bound);
      buf.t.resize(bound);
    }
    std::size_t visited = 0;
    const double l0 = walk_series(plan, ell, [&](u64 j, double rel, double) {
      QUARN_CHECK(visited < bound, "tweedie_saturated_jet: walk longer than its bound");
      buf.j[visited] = j;
      buf.rel[visited] = rel;
      ++visited;
    });
    const Index count = static_cast<Index>(visited);
    exp_n(buf.rel.data(), buf.t.data(), count);
    double s0 = 0.0;
    for (Index m = 0; m < count; ++m) s0 += buf.t[static_cast<std::size_t>(m)];
    // Every visited term stands for `stride` of them (the trapezoid rule).
    head[i] = (e - ly) + l0;
    sums[i] = static_cast<double>(plan.stride) * s0;
    if (order == 0) continue;

    // Moments of ℓ_ln φ = j/(1 − p) and ℓ_p about their values at j₀.
    const double j0 = static_cast<double>(plan.j0);
    const double lp0 = tab.q(plan.j0) - j0 * ly * a1sq;
    double sj = 0.0, sq = 0.0, sjj = 0.0, sjq = 0.0, sqq = 0.0, sr = 0.0;
    for (Index m = 0; m < count; ++m) {
      const u64 j = buf.j[static_cast<std::size_t>(m)];
      const double jd = static_cast<double>(j);
      const double t = buf.t[static_cast<std::size_t>(m)];
      const double dj = jd - j0;
      const double dq = (tab.q(j) - jd * ly * a1sq) - lp0;
      sj += t * dj;
      sq += t * dq;
      if (order == 2) {
        sjj += t * dj * dj;
        sjq += t * dj * dq;
        sqq += t * dq * dq;
        sr += t * (tab.r(j) - 2.0 * jd * ly * a1cu);
      }
    }
    const double inv = 1.0 / s0;
    const double mj = sj * inv;
    const double mq = sq * inv;
    const double yk = yq / c.phi;
    const double e_p = yk * (kappa_p - ly * kappa);
    const double a = weight(i);
    out.d_log_phi += a * (-e + a1 * (j0 + mj));
    out.d_p += a * (e_p + (lp0 + mq));
    if (order == 1) continue;
    const double e_pp = yk * ((kappa_pp - 2.0 * ly * kappa_p) + ly * ly * kappa);
    out.d_log_phi2 += a * (e + a1sq * (sjj * inv - mj * mj));
    out.d_log_phi_p += a * (-e_p + a1sq * (j0 + mj) + a1 * (sjq * inv - mj * mq));
    out.d_p2 += a * (e_pp + sr * inv + (sqq * inv - mq * mq));
  }
  log_n(sums.data(), sums.data(), n);
  // Rows without a series (y ≤ 0, or weight 0) hold head 0 and ln 1 = 0.
  for (Index i = 0; i < n; ++i) out.value += weight(i) * (head[i] + sums[i]);
  return out;
}

Vector analytic_shape_score_gradient(bool profile_p, const Eigen::Ref<const Vector>& y,
                                     const Eigen::Ref<const Vector>& mu, double p, double dp, double r, double phi,
                                     const std::optional<Vector>& prior_weights) {
  const Index n = y.size();
  QUARN_CHECK(mu.size() >= n, "analytic_shape_score_gradient: mu shorter than y");
  const double phi_f = fl(phi, 1e-12);
  const TweedieSaturatedJet jet = tweedie_saturated_jet(p, phi, y, 1, prior_weights);

  // ∂D/∂p at fixed μ, D = Σᵢ aᵢ·d(yᵢ, μᵢ) (rows of weight 0 skipped).
  const double one_p = 1.0 - p;
  const double inv_one_p2 = 1.0 / (one_p * one_p);
  double dev_p = 0.0;
  for (Index i = 0; i < n; ++i) {
    const double a = prior_weights ? (*prior_weights)[i] : 1.0;
    if (a == 0.0) continue;
    const double yi = y[i];
    const double m = fl(mu[i], 1e-300);
    const double lm = std::log(m);
    const double hm = std::pow(m, one_p);
    double yy = 0.0;
    double zz = 0.0;
    if (yi > 0.0 || std::isnan(yi)) {
      yy = std::pow(yi, 2.0 - p);
      zz = std::log(yi) * yy;
    }
    const double a0 = (lm * yi * hm - zz) / one_p;
    const double a1 = (zz - lm * m * hm) / (2.0 - p);
    const double b0 = (yy - yi * hm) * inv_one_p2;
    const double b1 = (yy - m * hm) / ((2.0 - p) * (2.0 - p));
    dev_p += a * (((a1 + a0) - b1 + b0) * 2.0);
  }

  const double nd = static_cast<double>(n);
  Vector grad(profile_p ? 2 : 1);
  grad[0] = (nd - r) * (-0.5) - dp / (2.0 * phi_f) - jet.d_log_phi;
  if (profile_p) {
    // The decoding clamps p to [1.05, 1.95]; there the score is flat in p_transform.
    const bool clamped = p <= 1.05 || p >= 1.95;
    grad[1] = clamped ? 0.0 : (p - 1.0) * (2.0 - p) * (dev_p / (2.0 * phi_f) - jet.d_p);
  }
  return grad;
}

}  // namespace quarn
