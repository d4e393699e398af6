// XᵀWX + S in one level-3 pass, the hot product of every inner solve.
#pragma once

#include <cmath>

#include "core/fault.hpp"
#include "core/types.hpp"

namespace quarn::inner_detail {

// h = s + Xᵀ diag(w) X, fully symmetric.  `xw` is the caller's n × p
// workspace, reused across calls (resized only when its shape differs).
// With all weights non-negative, X is scaled by √w and the product is a
// symmetric rank-n update (half the flops of a general product); otherwise
// (a negative or NaN weight) it is the general product Xᵀ·(diag(w) X).
inline void weighted_gram_plus(const Matrix& x, const Vector& w, const Matrix& s, Matrix& xw, Matrix& h) {
  const Index n = x.rows();
  const Index p = x.cols();
  QUARN_CHECK(w.size() == n, "weighted_gram_plus: weight vector length differs from n");
  QUARN_CHECK(s.rows() == p && s.cols() == p, "weighted_gram_plus: penalty is not p x p");
  if (xw.rows() != n || xw.cols() != p) xw.resize(n, p);
  bool nonneg = true;
  for (Index i = 0; i < n; ++i) {
    if (!(w[i] >= 0.0)) {
      nonneg = false;
      break;
    }
  }
  h = s;
  if (nonneg) {
    for (Index i = 0; i < n; ++i) xw.row(i) = std::sqrt(w[i]) * x.row(i);
    h.selfadjointView<Eigen::Lower>().rankUpdate(xw.transpose());
    for (Index r = 0; r < p; ++r)
      for (Index c = r + 1; c < p; ++c) h(r, c) = h(c, r);
  } else {
    for (Index i = 0; i < n; ++i) xw.row(i) = w[i] * x.row(i);
    h.noalias() += x.transpose() * xw;
  }
}

}  // namespace quarn::inner_detail
