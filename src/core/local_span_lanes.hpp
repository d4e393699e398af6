// X·b through the row structure, eight rows at a time, for blocks whose
// weights are the powers of their offsets and that have at most 32 groups
// (every cr block of up to 31 knots).
//
// A block's collapsed coefficients (c_g = T_g·b, four per group) are laid
// out as four lines of 32 lanes, one per power; a row's coefficient is then
// picked out of registers by its group index (a lane permutation) instead of
// being loaded from the row's own address, so eight rows cost what one row
// costs in the scalar loop.  Each row's value is formed by the same
// products and sums in the same order as the scalar loops of
// core/local_span_pass.cpp, so the two give the same bits:
//   - Horner, b₀ + Σ_a ((c₃s + c₂)s + c₁)s + c₀ over the blocks in order,
//     where the scalar route sweeps two to six blocks together;
//   - otherwise the weights' sum ((1·c₀ + s·c₁) + s²·c₂) + s³·c₃ with
//     s² = s·s and s³ = s²·s, added block by block to b₀.
// Internal to the structure's products (core/local_span_pass.cpp).
#pragma once

#include <vector>

#include "core/local_span.hpp"
#include "core/types.hpp"

namespace quarn {

// The four coefficient lines of every block, 4 × 32 doubles per block
// (zero past the block's groups); empty when some block has no offsets or
// more than 32 groups, or the CPU has no AVX-512.
struct SpanProductLanes {
  std::vector<double> lines;
  bool horner = false;  // the Horner form (see above) instead of the weights' sum
};

// Fills `lanes` from the collapsed tables (groups × 4 per block, one per
// block of `d`), or leaves them empty where the eight-row loop does not
// apply.
void span_product_lanes(const LocalSpanDesign& d, const std::vector<Matrix>& collapsed, bool horner,
                        SpanProductLanes& lanes);

// out[r] = b₀ + Σ_blocks (row start + r's value), r < m, from lanes that
// span_product_lanes filled (non-empty).  The caller has checked the rows
// and the tables against the design.
void span_product_rows_lanes(const LocalSpanDesign& d, const SpanProductLanes& lanes, double b0, Index start,
                             Index m, double* out);

// X·B for a p × K matrix B through the same lookups, for structures whose
// blocks all have offsets and at most 32 groups, and at most 32 pairs of a
// block and a column of B (their lines, 1 KB each, then stay in the
// first-level cache).  Row i's entry j is B₀ⱼ (0 without an intercept) plus,
// block by block, (c₀ + c₁·s) + (c₂·s² + c₃·s³) with the block's coefficients
// C = T_g·B[blk, j], s² = s·s and s³ = s²·s: the arithmetic of the row loop
// of X·B in score/envelope/span_products.cpp, from the same C (formed by the
// same product).
class SpanNarrowLanes {
 public:
  // Empty (applies() false) where the eight-row loop does not apply or the
  // CPU has no AVX-512.  Internal fault unless B has p rows.
  SpanNarrowLanes(const LocalSpanDesign& d, const Matrix& b);
  bool applies() const { return !lines_.empty(); }
  // Rows first … first + count − 1 into out, rows `stride` ≥ K apart, the
  // first K entries of each written.  Internal fault unless the rows lie
  // inside the design and the lanes apply.
  void rows(Index first, Index count, double* out, Index stride) const;

 private:
  const LocalSpanDesign* d_;
  Index k_ = 0;
  bool wide_ = false;
  std::vector<double> base_;   // K: B₀ⱼ
  std::vector<double> lines_;  // per block, per column: four lines of 32 lanes
};

}  // namespace quarn
