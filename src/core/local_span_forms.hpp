// Per-row quadratic forms xᵢᵀ·A·xᵢ of a design through its row structure
// (core/local_span.hpp), and c = Xᵀ(v ⊙ h) of the forms h.
//
// Row i is e₀ (with an intercept) + Σ_b Σ_c φ_b(i, c)·T_b(g_b(i), c, ·), so
//   hᵢ = A₀₀ + Σ_b [2·u_b(g)ᵀφ_b + φ_bᵀ·F_bb(g)·φ_b] + 2·Σ_{a<b} φ_aᵀ·F_ab(g_a, g_b)·φ_b
// with F_ab(g, h) = T_a(g)·A[blk a, blk b]·T_b(h)ᵀ (m × m) and
// u_b(g) = T_b(g)·A[blk b, 0], g = g_b(i).  The tables are formed once per A;
// a row then costs two eight-wide multiply-adds per block and per pair of
// blocks instead of products of length p.  The pair tables take 128 bytes
// per pair of groups of two blocks, as the weighted system's sums do
// (core/local_span_pass.hpp): ten blocks of 19 groups, about 2.5 MB.
//
// c gathers per block and group the sums Σ_{i∈g} vᵢhᵢφ_b(i) and is formed
// from them once: c = e₀·Σ vᵢhᵢ + Σ_b Σ_g T_b(g)ᵀ·(those sums).
//
// Both equal the products with the stored rows up to rounding.  The row
// kernels may contract products and sums into one rounding, so the copies
// for different instruction sets differ in the last bits; a row's form does
// not depend on the rows handed over with it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/local_span.hpp"
#include "core/local_span_pass.hpp"
#include "core/types.hpp"

namespace quarn {

// xᵢᵀ·A·xᵢ for the rows of a structure, A symmetric p × p: only its lower
// triangle (entries (j, k) with j ≥ k) is read.
class SpanRowForms {
 public:
  // Forms the tables.  Internal fault unless span_system_fits(d) (the designs whose weighted system the same tables form), a is p × p
  // and the structure's arrays have their stated sizes (group indices are
  // the builders' check_local_span's).  The structure must outlive the
  // object.
  SpanRowForms(const LocalSpanDesign& d, const Matrix& a);
  // The kernel's pointers point into the object's own tables: moved, never
  // copied.
  SpanRowForms(const SpanRowForms&) = delete;
  SpanRowForms& operator=(const SpanRowForms&) = delete;
  SpanRowForms(SpanRowForms&&) = default;
  SpanRowForms& operator=(SpanRowForms&&) = default;

  // h[r] = x_{first+r}ᵀ·A·x_{first+r} for r < count; with v (n entries, or
  // null) also adds the rows' terms of c.  Internal fault unless the rows
  // lie inside the design.  Pieces come in any order and size; the terms of
  // c are summed in the order the rows come.
  void rows(Index first, Index count, const double* v, double* h);

  // c = Xᵀ(v ⊙ h) over the rows given so far (p entries).
  void finish(Vector& c) const;

  // One block's or one pair's tables and sums, for the row kernel.
  struct Kernel;

 private:
  const LocalSpanDesign* d_;
  bool powers_ = false;   // every block read through its offsets
  double a00_ = 0.0;      // A₀₀ (0 without an intercept)
  // Per block and group two cells: F_bb(g) column-major, then 2·u_b(g) and
  // four zeros.  Per pair a < b in order (0,1), (0,2) … and pair of groups
  // (g, h), at pair_first_[k] + g·groups_b + h: 2·F_ab(g, h) column-major.
  std::vector<SpanCell> diag_, pairs_;
  std::vector<Index> diag_first_, pair_first_;
  // Per block a and group g, for b = a + 1 …: the cell (g, 0) of pair (a, b).
  std::vector<const SpanCell*> row_cells_;
  std::vector<Index> row_cells_first_;
  // Per block, in copies (rows split by their index), groups × 4:
  // Σ_{i∈g} vᵢhᵢφ_b(i); and Σ vᵢhᵢ.
  std::vector<std::vector<double>> sums_;
  double intercept_sum_ = 0.0;
};

}  // namespace quarn
