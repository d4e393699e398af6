/*
 * Streams X·b through one reused block buffer, so memory grows with the block size, not with n.
 */
#include "core/design_rows.hpp"

#include <algorithm>

#include "core/fault.hpp"
#include "core/weighted_gram.hpp"

namespace quarn {

void DesignRows::products(const Vector& b, Index block, const RowProductVisitor& visit) const {
  const Index n = rows();
  const Index p = cols();
  QUARN_CHECK(b.size() == p && block >= 1, "design rows: coefficients not of length p or an empty block");
  Matrix x(std::min(block, n), p);
  Vector values(x.rows());
  // With n = 10 and block = 4 the visits cover 4, 4 and 2 rows; n = 0 visits nothing.
  for (Index first = 0; first < n; first += block) {
    const Index m = std::min(block, n - first);
    write(first, m, x.data());
    block_product(x, 0, m, b, values.data());
    visit(first, m, values.data());
  }
}

}  // namespace quarn
