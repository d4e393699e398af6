/*
 * Validates a design made of an optional intercept column followed by column blocks, and expands a
 * range of its rows into dense row-major form. Within a block, a row's group selects one row of
 * the tables, and the row's span weights combine the width-long pieces of it into the block's
 * columns. write does no checking of its own, so it relies on a design that check_local_span
 * accepts.
 */
#include "core/local_span.hpp"

#include <string>

#include "core/fault.hpp"

namespace quarn {

void check_local_span(const LocalSpanDesign& d) {
  QUARN_CHECK(d.n >= 0 && d.p >= (d.intercept ? 1 : 0), "local span: negative size or no intercept column");
  // The first column not yet covered. With an intercept, blocks of widths 3 and 2 must have
  // offsets 1 and 4, and p must be 6.
  Index next = d.intercept ? 1 : 0;
  for (const LocalSpanBlock& b : d.blocks) {
    QUARN_CHECK(b.offset == next && b.width >= 1 && b.offset + b.width <= d.p,
                "local span: block columns " + std::to_string(b.offset) + "+" + std::to_string(b.width) +
                    " do not follow column " + std::to_string(next) + " inside " + std::to_string(d.p));
    QUARN_CHECK(b.span >= 1 && b.tables.rows() >= 1 && b.tables.cols() == b.span * b.width,
                "local span: group tables are not groups x (span·width)");
    QUARN_CHECK(rows_fit(b, d.n),
                "local span: per-row arrays are not n groups and one form of weights (n offsets of four powers, or "
                "n x span weights)");
    const auto groups = static_cast<std::int32_t>(b.tables.rows());
    // The test folds into one flag without a branch per row, so the sweep
    // runs at the speed of its reads.
    bool inside = true;
    for (const std::int32_t g : b.group) inside = inside & (g >= 0) & (g < groups);
    QUARN_CHECK(inside, "local span: group index out of range");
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
      double powers[4];
      const double* phi = row_weights(b, i, powers);
      double* dst = row + b.offset;
      for (Index j = 0; j < b.width; ++j) dst[j] = 0.0;
      // With width 3 and span 4 a table row holds 12 doubles, and piece c = 2 starts at entry 6.
      for (Index c = 0; c < b.span; ++c) {
        const double f = phi[c];
        const double* tc = t + c * b.width;
        for (Index j = 0; j < b.width; ++j) dst[j] += f * tc[j];
      }
    }
  }
}

}  // namespace quarn
