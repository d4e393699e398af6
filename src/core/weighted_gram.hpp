// XᵀWX + S (and XᵀWz) in one pass over X: the hot product of every inner solve.
//
// The pass works through X in row blocks small enough to stay in cache, so it
// forms no n × p temporary, and does its products as level-3 (and level-2)
// BLAS calls on one block at a time: one single-threaded-sized call per block,
// never one p × n · n × p product, whose threaded dgemm is slow for these
// shapes.
#pragma once

#include <algorithm>

#include "core/types.hpp"

namespace quarn {

// Row-block buffers of the weighted cross-product, kept by the caller across
// calls so the pass allocates nothing after the first one.
struct GramWorkspace {
  Matrix pos;   // w · X (or √max(±w, 0) · X) rows of one block
  Vector root;  // √max(±w, 0) of one block
};

// Whether a block's contribution is one general product Xᵦᵀ(WXᵦ) rather than
// a symmetric rank-k update.  For narrow designs the block product is small
// enough for the BLAS small-matrix kernels, which beat the rank update's
// packing overhead despite twice the flops (measured: about 20% less time for
// the whole pass at p = 20 on OpenBLAS 0.3.21); wide designs use the update.
inline bool gram_by_general_product(Index p) { return p <= 40; }

// Rows per block: about 1 MiB of doubles for wide designs, so a scaled block
// is still in cache when the rank update and the matrix-vector product read
// it; for the general product, few enough rows that p·p·rows stays within
// the small-matrix range (10⁶).
inline Index gram_block_rows(Index p) {
  const Index q = std::max<Index>(p, 1);
  if (gram_by_general_product(p)) return std::clamp<Index>(1000000 / (q * q), 256, 1024);
  return std::clamp<Index>(131072 / q, 64, 1024);
}

// h = s + Xᵀ diag(w) X, fully symmetric (the upper triangle a copy of the
// lower), and, when `wz` is given, r = Xᵀ wz, in one pass over the rows of X.
// Each block of rows is either scaled by w into the workspace and added by
// one general product (narrow designs, see gram_by_general_product), or
// scaled by √w and added by a symmetric rank-k update, the rows of negative
// weights being subtracted by a second rank update on √(−w)-scaled rows.  A
// NaN weight propagates into h either way.  r is accumulated by a
// matrix-vector product on each block while it is in cache.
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
// weighted_system_finish copies the lower triangle into the upper one.
// Blocks added this way give bit for bit the h and r of weighted_system.
void weighted_system_begin(const Matrix& s, Index p, GramWorkspace& ws, Matrix& h, Vector* r);
void weighted_system_add_block(const Matrix& x, Index start, Index m, const double* w, const double* wz,
                               GramWorkspace& ws, Matrix& h, Vector* r);
void weighted_system_finish(Matrix& h);

}  // namespace quarn
