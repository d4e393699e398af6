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
  bool wide = false;    // some block has more than 16 groups: lookups over 32 lanes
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

}  // namespace quarn
