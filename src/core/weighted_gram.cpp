/*
 * Accumulates h = s + XᵀWX, and r = XᵀWz when asked, over blocks of rows. system_by_kernels(p)
 * picks the route: kernels that sum into padded workspace arrays, or Eigen rank updates straight
 * into the lower triangle of h. Begin sizes the workspace and loads the penalty, each added block
 * contributes its rows, and finish merges the kernel sums and mirrors the triangle. The same ws, h
 * and r must pass through all three steps, and h is not the result until finish has run.
 */
#include "core/weighted_gram.hpp"

#include <cmath>

#include "core/fault.hpp"

namespace quarn {

void weighted_system_begin(const Matrix& s, Index p, GramWorkspace& ws, Matrix& h, Vector* r) {
  QUARN_CHECK(s.rows() == p && s.cols() == p, "weighted_system: penalty is not p x p");
  const Index block = gram_block_rows(p);
  // Each route empties the other's main buffer (pos gets no rows, acc no entries), so the size
  // check in weighted_system_add_block can tell whether begin ran for this p.
  if (system_by_kernels(p)) {
    const Index pp = gram_kernels::padded(p);
    ws.acc.setZero(p * pp);
    ws.racc.setZero(pp);
    if (ws.scratch.size() != 8 * pp) ws.scratch.resize(8 * pp);
    ws.pos.resize(0, p);
  } else {
    if (ws.pos.rows() != block || ws.pos.cols() != p) ws.pos.resize(block, p);
    if (ws.root.size() != block) ws.root.resize(block);
    ws.acc.resize(0);
  }
  // The rank updates add onto this copy directly; on the kernel route h stays the bare penalty
  // until finish.
  h = s;
  if (r != nullptr) r->setZero(p);
}

void weighted_system_add_block(const Matrix& x, Index start, Index m, const double* w, const double* wz,
                               GramWorkspace& ws, Matrix& h, Vector* r) {
  const Index p = x.cols();
  const bool kernels = system_by_kernels(p);
  QUARN_CHECK(start >= 0 && m >= 0 && m <= gram_block_rows(p) && start + m <= x.rows(),
              "weighted_system: row block outside X or longer than a block");
  QUARN_CHECK(h.rows() == p && h.cols() == p &&
                  (kernels ? ws.acc.size() == p * gram_kernels::padded(p)
                           : ws.pos.rows() == gram_block_rows(p) && ws.pos.cols() == p),
              "weighted_system: block added before the system was begun");
  QUARN_CHECK((wz == nullptr) == (r == nullptr), "weighted_system: right-hand side and its result go together");
  if (kernels) {
    // The next block (blocks come in order) is prefetched meanwhile.
    const Index next = start + m;
    // With 1000 rows in blocks of 256, the last block has start 768 and m 232, so next_m is 0 and
    // a null pointer is passed.
    const Index next_m = std::min(gram_block_rows(p), x.rows() - next);
    gram_kernels::accumulate(x.data() + start * p, m, p, (x.rows() - start) * p, w, wz, ws.acc.data(), ws.racc.data(),
                             ws.scratch.data(), next_m > 0 ? x.data() + next * p : nullptr, next_m > 0 ? next_m * p : 0);
    return;
  }
  const auto xb = x.middleRows(start, m);
  const Eigen::Map<const Vector> wb(w, m);
  double* root = ws.root.data();
  bool has_negative = false;
  for (Index i = 0; i < m; ++i) {
    const double wi = wb[i];
    has_negative = has_negative || wi < 0.0;
    // NaN fails both tests and gives a NaN row, so the NaN reaches h.
    root[i] = wi < 0.0 ? 0.0 : std::sqrt(wi);
  }
  // Scaling each row by √w makes posᵀ·pos equal XᵀWX over the nonnegative weights. Only the lower
  // triangle of h is updated.
  ws.pos.topRows(m).noalias() = ws.root.head(m).asDiagonal() * xb;
  h.selfadjointView<Eigen::Lower>().rankUpdate(ws.pos.topRows(m).transpose());
  // A negative weight has no real root, so its rows go through a second pass with √−w and are
  // subtracted. Weights 4 and −9 give roots 2, 0 and then 0, 3, adding 4·xxᵀ for the first row and
  // −9·xxᵀ for the second.
  if (has_negative) {
    for (Index i = 0; i < m; ++i) root[i] = wb[i] < 0.0 ? std::sqrt(-wb[i]) : 0.0;
    ws.pos.topRows(m).noalias() = ws.root.head(m).asDiagonal() * xb;
    h.selfadjointView<Eigen::Lower>().rankUpdate(ws.pos.topRows(m).transpose(), -1.0);
  }
  // XᵀWz accumulates while the block is in cache.
  if (r != nullptr) r->noalias() += xb.transpose() * Eigen::Map<const Vector>(wz, m);
}

void weighted_system_finish(GramWorkspace& ws, Matrix& h, Vector* r) {
  const Index p = h.rows();
  if (system_by_kernels(p)) {
    const Index pp = gram_kernels::padded(p);
    QUARN_CHECK(ws.acc.size() == p * pp && (r == nullptr || r->size() == p),
                "weighted_system: finished before the system was begun");
    // acc has row stride pp, not p, and only its lower triangle is read; the padding is skipped.
    for (Index j = 0; j < p; ++j)
      for (Index k = 0; k <= j; ++k) h(j, k) += ws.acc[j * pp + k];
    if (r != nullptr)
      for (Index k = 0; k < p; ++k) (*r)[k] += ws.racc[k];
  }
  // Overwrites the upper triangle on both routes, so only the lower triangle of s counts.
  for (Index row = 0; row < p; ++row)
    for (Index col = row + 1; col < p; ++col) h(row, col) = h(col, row);
}

void weighted_system(const Matrix& x, const Eigen::Ref<const Vector>& w, const Vector* wz, const Matrix& s,
                     GramWorkspace& ws, Matrix& h, Vector* r) {
  const Index n = x.rows();
  const Index p = x.cols();
  QUARN_CHECK(w.size() == n, "weighted_system: weight vector length differs from n");
  QUARN_CHECK(wz == nullptr || wz->size() == n, "weighted_system: right-hand vector length differs from n");
  QUARN_CHECK((wz == nullptr) == (r == nullptr), "weighted_system: right-hand side and its result go together");
  weighted_system_begin(s, p, ws, h, r);
  const Index block = gram_block_rows(p);
  // The last block may be shorter; with n = 0 nothing is added and h ends as the penalty.
  for (Index start = 0; start < n; start += block) {
    const Index m = std::min(block, n - start);
    weighted_system_add_block(x, start, m, w.data() + start, wz != nullptr ? wz->data() + start : nullptr, ws, h, r);
  }
  weighted_system_finish(ws, h, r);
}

void block_product(const Matrix& x, Index start, Index m, const Vector& b, double* out) {
  const Index p = x.cols();
  QUARN_CHECK(b.size() == p, "block_product: coefficient length differs from the columns of X");
  QUARN_CHECK(start >= 0 && m >= 0 && start + m <= x.rows(), "block_product: row block outside X");
  if (gram_by_kernels(p)) {
    gram_kernels::product(x.data() + start * p, m, p, b.data(), out);
  } else {
    // noalias writes straight into out, so out must not overlap b or x.
    Eigen::Map<Vector>(out, m).noalias() = x.middleRows(start, m) * b;
  }
}

}  // namespace quarn
