/*
 * Scores ordered categories 1 to R by the logistic probability that η leaves between two
 * neighbouring cut points, and differentiates −2·ln P in η and in the thresholds. Thresholds
 * become cut points first; a response picks its pair of cuts, and subtracting η gives the ends lo
 * and hi on which the rest works. Single rows go through interval_point, while the block routines
 * repeat the same formulas around vector exponentials, so a change to a formula or a floor has to
 * be made in both. The logarithms and divisions use the floored probability, but the jets are not
 * floored.
 */
#include "family/ocat.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/saturate.hpp"
#include "family/vector_math.hpp"

namespace quarn {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The logistic density f and its first two derivatives at x, from A = e^(−|x|)
// so that neither tail overflows; 0 at a non-finite x.
struct LogisticJet {
  // The zero defaults are the right values at an infinite end, where the density and its
  // derivatives vanish.
  double f = 0.0;
  double f1 = 0.0;
  double f2 = 0.0;
};

// The jet at x from a = e^(−|x|).
LogisticJet logistic_jet(double x, double a) {
  if (!std::isfinite(x)) return {};
  const double b = 1.0 + a;
  const double b2 = b * b;
  // The density is even, so f′ is odd: a depends on |x| alone and the sign has to be put back,
  // negative to the right of 0. f and f″ need no sign. At x = 0, a = 1 gives f = 1/4, f′ = 0 and
  // f″ = −1/8.
  const double sign = x > 0.0 ? -1.0 : 1.0;
  return {a / b2, sign * (a - a * a) / (b2 * b), (a * a * a - 4.0 * a * a + a) / (b2 * b2)};
}

// The logistic density's third derivative f‴ at x from a = e^(−|x|); 0 at a
// non-finite x.
double logistic_third(double x, double a) {
  if (!std::isfinite(x)) return 0.0;
  const double b = 1.0 + a;
  const double b2 = b * b;
  const double sign = x > 0.0 ? -1.0 : 1.0;
  // Odd like f′, hence the same sign rule; at x = 0 the polynomial is 1 − 11 + 11 − 1 = 0.
  return sign * (((a - 11.0 * a * a) + 11.0 * a * a * a) - a * a * a * a) / (b2 * b2 * b);
}

// F(hi) − F(lo) from the ends and a_lo = e^(−|lo|), a_hi = e^(−|hi|); each
// branch is a form without cancellation (the logistic of a single finite end
// as 1/(1 + a) or a/(1 + a) by its sign).
double probability_from(double lo, double hi, double a_lo, double a_hi) {
  // Infinite ends are settled first, because block callers pass an a of 1 for them; these branches
  // read only the a of the finite end.
  if (lo == -kInf) {
    if (hi == kInf) return 1.0;
    return hi >= 0.0 ? 1.0 / (a_hi + 1.0) : a_hi / (a_hi + 1.0);
  }
  if (hi == kInf) return lo <= 0.0 ? 1.0 / (a_lo + 1.0) : a_lo / (a_lo + 1.0);
  // Both ends lie left of 0, where F(x) = a/(1 + a) is small and keeps its relative precision.
  // Ends −2 and −1 give 0.2689 − 0.1192 = 0.1497.
  if (hi < 0.0) return a_hi / (a_hi + 1.0) - a_lo / (a_lo + 1.0);
  // Both values of F are near 1 here, so their difference is taken algebraically. Ends 1 and 2
  // give 0.2325/1.5530 = 0.1497, the mirror image of the branch above.
  if (lo > 0.0) return (a_lo - a_hi) / ((a_lo + 1.0) * (a_hi + 1.0));
  // The interval contains 0: 1/(1 + a_hi) − a_lo/(1 + a_lo) over a common denominator. Ends −1 and
  // 1 give 0.8647/1.8711 = 0.4621.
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
  // Both ends are a cut minus η, so each further derivative in η flips the sign; that is why hi
  // leads here and lo leads in p1 and p3.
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
  // Without this step the jets stay zero, so p1, p2 and p3 mean something only when with_jets was
  // true.
  if (with_jets) {
    pt.jl = logistic_jet(pt.lo, a_lo);
    pt.jh = logistic_jet(pt.hi, a_hi);
  }
  return pt;
}

// k counts from 1 and must lie in 1..R, as ocat_category ensures; k = 0 would wrap the unsigned
// index.
IntervalPoint interval_point(const Vector& cuts, u64 k, double eta, bool with_jets) {
  return interval_point(cuts[static_cast<Index>(k - 1)], cuts[static_cast<Index>(k)], eta, with_jets);
}

// The two cut points around category k, (α_{k−1}, α_k), without forming all of them.
std::pair<double, double> cut_pair(const Ocat& value, u64 k) {
  double lo = -kInf;
  double cut = -1.0;  // α₁
  // Each pass moves the interval up by one category. With R = 4 and k = 3, m = 2 gives (−1, −1 +
  // exp(θ₀)), and m = 3 starts from that upper end and adds exp(θ₁).
  for (u64 m = 2; m <= k; ++m) {
    lo = cut;
    // The top category must not read a threshold: m = R would index R − 2, one past the last
    // entry.
    cut = m == value.n_cats ? kInf : cut + std::exp(value.thresholds[static_cast<Index>(m - 2)]);
  }
  if (k == value.n_cats) cut = kInf;
  return {lo, cut};
}

void check_value(const Ocat& value) {
  QUARN_CHECK(value.n_cats >= 3, "Ocat requires R ≥ 3, got " + std::to_string(value.n_cats));
  // R categories have R − 1 finite cut points; the first is fixed at −1, which leaves R − 2 free
  // gaps.
  QUARN_CHECK(static_cast<u64>(value.thresholds.size()) == value.n_cats - 2,
              "Ocat thresholds length must equal n_cats - 2");
}

}  // namespace

// Unlike the fitting routines, this returns the probability without the floor, so it can be
// exactly 0, for instance when lo equals hi.
double ocat_interval_probability(double lo, double hi) {
  return probability_from(lo, hi, std::exp(-std::abs(lo)), std::exp(-std::abs(hi)));
}

u64 ocat_category(double y, u64 n_cats) {
  // std::round takes halves away from zero, so 2.5 falls in category 3.
  const std::int64_t k = saturating_i64(std::round(y));
  // Has to come before the unsigned cast below, which would turn a negative k into a huge value
  // and so into the top category.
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

// Zero thresholds make every gap exp(0) = 1, so R = 4 has the finite cuts −1, 0 and 1. The check
// comes before the size is formed because n_cats − 2 is unsigned and would wrap for n_cats below
// 2.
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
  // Thresholds are logarithms of gaps, so any finite real vector gives cut points in
  // non-decreasing order without a constraint on the optimiser. Entry k is the upper end of
  // category k and the lower end of category k + 1.
  for (Index k = 2; k <= r - 1; ++k) cuts[k] = cuts[k - 1] + std::exp(value.thresholds[k - 2]);
  cuts[r] = kInf;
  return cuts;
}

double ocat_deviance(const Ocat& value, const Eigen::Ref<const Vector>& y, const Eigen::Ref<const Vector>& eta,
                     const Eigen::Ref<const Vector>& a) {
  const Index n = eta.size();
  // eta sets the number of rows; longer y and a are accepted and their tails ignored.
  QUARN_CHECK(y.size() >= n && a.size() >= n, "ocat_deviance: y or weights shorter than eta");
  const Vector cuts = ocat_cut_points(value);
  double total = 0.0;
  for (Index i = 0; i < n; ++i) {
    const IntervalPoint pt = interval_point(cuts, ocat_category(y[i], value.n_cats), eta[i], false);
    total -= a[i] * (2.0 * std::log(pt.prob));
  }
  return total;
}

// Derivatives of the unit deviance in η, without prior weights: a caller has to apply them itself.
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
    // From D = −2·ln P: D″ = −2·(P″/P − (P′/P)²), rearranged.
    out.d2[i] = 2.0 * (p1 * p1 / pt.prob - pt.p2()) / pt.prob;
  }
  return out;
}

Level1ShapeDerivatives ocat_hessian_terms(const Ocat& value, const Eigen::Ref<const Vector>& y,
                                          const Eigen::Ref<const Vector>& eta, const std::optional<Vector>& a) {
  // Takes the cheaper pass without fourth-order and threshold-pair terms; the prior weights are
  // already in the results.
  OcatDevianceJets j = ocat_deviance_jets(value, y, eta, a, false);
  return {std::move(j.d3), std::move(j.d_v), std::move(j.d_ev), std::move(j.d_eev)};
}

OcatDevianceJets ocat_deviance_jets(const Ocat& value, const Eigen::Ref<const Vector>& y,
                                    const Eigen::Ref<const Vector>& eta, const std::optional<Vector>& a, bool full) {
  const Index n = y.size();
  QUARN_CHECK(eta.size() >= n, "ocat_deviance_jets: eta shorter than y");
  QUARN_CHECK(!a || a->size() >= n, "ocat_deviance_jets: prior weights shorter than y");
  const Vector cuts = ocat_cut_points(value);
  const u64 r = value.n_cats;
  const Index k = static_cast<Index>(r - 2);
  // One column for each unordered threshold pair, the upper triangle row by row: k = 3 gives 6
  // columns in the order (0,0), (0,1), (0,2), (1,1), (1,2), (2,2).
  const Index kk = k * (k + 1) / 2;
  OcatDevianceJets out;
  out.d2.resize(n);
  out.d3.resize(n);
  // These start at zero because the row loop skips thresholds that move neither end of the row's
  // interval.
  out.d_v.setZero(n, k);
  out.d_ev.setZero(n, k);
  out.d_eev.setZero(n, k);
  if (full) {
    out.d4.resize(n);
    out.d_eeev.setZero(n, k);
    out.d_vv.setZero(n, kk);
    out.d_evv.setZero(n, kk);
    out.d_eevv.setZero(n, kk);
  }
  // ∂α_m/∂θⱼ = ∂²α_m/∂θⱼ² = exp(θⱼ) exactly when 2 ≤ m ≤ R − 1 and j ≤ m − 2
  // (and no other second derivative).
  auto depends = [r](u64 m, Index j) { return m >= 2 && m <= r - 1 && static_cast<u64>(j) + 2 <= m; };
  Vector gaps(k);
  for (Index j = 0; j < k; ++j) gaps[j] = std::exp(value.thresholds[j]);
  // With the interval probability P and μ_S = ∂_S P/P for a set S of the
  // variables (η, θ), ln P has the derivatives (joint cumulants)
  //   L₁ = μ₁, L₁₂ = μ₁₂ − μ₁μ₂, L₁₂₃ = μ₁₂₃ − Σ₃μ₁₂μ₃ + 2μ₁μ₂μ₃,
  //   L₁₂₃₄ = μ₁₂₃₄ − Σ₄μ₁₂₃μ₄ − Σ₃μ₁₂μ₃₄ + 2Σ₆μ₁₂μ₃μ₄ − 6μ₁μ₂μ₃μ₄,
  // and D = −2·ln P.  P = F(hi) − F(lo), hi = α_k − η, lo = α_{k−1} − η, so
  // each η contributes −1 and each θⱼ its cut points' derivative at both ends.
  std::vector<double> c_hi(static_cast<std::size_t>(k)), c_lo(static_cast<std::size_t>(k));
  std::vector<double> mj(static_cast<std::size_t>(k)), mej(static_cast<std::size_t>(k)),
      meej(static_cast<std::size_t>(k));
  // Rows go through in blocks so that the exponentials can be vectorised with fixed-size stack
  // buffers.
  constexpr Index kBlock = 512;
  double a_lo[kBlock], a_hi[kBlock];
  u64 cat[kBlock];
  for (Index start = 0; start < n; start += kBlock) {
    const Index m = std::min(kBlock, n - start);
    for (Index b = 0; b < m; ++b) {
      const u64 kc = ocat_category(y[start + b], r);
      cat[b] = kc;
      const double lo = cuts[static_cast<Index>(kc - 1)] - eta[start + b];
      const double hi = cuts[static_cast<Index>(kc)] - eta[start + b];
      // An infinite end gets exp(0) = 1 here, which does no harm: probability_from tests for
      // infinite ends first, and the jets return 0 there.
      a_lo[b] = std::isinf(lo) ? 0.0 : -std::abs(lo);
      a_hi[b] = std::isinf(hi) ? 0.0 : -std::abs(hi);
    }
    exp_n(a_lo, a_lo, m);
    exp_n(a_hi, a_hi, m);
    for (Index b = 0; b < m; ++b) {
      const Index i = start + b;
      // Folds the −2 of the deviance and the prior weight into one factor, so the brackets below
      // are plain cumulants of ln P.
      const double w = -2.0 * (a ? (*a)[i] : 1.0);
      const u64 kc = cat[b];
      // The ends are formed again because the buffers hold only functions of |lo| and |hi|, and
      // the branches and jets need the signs.
      const double lo = cuts[static_cast<Index>(kc - 1)] - eta[i];
      const double hi = cuts[static_cast<Index>(kc)] - eta[i];
      const double ip = 1.0 / fl(probability_from(lo, hi, a_lo[b], a_hi[b]), kOcatProbabilityFloor);
      const LogisticJet jl = logistic_jet(lo, a_lo[b]);
      const LogisticJet jh = logistic_jet(hi, a_hi[b]);
      const double f3l = logistic_third(lo, a_lo[b]);
      const double f3h = logistic_third(hi, a_hi[b]);
      const double e1 = (jl.f - jh.f) * ip;
      const double e2 = (jh.f1 - jl.f1) * ip;
      const double e3 = (jl.f2 - jh.f2) * ip;
      const double e1s = e1 * e1;
      out.d2[i] = w * (e2 - e1s);
      out.d3[i] = w * (e3 - 3.0 * e2 * e1 + 2.0 * e1s * e1);
      if (full) {
        const double e4 = (f3h - f3l) * ip;
        out.d4[i] = w * (e4 - 4.0 * e3 * e1 - 3.0 * e2 * e2 + 12.0 * e2 * e1s - 6.0 * e1s * e1s);
      }
      for (Index j = 0; j < k; ++j) {
        const std::size_t ju = static_cast<std::size_t>(j);
        // Derivatives of the upper and lower cut in θⱼ. For R = 4 and category 3, θ₀ shifts both
        // ends while θ₁ shifts only the upper one; category 1 depends on no threshold.
        c_hi[ju] = depends(kc, j) ? gaps[j] : 0.0;
        c_lo[ju] = depends(kc - 1, j) ? gaps[j] : 0.0;
        const double ch = c_hi[ju], cl = c_lo[ju];
        const double uj = (ch * jh.f - cl * jl.f) * ip;
        const double uej = (cl * jl.f1 - ch * jh.f1) * ip;
        const double ueej = (ch * jh.f2 - cl * jl.f2) * ip;
        mj[ju] = uj;
        mej[ju] = uej;
        meej[ju] = ueej;
        // Must follow the three stores above: the pair loop reads these moments for every j, and a
        // skipped store would leave the previous row's values.
        if (ch == 0.0 && cl == 0.0) continue;
        out.d_v(i, j) = w * uj;
        out.d_ev(i, j) = w * (uej - e1 * uj);
        out.d_eev(i, j) = w * (ueej - e2 * uj - 2.0 * uej * e1 + 2.0 * e1s * uj);
        if (full) {
          const double ueeej = (cl * f3l - ch * f3h) * ip;
          out.d_eeev(i, j) = w * (ueeej - e3 * uj - 3.0 * ueej * e1 - 3.0 * e2 * uej + 6.0 * e2 * e1 * uj +
                                  6.0 * uej * e1s - 6.0 * e1s * e1 * uj);
        }
      }
      if (!full) continue;
      Index pair = 0;
      for (Index j = 0; j < k; ++j) {
        const std::size_t ju = static_cast<std::size_t>(j);
        // pair advances with l, which fixes the column order of the three pair matrices.
        for (Index l = j; l < k; ++l, ++pair) {
          const std::size_t lu = static_cast<std::size_t>(l);
          const double chh = c_hi[ju] * c_hi[lu], cll = c_lo[ju] * c_lo[lu];
          const double same = j == l ? 1.0 : 0.0;
          // Two different thresholds have no mixed second derivative in a cut, so only the product
          // of first derivatives enters. For j = l the second derivative equals the first, which
          // adds the first-order moment once more.
          const double ujl = (chh * jh.f1 - cll * jl.f1) * ip + same * mj[ju];
          const double uejl = (cll * jl.f2 - chh * jh.f2) * ip + same * mej[ju];
          const double ueejl = (chh * f3h - cll * f3l) * ip + same * meej[ju];
          const double uj = mj[ju], ul = mj[lu], uej = mej[ju], uel = mej[lu];
          out.d_vv(i, pair) = w * (ujl - uj * ul);
          out.d_evv(i, pair) = w * (uejl - uej * ul - uel * uj - ujl * e1 + 2.0 * e1 * uj * ul);
          out.d_eevv(i, pair) =
              w * (ueejl - meej[ju] * ul - meej[lu] * uj - 2.0 * uejl * e1 - e2 * ujl - 2.0 * uej * uel +
                   2.0 * e2 * uj * ul + 2.0 * ujl * e1s + 4.0 * uej * e1 * ul + 4.0 * uel * e1 * uj -
                   6.0 * e1s * uj * ul);
        }
      }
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
  // The weight is half of D″ times a, since D is −2 times the log-likelihood. Its floor applies
  // after a is multiplied in, but the step divides by D″ without a, so a zero prior weight leaves
  // z unchanged. Ends −1 and 1 give p1 = 0, hence z = η, and a weight of 0.393·a.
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

// Block form of ocat_deviance_and_newton_point. scratch must hold 2m doubles; a may be null for
// unit weights and slope null when not wanted. dev receives −2·ln P without the prior weight,
// whereas w and slope include it.
void ocat_newton_points_n(const double* cut_lo, const double* cut_hi, const double* eta, const double* a, Index m,
                          double* dev, double* w, double* z, double* scratch, double* slope) {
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
    // Replaces the placeholder exponential 1 of an infinite end. With lo = −∞, al = 0 reduces
    // p_neg to ah/(1 + ah) and p_mid to 1/(1 + ah), the one-sided forms.
    const double al = std::abs(lo) == kInf ? 0.0 : e_lo;
    const double ah = std::abs(hi) == kInf ? 0.0 : e_hi;
    const double il = 1.0 / (al + 1.0), ih = 1.0 / (ah + 1.0);
    const double ahih = ah * ih, alil = al * il, ilih = il * ih;
    const double p_neg = ahih - alil;
    const double p_pos = (al - ah) * ilih;
    const double p_mid = (1.0 - ah * al) * ilih;
    // Same choice by sign as in probability_from; all three candidates are formed and one is kept.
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
    // The derivative of a·ln P in η, a·p1/P̃, taken before the curvature floor, so it does not
    // equal w·(z − η) where that floor acts.
    if (slope != nullptr) slope[i] = -0.5 * d1 * (a != nullptr ? a[i] : 1.0);
    const double d2_floored = fl(d2, 1e-12);
    z[i] = eta[i] - d1 / d2_floored;
    // Holds the probability for now; the vector logarithm after the loop turns it into the
    // deviance.
    dev[i] = prob;
  }
  if (a != nullptr) {
    // The prior weight is multiplied in before flooring, as in newton_point. a is read again here
    // after w, z and dev were written, so it must not overlap them.
    for (Index i = 0; i < m; ++i) w[i] = fl(w[i] * a[i], 1e-12);
  } else {
    for (Index i = 0; i < m; ++i) w[i] = fl(w[i], 1e-12);
  }
  log_n(dev, dev, m);
  for (Index i = 0; i < m; ++i) dev[i] *= -2.0;
}

double Ocat::unit_deviance(double y, double mu) const {
  const auto [lo, hi] = cut_pair(*this, ocat_category(y, n_cats));
  // mu is passed where η is expected: for this family the two are the same quantity.
  return ocat_unit_deviance(lo, hi, mu);
}

double Ocat::total_deviance(const Eigen::Ref<const Vector>& y, const Eigen::Ref<const Vector>& mu,
                            const Eigen::Ref<const Vector>& w) const {
  const Index n = y.size();
  QUARN_CHECK(mu.size() >= n && w.size() >= n, "total_deviance: mean or weight vector shorter than the response");
  // ocat_deviance takes its row count from eta, so mu is cut to the length of the response.
  return ocat_deviance(*this, y, mu.head(n), w);
}

Vector Ocat::initial_mu(const Eigen::Ref<const Vector>& y) const {
  const Vector cuts = ocat_cut_points(*this);
  const Index r = static_cast<Index>(n_cats);
  Vector eta(y.size());
  for (Index i = 0; i < y.size(); ++i) {
    const Index k = static_cast<Index>(ocat_category(y[i], n_cats));
    // The outer categories have no finite far end, so each borrows one a unit away. Zero
    // thresholds with R = 4 start the categories at −1.5, −0.5, 0.5 and 1.5.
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
  // n_cats is tested first because the unsigned n_cats − 2 would wrap for smaller values. Entries
  // of v beyond the thresholds are ignored.
  QUARN_CHECK(n_cats >= 3 && static_cast<u64>(v.size()) >= n_cats - 2,
              "src/family/ocat: shape vector shorter than n_cats - 2");
  thresholds = v.head(static_cast<Index>(n_cats - 2));
}

}  // namespace quarn
