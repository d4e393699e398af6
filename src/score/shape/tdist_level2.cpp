/*
 * Evaluates closed-form higher derivatives of the scaled-t deviance one observation at a time,
 * with no state carried between rows. Each row starts from the residual r and the shared u, C and
 * t, and fills the same row of the returned arrays. The log σ² columns come from the chain rule
 * through C alone, while the log(ν − 3) columns go through both u and C.
 */
#include "score/shape/tdist_level2.hpp"

#include <cmath>

#include "core/fault.hpp"

namespace quarn {

Level2ShapeDerivatives level2_shape_derivatives(const Vector& y, const Vector& eta, const std::optional<Vector>& w,
                                                double nu, double sigma2) {
  const Index n = y.size();
  QUARN_CHECK(eta.size() >= n && (!w || w->size() >= n),
              "level2_shape_derivatives: linear predictor or weights shorter than y");
  const double u = nu + 1.0;
  const double c = nu * sigma2;
  const double s = sigma2;
  // Since ν = 3 + e^θ₁, t is both dν/dθ₁ and d²ν/dθ₁², so the (1,1) columns below combine
  // t²·∂²/∂ν² with t·∂/∂ν.
  const double t = nu - 3.0;
  Level2ShapeDerivatives out;
  out.d4_mu4.setZero(n);
  out.d4_mu3_shape.setZero(n, 2);
  out.d2_shape_pair.setZero(n, 3);
  out.d3_mu_shape_pair.setZero(n, 3);
  out.d4_mu2_shape_pair.setZero(n, 3);
  for (Index i = 0; i < n; ++i) {
    const double wi = w ? (*w)[i] : 1.0;
    const double r = y[i] - eta[i];
    const double r2 = r * r;
    const double g = c + r2;
    const double g2 = g * g;
    const double g3 = g2 * g;
    const double g4 = g2 * g2;
    const double l = std::log(1.0 + r2 / c);
    // With y = 1, η = 0, ν = 5, σ² = 1 and weight 1, u = 6, c = 5 and g = 6, giving −72·(1 − 30 +
    // 25)/1296 ≈ 0.222.
    out.d4_mu4[i] = -12.0 * wi * u * (r2 * r2 - 6.0 * c * r2 + c * c) / g4;
    out.d4_mu3_shape(i, 0) = 24.0 * wi * u * c * r * (r2 - c) / g4;
    out.d4_mu3_shape(i, 1) = t * (4.0 * wi * r * (3.0 * c - r2) / g3 + 24.0 * wi * u * s * r * (r2 - c) / g4);
    out.d2_shape_pair(i, 0) = wi * u * c * r2 / g2;
    out.d2_shape_pair(i, 1) = t * wi * r2 * (u * s - g) / g2;
    out.d2_shape_pair(i, 2) = t * t * (-2.0 * wi * r2 / (nu * g) + wi * u * r2 * (g + c) / (nu * nu * g2)) +
                              t * wi * (l - u * r2 / (nu * g));
    out.d3_mu_shape_pair(i, 0) = 2.0 * wi * u * c * r * (r2 - c) / g3;
    out.d3_mu_shape_pair(i, 1) = 2.0 * wi * t * r * ((c + u * s) / g2 - 2.0 * u * s * c / g3);
    out.d3_mu_shape_pair(i, 2) = t * t * (4.0 * wi * r * s / g2 - 4.0 * wi * u * r * s * s / g3) +
                                 t * (2.0 * wi * u * r * s / g2 - 2.0 * wi * r / g);
    out.d4_mu2_shape_pair(i, 0) = 2.0 * wi * u * c * (c * c - 8.0 * c * r2 + 3.0 * r2 * r2) / g4;
    out.d4_mu2_shape_pair(i, 1) =
        t * (2.0 * wi * c * (3.0 * r2 - c) / g3 + 2.0 * wi * u * s * (3.0 * r2 * r2 - 8.0 * c * r2 + c * c) / g4);
    out.d4_mu2_shape_pair(i, 2) = t * t * (4.0 * wi * s * (3.0 * r2 - c) / g3 + 4.0 * wi * u * s * s * (c - 5.0 * r2) / g4) +
                                  t * (2.0 * wi * (c - r2) / g2 + 2.0 * wi * u * s * (3.0 * r2 - c) / g3);
  }
  return out;
}

}  // namespace quarn
