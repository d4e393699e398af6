#include "family/ocat.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/saturate.hpp"
#include "family/vector_math.hpp"

namespace quarn {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The logistic density f and its first two derivatives at x, from A = e^(−|x|)
// so that neither tail overflows; 0 at a non-finite x.
struct LogisticJet {
  double f = 0.0;
  double f1 = 0.0;
  double f2 = 0.0;
};

// The jet at x from a = e^(−|x|).
LogisticJet logistic_jet(double x, double a) {
  if (!std::isfinite(x)) return {};
  const double b = 1.0 + a;
  const double b2 = b * b;
  const double sign = x > 0.0 ? -1.0 : 1.0;
  return {a / b2, sign * (a - a * a) / (b2 * b), (a * a * a - 4.0 * a * a + a) / (b2 * b2)};
}

// F(hi) − F(lo) from the ends and a_lo = e^(−|lo|), a_hi = e^(−|hi|); each
// branch is a form without cancellation (the logistic of a single finite end
// as 1/(1 + a) or a/(1 + a) by its sign).
double probability_from(double lo, double hi, double a_lo, double a_hi) {
  if (lo == -kInf) {
    if (hi == kInf) return 1.0;
    return hi >= 0.0 ? 1.0 / (a_hi + 1.0) : a_hi / (a_hi + 1.0);
  }
  if (hi == kInf) return lo <= 0.0 ? 1.0 / (a_lo + 1.0) : a_lo / (a_lo + 1.0);
  if (hi < 0.0) return a_hi / (a_hi + 1.0) - a_lo / (a_lo + 1.0);
  if (lo > 0.0) return (a_lo - a_hi) / ((a_lo + 1.0) * (a_hi + 1.0));
  return (1.0 - a_hi * a_lo) / ((a_lo + 1.0) * (a_hi + 1.0));
}

// One observation in its interval: the ends, the probability and the logistic
// jets at both ends.
struct IntervalPoint {
  double lo;
  double hi;
  double prob;     // P̃, floored
  LogisticJet jl;  // at lo
  LogisticJet jh;  // at hi
  // ∂P/∂η, ∂²P/∂η², ∂³P/∂η³
  double p1() const { return jl.f - jh.f; }
  double p2() const { return jh.f1 - jl.f1; }
  double p3() const { return jl.f2 - jh.f2; }
};

// Two exponentials serve the probability and both jets.
IntervalPoint interval_point(double cut_lo, double cut_hi, double eta, bool with_jets) {
  IntervalPoint pt;
  pt.lo = cut_lo - eta;
  pt.hi = cut_hi - eta;
  const double a_lo = std::exp(-std::abs(pt.lo));
  const double a_hi = std::exp(-std::abs(pt.hi));
  pt.prob = fl(probability_from(pt.lo, pt.hi, a_lo, a_hi), kOcatProbabilityFloor);
  if (with_jets) {
    pt.jl = logistic_jet(pt.lo, a_lo);
    pt.jh = logistic_jet(pt.hi, a_hi);
  }
  return pt;
}

IntervalPoint interval_point(const Vector& cuts, u64 k, double eta, bool with_jets) {
  return interval_point(cuts[static_cast<Index>(k - 1)], cuts[static_cast<Index>(k)], eta, with_jets);
}

// The two cut points around category k, (α_{k−1}, α_k), without forming all of them.
std::pair<double, double> cut_pair(const Ocat& value, u64 k) {
  double lo = -kInf;
  double cut = -1.0;  // α₁
  for (u64 m = 2; m <= k; ++m) {
    lo = cut;
    cut = m == value.n_cats ? kInf : cut + std::exp(value.thresholds[static_cast<Index>(m - 2)]);
  }
  if (k == value.n_cats) cut = kInf;
  return {lo, cut};
}

void check_value(const Ocat& value) {
  QUARN_CHECK(value.n_cats >= 3, "Ocat requires R ≥ 3, got " + std::to_string(value.n_cats));
  QUARN_CHECK(static_cast<u64>(value.thresholds.size()) == value.n_cats - 2,
              "Ocat thresholds length must equal n_cats - 2");
}

}  // namespace

double ocat_interval_probability(double lo, double hi) {
  return probability_from(lo, hi, std::exp(-std::abs(lo)), std::exp(-std::abs(hi)));
}

u64 ocat_category(double y, u64 n_cats) {
  const std::int64_t k = saturating_i64(std::round(y));
  if (k < 1) return 1;
  if (static_cast<u64>(k) > n_cats) return n_cats;
  return static_cast<u64>(k);
}

Ocat ocat_with_thresholds(Vector thresholds, u64 n_cats) {
  Ocat value;
  value.thresholds = std::move(thresholds);
  value.n_cats = n_cats;
  check_value(value);
  return value;
}

Ocat ocat_identity(u64 n_cats) {
  QUARN_CHECK(n_cats >= 3, "Ocat requires R ≥ 3, got " + std::to_string(n_cats));
  return ocat_with_thresholds(Vector::Zero(static_cast<Index>(n_cats - 2)), n_cats);
}

Vector ocat_cut_points(const Ocat& value) {
  check_value(value);
  const Index r = static_cast<Index>(value.n_cats);
  Vector cuts(r + 1);
  cuts[0] = -kInf;
  cuts[1] = -1.0;
  for (Index k = 2; k <= r - 1; ++k) cuts[k] = cuts[k - 1] + std::exp(value.thresholds[k - 2]);
  cuts[r] = kInf;
  return cuts;
}

double ocat_deviance(const Ocat& value, const Eigen::Ref<const Vector>& y, const Eigen::Ref<const Vector>& eta,
                     const Eigen::Ref<const Vector>& a) {
  const Index n = eta.size();
  QUARN_CHECK(y.size() >= n && a.size() >= n, "ocat_deviance: y or weights shorter than eta");
  const Vector cuts = ocat_cut_points(value);
  double total = 0.0;
  for (Index i = 0; i < n; ++i) {
    const IntervalPoint pt = interval_point(cuts, ocat_category(y[i], value.n_cats), eta[i], false);
    total -= a[i] * (2.0 * std::log(pt.prob));
  }
  return total;
}

OcatNewtonDerivatives ocat_newton_derivatives(const Ocat& value, const Eigen::Ref<const Vector>& y,
                                              const Eigen::Ref<const Vector>& eta) {
  const Index n = eta.size();
  QUARN_CHECK(y.size() >= n, "ocat_newton_derivatives: y shorter than eta");
  const Vector cuts = ocat_cut_points(value);
  OcatNewtonDerivatives out{Vector(n), Vector(n)};
  for (Index i = 0; i < n; ++i) {
    const IntervalPoint pt = interval_point(cuts, ocat_category(y[i], value.n_cats), eta[i], true);
    const double p1 = pt.p1();
    out.d1[i] = -2.0 * p1 / pt.prob;
    out.d2[i] = 2.0 * (p1 * p1 / pt.prob - pt.p2()) / pt.prob;
  }
  return out;
}

Level1ShapeDerivatives ocat_hessian_terms(const Ocat& value, const Eigen::Ref<const Vector>& y,
                                          const Eigen::Ref<const Vector>& eta, const std::optional<Vector>& a) {
  const Index n = y.size();
  QUARN_CHECK(eta.size() >= n, "ocat_hessian_terms: eta shorter than y");
  QUARN_CHECK(!a || a->size() >= n, "ocat_hessian_terms: prior weights shorter than y");
  const Vector cuts = ocat_cut_points(value);
  const u64 r = value.n_cats;
  const Index k_cols = static_cast<Index>(r - 2);
  Level1ShapeDerivatives out{Vector(n), Matrix::Zero(n, k_cols), Matrix::Zero(n, k_cols), Matrix::Zero(n, k_cols)};
  // ∂α_m/∂θⱼ = exp(θⱼ) exactly when 2 ≤ m ≤ R − 1 and j ≤ m − 2.
  auto depends = [r](u64 m, Index j) { return m >= 2 && m <= r - 1 && static_cast<u64>(j) + 2 <= m; };
  for (Index i = 0; i < n; ++i) {
    const double e = a ? (*a)[i] : 1.0;
    const u64 k = ocat_category(y[i], r);
    const IntervalPoint pt = interval_point(cuts, k, eta[i], true);
    const double pr = pt.prob;
    const double p1 = pt.p1();
    const double p2 = pt.p2();
    const double p3 = pt.p3();
    out.d3_mu[i] = e * (2.0 / pr) * (-p3 + 3.0 * p1 * p2 / pr - 2.0 * p1 * p1 * p1 / (pr * pr));
    for (Index j = 0; j < k_cols; ++j) {
      const double g = std::exp(value.thresholds[j]);
      const double c_hi = depends(k, j) ? g : 0.0;
      const double c_lo = depends(k - 1, j) ? g : 0.0;
      if (c_hi == 0.0 && c_lo == 0.0) continue;
      const double pt_theta = c_hi * pt.jh.f - c_lo * pt.jl.f;
      const double pt_theta_eta = c_lo * pt.jl.f1 - c_hi * pt.jh.f1;
      const double pt_theta_eta2 = c_hi * pt.jh.f2 - c_lo * pt.jl.f2;
      const double pr2 = pr * pr;
      out.d_theta(i, j) = -2.0 * e * pt_theta / pr;
      out.d2_theta_mu(i, j) = -2.0 * e * (pt_theta_eta / pr - pt_theta * p1 / pr2);
      out.d3_theta_mu2(i, j) = -2.0 * e *
                               (pt_theta_eta2 / pr - 2.0 * pt_theta_eta * p1 / pr2 - pt_theta * p2 / pr2 +
                                2.0 * pt_theta * p1 * p1 / (pr2 * pr));
    }
  }
  return out;
}

double ocat_unit_deviance(double cut_lo, double cut_hi, double eta) {
  return -2.0 * std::log(interval_point(cut_lo, cut_hi, eta, false).prob);
}

namespace {
WorkingPoint newton_point(const IntervalPoint& pt, double eta, double a) {
  const double p1 = pt.p1();
  const double d1 = -2.0 * p1 / pt.prob;
  const double d2 = 2.0 * (p1 * p1 / pt.prob - pt.p2()) / pt.prob;
  return {fl((d2 * 0.5) * a, 1e-12), eta - d1 / fl(d2, 1e-12)};
}
}  // namespace

WorkingPoint ocat_newton_point(double cut_lo, double cut_hi, double eta, double a) {
  return newton_point(interval_point(cut_lo, cut_hi, eta, true), eta, a);
}

std::pair<double, WorkingPoint> ocat_deviance_and_newton_point(double cut_lo, double cut_hi, double eta, double a) {
  const IntervalPoint pt = interval_point(cut_lo, cut_hi, eta, true);
  return {-2.0 * std::log(pt.prob), newton_point(pt, eta, a)};
}

void ocat_newton_points_n(const double* cut_lo, const double* cut_hi, const double* eta, const double* a, Index m,
                          double* dev, double* w, double* z, double* scratch) {
  double* a_lo = scratch;
  double* a_hi = scratch + m;
  // An infinite end takes no part in the probability or the jets; giving its
  // exponential the argument 0 keeps the vector exp off its slow path for
  // special values (the result is replaced below).
  for (Index i = 0; i < m; ++i) {
    const double lo = cut_lo[i] - eta[i];
    const double hi = cut_hi[i] - eta[i];
    a_lo[i] = std::isinf(lo) ? 0.0 : -std::abs(lo);
    a_hi[i] = std::isinf(hi) ? 0.0 : -std::abs(hi);
  }
  exp_n(a_lo, a_lo, m);
  exp_n(a_hi, a_hi, m);
  for (Index i = 0; i < m; ++i) {
    // The forms of probability_from, logistic_jet and newton_point with the
    // reciprocals 1/(1 + a) and 1/P̃ formed once: four divisions per
    // observation instead of ten.  An infinite end enters with a = 0, which
    // makes the finite forms give exactly the one-sided probabilities and
    // zero jets there.
    const double lo = cut_lo[i] - eta[i];
    const double hi = cut_hi[i] - eta[i];
    const double e_lo = a_lo[i], e_hi = a_hi[i];
    const double al = std::abs(lo) == kInf ? 0.0 : e_lo;
    const double ah = std::abs(hi) == kInf ? 0.0 : e_hi;
    const double il = 1.0 / (al + 1.0), ih = 1.0 / (ah + 1.0);
    const double ahih = ah * ih, alil = al * il, ilih = il * ih;
    const double p_neg = ahih - alil;
    const double p_pos = (al - ah) * ilih;
    const double p_mid = (1.0 - ah * al) * ilih;
    const double prob = fl(hi < 0.0 ? p_neg : (lo > 0.0 ? p_pos : p_mid), kOcatProbabilityFloor);
    // f = a/(1 + a)², f′ = sign·(a − a²)/(1 + a)³ at each end.
    const double g_lo = (al - al * al) * (il * il * il);
    const double g_hi = (ah - ah * ah) * (ih * ih * ih);
    const double f1_lo = lo > 0.0 ? -g_lo : g_lo;
    const double f1_hi = hi > 0.0 ? -g_hi : g_hi;
    const double p1 = alil * il - ahih * ih;
    const double p2 = f1_hi - f1_lo;
    const double ip = 1.0 / prob;
    const double d1 = -2.0 * p1 * ip;
    const double d2 = 2.0 * (p1 * p1 * ip - p2) * ip;
    w[i] = d2 * 0.5;
    const double d2_floored = fl(d2, 1e-12);
    z[i] = eta[i] - d1 / d2_floored;
    dev[i] = prob;
  }
  if (a != nullptr) {
    for (Index i = 0; i < m; ++i) w[i] = fl(w[i] * a[i], 1e-12);
  } else {
    for (Index i = 0; i < m; ++i) w[i] = fl(w[i], 1e-12);
  }
  log_n(dev, dev, m);
  for (Index i = 0; i < m; ++i) dev[i] *= -2.0;
}

double Ocat::unit_deviance(double y, double mu) const {
  const auto [lo, hi] = cut_pair(*this, ocat_category(y, n_cats));
  return ocat_unit_deviance(lo, hi, mu);
}

double Ocat::total_deviance(const Eigen::Ref<const Vector>& y, const Eigen::Ref<const Vector>& mu,
                            const Eigen::Ref<const Vector>& w) const {
  const Index n = y.size();
  QUARN_CHECK(mu.size() >= n && w.size() >= n, "total_deviance: mean or weight vector shorter than the response");
  return ocat_deviance(*this, y, mu.head(n), w);
}

Vector Ocat::initial_mu(const Eigen::Ref<const Vector>& y) const {
  const Vector cuts = ocat_cut_points(*this);
  const Index r = static_cast<Index>(n_cats);
  Vector eta(y.size());
  for (Index i = 0; i < y.size(); ++i) {
    const Index k = static_cast<Index>(ocat_category(y[i], n_cats));
    const double lower = k == 1 ? -2.0 : cuts[k - 1];
    const double upper = k == r ? cuts[r - 1] + 1.0 : cuts[k];
    eta[i] = (lower + upper) * 0.5;
  }
  return eta;
}

WorkingPoint Ocat::custom_working_point(double y, double mu, double eta, double a) const {
  const auto [lo, hi] = cut_pair(*this, ocat_category(y, n_cats));
  return ocat_newton_point(lo, hi, eta, a);
}

void Ocat::set_shape_params(const Vector& v) {
  QUARN_CHECK(n_cats >= 3 && static_cast<u64>(v.size()) >= n_cats - 2,
              "src/family/ocat: shape vector shorter than n_cats - 2");
  thresholds = v.head(static_cast<Index>(n_cats - 2));
}

}  // namespace quarn
