// Products with a design through its row structure (core/local_span.hpp).
//
// X·b: each block's group tables are first collapsed by the block's
// coefficients (c_g = T_g·b, m values per group, once per b), so a row then
// costs m multiply-adds per block instead of p.
//
// XᵀWX and XᵀWz: row i of block b is Σ_c φ_b(i, c)·T_b(g_b(i), c, ·), so
// block (a, b) of XᵀWX is Σ_{g,h} T_a(g)ᵀ·F_ab(g, h)·T_b(h) with
// F_ab(g, h) = Σ w·φ_aφ_bᵀ over the rows with g_a = g and g_b = h (m × m),
// the diagonal blocks the same with one group, and the intercept's row the
// per-group sums of w·φ_b.  Every row adds its small outer products into
// these tables (m² per block and per pair of blocks instead of p² dense),
// and the p × p system is assembled once from them.  Neither reads the
// stored matrix, and blocks whose weights are the powers of their offsets
// are read through the offsets alone (the same values, in an eighth of the
// memory traffic).  The results equal the dense products up to rounding
// (sums in another order).
#pragma once

#include <vector>

#include "core/local_span.hpp"
#include "core/local_span_lanes.hpp"
#include "core/types.hpp"

namespace quarn {

// Each block's tables collapsed by one coefficient vector.
struct SpanProductTables {
  double intercept = 0.0;          // b₀ (0 without an intercept column)
  std::vector<Matrix> collapsed;   // per block, groups × m: row g is T_g·b_block
  SpanProductLanes lanes;          // the same coefficients for the eight-row loop, where it applies
};

// Fills `t` for the coefficients b (length p; internal fault otherwise).
void span_prepare_product(const LocalSpanDesign& d, const Vector& b, SpanProductTables& t);

// out[r] = (X·b) of row start + r for r < m, from tables prepared for b.
// Internal fault unless the rows lie inside the design and `t` matches it.
// A row's value does not depend on the rows around it.
void span_block_product(const LocalSpanDesign& d, const SpanProductTables& t, Index start, Index m, double* out);

// Xᵀv for v of n entries (internal fault otherwise), into `out` (resized to
// p): the intercept's Σᵢ vᵢ and, per block, Σ_g Σ_c u(g, c)·T(g, c, ·) with
// u(g, c) the sum of vᵢ·φ(i, c) over the rows of group g.  O(m) per row and
// block; equal to the dense product up to rounding (sums in another order).
void span_transposed_product(const LocalSpanDesign& d, const Vector& v, Vector& out);

// The same product summed a block of rows at a time, for passes that see
// their vector only in pieces: begin, add each piece's rows [start, start +
// m) with their values v, finish.  The pieces may come in any order; each
// row must come once.  Equal to the dense product up to rounding.
struct SpanTransposedSums {
  double intercept = 0.0;
  std::vector<std::vector<double>> cells;  // per block: its group sums (copies × groups·m)
};
void span_transposed_begin(const LocalSpanDesign& d, SpanTransposedSums& sums);
void span_transposed_add_block(const LocalSpanDesign& d, Index start, Index m, const double* v,
                               SpanTransposedSums& sums);
void span_transposed_finish(const LocalSpanDesign& d, const SpanTransposedSums& sums, Vector& out);

// Whether the weighted system of `d` can be formed from group tables: at
// least one block, at most kSpanSystemBlocks, each of four vectors per group
// (the designs of cr and cr_stable smooths, with or without an intercept).
inline constexpr Index kSpanSystemBlocks = 16;

// Runs run.template operator()<k>() for the count k in [kLow, kHigh] that
// equals `count`, so that a kernel unrolled over a fixed number of blocks
// can be chosen at run time; false when none does.
template <int kLow, int kHigh, class Run>
bool dispatch_blocks(Index count, Run&& run) {
  if constexpr (kLow > kHigh) {
    return false;
  } else {
    if (count == kLow) {
      run.template operator()<kLow>();
      return true;
    }
    return dispatch_blocks<kLow + 1, kHigh>(count, run);
  }
}
bool span_system_fits(const LocalSpanDesign& d);

// The place of the pair of blocks (a, b), a < b < blocks, in the order
// (0,1), (0,2) …, (0,blocks − 1), (1,2) … that the pair tables follow.
inline Index span_pair_index(Index blocks, Index a, Index b) { return a * blocks - a * (a + 1) / 2 + (b - a - 1); }

// Whether forming the weighted system from the tables is the faster way for
// `blocks` blocks of four vectors per group in p columns: always for one
// block; for more when the row's 4 × 4 tables, blocks·(blocks + 1)/2, cost
// less than its dense products, p·(p + 1)/2.  One table was measured at about
// 44 dense entries with the sweep unrolled (two to six blocks); past six the
// sweep is a loop over the blocks and about twice as slow per table (ten
// blocks: dense faster at nine columns each, the tables three times faster
// at nineteen).
bool span_system_pays(Index blocks, Index p);

// Whether the passes over X form the weighted system of `d` from the tables:
// span_system_fits and span_system_pays.
bool span_system_applies(const LocalSpanDesign& d);

// Sixteen doubles on a cache-line boundary: one 4 × 4 table of sums.
struct alignas(64) SpanCell {
  double v[16];
};

// Running sums of the weighted system.  Per block and group (in `cells`,
// two cells each, in replicas): Σ w·φφᵀ, then Σ w·φ, Σ wz·φ, Σ w, Σ wz
// (for weights that are powers of an offset s, the moments Σ w·s^k and
// Σ wz·s^k these are made of).  Per
// pair of blocks a < b and pair of groups (g, h) (in `pairs`): Σ w·φ_aφ_bᵀ
// over the rows in group g of block a and group h of block b, the m × m
// piece of block (a, b) of XᵀWX between the groups' vectors.
struct SpanSystemSums {
  std::vector<SpanCell> cells;       // replicas × groups × 2
  std::vector<SpanCell> pairs;       // Σ over pairs (a, b) of groups_a × groups_b
  std::vector<Index> block_cells;    // per block, its first group among `groups`
  std::vector<Index> pair_cells;     // per pair (a, b) in order (0,1), (0,2) …, its first cell in `pairs`
  Index groups = 0;                  // Σ_b groups_b
};

// The weighted system in pieces, as weighted_system_begin / _add_block /
// _finish (core/weighted_gram.hpp), for a design of span_system_fits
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

// XᵀWX (no penalty) of a design of span_system_fits, fully symmetric;
// w has at least n entries.
Matrix span_weighted_crossprod(const LocalSpanDesign& d, const Vector& w);

}  // namespace quarn
