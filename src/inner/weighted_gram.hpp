// XᵀWX + S (and XᵀWz) in one pass over X: the hot product of every inner solve.
#pragma once

#include <algorithm>
#include <cmath>

#include "core/fault.hpp"
#include "core/types.hpp"

namespace quarn::inner_detail {

// Row-block buffers of the weighted cross-product, kept by the caller across
// iterations so the pass allocates nothing after the first call.
struct GramWorkspace {
  Matrix pos;  // √max(w, 0) · X rows of one block
  Matrix neg;  // √max(−w, 0) · X rows of one block (only when a weight is negative)
};

// Rows per block: about 1 MiB of doubles, so a scaled block is still in
// cache when the rank update and the matrix-vector product read it.
inline Index gram_block_rows(Index p) { return std::clamp<Index>(131072 / std::max<Index>(p, 1), 64, 1024); }

// h = s + Xᵀ diag(w) X, fully symmetric, and, when `wz` is given,
// r = Xᵀ wz, in one pass over the rows of X.  Each block of rows is scaled
// by √w into the workspace and added by a symmetric rank-k update (level-3,
// half the flops of a general product, no n × p temporary); a negative
// weight's rows are subtracted by a second rank update, a NaN weight
// propagates into h.  Preconditions: w (and wz) of length n; s p × p.
inline void weighted_system(const Matrix& x, const Vector& w, const Vector* wz, const Matrix& s,
                            GramWorkspace& ws, Matrix& h, Vector* r) {
  const Index n = x.rows();
  const Index p = x.cols();
  QUARN_CHECK(w.size() == n, "weighted_system: weight vector length differs from n");
  QUARN_CHECK(wz == nullptr || wz->size() == n, "weighted_system: right-hand vector length differs from n");
  QUARN_CHECK(s.rows() == p && s.cols() == p, "weighted_system: penalty is not p x p");
  QUARN_CHECK((wz == nullptr) == (r == nullptr), "weighted_system: right-hand side and its result go together");
  const Index block = gram_block_rows(p);
  if (ws.pos.rows() != block || ws.pos.cols() != p) ws.pos.resize(block, p);
  h = s;
  if (r != nullptr) r->setZero(p);
  // X is row-major and dense, so a block of rows is one contiguous run.
  const double* xdata = x.data();
  double* rdata = r != nullptr ? r->data() : nullptr;
  for (Index start = 0; start < n; start += block) {
    const Index m = std::min(block, n - start);
    bool has_negative = false;
    double* pos = ws.pos.data();
    for (Index i = 0; i < m; ++i) {
      const double wi = w[start + i];
      const double* xi = xdata + (start + i) * p;
      if (wi < 0.0) has_negative = true;
      // NaN fails both tests and gives a NaN row, so the NaN reaches h.
      const double root = wi < 0.0 ? 0.0 : std::sqrt(wi);
      double* out = pos + i * p;
      for (Index j = 0; j < p; ++j) out[j] = root * xi[j];
      // XᵀWz accumulates while the row is in cache.
      if (rdata != nullptr) {
        const double c = (*wz)[start + i];
        for (Index j = 0; j < p; ++j) rdata[j] += c * xi[j];
      }
    }
    h.selfadjointView<Eigen::Lower>().rankUpdate(ws.pos.topRows(m).transpose());
    if (has_negative) {
      if (ws.neg.rows() != block || ws.neg.cols() != p) ws.neg.resize(block, p);
      for (Index i = 0; i < m; ++i) {
        const double wi = w[start + i];
        ws.neg.row(i) = (wi < 0.0 ? std::sqrt(-wi) : 0.0) * x.row(start + i);
      }
      h.selfadjointView<Eigen::Lower>().rankUpdate(ws.neg.topRows(m).transpose(), -1.0);
    }
  }
  for (Index row = 0; row < p; ++row)
    for (Index col = row + 1; col < p; ++col) h(row, col) = h(col, row);
}

}  // namespace quarn::inner_detail
