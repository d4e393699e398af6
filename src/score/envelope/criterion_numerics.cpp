#include "score/envelope/criterion_numerics.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "core/gram_kernels.hpp"
#include "core/interrupt.hpp"
#include "core/local_span_pass.hpp"
#include "core/weighted_gram.hpp"
#include "family/vector_math.hpp"
#include "score/envelope/lanes8.hpp"
#include "score/envelope/span_leverages.hpp"
#include "score/envelope/span_products.hpp"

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

// out[i] = Σₐ u[i·ldu + a]·w[i·ldw + a], a < len, for i < count: dot
// products of rows stored one after another.  Each is summed in eight lanes
// over groups of eight entries; a last partial group is read as the row's
// last eight entries with the ones already summed multiplied by zero (rows
// shorter than eight are summed one entry at a time); the lanes are then
// added in a fixed tree.  The order of the sums depends only on len, so a
// row's value never depends on its place.  Compiled for each vector width
// through row_dots.
// The products of eight entries from two places (by reference, so the
// vector type never crosses a call boundary of another vector width).
__attribute__((always_inline)) inline void products8(const double* x, const double* y, Lanes8& out) {
  Lanes8 a, b;
  std::memcpy(&a, x, sizeof a);
  std::memcpy(&b, y, sizeof b);
  out = a * b;
}

__attribute__((always_inline)) inline void row_dots_body(Index count, Index len, const double* u, Index ldu,
                                                          const double* w, Index ldw, double* out) {
  if (len < 8) {
    for (Index i = 0; i < count; ++i) {
      double s = 0.0;
      for (Index a = 0; a < len; ++a) s += u[i * ldu + a] * w[i * ldw + a];
      out[i] = s;
    }
    return;
  }
  const Index full = len / 8 * 8;
  const Index tail = len - full;
  Lanes8 mask;
  std::memcpy(&mask, kTailMask + tail, sizeof mask);
  for (Index i = 0; i < count; ++i) {
    const double* ui = u + i * ldu;
    const double* wi = w + i * ldw;
    Lanes8 acc = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    Lanes8 t;
    for (Index a = 0; a < full; a += 8) {
      products8(ui + a, wi + a, t);
      acc += t;
    }
    if (tail > 0) {
      products8(ui + len - 8, wi + len - 8, t);
      acc += t * mask;
    }
    out[i] = ((acc[0] + acc[4]) + (acc[2] + acc[6])) + ((acc[1] + acc[5]) + (acc[3] + acc[7]));
  }
}

// On the widest vector unit of the machine (one copy per instruction set, the
// same operations in the same order).
QUARN_ARRAY_LOOP void row_dots(Index count, Index len, const double* u, Index ldu, const double* w, Index ldw,
                               double* out) {
  QUARN_CHECK(len >= 0 && ldu >= len && ldw >= len, "row_dots: rows longer than their stride");
  row_dots_body(count, len, u, ldu, w, ldw, out);
}

// c = a·b for column-major a (rows x inner, leading dimension lda), b (inner x
// cols, ldb) and c (rows x cols, ldc), by one BLAS call that writes c
// directly (no zero fill first).
void product_nn(Index rows, Index cols, Index inner, const double* a, Index lda, const double* b, Index ldb,
                double* c, Index ldc) {
  if (rows == 0 || cols == 0) return;
  QUARN_CHECK(lda >= rows && ldb >= inner && ldc >= rows,
              "leverage_pass: leading dimensions too small for the block product");
  if (inner == 0) {
    for (Index j = 0; j < cols; ++j)
      for (Index i = 0; i < rows; ++i) c[j * ldc + i] = 0.0;
    return;
  }
  const int mi = static_cast<int>(rows);
  const int ni = static_cast<int>(cols);
  const int ki = static_cast<int>(inner);
  const int la = static_cast<int>(lda);
  const int lb = static_cast<int>(ldb);
  const int lc = static_cast<int>(ldc);
  const double one = 1.0;
  const double zero = 0.0;
  dgemm_("N", "N", &mi, &ni, &ki, &one, a, &la, b, &lb, &zero, c, &lc);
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

bool is_diagonal(const Matrix& b) {
  for (Index r = 0; r < b.rows(); ++r)
    for (Index c = 0; c < b.cols(); ++c)
      if (r != c && !(b(r, c) == 0.0)) return false;
  return true;
}

LeveragePass sized_pass(Index n, Index k, LeveragePass* storage) {
  LeveragePass out;
  if (storage != nullptr) {
    // Only the n-row outputs' memory is taken over; everything is rewritten.
    out.h = std::move(storage->h);
    out.xb = std::move(storage->xb);
  }
  out.h.resize(n);
  out.xb.resize(n, k);
  return out;
}

LeveragePass leverage_pass(const Matrix& x, const Matrix& a, const Matrix& b, const Vector* v, bool grams,
                           LeveragePass* storage, const LocalSpanDesign* span) {
  const Index n = x.rows();
  const Index p = x.cols();
  const Index k = b.cols();
  const Index npairs = k * (k + 1) / 2;
  QUARN_CHECK(a.rows() == p && a.cols() == p, "leverage_pass: A is not p x p");
  QUARN_CHECK(b.rows() == p, "leverage_pass: B does not have p rows");
  QUARN_CHECK(v == nullptr || v->size() == n, "leverage_pass: weight vector length differs from n");
  grams = grams && v != nullptr;
  QUARN_CHECK(span == nullptr || (span->n == n && span->p == p), "leverage_pass: row structure is not n x p of X");
  if (span_route(span) == SpanRoute::SingleBlock) return single_block_pass(*span, a, b, v, grams, storage);
  // The Gₖ read every stored row anyway; the structure then saves too little.
  const SpanRoute route = grams ? SpanRoute::Dense : span_route(span);
  // Without them the structure's quadratic forms give the leverages and c
  // without any product of a row with A, where the inner solve forms its
  // system from the same pair tables (their memory, 128 bytes per pair of
  // groups, is then no more than the solve's own).
  if (route == SpanRoute::Rows && span_system_applies(*span)) return span_forms_pass(*span, a, b, v, storage);
  // [A | B]ᵀ by columns ((p + K) x p).  The rows of a block of X, read in
  // place, are the columns of its transpose, so the product [A | B]ᵀ·X_bᵀ
  // gives each row's products as one contiguous column: every per-row
  // quantity below is then a dot product of contiguous pieces, and X is never
  // copied.
  const Index width = p + k;
  ColMatrix abt(width, p);
  abt.topRows(p) = a.transpose();
  abt.bottomRows(k) = b.transpose();
  // Narrow designs form the Gₖ on the weighted cross-product kernels, in
  // pieces of the rows those kernels keep in the first-level cache.
  const bool narrow = gram_by_kernels(p);
  const Index gram_rows = gram_block_rows(p);
  const Index padded = narrow ? gram_kernels::padded(p) : 0;
  LeveragePass out = sized_pass(n, k, storage);
  // With the structure, the rows' products come from its per-group tables
  // of [A | B], in columns padded to a multiple of eight.
  // and the leverages and c from the structure's rows instead of the stored ones.
  std::optional<SpanRowProducts> by_span;
  std::optional<SpanLeverages> span_lev;
  if (route == SpanRoute::Rows) {
    by_span.emplace(*span, abt.data(), width, width);
    span_lev.emplace(*span);
  }
  const Index ldz = by_span ? by_span->stride() : width;
  const Index rows = std::min(kPassRows, n);
  // (X_b·[A | B])ᵀ of one block, on a cache-line boundary: the structure's
  // row kernel writes it in whole 64-byte vectors (measured ~8% faster than
  // on the allocator's 16-byte boundary).
  Vector zt_memory(ldz * rows + 8);
  Eigen::Map<ColMatrix> zt(first_cache_line(zt_memory.data()), ldz, rows);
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
  for (Index r0 = 0; r0 < n; r0 += kPassRows) {
    // A long pass ends early when the computation is interrupted; its
    // outputs are then incomplete and flagged.
    if (check_interrupt()) {
      out.interrupted = true;
      return out;
    }
    const Index m = std::min(kPassRows, n - r0);
    const auto xr = x.middleRows(r0, m);
    const double* xrow = x.data() + r0 * p;
    if (by_span) {
      by_span->rows(r0, m, zt.data());
      span_lev->rows(r0, m, zt.data(), ldz, v != nullptr ? v->data() : nullptr, out.h.data() + r0);
    } else {
      product_nn(width, m, p, abt.data(), width, xrow, p, zt.data(), ldz);
      row_dots(m, p, zt.data(), ldz, xrow, p, out.h.data() + r0);
    }
    for (Index i = 0; i < m; ++i)
      for (Index j = 0; j < k; ++j) out.xb(r0 + i, j) = zt(p + j, i);
    if (v == nullptr || span_lev) continue;
    const auto vb = v->segment(r0, m);
    const auto hb = out.h.segment(r0, m);
    vh.head(m) = vb.cwiseProduct(hb);
    out.c.noalias() += xr.transpose() * vh.head(m);
    if (!grams) continue;
    for (Index j = 0; j < k; ++j) {
      const auto dj = zt.row(p + j).head(m).transpose();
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
        pw.col(pair_column(j, l, k)).head(m) = wd.head(m).cwiseProduct(zt.row(p + l).head(m).transpose());
    }
    if (!narrow) acc.noalias() += xr.transpose() * scaled.topRows(m);
    out.pairs.noalias() += xr.transpose() * pw.topRows(m);
  }
  if (span_lev && v != nullptr) span_lev->finish(out.c);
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

Matrix working_row_sums(const Matrix& e, const Vector& v, const Vector& w2, const Vector& h, const Vector& xe) {
  const Index n = e.rows();
  const Index m = e.cols();
  QUARN_CHECK(v.size() == n && w2.size() == n && h.size() == n && xe.size() == n,
              "working_row_sums: the row quantities differ in length");
  Matrix pairs = Matrix::Zero(m, m);
  // Row blocks: each adds one small product Eᵀ·diag(u)·E of its rows (a few
  // M x M sums per row instead of one scalar update per term), in blocks long
  // enough that the product's call costs little beside its work (its operands
  // are M columns wide, a few tens of KB).
  constexpr Index kBlock = 8 * kRowBlock;
  const Index rows = std::min(kBlock, n);
  Matrix ue(rows, m);
  for (Index r0 = 0; r0 < n; r0 += kBlock) {
    const Index b = std::min(kBlock, n - r0);
    const auto eb = e.middleRows(r0, b);
    for (Index i = 0; i < b; ++i) {
      const Index row = r0 + i;
      ue.row(i) = eb.row(i) * (w2[row] * h[row] - v[row] * xe[row]);
    }
    pairs.noalias() += eb.transpose() * ue.topRows(b);
  }
  // Exactly symmetric: the upper triangle stands for both.
  for (Index j = 0; j < m; ++j)
    for (Index k = j + 1; k < m; ++k) pairs(k, j) = pairs(j, k);
  return pairs;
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

std::vector<Matrix> weighted_grams_by_kernels(const Matrix& x, const Matrix& v) {
  const Index n = x.rows();
  const Index p = x.cols();
  const Index k = v.cols();
  QUARN_CHECK(v.rows() == n, "weighted_grams_by_kernels: weight rows differ from the rows of X");
  const Matrix zero = Matrix::Zero(p, p);
  std::vector<GramWorkspace> workspaces(static_cast<std::size_t>(k));
  std::vector<Matrix> grams(static_cast<std::size_t>(k));
  for (std::size_t c = 0; c < grams.size(); ++c) weighted_system_begin(zero, p, workspaces[c], grams[c], nullptr);
  const Index block = gram_block_rows(p);
  // One column of V at a time, contiguous for the kernels.
  Vector weights(std::min(block, n));
  for (Index start = 0; start < n; start += block) {
    const Index m = std::min(block, n - start);
    for (Index c = 0; c < k; ++c) {
      weights.head(m) = v.col(c).segment(start, m);
      const auto slot = static_cast<std::size_t>(c);
      weighted_system_add_block(x, start, m, weights.data(), nullptr, workspaces[slot], grams[slot], nullptr);
    }
  }
  for (std::size_t c = 0; c < grams.size(); ++c) weighted_system_finish(workspaces[c], grams[c], nullptr);
  return grams;
}

double trace_of_product(const Matrix& a, const Matrix& b) {
  QUARN_CHECK(a.rows() == b.cols() && a.cols() == b.rows(), "trace_of_product: shapes do not match");
  return (a.array() * b.transpose().array()).sum();
}

double trace_of_panel_product(const Matrix& panel, Index start, const Matrix& b) {
  const Index p = panel.rows();
  const Index s = panel.cols();
  QUARN_CHECK(b.rows() == p && b.cols() == p && start >= 0 && start + s <= p,
              "trace_of_panel_product: shapes do not match");
  // A(r, start + c)·B(start + c, r) over the panel's entries.
  return (panel.array() * b.middleRows(start, s).transpose().array()).sum();
}

double trace_of_panels(const Matrix& panel_a, Index start_a, const Matrix& panel_b, Index start_b) {
  const Index p = panel_a.rows();
  const Index sa = panel_a.cols();
  const Index sb = panel_b.cols();
  QUARN_CHECK(panel_b.rows() == p && start_a >= 0 && start_a + sa <= p && start_b >= 0 && start_b + sb <= p,
              "trace_of_panels: shapes do not match");
  // A(start_b + r, start_a + c)·B(start_a + c, start_b + r): only the rows of
  // each panel inside the other's columns meet.
  return (panel_a.middleRows(start_b, sb).array() * panel_b.middleRows(start_a, sa).transpose().array()).sum();
}

}  // namespace quarn::envelope_detail
