// The criterion's products with the design through its local-span row
// structure (core/local_span.hpp), for the pass over X of leverage_pass and
// the product X·e of the working Hessian.
//
// Row i of such a design is x_i = [1] + Σ_b B_{b,g}·φ_{i,b}: per block b, the
// m vectors of the row's group g = g_b(i) weighted by the row's m weights.
// Products with a right-hand matrix R (p × w) therefore need, once per
// evaluation, the small per-group products T_{b,g}·R_b, and then m·w
// multiply-adds per row and block instead of p·w.  With a single block
// (besides the intercept) every per-row quantity of the pass is a quadratic
// or linear form in φ̃ = (1, φ) with a per-group matrix, so the pass does
// not touch the stored X at all.
//
// The results equal the dense ones up to rounding: the structure's rows and
// the stored rows agree only up to rounding, and the sums run in another order.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/local_span.hpp"
#include "core/types.hpp"
#include "score/envelope/criterion_numerics.hpp"

namespace quarn::envelope_detail {

// How a pass reaches the rows of X.
enum class SpanRoute {
  Dense,        // the stored X
  Rows,         // per-row products from per-group tables of the right-hand matrix
  SingleBlock,  // one block: every per-row quantity a small form in the row's weights
};

// Dense without a structure (or one without blocks); SingleBlock for one
// block; Rows when the blocks' weights per row (Σ_b m_b) are at most half of
// the p columns, so a row costs at most half its dense products; Dense
// otherwise.
SpanRoute span_route(const LocalSpanDesign* span);

// The products Rᵀ·xᵢ of the rows of X with a right-hand matrix R (p × w),
// from the per-group tables T_{b,g}·R_b formed once at construction
// (O(Σ_b groups_b·m_b·width_b·w)).  The span must outlive the object.
class SpanRowProducts {
 public:
  // rt: Rᵀ by columns (w × p, column c = row c of R, columns ldr apart).
  SpanRowProducts(const LocalSpanDesign& span, const double* rt, Index w, Index ldr);

  // Distance between the columns `rows` writes: w rounded up to a multiple of
  // sixteen.  The rows are fastest where out is 64-byte aligned.
  Index stride() const { return ld_; }

  // out[r·stride() + a] = (Rᵀ·x_{first+r})_a for r < count, a < w; the
  // entries w … stride() − 1 of each column are zero.  Internal fault unless
  // 0 ≤ first ≤ first + count ≤ n.
  void rows(Index first, Index count, double* out);

  ~SpanRowProducts();

 private:
  const LocalSpanDesign* span_;
  Index w_ = 0;
  Index ld_ = 0;
  // The intercept's row of R (row 0 with an intercept, else zeros; ld_
  // entries) and then, per block, column g·m + c = R_bᵀ·T_{b,g}(c, ·)ᵀ stored
  // by slices of thirty-two entries (the last one sixteen where stride() is
  // not a multiple of thirty-two): all columns' first slice, then the next
  // ….  Everything from the first 64-byte boundary in store_
  // (first_cache_line), so that every vector the kernel loads sits in one
  // cache line.
  std::vector<double> store_;
  std::vector<Index> table_at_;  // per block, its table's place after that boundary
  // The kernel's views of the blocks and the buffers of rows(), built once.
  struct Scratch;
  std::unique_ptr<Scratch> scratch_;
};

// out = X·e (length n) through the structure: O(Σ_b m_b) per row after one
// small product per block.  Internal fault unless e has p entries.
void span_times_vector(const LocalSpanDesign& span, const Vector& e, Vector& out);

// leverage_pass for a structure of a single block (span_route gives
// SingleBlock), with the same arguments and outputs, from the structure
// alone: per row O(s²) for the leverage and each Gₖ, O(s) for each column of
// X·B, c and each pair vector (s = m plus one with the intercept), then per
// group one small product with its vectors.
LeveragePass single_block_pass(const LocalSpanDesign& span, const Matrix& a, const Matrix& b, const Vector* v,
                               bool grams, LeveragePass* storage);

// leverage_pass without the Gₖ for a structure of several blocks that the
// per-row quadratic forms take (core/local_span_forms.hpp), with the same
// arguments and outputs: the leverages and c from the forms of A's group
// tables (per row a few multiply-adds per pair of blocks), X·B from B's
// per-group tables (m·K per row and block); no product of a row with A.
LeveragePass span_forms_pass(const LocalSpanDesign& span, const Matrix& a, const Matrix& b, const Vector* v,
                             LeveragePass* storage);

}  // namespace quarn::envelope_detail
