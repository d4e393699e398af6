// Per-observation derivatives of the sinh-arcsinh log-likelihood with respect
// to its four linear predictors (η_μ, η_τ, η_ε, η_φ).
//
// The kernel is written once over a scalar type: with double it gives the
// exact gradient and 4 × 4 weight matrix of one observation; with a dual
// number carrying tangent directions it also gives the directional
// derivatives of those weights, i.e. the third-derivative tensor contracted
// with a direction, which the criterion's gradient needs.
//
// Model quantities (b the fixed bound of the τ link):
//   μ = η_μ, e = exp(η_τ), σ = e + b, ε = η_ε, δ = exp(η_φ),
//   r = (y − μ)/(σδ), q² = 1 + r², A = asinh(r), s = δA − ε,
//   l = −½log 2π − log σ + log cosh s − ½ log1p r² − ½ sinh² s − 0.001 η_φ².
// With r_k, r_km the derivatives of r, the chain rule through s gives
//   s_k  = (δ/q) r_k + [k=φ] δA − [k=ε],
//   s_km = −(δr/q³) r_k r_m + (δ/q) r_km + [k=φ](δ/q) r_m + [m=φ]((δ/q) r_k + [k=φ] δA),
//   ∂l/∂η_k    = g1 s_k − (r/q²) r_k − [k=τ] e/σ − [k=φ] 0.002 η_φ,
//   ∂²l/∂η_k∂η_m = g2 s_k s_m + g1 s_km − ((1 − r²)/q⁴) r_k r_m − (r/q²) r_km
//                  − [k=m=τ] e b/σ² − [k=m=φ] 0.002,
// with g1 = tanh s − ½ sinh 2s and g2 = sech² s − cosh 2s.
#pragma once

#include <array>
#include <cmath>

namespace quarn::shash {

// The ten distinct entries of a symmetric 4 × 4 matrix, in the order
// μμ, μτ, με, μφ, ττ, τε, τφ, εε, εφ, φφ.
inline constexpr int kPairs = 10;
inline constexpr int kPairIndex[4][4] = {{0, 1, 2, 3}, {1, 4, 5, 6}, {2, 5, 7, 8}, {3, 6, 8, 9}};
inline constexpr int kPairA[kPairs] = {0, 0, 0, 0, 1, 1, 1, 2, 2, 3};
inline constexpr int kPairB[kPairs] = {0, 1, 2, 3, 1, 2, 3, 2, 3, 3};
// The pairs whose second derivative of r is not identically zero: μτ, μφ, ττ, τφ, φφ.
inline constexpr bool kR2Present[kPairs] = {false, true, false, true, true, false, true, false, false, true};

// −½·log(2π).
inline constexpr double kHalfLogTwoPi = 0.9189385332046727;
// Weight of the ridge on η_φ that pulls the tail weight δ towards 1.
inline constexpr double kPhiRidge = 0.001;

// A forward-mode dual number with kTangents directions.
template <int kTangents>
struct Dual {
  double v = 0.0;
  std::array<double, kTangents> d{};

  Dual() = default;
  Dual(double value) : v(value) {}  // NOLINT: a constant has zero tangents

  static Dual chain(const Dual& x, double value, double slope) {
    Dual out(value);
    for (int t = 0; t < kTangents; ++t) out.d[t] = slope * x.d[t];
    return out;
  }
};

template <int N>
inline Dual<N> operator+(const Dual<N>& a, const Dual<N>& b) {
  Dual<N> o(a.v + b.v);
  for (int t = 0; t < N; ++t) o.d[t] = a.d[t] + b.d[t];
  return o;
}
template <int N>
inline Dual<N> operator-(const Dual<N>& a, const Dual<N>& b) {
  Dual<N> o(a.v - b.v);
  for (int t = 0; t < N; ++t) o.d[t] = a.d[t] - b.d[t];
  return o;
}
template <int N>
inline Dual<N> operator-(const Dual<N>& a) {
  Dual<N> o(-a.v);
  for (int t = 0; t < N; ++t) o.d[t] = -a.d[t];
  return o;
}
template <int N>
inline Dual<N> operator*(const Dual<N>& a, const Dual<N>& b) {
  Dual<N> o(a.v * b.v);
  for (int t = 0; t < N; ++t) o.d[t] = a.d[t] * b.v + a.v * b.d[t];
  return o;
}
template <int N>
inline Dual<N> operator/(const Dual<N>& a, const Dual<N>& b) {
  const double inv = 1.0 / b.v;
  const double q = a.v * inv;
  Dual<N> o(q);
  for (int t = 0; t < N; ++t) o.d[t] = (a.d[t] - q * b.d[t]) * inv;
  return o;
}
template <int N> inline Dual<N> operator+(const Dual<N>& a, double b) { return a + Dual<N>(b); }
template <int N> inline Dual<N> operator+(double a, const Dual<N>& b) { return Dual<N>(a) + b; }
template <int N> inline Dual<N> operator-(const Dual<N>& a, double b) { return a - Dual<N>(b); }
template <int N> inline Dual<N> operator-(double a, const Dual<N>& b) { return Dual<N>(a) - b; }
template <int N> inline Dual<N> operator*(const Dual<N>& a, double b) { return Dual<N>::chain(a, a.v * b, b); }
template <int N> inline Dual<N> operator*(double a, const Dual<N>& b) { return Dual<N>::chain(b, a * b.v, a); }
template <int N> inline Dual<N> operator/(const Dual<N>& a, double b) { return a * (1.0 / b); }
template <int N> inline Dual<N> operator/(double a, const Dual<N>& b) { return Dual<N>(a) / b; }

template <int N> inline Dual<N> exp(const Dual<N>& x) {
  const double e = std::exp(x.v);
  return Dual<N>::chain(x, e, e);
}
template <int N> inline Dual<N> sqrt(const Dual<N>& x) {
  const double s = std::sqrt(x.v);
  return Dual<N>::chain(x, s, 0.5 / s);
}

inline double value_of(double x) { return x; }
template <int N> inline double value_of(const Dual<N>& x) { return x.v; }

// asinh r given q = √(1 + r²), as log1p(|r| + r²/(1 + q)) with r's sign:
// accurate for small |r| and without overflow for large |r|.
inline double asinh_q(double r, double q) { return std::copysign(std::log1p(std::fabs(r) + r * r / (1.0 + q)), r); }
template <int N> inline Dual<N> asinh_q(const Dual<N>& r, const Dual<N>& q) {
  return Dual<N>::chain(r, asinh_q(r.v, q.v), 1.0 / q.v);
}

// A transcendental value v = f(x) with slope f'(x), carried to x's tangents.
inline double lift(double, double value, double) { return value; }
template <int N> inline Dual<N> lift(const Dual<N>& x, double value, double slope) {
  return Dual<N>::chain(x, value, slope);
}

// The transcendental values of one observation, e = exp(η_τ), δ = exp(η_φ),
// A = asinh r and e^{2s}, as a row block forms them over arrays
// (shash_rows.hpp).
struct ObsTranscendentals {
  double e, delta, big_a, e2s;
};

// The quantities of one observation that the value and the derivatives
// share: e, σ, δ, r, q², q, A = asinh r, s and e^{2s}.
template <class T>
struct ObsCore {
  T e, sigma, delta, inv_sd, r, q2, q, big_a, s, e2s;
};

template <class T>
inline ObsCore<T> obs_core(double y, const T* eta, double b) {
  using std::exp, std::sqrt;
  ObsCore<T> c;
  c.e = exp(eta[1]);
  c.sigma = c.e + b;
  c.delta = exp(eta[3]);
  c.inv_sd = 1.0 / (c.sigma * c.delta);
  c.r = (y - eta[0]) * c.inv_sd;
  c.q2 = 1.0 + c.r * c.r;
  c.q = sqrt(c.q2);
  c.big_a = asinh_q(c.r, c.q);
  c.s = c.delta * c.big_a - eta[2];
  // tanh s, sinh 2s, cosh 2s, log cosh s and sinh² s all follow from e^{2s};
  // the forms used stay right when it overflows to inf or underflows to 0.
  c.e2s = exp(2.0 * c.s);
  return c;
}

// The same from transcendental values formed beforehand (the arithmetic
// between them is that of the row block that formed them).
template <class T>
inline ObsCore<T> obs_core(double y, const T* eta, double b, const ObsTranscendentals& tv) {
  using std::sqrt;
  ObsCore<T> c;
  c.e = lift(eta[1], tv.e, tv.e);
  c.sigma = c.e + b;
  c.delta = lift(eta[3], tv.delta, tv.delta);
  c.inv_sd = 1.0 / (c.sigma * c.delta);
  c.r = (y - eta[0]) * c.inv_sd;
  c.q2 = 1.0 + c.r * c.r;
  c.q = sqrt(c.q2);
  c.big_a = lift(c.r, tv.big_a, 1.0 / value_of(c.q));
  c.s = c.delta * c.big_a - eta[2];
  c.e2s = lift(2.0 * c.s, tv.e2s, tv.e2s);
  return c;
}

// l from the shared quantities, with
//   log cosh s − log σ − ½ log1p r² = |s| + log((1 + e^{−2|s|}) / (2σq)),
//   sinh² s = (e^{2s} + e^{−2s})/4 − ½.
// With the log formed beforehand (`log_term`, as a row block forms it) or
// here.
inline double obs_value(const ObsCore<double>& c, double eta_phi, double log_term) {
  const double e2s_inv = 1.0 / c.e2s;
  const double sinh2 = 0.25 * (c.e2s + e2s_inv) - 0.5;
  return -kHalfLogTwoPi + std::fabs(c.s) + log_term - 0.5 * sinh2 - kPhiRidge * eta_phi * eta_phi;
}
inline double obs_value(const ObsCore<double>& c, double eta_phi) {
  const double e_neg = c.s >= 0.0 ? 1.0 / c.e2s : c.e2s;
  return obs_value(c, eta_phi, std::log((1.0 + e_neg) / (2.0 * c.sigma * c.q)));
}

// l of one observation at the linear predictors eta[0..3].
inline double obs_loglik(double y, const double* eta, double b) { return obs_value(obs_core(y, eta, b), eta[3]); }

// Gradient (4) and the ten distinct Hessian entries of l with respect to the
// linear predictors, for one observation, from its shared quantities.
template <class T>
struct ObsDerivs {
  T d1[4];
  T d2[kPairs];
};

template <class T>
inline void obs_derivs(const ObsCore<T>& c, double b, const T& eta_phi, ObsDerivs<T>& out) {
  // Reciprocals once, products after: divisions dominate the cost otherwise.
  const T& e = c.e;
  const T& delta = c.delta;
  const T& inv_sd = c.inv_sd;
  const T& r = c.r;
  const T inv_sigma = inv_sd * delta;
  const T inv_q2 = 1.0 / c.q2;
  const T inv_q = c.q * inv_q2;
  const T dq = delta * inv_q;
  const T delta_a = delta * c.big_a;
  const T e_sigma = e * inv_sigma;

  // r_k and r_km (zero entries stay zero).
  const T r1[4] = {-inv_sd, -(r * e_sigma), T(0.0), -r};
  T r2[kPairs];
  for (auto& v : r2) v = T(0.0);
  r2[kPairIndex[0][1]] = e_sigma * inv_sd;
  r2[kPairIndex[0][3]] = inv_sd;
  r2[kPairIndex[1][1]] = r * e_sigma * (e - b) * inv_sigma;
  r2[kPairIndex[1][3]] = r * e_sigma;
  r2[kPairIndex[3][3]] = r;

  const T s1[4] = {dq * r1[0], dq * r1[1], T(-1.0), dq * r1[3] + delta_a};
  const T curv = delta * r * inv_q2 * inv_q;
  const T& e2s = c.e2s;
  const T e2s_inv = 1.0 / e2s;
  const T tanh_s = 1.0 - 2.0 / (e2s + 1.0);
  const T g1 = tanh_s - 0.25 * (e2s - e2s_inv);
  const T g2 = (1.0 - tanh_s * tanh_s) - 0.5 * (e2s + e2s_inv);
  const T r_q2 = r * inv_q2;
  const T c4 = (1.0 - r * r) * (inv_q2 * inv_q2);

  for (int k = 0; k < 4; ++k) out.d1[k] = g1 * s1[k] - r_q2 * r1[k];
  out.d1[1] = out.d1[1] - e_sigma;
  out.d1[3] = out.d1[3] - 2.0 * kPhiRidge * eta_phi;

  for (int p = 0; p < kPairs; ++p) {
    const int k = kPairA[p];
    const int m = kPairB[p];
    // r_ε = 0, so a pair with ε keeps only its s terms.
    const bool has_eps = k == 2 || m == 2;
    const T rr = has_eps ? T(0.0) : r1[k] * r1[m];
    T s_km = has_eps ? T(0.0) : -(curv * rr);
    if (kR2Present[p]) s_km = s_km + dq * r2[p];
    if (k == 3) s_km = s_km + dq * r1[m];
    if (m == 3) s_km = s_km + dq * r1[k];
    if (k == 3 && m == 3) s_km = s_km + delta_a;
    T d2 = g2 * s1[k] * s1[m] + g1 * s_km;
    if (!has_eps) d2 = d2 - c4 * rr;
    if (kR2Present[p]) d2 = d2 - r_q2 * r2[p];
    out.d2[p] = d2;
  }
  out.d2[kPairIndex[1][1]] = out.d2[kPairIndex[1][1]] - e_sigma * b * inv_sigma;
  out.d2[kPairIndex[3][3]] = out.d2[kPairIndex[3][3]] - 2.0 * kPhiRidge;
}

}  // namespace quarn::shash
