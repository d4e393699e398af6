#include "core/local_span.hpp"

#include <string>

#include "core/fault.hpp"

namespace quarn {

void check_local_span(const LocalSpanDesign& d) {
  QUARN_CHECK(d.n >= 0 && d.p >= (d.intercept ? 1 : 0), "local span: negative size or no intercept column");
  Index next = d.intercept ? 1 : 0;
  for (const LocalSpanBlock& b : d.blocks) {
    QUARN_CHECK(b.offset == next && b.width >= 1 && b.offset + b.width <= d.p,
                "local span: block columns " + std::to_string(b.offset) + "+" + std::to_string(b.width) +
                    " do not follow column " + std::to_string(next) + " inside " + std::to_string(d.p));
    QUARN_CHECK(b.span >= 1 && b.tables.rows() >= 1 && b.tables.cols() == b.span * b.width,
                "local span: group tables are not groups x (span·width)");
    QUARN_CHECK(static_cast<Index>(b.group.size()) == d.n && b.weights.rows() == d.n && b.weights.cols() == b.span,
                "local span: per-row arrays are not n long");
    const auto groups = static_cast<std::int32_t>(b.tables.rows());
    // Each test folds into one flag without a branch per row, so the sweeps
    // run at the speed of their reads.
    bool inside = true;
    for (const std::int32_t g : b.group) inside = inside & (g >= 0) & (g < groups);
    QUARN_CHECK(inside, "local span: group index out of range");
    if (b.offsets.size() != 0) {
      QUARN_CHECK(b.offsets.size() == d.n && b.span == 4, "local span: offsets not n long or not of four powers");
      bool powers = true;
      for (Index i = 0; i < d.n; ++i) {
        const double s = b.offsets[i];
        const double* f = b.weights.data() + i * 4;
        // Compared as bits through ==, which NaN offsets fail; they never
        // come from a fitting design.
        powers = powers & (f[0] == 1.0) & (f[1] == s) & (f[2] == s * s) & (f[3] == s * s * s);
      }
      QUARN_CHECK(powers, "local span: weights differ from the powers of the offsets");
    }
    next = b.offset + b.width;
  }
  QUARN_CHECK(next == d.p, "local span: blocks end at column " + std::to_string(next) + " of " + std::to_string(d.p));
}

void LocalSpanDesign::write(Index first, Index count, double* out) const {
  for (Index r = 0; r < count; ++r) {
    const Index i = first + r;
    double* row = out + r * p;
    if (intercept) row[0] = 1.0;
    for (const LocalSpanBlock& b : blocks) {
      const double* t = b.tables.data() + static_cast<Index>(b.group[static_cast<std::size_t>(i)]) * b.tables.cols();
      const double* phi = b.weights.data() + i * b.span;
      double* dst = row + b.offset;
      for (Index j = 0; j < b.width; ++j) dst[j] = 0.0;
      for (Index c = 0; c < b.span; ++c) {
        const double f = phi[c];
        const double* tc = t + c * b.width;
        for (Index j = 0; j < b.width; ++j) dst[j] += f * tc[j];
      }
    }
  }
}

}  // namespace quarn
