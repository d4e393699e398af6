// Products with a design through its row structure (core/local_span.hpp).
//
// X·b: each block's group tables are first collapsed by the block's
// coefficients (c_g = T_g·b, m values per group, once per b), so a row then
// costs m multiply-adds per block instead of p.
//
// XᵀWX and XᵀWz of a design with one block: every row adds its weighted
// outer product w·φ̃φ̃ᵀ (φ̃ = (1, φ)) into its group's small table, and the
// p × p system is assembled once from the tables, Σ_g B_g G_g B_gᵀ with
// B_g = blockdiag(1, T_gᵀ).  Neither reads the stored matrix, and a block
// whose weights are the powers of its offsets is read through the offsets
// alone (the same values, in an eighth of the memory traffic).  The
// results equal the dense products up to rounding (sums in another order).
#pragma once

#include <vector>

#include "core/local_span.hpp"
#include "core/types.hpp"

namespace quarn {

// Each block's tables collapsed by one coefficient vector.
struct SpanProductTables {
  double intercept = 0.0;          // b₀ (0 without an intercept column)
  std::vector<Matrix> collapsed;   // per block, groups × m: row g is T_g·b_block
};

// Fills `t` for the coefficients b (length p; internal fault otherwise).
void span_prepare_product(const LocalSpanDesign& d, const Vector& b, SpanProductTables& t);

// out[r] = (X·b) of row start + r for r < m, from tables prepared for b.
// Internal fault unless the rows lie inside the design and `t` matches it.
// A row's value does not depend on the rows around it.
void span_block_product(const LocalSpanDesign& d, const SpanProductTables& t, Index start, Index m, double* out);

// Whether the weighted system of `d` is formed from group tables: one block
// of four vectors per group beside an intercept column (the designs of one
// cr or cr_stable smooth).
bool span_system_applies(const LocalSpanDesign& d);

// Running per-group sums of the weighted system.
struct SpanSystemSums {
  Vector sums;  // replicas × groups × per-group stride
  Index groups = 0;
};

// The weighted system in pieces, as weighted_system_begin / _add_block /
// _finish (core/weighted_gram.hpp), for a design of span_system_applies
// (internal fault otherwise): begin clears the sums; each block of rows
// [start, start + m) adds its m weights w (and m values wz when the system
// has a right-hand side, else wz is null); finish sets h = s + XᵀWX, fully
// symmetric, and r = XᵀWz when r is given.  Rows come in increasing order,
// in any blocks: a row's place in the sums depends on its index alone, so
// the blocks do not change the result.
void span_system_begin(const LocalSpanDesign& d, SpanSystemSums& sums);
void span_system_add_block(const LocalSpanDesign& d, Index start, Index m, const double* w, const double* wz,
                           SpanSystemSums& sums);
void span_system_finish(const LocalSpanDesign& d, const SpanSystemSums& sums, const Matrix& s, Matrix& h, Vector* r);

// XᵀWX (no penalty) of a design of span_system_applies, fully symmetric;
// w has at least n entries.
Matrix span_weighted_crossprod(const LocalSpanDesign& d, const Vector& w);

}  // namespace quarn
