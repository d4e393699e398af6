// XᵀWX + S (and XᵀWz) in one pass over X: the hot product of every inner solve.
//
// The pass works through X in row blocks small enough to stay in cache, so it
// forms no n × p temporary, and does its products as level-3 (and level-2)
// BLAS calls on one block at a time: one single-threaded-sized call per block,
// never one p × n · n × p product, whose threaded dgemm is slow for these
// shapes.
#pragma once

#include <algorithm>

#include "core/gram_kernels.hpp"
#include "core/types.hpp"

namespace quarn {

// Row-block buffers of the weighted cross-product, kept by the caller across
// calls so the pass allocates nothing after the first one.
struct GramWorkspace {
  Vector acc;      // running sums of XᵀWX (narrow designs, core/gram_kernels.hpp)
  Vector racc;     // running sums of XᵀWz (narrow designs)
  Vector scratch;  // the last rows of X, zero-padded (narrow designs)
  Matrix pos;   // √max(±w, 0) · X rows of one block (wide designs)
  Vector root;  // √max(±w, 0) of one block (wide designs)
};

// Whether the weighted system (weighted_system and its pieces below) is
// formed by the vector kernels of core/gram_kernels.hpp, which form XᵀWX
// from each block while it is in the first-level cache; wider designs use a
// BLAS symmetric rank-k update per block, whose packing cost is then small
// beside its flops.
inline bool system_by_kernels(Index p) { return p <= gram_kernels::kMaxColumns; }

// Narrow designs (up to 64 columns): X·b by the vector kernel (block_product);
// passes that form several products from one block of X (the criterion's
// leverage pass) also use the kernels for these, as the row-major block is
// then cheap to read in place.
inline bool gram_by_kernels(Index p) { return p <= 64; }

// Rows per block: for the kernels on narrow designs, about 20 KiB of X (but
// at least 32 rows), so the block stays in the first-level cache while every
// tile of XᵀWX reads it; on wider ones 64 rows (about 100 KiB at p = 191, in
// the second-level cache: fewer reloads of the accumulators per row, which
// measured faster than 32 rows); for the rank update, about 1 MiB, so a
// scaled block is still in cache when the update and the matrix-vector
// product read it.  A multiple of 8 (every lane count).
inline Index gram_block_rows(Index p) {
  const Index q = std::max<Index>(p, 1);
  if (gram_by_kernels(p)) return std::clamp<Index>(2560 / q, 32, 1024) / 8 * 8;
  if (system_by_kernels(p)) return 64;
  return std::clamp<Index>(131072 / q, 64, 1024);
}

// h = s + Xᵀ diag(w) X, fully symmetric (the upper triangle a copy of the
// lower), and, when `wz` is given, r = Xᵀ wz, in one pass over the rows of X.
// Designs of system_by_kernels: each block of rows is added by the vector
// kernels (wᵢ·xᵢⱼ·xᵢₖ into lane accumulators, summed once at the end).  Wide
// designs: each block is scaled by √w and added by a symmetric rank-k update,
// the rows of negative weights being subtracted by a second rank update on
// √(−w)-scaled rows, and r by a matrix-vector product on the block.  A NaN
// weight propagates into h either way.
// Preconditions (internal faults otherwise): w (and wz) of length n = rows of
// X; s p × p; wz and r both given or both null.  h and r are resized.
void weighted_system(const Matrix& x, const Eigen::Ref<const Vector>& w, const Vector* wz, const Matrix& s,
                     GramWorkspace& ws, Matrix& h, Vector* r);

// The same pass in pieces, for callers that form the weights of each block
// while they stream through X (the inner solve computes η, μ and the
// weights of a block and adds it in one visit).  weighted_system_begin sets
// h = s and r = 0 (when r is given) and sizes the workspace; then every
// block of rows [start, start + m), in order, with start a multiple of
// gram_block_rows(p) and m = min(gram_block_rows(p), n − start), is added
// with its m weights w (and m values wz when r is given);
// weighted_system_finish adds up the accumulators and copies the lower
// triangle into the upper one (h and r hold the system only after it).
// Blocks added this way give bit for bit the h and r of weighted_system.
void weighted_system_begin(const Matrix& s, Index p, GramWorkspace& ws, Matrix& h, Vector* r);
void weighted_system_add_block(const Matrix& x, Index start, Index m, const double* w, const double* wz,
                               GramWorkspace& ws, Matrix& h, Vector* r);
void weighted_system_finish(GramWorkspace& ws, Matrix& h, Vector* r);

// out = X·b over the rows [start, start + m) of X (m values): the vector
// kernel for narrow designs (gram_by_kernels), where a row's value depends
// only on the row and b, not on the block; else one matrix-vector product.
// Preconditions (internal faults otherwise): b of length p; the rows inside X.
void block_product(const Matrix& x, Index start, Index m, const Vector& b, double* out);



}  // namespace quarn
