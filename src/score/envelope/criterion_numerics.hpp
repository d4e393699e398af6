// Dense building blocks of the criterion's gradient and Hessian that touch
// all n rows of the design.  Each works through the rows in blocks, so no
// n x p temporary is formed, and does its products as level-3 BLAS calls.
#pragma once

#include <vector>

#include "core/types.hpp"

namespace quarn {
struct LocalSpanDesign;
}

namespace quarn::envelope_detail {

// Rows per block of the row-blocked products: a block of X and its products
// stay in the second-level cache for designs of a few hundred columns.
inline constexpr Index kRowBlock = 256;

// Rows per block of leverage_pass: its product of a block with [A | B] and
// the block's rows of X stay in the first- and second-level caches while the
// block's per-row quantities are formed.
inline constexpr Index kPassRows = 128;

// Column-major dense matrix, for blocks whose columns are read one by one.
using ColMatrix = Eigen::MatrixXd;

// A symmetric p x p matrix S by the square block that holds all its nonzero
// entries: S[start + a, start + b] = block(a, b), every other entry 0.
struct PenaltyBlock {
  Index start = 0;
  Matrix block;
};

// The smallest such block of S (p x p): rows and columns from the first to
// the last that hold a nonzero (or NaN) entry; an empty block for S = 0.
PenaltyBlock penalty_block(const Matrix& s);

// Whether every entry of the square `b` off its diagonal is exactly zero (a
// NaN is not).
bool is_diagonal(const Matrix& b);

// What the criterion's weight terms need from the rows of X, formed in one
// pass over them (see leverage_pass).
struct LeveragePass {
  Vector h;                   // n, hᵢ = xᵢᵀ·A·xᵢ (with A = H⁻¹ the leverages)
  Matrix xb;                  // n x K, X·B
  // With weights v only:
  Vector c;                   // p, Xᵀ(v ⊙ h)
  // With weights v and the cross-products asked for only:
  std::vector<Matrix> grams;  // K matrices p x p, Gₖ = Xᵀ·diag(v ⊙ (XB)ₖ)·X, exactly symmetric
  Matrix pairs;               // p x K(K+1)/2, column of the pair (j, k), j ≤ k, in the order
                              // (0,0), (0,1), …, (0,K−1), (1,1), …: Xᵀ(v ⊙ (XB)ⱼ ⊙ (XB)ₖ)
  // The pass stopped at an interruption (core/interrupt.hpp) before its last
  // row block: every output above is then incomplete and must not be used.
  bool interrupted = false;
};

// Index of the pair (j, k), j ≤ k < K, among the columns of LeveragePass::pairs.
inline Index pair_column(Index j, Index k, Index count) { return j * count - j * (j - 1) / 2 + (k - j); }

// A pass record with h of length n and xb of n x K (contents undefined),
// their memory taken from `storage` when given (left empty), everything else
// empty.
LeveragePass sized_pass(Index n, Index k, LeveragePass* storage);

// One pass over the rows of X in blocks (A p x p symmetric, B p x K, v of
// length n or null): each block is multiplied once by [A | B], and while it
// is in cache it gives its leverages, its rows of X·B and, with v, its part
// of c and, with `grams`, of every Gₖ and every pair vector.  Cost
// O(n·p·(p + K)), and with the Gₖ O(K·n·p²) more (on the weighted
// cross-product kernels of core/gram_kernels.hpp for designs they take, each
// Gₖ then a running sum over the rows in order, as the inner solve's XᵀWX).
//
// Between row blocks the pass checks for an interruption (check_interrupt)
// and, when one has come, returns at once with `interrupted` set.
//
// `storage` (optional): an earlier pass whose n-row outputs (h, xb) lend
// their memory to this one's, so that a run of passes over the same rows
// does not fault in fresh pages each time; it is left empty.
//
// `span` (optional): the row structure of X (core/local_span.hpp, the same
// n x p rows up to rounding).  The pass then forms its outputs from the
// structure, by span_route (span_products.hpp): with one block every output
// (the Gₖ included) from the structure alone; with several blocks, and
// without the Gₖ (which read every stored row anyway), the leverages and c
// from per-row quadratic forms of A's group tables and X·B from per-group
// tables of B where the inner solve forms its system from the same pair
// tables (span_system_applies), else from the rows' products with per-group
// tables of [A | B].  The stored X is then not read, and the outputs are the
// same up to rounding.
LeveragePass leverage_pass(const Matrix& x, const Matrix& a, const Matrix& b, const Vector* v, bool grams = false,
                           LeveragePass* storage = nullptr, const LocalSpanDesign* span = nullptr);

// The row sums of the working Hessian, in one sweep over the n rows with no
// n-sized temporary: the exactly symmetric pairs(j, k) = Σᵢ Eᵢⱼ·uᵢ·Eᵢₖ with
// uᵢ = w2ᵢ·hᵢ − vᵢ·xeᵢ, for E n x M and v, w2, h, xe of length n.  Cost O(n·M²).
Matrix working_row_sums(const Matrix& e, const Vector& v, const Vector& w2, const Vector& h, const Vector& xe);

// Xᵀ·diag(vₖ)·X for every column vₖ of V (n x K), each returned exactly
// symmetric.  Cost O(K·n·p²), one product per row block for all K.
std::vector<Matrix> weighted_grams(const Matrix& x, const Matrix& v);

// The same products by the symmetric kernels of the inner solve
// (core/weighted_gram.hpp): X read once, each row block added to all K while
// it is in cache, half the multiplications.  Cost O(K·n·p²/2).
std::vector<Matrix> weighted_grams_by_kernels(const Matrix& x, const Matrix& v);

// tr(A·B) = Σₐ Σ_b A[a,b]·B[b,a] for square A and B of one size.
double trace_of_product(const Matrix& a, const Matrix& b);

// The same for A (p x p) zero outside the columns start … start + s − 1,
// which hold `panel` (p x s), and B p x p: O(p·s).
double trace_of_panel_product(const Matrix& panel, Index start, const Matrix& b);

// The same for two such matrices, both given by their panels: O(s·s′).
double trace_of_panels(const Matrix& panel_a, Index start_a, const Matrix& panel_b, Index start_b);

}  // namespace quarn::envelope_detail
