// The row structure of a design built from interval-local smooths.
//
// A cubic regression spline term writes each row from the interval its value
// falls into: row i of the term's block is Σ_c φ(i, c)·T(g(i), c, ·), a
// combination of m fixed vectors of the interval g(i) (the cubic's powers of
// the offset into the interval, or the linear extrapolation beyond the end
// knots).  A design whose columns are the intercept and such blocks can
// therefore be held as, per block, the group of every row, its m weights and
// the group tables; products with X then cost O(m) per row and block instead
// of O(p), and XᵀWX of a single block is a sum of small per-group m × m
// matrices.
//
// The stored design stays the reference: the rows this structure describes
// equal the stored rows up to rounding (the stored rows are written by other
// arithmetic), and every consumer may fall back to the stored matrix.
#pragma once

#include <cstdint>
#include <vector>

#include "core/types.hpp"

namespace quarn {

// One block of columns offset … offset + width − 1.
struct LocalSpanBlock {
  Index offset = 0;  // first design column of the block (≥ 1 with an intercept)
  Index width = 0;   // q, number of columns
  Index span = 0;    // m, vectors per group
  // groups × (m·q): row g holds the group's m vectors side by side, vector c
  // in columns c·q … c·q + q − 1.
  Matrix tables;
  std::vector<std::int32_t> group;  // n: the group of each row, in [0, tables.rows())
  Matrix weights;                   // n × m: φ, each row's coefficients on its group's vectors
  // Empty, or n offsets s with every row's weights the powers
  // (1, s, s·s, s·s·s) of its offset (m = 4), computed in that order: the
  // weights in an eighth of the memory, for passes bound by memory traffic.
  Vector offsets;
};

// A block's group tables as one (groups·m) × q matrix: row g·m + c is the
// vector c of group g.
inline Eigen::Map<const Matrix> stacked_vectors(const LocalSpanBlock& b) {
  return Eigen::Map<const Matrix>(b.tables.data(), b.tables.rows() * b.span, b.width);
}

// Rows of an n × p design: column 0 is 1.0 when `intercept`, and every other
// column belongs to exactly one block.
struct LocalSpanDesign {
  Index n = 0;
  Index p = 0;
  bool intercept = true;
  std::vector<LocalSpanBlock> blocks;

  // Rows first … first + count − 1 as dense rows into out (count × p,
  // row-major).  The caller guarantees 0 ≤ first ≤ first + count ≤ n and the
  // room in out.
  void write(Index first, Index count, double* out) const;
};

// Internal fault unless the record is consistent: blocks in column order
// covering columns intercept … p − 1 exactly once, every array of its stated
// size, every group index inside its table, and the weights of a block with
// offsets equal to their powers.  Builders call it once.
void check_local_span(const LocalSpanDesign& d);

}  // namespace quarn
