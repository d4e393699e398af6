#include "core/weighted_gram.hpp"

#include <cmath>

#include "core/fault.hpp"

namespace quarn {

void weighted_system_begin(const Matrix& s, Index p, GramWorkspace& ws, Matrix& h, Vector* r) {
  QUARN_CHECK(s.rows() == p && s.cols() == p, "weighted_system: penalty is not p x p");
  const Index block = gram_block_rows(p);
  if (ws.pos.rows() != block || ws.pos.cols() != p) ws.pos.resize(block, p);
  if (!gram_by_general_product(p) && ws.root.size() != block) ws.root.resize(block);
  h = s;
  if (r != nullptr) r->setZero(p);
}

void weighted_system_add_block(const Matrix& x, Index start, Index m, const double* w, const double* wz,
                               GramWorkspace& ws, Matrix& h, Vector* r) {
  const Index p = x.cols();
  QUARN_CHECK(start >= 0 && m >= 0 && m <= gram_block_rows(p) && start + m <= x.rows(),
              "weighted_system: row block outside X or longer than a block");
  QUARN_CHECK(ws.pos.rows() == gram_block_rows(p) && ws.pos.cols() == p && h.rows() == p && h.cols() == p,
              "weighted_system: block added before the system was begun");
  QUARN_CHECK((wz == nullptr) == (r == nullptr), "weighted_system: right-hand side and its result go together");
  const auto xb = x.middleRows(start, m);
  const Eigen::Map<const Vector> wb(w, m);
  if (gram_by_general_product(p)) {
    ws.pos.topRows(m).noalias() = wb.asDiagonal() * xb;
    h.noalias() += xb.transpose() * ws.pos.topRows(m);
  } else {
    double* root = ws.root.data();
    bool has_negative = false;
    for (Index i = 0; i < m; ++i) {
      const double wi = wb[i];
      has_negative = has_negative || wi < 0.0;
      // NaN fails both tests and gives a NaN row, so the NaN reaches h.
      root[i] = wi < 0.0 ? 0.0 : std::sqrt(wi);
    }
    ws.pos.topRows(m).noalias() = ws.root.head(m).asDiagonal() * xb;
    h.selfadjointView<Eigen::Lower>().rankUpdate(ws.pos.topRows(m).transpose());
    if (has_negative) {
      for (Index i = 0; i < m; ++i) root[i] = wb[i] < 0.0 ? std::sqrt(-wb[i]) : 0.0;
      ws.pos.topRows(m).noalias() = ws.root.head(m).asDiagonal() * xb;
      h.selfadjointView<Eigen::Lower>().rankUpdate(ws.pos.topRows(m).transpose(), -1.0);
    }
  }
  // XᵀWz accumulates while the block is in cache.
  if (r != nullptr) r->noalias() += xb.transpose() * Eigen::Map<const Vector>(wz, m);
}

void weighted_system_finish(Matrix& h) {
  const Index p = h.rows();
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
  for (Index start = 0; start < n; start += block) {
    const Index m = std::min(block, n - start);
    weighted_system_add_block(x, start, m, w.data() + start, wz != nullptr ? wz->data() + start : nullptr, ws, h, r);
  }
  weighted_system_finish(h);
}

}  // namespace quarn
