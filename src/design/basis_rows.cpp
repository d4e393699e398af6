/*
 * Checks the prior weights in one pass, then copies out the rows that count and rescales unequal
 * weights, so that a basis builder sees neither zero-weight rows nor the weights' units.
 */
#include "design/basis_rows.hpp"

#include <cmath>

#include "design/design.hpp"

namespace quarn {

Result<std::optional<BasisRows>> basis_rows(const Matrix& x, const std::optional<Vector>& weights) {
  if (!weights || weights->size() != x.rows()) return std::optional<BasisRows>();
  const Vector& w = *weights;
  Index positive = 0;
  bool equal = true;
  double first = 0.0;
  for (Index i = 0; i < w.size(); ++i) {
    if (!std::isfinite(w[i]) || w[i] < 0.0) return std::optional<BasisRows>();
    if (w[i] == 0.0) continue;
    if (positive == 0) first = w[i];
    // Only positive weights are compared, so {0, 3, 3} still counts as equal: the zero row is
    // dropped below and no weights are stored.
    equal = equal && w[i] == first;
    ++positive;
  }
  if (positive == 0 || (equal && positive == x.rows())) return std::optional<BasisRows>();
  BasisRows out;
  if (positive < x.rows()) {
    QUARN_TRY(Matrix kept, allocate_matrix(static_cast<u64>(positive), static_cast<u64>(x.cols()),
                                           "rows of x with positive weight"));
    Index r = 0;
    for (Index i = 0; i < x.rows(); ++i) {
      if (w[i] > 0.0) kept.row(r++) = x.row(i);
    }
    out.kept = std::move(kept);
  }
  if (!equal) {
    // Mean 1 over the kept rows: the centring is the same for any units of
    // the weights, and its constraint keeps the size of an unweighted one.
    out.weights.resize(positive);
    long double total = 0.0L;
    // Zeros add nothing to the total, so dividing by the positive count gives the mean over the
    // kept rows: {0, 2, 4} has mean 3 and stores 2/3 and 4/3.
    for (Index i = 0; i < w.size(); ++i) total += w[i];
    const double mean = static_cast<double>(total / static_cast<long double>(positive));
    Index r = 0;
    for (Index i = 0; i < w.size(); ++i) {
      if (w[i] > 0.0) out.weights[r++] = w[i] / mean;
    }
  }
  return std::optional<BasisRows>(std::move(out));
}

}  // namespace quarn
