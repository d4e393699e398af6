/*
 * Computes half the weighted deviance's derivatives in the linear predictor and the shape vector,
 * and the matching derivatives of the working weight. Exponentials and logs are taken for the
 * whole sample first, then one loop combines them row by row. Shape derivatives are formed in p at
 * fixed η and only then carried over to p̃ through s1 and s2. The higher-order arrays are sized
 * and filled only when full is set.
 */
#include "score/shape/tweedie_jets.hpp"

#include <cmath>

#include "core/fault.hpp"
#include "family/vector_math.hpp"

namespace quarn {

ShapeJets tweedie_shape_jets(const Tweedie& f, const Vector& y, const Vector& eta, const std::optional<Vector>& a,
                             bool full) {
  const Index n = y.size();
  QUARN_CHECK(eta.size() >= n && (!a || a->size() >= n), "tweedie_shape_jets: eta or weights shorter than y");
  const Index k = static_cast<Index>(f.shape_size());
  const Index kk = k * (k + 1) / 2;
  const double p = f.p;
  const double a1 = 1.0 / (1.0 - p), a2 = 1.0 / (2.0 - p);
  // dp/dp̃ and d²p/dp̃², zero where the clamp binds.
  const bool moves = k > 1 && !f.p_clamped;
  const double s1 = moves ? (p - 1.0) * (2.0 - p) : 0.0;
  const double s2 = s1 * (3.0 - 2.0 * p);
  ShapeJets j;
  j.q_ee.resize(n);
  j.w_e.resize(n);
  // Column 0 (log φ) is not written again, and column 1 only where p moves, so these zeros are
  // final values otherwise.
  j.q_v.setZero(n, k);
  j.q_ev.setZero(n, k);
  j.w_v.setZero(n, k);
  if (full) {
    j.q_eee.resize(n);
    j.w_ee.resize(n);
    j.q_eev.setZero(n, k);
    j.q_vv.setZero(n, kk);
    j.q_evv.setZero(n, kk);
    j.w_ev.setZero(n, k);
    j.w_vv.setZero(n, kk);
  }
  const Index pp = k > 1 ? shape_pair(1, 1, k) : 0;
  // μ = e^η, μ^(1−p) and, where p moves, ln y and y^(2−p) (y > 0), on the
  // vector exp and log.
  Vector mu(n), pow_mu(n), log_y, pow_y;
  exp_n(eta.data(), mu.data(), n);
  pow_mu = (1.0 - p) * eta.head(n);
  exp_n(pow_mu.data(), pow_mu.data(), n);
  if (moves) {
    // A y of zero or below becomes 1 so that its log is finite; the loop reads log_y and pow_y
    // only where y > 0.
    log_y = y.unaryExpr([](double v) { return v > 0.0 ? v : 1.0; });
    log_n(log_y.data(), log_y.data(), n);
    pow_y = (1.0 - p) * log_y;
    exp_n(pow_y.data(), pow_y.data(), n);
    pow_y = pow_y.cwiseProduct(y);
  }
  for (Index i = 0; i < n; ++i) {
    const double w = a ? (*a)[i] : 1.0;
    const double e = eta[i];
    const double yi = y[i] > 0.0 ? y[i] : 0.0;
    const double b = pow_mu[i];  // μ^(1−p)
    const double c = b * mu[i];  // μ^(2−p)
    const double yb = yi * b;
    // Halves of the η-derivatives of d, per unit weight.
    const double h1 = c - yb;
    // At p = 1.5, η = 0 and y = 2, c = 1 and yb = 2, so h1 = −1 and h2 = 0.5 + 1 = 1.5.
    const double h2 = (2.0 - p) * c - (1.0 - p) * yb;
    const double h3 = (2.0 - p) * (2.0 - p) * c - (1.0 - p) * (1.0 - p) * yb;
    j.q_ee[i] = w * h2;
    j.w_e[i] = w * (2.0 - p) * c;
    if (full) {
      j.q_eee[i] = w * h3;
      j.w_ee[i] = w * (2.0 - p) * (2.0 - p) * c;
    }
    if (!moves) continue;
    // ∂/∂p at fixed η of ½d, ½∂d/∂η and ½∂²d/∂η², and of W.
    double hp = -e * c * a2 + c * a2 * a2;
    double hpp = e * e * c * a2 - 2.0 * e * c * a2 * a2 + 2.0 * c * a2 * a2 * a2;
    if (yi > 0.0) {
      const double ly = log_y[i];
      const double ay = pow_y[i];  // y^(2−p)
      hp += -ly * ay * (a1 - a2) + ay * (a1 * a1 - a2 * a2) + yi * e * b * a1 - yb * a1 * a1;
      hpp += ly * ly * ay * (a1 - a2) - 2.0 * ly * ay * (a1 * a1 - a2 * a2) + 2.0 * ay * (a1 * a1 * a1 - a2 * a2 * a2) -
             yb * e * e * a1 + 2.0 * yb * e * a1 * a1 - 2.0 * yb * a1 * a1 * a1;
    }
    const double h1p = -e * h1;
    const double h2p = yb + (1.0 - p) * yb * e - c - (2.0 - p) * e * c;
    const double h1pp = e * e * h1;
    const double wp = -e * c;
    const double wep = -c * (1.0 + (2.0 - p) * e);
    const double wpp = e * e * c;
    j.q_v(i, 1) = w * s1 * hp;
    j.q_ev(i, 1) = w * s1 * h1p;
    j.w_v(i, 1) = w * s1 * wp;
    if (full) {
      j.q_eev(i, 1) = w * s1 * h2p;
      // Second-order chain rule: ∂²/∂p̃² = s1²·∂²/∂p² + s2·∂/∂p.
      j.q_vv(i, pp) = w * (s1 * s1 * hpp + s2 * hp);
      j.q_evv(i, pp) = w * (s1 * s1 * h1pp + s2 * h1p);
      j.w_ev(i, 1) = w * s1 * wep;
      j.w_vv(i, pp) = w * (s1 * s1 * wpp + s2 * wp);
    }
  }
  // W is μ^(2−p), which equals h2 only where y = μ.
  j.w_is_objective = false;
  return j;
}

}  // namespace quarn
