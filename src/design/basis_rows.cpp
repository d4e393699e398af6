#include "design/basis_rows.hpp"

#include <cmath>

#include "design/design.hpp"

namespace quarn {

Result<std::optional<Matrix>> rows_with_positive_weight(const Matrix& x, const std::optional<Vector>& weights) {
  if (!weights || weights->size() != x.rows()) return std::optional<Matrix>();
  Index positive = 0;
  for (const double w : *weights) {
    if (!std::isfinite(w) || w < 0.0) return std::optional<Matrix>();
    if (w > 0.0) ++positive;
  }
  if (positive == 0 || positive == x.rows()) return std::optional<Matrix>();
  QUARN_TRY(Matrix kept, allocate_matrix(static_cast<u64>(positive), static_cast<u64>(x.cols()), "rows of x with positive weight"));
  Index r = 0;
  for (Index i = 0; i < x.rows(); ++i) {
    if ((*weights)[i] > 0.0) kept.row(r++) = x.row(i);
  }
  return std::optional<Matrix>(std::move(kept));
}

}  // namespace quarn
