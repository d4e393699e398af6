#include "score/envelope/criterion_numerics.hpp"

#include <algorithm>

#include "core/fault.hpp"

namespace quarn::envelope_detail {

namespace {

// (G + Gᵀ)/2 of the p x p blocks of acc (p x K·p), one per column group.
std::vector<Matrix> symmetric_blocks(const Matrix& acc, Index p, Index k) {
  std::vector<Matrix> out(static_cast<std::size_t>(k));
  for (Index c = 0; c < k; ++c) {
    const auto g = acc.middleCols(c * p, p);
    out[static_cast<std::size_t>(c)] = (g + g.transpose()) * 0.5;
  }
  return out;
}

}  // namespace

PenaltyBlock penalty_block(const Matrix& s) {
  const Index p = s.rows();
  QUARN_CHECK(s.cols() == p, "penalty_block: penalty is not square");
  Index lo = p;
  Index hi = -1;
  for (Index r = 0; r < p; ++r)
    for (Index c = 0; c < p; ++c)
      if (s(r, c) != 0.0) {  // true for NaN as well
        lo = std::min({lo, r, c});
        hi = std::max({hi, r, c});
      }
  PenaltyBlock out;
  if (hi < lo) return out;
  out.start = lo;
  out.block = s.block(lo, lo, hi - lo + 1, hi - lo + 1);
  return out;
}

LeveragePass leverage_pass(const Matrix& x, const Matrix& a, const Matrix& b, const Vector* v,
                           const std::vector<PenaltyBlock>* blocks) {
  const Index n = x.rows();
  const Index p = x.cols();
  const Index k = b.cols();
  const Index npairs = k * (k + 1) / 2;
  QUARN_CHECK(a.rows() == p && a.cols() == p, "leverage_pass: A is not p x p");
  QUARN_CHECK(b.rows() == p, "leverage_pass: B does not have p rows");
  QUARN_CHECK(v == nullptr || v->size() == n, "leverage_pass: weight vector length differs from n");
  const bool grams = v != nullptr && blocks == nullptr;
  const Index nq = blocks != nullptr ? static_cast<Index>(blocks->size()) : 0;
  for (Index j = 0; j < nq; ++j) {
    const PenaltyBlock& pb = (*blocks)[static_cast<std::size_t>(j)];
    QUARN_CHECK(pb.block.rows() == pb.block.cols() && pb.start >= 0 && pb.start + pb.block.rows() <= p,
                "leverage_pass: penalty block outside the p columns");
  }
  Matrix ab(p, p + k);
  ab.leftCols(p) = a;
  ab.rightCols(k) = b;
  LeveragePass out;
  out.h.resize(n);
  out.xb.resize(n, k);
  const Index rows = std::min(kRowBlock, n);
  Matrix z(rows, p + k);
  Vector vh, wd;
  Matrix scaled, pw, acc, zs;
  if (v != nullptr) {
    out.c.setZero(p);
    vh.resize(rows);
  }
  if (grams) {
    out.pairs.setZero(p, npairs);
    wd.resize(rows);
    pw.resize(rows, npairs);
  }
  if (grams) {
    acc.setZero(p, k * p);
    scaled.resize(rows, k * p);
  }
  if (nq > 0) {
    out.quad.resize(n, nq);
    zs.resize(rows, p);
  }
  for (Index r0 = 0; r0 < n; r0 += kRowBlock) {
    const Index m = std::min(kRowBlock, n - r0);
    const auto xr = x.middleRows(r0, m);
    z.topRows(m).noalias() = xr * ab;
    out.h.segment(r0, m) = (z.topLeftCorner(m, p).array() * xr.array()).rowwise().sum();
    out.xb.middleRows(r0, m) = z.block(0, p, m, k);
    for (Index j = 0; j < nq; ++j) {
      const PenaltyBlock& pb = (*blocks)[static_cast<std::size_t>(j)];
      const Index s = pb.block.rows();
      const auto zb = z.block(0, pb.start, m, s);
      zs.topLeftCorner(m, s).noalias() = zb * pb.block;
      out.quad.col(j).segment(r0, m) = (zs.topLeftCorner(m, s).array() * zb.array()).rowwise().sum();
    }
    if (v == nullptr) continue;
    const auto vb = v->segment(r0, m);
    const auto hb = out.h.segment(r0, m);
    vh.head(m) = vb.cwiseProduct(hb);
    out.c.noalias() += xr.transpose() * vh.head(m);
    if (!grams) continue;
    for (Index j = 0; j < k; ++j) {
      const auto dj = z.col(p + j).head(m);
      wd.head(m) = dj.cwiseProduct(vb);
      scaled.block(0, j * p, m, p).noalias() = wd.head(m).asDiagonal() * xr;
      for (Index l = j; l < k; ++l)
        pw.col(pair_column(j, l, k)).head(m) = wd.head(m).cwiseProduct(z.col(p + l).head(m));
    }
    acc.noalias() += xr.transpose() * scaled.topRows(m);
    out.pairs.noalias() += xr.transpose() * pw.topRows(m);
  }
  if (grams) out.grams = symmetric_blocks(acc, p, k);
  return out;
}

std::vector<Matrix> weighted_grams(const Matrix& x, const Matrix& v) {
  const Index n = x.rows();
  const Index p = x.cols();
  const Index k = v.cols();
  QUARN_CHECK(v.rows() == n, "weighted_grams: weight rows differ from the rows of X");
  Matrix acc = Matrix::Zero(p, k * p);
  Matrix scaled(std::min(kRowBlock, n), k * p);
  for (Index r0 = 0; r0 < n; r0 += kRowBlock) {
    const Index b = std::min(kRowBlock, n - r0);
    const auto xb = x.middleRows(r0, b);
    for (Index c = 0; c < k; ++c)
      scaled.block(0, c * p, b, p).noalias() = v.col(c).segment(r0, b).asDiagonal() * xb;
    acc.noalias() += xb.transpose() * scaled.topRows(b);
  }
  return symmetric_blocks(acc, p, k);
}

double trace_of_product(const Matrix& a, const Matrix& b) {
  QUARN_CHECK(a.rows() == b.cols() && a.cols() == b.rows(), "trace_of_product: shapes do not match");
  return (a.array() * b.transpose().array()).sum();
}

}  // namespace quarn::envelope_detail
