// The row structure of a design built from interval-local smooths.
//
// A cubic regression spline term writes each row from the interval its value
// falls into: row i of the term's block is Σ_c φ(i, c)·T(g(i), c, ·), a
// combination of m fixed vectors of the interval g(i) (the cubic's powers of
// the offset into the interval, or the linear extrapolation beyond the end
// knots).  A design whose columns are the intercept and such blocks can
// therefore be held as, per block, the group of every row, its m weights (or
// the one offset they are the powers of) and the group tables; products with
// X then cost O(m) per row and block instead of O(p), and XᵀWX of a single
// block is a sum of small per-group m × m matrices.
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
  // A row's m weights φ, its coefficients on its group's vectors, come in one
  // of two forms.  Stored: `weights` n × m and `offsets` empty.  Powers (the
  // interval-local cubics): `offsets` holds n offsets s, m = 4, `weights` is
  // empty (0 × 0), and a row's weights are by definition (1, s, s·s, s·s·s),
  // computed in that order, so every reader forms them alike; an eighth of the
  // memory of stored weights, for passes bound by memory traffic.
  Matrix weights;
  Vector offsets;

  // Whether the weights are the powers of the offsets (none stored).
  bool has_powers() const noexcept { return weights.cols() == 0; }
};

// Whether a block's per-row arrays fit n rows: n groups, and exactly one
// form of weights at its size (n offsets with m = 4, or n × m weights).
inline bool rows_fit(const LocalSpanBlock& b, Index n) {
  const bool weights_fit =
      b.has_powers() ? b.span == 4 && b.offsets.size() == n
                     : b.weights.rows() == n && b.weights.cols() == b.span && b.offsets.size() == 0;
  return weights_fit && static_cast<Index>(b.group.size()) == n;
}

// The weights of a row with offset s, (1, s, s·s, s·s·s) in that order, into
// `powers` (room for four).
inline void offset_powers(double s, double* powers) {
  powers[0] = 1.0;
  powers[1] = s;
  powers[2] = s * s;
  powers[3] = powers[2] * s;
}

// Row i's weights (the caller guarantees i < n and a block whose arrays fit):
// its stored row, or the powers of its offset formed into `powers` (room for
// four).
inline const double* row_weights(const LocalSpanBlock& b, Index i, double* powers) {
  if (!b.has_powers()) return b.weights.data() + i * b.span;
  offset_powers(b.offsets[i], powers);
  return powers;
}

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
// size (rows_fit), every group index inside its table.  Builders call it once.
void check_local_span(const LocalSpanDesign& d);

}  // namespace quarn
