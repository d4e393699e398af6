// Small numerical helpers shared by the sinh-arcsinh inner and outer loops.
#pragma once

#include <cmath>
#include <optional>
#include <utility>

#include "core/linalg.hpp"
#include "core/types.hpp"
#include "gamlss/shash_inner.hpp"

namespace quarn::shash {

// max_i |v_i| over the finite-or-infinite entries (NaN entries are skipped;
// 0 for an empty vector).  Callers that must not take a NaN for small test
// finiteness separately.
inline double max_abs(const Vector& v) {
  double m = 0.0;
  for (Index i = 0; i < v.size(); ++i) {
    const double a = std::fabs(v[i]);
    if (a > m) m = a;
  }
  return m;
}

// The lower Cholesky factor of A + cI for the first c in 0, f, 10f, 100f, …
// that factors, f = 1e-8·max(1, max_i |A_ii|) with NaN diagonal entries
// ignored, trying at most `attempts` shifts; nullopt when all fail.  A is
// only read.
inline std::optional<ShiftedFactor> shifted_cholesky(const Matrix& a, int attempts) {
  double scale = 1.0;
  for (Index i = 0; i < a.rows(); ++i) {
    const double d = std::fabs(a(i, i));
    if (d > scale) scale = d;
  }
  const double f = 1e-8 * scale;
  double shift = 0.0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    Matrix trial = a;
    if (shift > 0.0) trial.diagonal().array() += shift;
    Result<Matrix> l = cholesky_factor(std::move(trial));
    if (l.ok()) return ShiftedFactor{std::move(l).value(), shift};
    shift = shift == 0.0 ? f : 10.0 * shift;
  }
  return std::nullopt;
}

}  // namespace quarn::shash
