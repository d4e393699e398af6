#include "score/envelope/criterion_numerics.hpp"

#include <algorithm>

#include "core/gram_kernels.hpp"
#include "core/interrupt.hpp"
#include "core/weighted_gram.hpp"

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

// out[i] = Σₐ u[a·ld + i]·w[a·ld + i], i < m, a < cols: the row sums of the
// elementwise product of two column-major blocks with leading dimension ld.
// Written once and compiled for each vector width (see column_products).
__attribute__((always_inline)) inline void column_products_body(Index m, Index cols, const double* u,
                                                                 const double* w, Index ld, double* out) {
  for (Index i = 0; i < m; ++i) out[i] = 0.0;
  Index a = 0;
  for (; a + 4 <= cols; a += 4) {
    const double* u0 = u + a * ld;
    const double* w0 = w + a * ld;
    const double* u1 = u0 + ld;
    const double* w1 = w0 + ld;
    const double* u2 = u1 + ld;
    const double* w2 = w1 + ld;
    const double* u3 = u2 + ld;
    const double* w3 = w2 + ld;
    for (Index i = 0; i < m; ++i) out[i] += (u0[i] * w0[i] + u1[i] * w1[i]) + (u2[i] * w2[i] + u3[i] * w3[i]);
  }
  for (; a < cols; ++a) {
    const double* ua = u + a * ld;
    const double* wa = w + a * ld;
    for (Index i = 0; i < m; ++i) out[i] += ua[i] * wa[i];
  }
}

using ColumnProductsFn = void (*)(Index, Index, const double*, const double*, Index, double*);

void column_products_default(Index m, Index cols, const double* u, const double* w, Index ld, double* out) {
  column_products_body(m, cols, u, w, ld, out);
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) void column_products_avx2(Index m, Index cols, const double* u, const double* w,
                                                          Index ld, double* out) {
  column_products_body(m, cols, u, w, ld, out);
}
__attribute__((target("avx512f"))) void column_products_avx512(Index m, Index cols, const double* u,
                                                               const double* w, Index ld, double* out) {
  column_products_body(m, cols, u, w, ld, out);
}
#endif

ColumnProductsFn choose_column_products() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return column_products_avx512;
  if (__builtin_cpu_supports("avx2")) return column_products_avx2;
#endif
  return column_products_default;
}

// The row sums of u ⊙ w for two m x cols column-major blocks (leading
// dimensions ldu = ldw = ld), on the widest vector unit of the machine: the
// same machine always takes the same path.
void column_products(Index m, Index cols, const double* u, Index ldu, const double* w, Index ldw, double* out) {
  QUARN_CHECK(ldu == ldw && ldu >= m, "column_products: blocks of different leading dimensions");
  static const ColumnProductsFn chosen = choose_column_products();
  chosen(m, cols, u, w, ldu, out);
}

// z.topRows(m) = X_b·ab by one BLAS call that writes the product directly (no
// zero fill first), X_b the block of m rows of X: from the row-major block xr
// itself, or from its column-major copy xt (leading dimension xt.rows()) when
// `from_copy`; ab and z are column-major.
void product_by_columns(const Eigen::Ref<const Matrix>& xr, const ColMatrix& xt, bool from_copy, const ColMatrix& ab,
                        ColMatrix& z) {
  const Index m = xr.rows();
  QUARN_CHECK(xr.cols() == ab.rows() && z.cols() == ab.cols() && z.rows() >= m,
              "leverage_pass: block product shapes do not match");
  QUARN_CHECK(!from_copy || (xt.rows() >= m && xt.cols() == xr.cols()), "leverage_pass: block copy does not match");
  if (m == 0 || ab.cols() == 0) return;
  if (ab.rows() == 0) {
    z.topRows(m).setZero();
    return;
  }
  const int mi = static_cast<int>(m);
  const int ni = static_cast<int>(ab.cols());
  const int ki = static_cast<int>(ab.rows());
  const int lda = static_cast<int>(from_copy ? xt.rows() : xr.outerStride());
  const int ldb = static_cast<int>(ab.rows());
  const int ldc = static_cast<int>(z.rows());
  const double one = 1.0;
  const double zero = 0.0;
  dgemm_(from_copy ? "N" : "T", "N", &mi, &ni, &ki, &one, from_copy ? xt.data() : xr.data(), &lda, ab.data(), &ldb,
         &zero, z.data(), &ldc);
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
  // [A | B] by columns: the block product then comes out by columns too, so
  // that every per-row quantity below is a sum over contiguous columns.
  ColMatrix ab(p, p + k);
  ab.leftCols(p) = a;
  ab.rightCols(k) = b;
  // Narrow designs form the Gₖ on the weighted cross-product kernels, in
  // pieces of the rows those kernels keep in the first-level cache.
  const bool narrow = gram_by_kernels(p);
  const Index gram_rows = gram_block_rows(p);
  const Index padded = narrow ? gram_kernels::padded(p) : 0;
  LeveragePass out;
  out.h.resize(n);
  out.xb.resize(n, k);
  const Index rows = std::min(kRowBlock, n);
  ColMatrix z(rows, p + k);  // X·[A | B] of one block
  ColMatrix xt(rows, p);     // the block of X by columns
  ColMatrix zs;              // a penalty block times its columns of X·A
  Vector vh, wd;
  Matrix scaled, pw, acc;
  if (v != nullptr) {
    out.c.setZero(p);
    vh.resize(rows);
  }
  Vector lanes, unused_rhs, scratch;  // the kernels' accumulators (p rows of `padded` per Gₖ) and buffers
  if (grams) {
    out.pairs.setZero(p, npairs);
    wd.resize(rows);
    pw.resize(rows, npairs);
    if (narrow) {
      lanes.setZero(k * p * padded);
      unused_rhs.resize(padded);
      scratch.resize(8 * padded);
    } else {
      acc.setZero(p, k * p);
      scaled.resize(rows, k * p);
    }
  }
  if (nq > 0) {
    out.quad.resize(n, nq);
    zs.resize(rows, p);
  }
  for (Index r0 = 0; r0 < n; r0 += kRowBlock) {
    // A long pass ends early when the computation is interrupted; its
    // outputs are then incomplete and flagged.
    if (check_interrupt()) {
      out.interrupted = true;
      return out;
    }
    const Index m = std::min(kRowBlock, n - r0);
    const auto xr = x.middleRows(r0, m);
    // The block of X by columns is needed for the leverages anyway; narrow
    // blocks are multiplied from it, which BLAS does faster than it packs the
    // row-major block for the transposed product.  Wide blocks are multiplied
    // first and copied from cache after (the other way round is slower for them).
    if (narrow) {
      xt.topRows(m) = xr;
      product_by_columns(xr, xt, true, ab, z);
    } else {
      product_by_columns(xr, xt, false, ab, z);
      xt.topRows(m) = xr;
    }
    column_products(m, p, z.data(), rows, xt.data(), rows, out.h.data() + r0);
    for (Index j = 0; j < k; ++j) out.xb.col(j).segment(r0, m) = z.col(p + j).head(m);
    for (Index j = 0; j < nq; ++j) {
      const PenaltyBlock& pb = (*blocks)[static_cast<std::size_t>(j)];
      const Index s = pb.block.rows();
      if (s == 0) {
        out.quad.col(j).segment(r0, m).setZero();
        continue;
      }
      const auto zb = z.block(0, pb.start, m, s);
      zs.topLeftCorner(m, s).noalias() = zb * pb.block;
      column_products(m, s, zs.data(), rows, zb.data(), rows, out.quad.col(j).data() + r0);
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
      if (narrow) {
        for (Index s0 = 0; s0 < m; s0 += gram_rows) {
          const Index first = r0 + s0;
          gram_kernels::accumulate(x.data() + first * p, std::min(gram_rows, m - s0), p, (n - first) * p,
                                   wd.data() + s0, nullptr, lanes.data() + j * p * padded, unused_rhs.data(),
                                   scratch.data());
        }
      } else {
        scaled.block(0, j * p, m, p).noalias() = wd.head(m).asDiagonal() * xr;
      }
      for (Index l = j; l < k; ++l)
        pw.col(pair_column(j, l, k)).head(m) = wd.head(m).cwiseProduct(z.col(p + l).head(m));
    }
    if (!narrow) acc.noalias() += xr.transpose() * scaled.topRows(m);
    out.pairs.noalias() += xr.transpose() * pw.topRows(m);
  }
  if (grams && narrow) {
    // Gₖ from the lower triangle the kernels sum (their upper one is scratch).
    out.grams.resize(static_cast<std::size_t>(k));
    for (Index j = 0; j < k; ++j) {
      Matrix& g = out.grams[static_cast<std::size_t>(j)];
      g.resize(p, p);
      const double* sums = lanes.data() + j * p * padded;
      for (Index r = 0; r < p; ++r)
        for (Index c = 0; c <= r; ++c) g(r, c) = g(c, r) = sums[r * padded + c];
    }
  } else if (grams) {
    out.grams = symmetric_blocks(acc, p, k);
  }
  return out;
}

void working_row_sums(const ColMatrix& quad, const Matrix& e, const Vector& v, const Vector& u, Matrix& cross,
                      Matrix& pairs) {
  const Index n = e.rows();
  const Index m = e.cols();
  QUARN_CHECK(quad.rows() == n && quad.cols() == m && v.size() == n && u.size() == n,
              "working_row_sums: the row quantities differ in length");
  cross.setZero(m, m);
  pairs.setZero(m, m);
  for (Index i = 0; i < n; ++i) {
    const double* ei = e.data() + i * m;
    for (Index j = 0; j < m; ++j) {
      const double qj = quad(i, j) * v[i];
      const double ej = ei[j] * u[i];
      double* cr = cross.data() + j * m;
      double* pr = pairs.data() + j * m;
      for (Index k = 0; k < m; ++k) cr[k] += qj * ei[k];
      for (Index k = j; k < m; ++k) pr[k] += ej * ei[k];
    }
  }
  for (Index j = 0; j < m; ++j)
    for (Index k = j + 1; k < m; ++k) pairs(k, j) = pairs(j, k);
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
