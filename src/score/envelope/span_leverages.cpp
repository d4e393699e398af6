#include "score/envelope/span_leverages.hpp"

#include <algorithm>
#include <cstring>

#include "core/fault.hpp"
#include "family/vector_math.hpp"
#include "score/envelope/lanes8.hpp"

namespace quarn::envelope_detail {

// One block's view for the row kernel.
struct SpanLeverages::BlockRef {
  const double* tables;       // groups × (m·q)
  const std::int32_t* group;  // n
  const double* weights;      // n × m, or null with offsets
  const double* offsets;      // n, or null: the weights are (1, s, s·s, s·s·s)
  double* sums;               // groups × m
  Index offset;
  Index q;
  Index m;
};

namespace {

using BlockRef = SpanLeverages::BlockRef;

// The rows' sums may use fused multiply-adds (one rounding per product and
// sum, as the products with the stored rows they replace do): the copies for
// the wider instruction sets then differ from the baseline one in rounding.
#pragma GCC push_options
#pragma GCC optimize("fp-contract=fast")

// x = Σ_c φ_c·t_c (t_c the group's vectors, q apart) at the eight entries
// from a.
template <int M>
__attribute__((always_inline)) inline void block_row8(const double* t, const double* phi, Index m, Index q, Index a,
                                                      Lanes8& x) {
  const Index terms = M > 0 ? M : m;
  Lanes8 u;
  load8(t + a, x);
  x *= phi[0];
  for (Index c = 1; c < terms; ++c) {
    load8(t + c * q + a, u);
    x += u * phi[c];
  }
}

// Adds x·z over the block's q ≥ 8 entries into the row's lanes: eight entries
// at a time, then (q not a multiple of eight) the last eight with the lanes
// already summed multiplied by zero.
template <int M>
__attribute__((always_inline)) inline void block_dot(const double* t, const double* phi, Index m, Index q,
                                                     const double* z, Lanes8& acc) {
  Lanes8 x, zv;
  Index a = 0;
  for (; a + 8 <= q; a += 8) {
    block_row8<M>(t, phi, m, q, a, x);
    load8(z + a, zv);
    acc += x * zv;
  }
  if (a < q) {
    a = q - 8;
    block_row8<M>(t, phi, m, q, a, x);
    load8(z + a, zv);
    Lanes8 mask;
    load8(kTailMask + q % 8, mask);
    acc += x * zv * mask;
  }
}

// The same over a block narrower than eight, one entry at a time.
__attribute__((always_inline)) inline double narrow_block_dot(const double* t, const double* phi, Index m, Index q,
                                                              const double* z) {
  double d = 0.0;
  for (Index a = 0; a < q; ++a) {
    double x = t[a] * phi[0];
    for (Index c = 1; c < m; ++c) x += t[c * q + a] * phi[c];
    d += x * z[a];
  }
  return d;
}

// The weights of row i of a block: its stored row, or the powers of its
// offset in `powers`.
__attribute__((always_inline)) inline const double* row_weights(const BlockRef& ref, Index i, double* powers) {
  if (ref.offsets == nullptr) return ref.weights + i * ref.m;
  const double s = ref.offsets[i];
  const double s2 = s * s;
  powers[0] = 1.0;
  powers[1] = s;
  powers[2] = s2;
  powers[3] = s2 * s;
  return powers;
}

// Rows handled together: block after block over all of them, so that a
// block's tables stay in the first-level cache and the rows' sums are
// independent chains.
constexpr Index kRowsTogether = 64;

// Compiled for each vector width.  A row's leverage sums its blocks' lanes,
// block after block, in one set of eight, added in a fixed tree, plus the
// intercept's entry and the narrow blocks' sums: the same order wherever
// the row is.
QUARN_ARRAY_LOOP void leverage_rows(const BlockRef* blocks, Index nblocks, bool intercept, Index first, Index count,
                                    const double* zt, Index ld, const double* v, double* h, double* intercept_sum) {
  Lanes8 acc[kRowsTogether];
  double narrow[kRowsTogether];
  double powers[4];
  for (Index r0 = 0; r0 < count; r0 += kRowsTogether) {
    const Index rows = std::min(kRowsTogether, count - r0);
    for (Index r = 0; r < rows; ++r) {
      acc[r] = Lanes8{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
      narrow[r] = intercept ? zt[(r0 + r) * ld] : 0.0;
    }
    for (Index b = 0; b < nblocks; ++b) {
      const BlockRef& ref = blocks[b];
      const Index m = ref.m;
      const Index q = ref.q;
      for (Index r = 0; r < rows; ++r) {
        const Index i = first + r0 + r;
        const double* f = row_weights(ref, i, powers);
        const double* t = ref.tables + static_cast<Index>(ref.group[i]) * m * q;
        const double* z = zt + (r0 + r) * ld + ref.offset;
        if (q < 8)
          narrow[r] += narrow_block_dot(t, f, m, q, z);
        else if (m == 4)
          block_dot<4>(t, f, m, q, z, acc[r]);
        else
          block_dot<0>(t, f, m, q, z, acc[r]);
      }
    }
    for (Index r = 0; r < rows; ++r) h[r0 + r] = narrow[r] + sum8(acc[r]);
    if (v == nullptr) continue;
    for (Index r = 0; r < rows; ++r) narrow[r] = v[first + r0 + r] * h[r0 + r];
    if (intercept)
      for (Index r = 0; r < rows; ++r) *intercept_sum += narrow[r];
    for (Index b = 0; b < nblocks; ++b) {
      const BlockRef& ref = blocks[b];
      const Index m = ref.m;
      for (Index r = 0; r < rows; ++r) {
        const Index i = first + r0 + r;
        double* sums = ref.sums + static_cast<Index>(ref.group[i]) * m;
        const double w = narrow[r];
        if (ref.offsets != nullptr) {
          // The powers in registers (a vector load of them from memory just
          // written entry by entry would stall).
          const double s = ref.offsets[i];
          const double s2 = s * s;
          sums[0] += w;
          sums[1] += w * s;
          sums[2] += w * s2;
          sums[3] += w * (s2 * s);
        } else {
          const double* f = ref.weights + i * m;
          for (Index c = 0; c < m; ++c) sums[c] += w * f[c];
        }
      }
    }
  }
}

#pragma GCC pop_options

}  // namespace

SpanLeverages::SpanLeverages(const LocalSpanDesign& span) : span_(&span) {
  sums_.resize(span.blocks.size());
  refs_.reserve(span.blocks.size());
  for (std::size_t b = 0; b < span.blocks.size(); ++b) {
    const LocalSpanBlock& blk = span.blocks[b];
    QUARN_CHECK(blk.span >= 1 && blk.tables.cols() == blk.span * blk.width && rows_fit(blk, span.n) &&
                    blk.offset >= 0 && blk.offset + blk.width <= span.p,
                "span leverages: the structure's arrays do not match its design");
    sums_[b].assign(static_cast<std::size_t>(blk.tables.rows() * blk.span), 0.0);
    refs_.push_back({blk.tables.data(), blk.group.data(), blk.weights.data(),
                     blk.has_powers() ? blk.offsets.data() : nullptr, sums_[b].data(), blk.offset, blk.width,
                     blk.span});
  }
}

SpanLeverages::~SpanLeverages() = default;

void SpanLeverages::rows(Index first, Index count, const double* zt, Index ld, const double* v, double* h) {
  QUARN_CHECK(first >= 0 && count >= 0 && first + count <= span_->n && ld >= span_->p,
              "span leverages: rows outside the design or products shorter than p");
  leverage_rows(refs_.data(), static_cast<Index>(refs_.size()), span_->intercept, first, count, zt, ld, v, h,
                &intercept_sum_);
}

void SpanLeverages::finish(Vector& c) const {
  c.setZero(span_->p);
  if (span_->intercept) c[0] = intercept_sum_;
  for (std::size_t b = 0; b < span_->blocks.size(); ++b) {
    const LocalSpanBlock& blk = span_->blocks[b];
    // c_block = Σ_g T_gᵀ·sums_g.
    const Eigen::Map<const Vector> sums(sums_[b].data(), static_cast<Index>(sums_[b].size()));
    c.segment(blk.offset, blk.width).noalias() = stacked_vectors(blk).transpose() * sums;
  }
}

}  // namespace quarn::envelope_detail
