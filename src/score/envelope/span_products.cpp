#include "score/envelope/span_products.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__)
#include <immintrin.h>
#endif

#include "core/fault.hpp"
#include "core/interrupt.hpp"
#include "core/local_span_forms.hpp"
#include "core/local_span_pass.hpp"
#include "family/vector_math.hpp"
#include "score/envelope/lanes8.hpp"

namespace quarn::envelope_detail {

namespace {

// The rows' products are formed piece by piece (kPieceRows rows) and slice
// by slice: a slice is kSliceLanes entries (four vectors of eight) of every
// row's product, the last slice of a product whose padded width is not a
// multiple of that half as wide.  Within a slice the blocks are added in
// order, and within a block the piece's rows are taken group by group (a
// counting sort per piece and block): the group's m × (slice) table entries
// are loaded into registers once and serve every row of the piece in that
// group, so that a multiply-add reads nothing but its row's broadcast
// weight.  Between the blocks a slice's sums sit in an aligned scratch of
// the piece's rows (32 KB) that stays in the first-level cache, while the
// tables stream through it; the first block reads the intercept's row, the
// last one writes out.  Every row's sum runs in the same order wherever the
// row is and whichever rows share its piece.
constexpr Index kVectorLanes = 8;
constexpr Index kSliceLanes = 4 * kVectorLanes;
constexpr Index kPadLanes = 2 * kVectorLanes;
constexpr Index kPieceRows = 128;
constexpr Index kAlignDoubles = 64 / sizeof(double);

// Lanes of the slice that starts at lane `start` of a product of ld lanes.
inline Index slice_lanes(Index start, Index ld) { return std::min(kSliceLanes, ld - start); }

// One block's view for the row kernel.
struct BlockRef {
  const double* table;          // the slice starting at lane a at a·columns: columns × its lanes
  Index columns;                // groups·m
  const double* weights;        // n × m, or null with offsets
  const double* offsets;        // n, the offsets whose powers are the weights (m = 4), or null
  Index m;
};

// The rows of a piece in one group of a block: order[begin … end − 1].
struct GroupRun {
  std::int32_t group;
  std::int32_t begin;
  std::int32_t end;
};

// One block's rows of a piece sorted by group (local row numbers), and the
// runs of equal group.
struct BlockOrder {
  const std::int32_t* order;
  const GroupRun* runs;
  Index nruns;
};

// Where the rows' products may use fused multiply-adds (one rounding per
// product and sum, as the BLAS products they replace do), the copies for
// the wider instruction sets differ from the baseline one in rounding.
#pragma GCC push_options
#pragma GCC optimize("fp-contract=fast")

// Where a block's slice of the rows is read and written: row r at
// at + r·stride (stride 0: the same entries for every row).
struct SliceRows {
  const double* from;
  Index from_stride;
  double* to;
  Index to_stride;
};

// Adds one block's slice (V vectors) to the rows of a piece: for each row,
// to = from + Σ_c φ_c·table(·, g·m + c) in the order of c.  M > 0 fixes m
// (the group's vectors then sit in registers); M = 0 takes m at run time.
// With Powers (M = 4) a row's weights are formed from its offset s as
// (1, s, s·s, s·s·s), the very values the weights hold: the piece's offsets
// take a quarter of the weights' room in the cache, and a weight of one
// adds its vector unscaled, as the multiply-add by one would.
template <int V, int M, bool Powers>
__attribute__((always_inline)) inline void add_block_slice(const double* table, Index m, const BlockOrder& ord,
                                                           const double* weights, const SliceRows& io) {
  static_assert(!Powers || M == 4, "powers of an offset are four weights");
  constexpr Index kWidth = V * kVectorLanes;
  for (Index u = 0; u < ord.nruns; ++u) {
    const GroupRun run = ord.runs[u];
    const double* t = table + run.group * m * kWidth;
    Lanes8 tv[M > 0 ? M : 1][V];
    if constexpr (M > 0)
      for (int c = 0; c < M; ++c)
        for (int v = 0; v < V; ++v) std::memcpy(&tv[c][v], t + (c * V + v) * kVectorLanes, sizeof(Lanes8));
    for (Index j = run.begin; j < run.end; ++j) {
      const Index r = ord.order[j];
      const double* from = io.from + r * io.from_stride;
      Lanes8 acc[V];
      for (int v = 0; v < V; ++v) std::memcpy(&acc[v], from + v * kVectorLanes, sizeof(Lanes8));
      if constexpr (Powers) {
        const double o = weights[r];
        const Lanes8 s = {o, o, o, o, o, o, o, o};
        const Lanes8 s2 = s * s;
        const Lanes8 s3 = s2 * s;
        for (int v = 0; v < V; ++v) acc[v] += tv[0][v];
        for (int v = 0; v < V; ++v) acc[v] += tv[1][v] * s;
        for (int v = 0; v < V; ++v) acc[v] += tv[2][v] * s2;
        for (int v = 0; v < V; ++v) acc[v] += tv[3][v] * s3;
      } else if constexpr (M > 0) {
        const double* phi = weights + r * m;
        for (int c = 0; c < M; ++c) {
          const double f = phi[c];
          for (int v = 0; v < V; ++v) acc[v] += tv[c][v] * f;
        }
      } else {
        const double* phi = weights + r * m;
        for (Index c = 0; c < m; ++c) {
          const double f = phi[c];
          for (int v = 0; v < V; ++v) {
            Lanes8 x;
            std::memcpy(&x, t + (c * V + v) * kVectorLanes, sizeof x);
            acc[v] += x * f;
          }
        }
      }
      double* to = io.to + r * io.to_stride;
      for (int v = 0; v < V; ++v) std::memcpy(to + v * kVectorLanes, &acc[v], sizeof(Lanes8));
    }
  }
}

// `weights` the piece's first row's weights, or its offset with powers.
template <int V>
__attribute__((always_inline)) inline void add_block(const double* table, Index m, bool powers, const BlockOrder& ord,
                                                     const double* weights, const SliceRows& io) {
  if (powers) {
    add_block_slice<V, 4, true>(table, m, ord, weights, io);
    return;
  }
  switch (m) {
    case 1: add_block_slice<V, 1, false>(table, m, ord, weights, io); return;
    case 2: add_block_slice<V, 2, false>(table, m, ord, weights, io); return;
    case 3: add_block_slice<V, 3, false>(table, m, ord, weights, io); return;
    case 4: add_block_slice<V, 4, false>(table, m, ord, weights, io); return;
    default: add_block_slice<V, 0, false>(table, m, ord, weights, io); return;
  }
}

// The rows first … first + count − 1 of one piece (out: their products,
// columns ld apart), from the blocks' orders of the piece.  Between the
// first and the last block a slice's sums sit in `sums` (64-byte aligned,
// kPieceRows·kSliceLanes), one row after another: the first block reads the
// intercept's row, the last one writes out.  Compiled for each vector width.
__attribute__((target_clones("avx512f", "arch=haswell", "default"))) void span_rows_kernel(
    Index first, Index count, const double* base, const BlockRef* refs, const BlockOrder* orders, Index nblocks,
    Index ld, double* sums, double* out) {
  if (nblocks == 0) {
    for (Index r = 0; r < count; ++r) std::memcpy(out + r * ld, base, static_cast<std::size_t>(ld) * sizeof(double));
    return;
  }
  for (Index a = 0; a < ld; a += kSliceLanes) {
    const Index lanes = slice_lanes(a, ld);
    for (Index b = 0; b < nblocks; ++b) {
      const BlockRef& ref = refs[b];
      const double* table = ref.table + a * ref.columns;
      const bool powers = ref.offsets != nullptr;
      const double* weights = powers ? ref.offsets + first : ref.weights + first * ref.m;
      const SliceRows io{b == 0 ? base + a : sums, b == 0 ? 0 : kSliceLanes, b + 1 == nblocks ? out + a : sums,
                         b + 1 == nblocks ? ld : kSliceLanes};
      if (lanes == kSliceLanes)
        add_block<4>(table, ref.m, powers, orders[b], weights, io);
      else
        add_block<2>(table, ref.m, powers, orders[b], weights, io);
    }
  }
}

#pragma GCC pop_options

// The single-block pass orders φ̃ as (φ₀ … φ_{m−1}, 1): the row's weights
// and then the intercept's 1, in eight lanes (zeros past s), so that a row's
// φ̃ is one load plus a constant.  Its per-group forms are 8 x 8 (rows and
// columns past s zero), one row of eight lanes per entry of φ̃.
constexpr Index kLanes = 8;
constexpr Index kForm = kLanes * kLanes;

// The per-row work of the single-block pass over rows r0 … end − 1 (see
// single_block_pass for the quantities).
struct SingleBlockRows {
  Index k = 0;
  const std::int32_t* group = nullptr;
  const double* weights = nullptr;    // n × m, or null with offsets
  const double* offsets = nullptr;    // n (m = 4): the weights are their powers, or null
  const double* v = nullptr;          // n, or null
  const double* lev_forms = nullptr;  // per group, one form
  const double* xb_rows = nullptr;    // per group, K rows of eight lanes
  double* h = nullptr;
  double* xb = nullptr;               // n × K
  double* c_acc = nullptr;            // per group, eight lanes (with v)
  double* g_acc = nullptr;            // per group, K forms (with the Gₖ)
  double* p_acc = nullptr;            // per group, K(K+1)/2 rows of eight lanes (with the Gₖ)
};

// φ̃ᵀ·F·φ̃ for a form F (S rows of eight lanes).
template <int S>
__attribute__((always_inline)) inline double form8(const double* f, const Lanes8& phi) {
  Lanes8 y, t;
  load8(f, y);
  y *= phi[0];
  for (int e = 1; e < S; ++e) {
    load8(f + e * kLanes, t);
    y += t * phi[e];
  }
  y *= phi;
  return sum8(y);
}

// With Powers (M = 4) a row's weights are formed from its offset s as
// (1, s, s·s, s·s·s).
template <int M, int IC, bool Powers = false>
__attribute__((always_inline)) inline void single_block_rows_m(const SingleBlockRows& w, Index r0, Index end) {
  static_assert(!Powers || M == 4, "powers of an offset are four weights");
  constexpr int S = M + IC;
  const Index k = w.k;
  Lanes8 one = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  if constexpr (IC != 0) one[M] = 1.0;
  for (Index i = r0; i < end; ++i) {
    const Index g = w.group[i];
    // Built from scalar loads in registers (a short copy into a wider vector
    // would go through memory and stall its load).
    double powers[4];
    if constexpr (Powers) offset_powers(w.offsets[i], powers);
    const double* wi = Powers ? powers : w.weights + i * M;
    Lanes8 phi = {wi[0], M > 1 ? wi[M > 1 ? 1 : 0] : 0.0, M > 2 ? wi[M > 2 ? 2 : 0] : 0.0,
                  M > 3 ? wi[M > 3 ? 3 : 0] : 0.0, M > 4 ? wi[M > 4 ? 4 : 0] : 0.0, M > 5 ? wi[M > 5 ? 5 : 0] : 0.0,
                  M > 6 ? wi[M > 6 ? 6 : 0] : 0.0, M > 7 ? wi[M > 7 ? 7 : 0] : 0.0};
    phi += one;
    const double h = form8<S>(w.lev_forms + g * kForm, phi);
    w.h[i] = h;
    double* __restrict xbi = w.xb + i * k;
    for (Index j = 0; j < k; ++j) {
      Lanes8 t;
      load8(w.xb_rows + (g * k + j) * kLanes, t);
      t *= phi;
      xbi[j] = sum8(t);
    }
    if (w.v == nullptr) continue;
    const double vi = w.v[i];
    const Lanes8 vphi = phi * (vi * h);
    add8(w.c_acc + g * kLanes, vphi);
    if (w.g_acc == nullptr) continue;
    for (Index j = 0; j < k; ++j) {
      const Lanes8 wphi = phi * (vi * xbi[j]);
      double* ga = w.g_acc + (g * k + j) * kForm;
      for (int e = 0; e < S; ++e) {
        const Lanes8 t = wphi * phi[e];
        add8(ga + e * kLanes, t);
      }
    }
    double* pa = w.p_acc + g * (k * (k + 1) / 2) * kLanes;
    for (Index j = 0; j < k; ++j) {
      const double wj = vi * xbi[j];
      for (Index l = j; l < k; ++l, pa += kLanes) {
        const Lanes8 t = phi * (wj * xbi[l]);
        add8(pa, t);
      }
    }
  }
}

template <int IC>
__attribute__((always_inline)) inline void single_block_rows_ic(const SingleBlockRows& w, Index m, Index r0,
                                                                 Index end) {
  switch (m) {
    case 1: single_block_rows_m<1, IC>(w, r0, end); return;
    case 2: single_block_rows_m<2, IC>(w, r0, end); return;
    case 3: single_block_rows_m<3, IC>(w, r0, end); return;
    case 4:
      if (w.offsets != nullptr)
        single_block_rows_m<4, IC, true>(w, r0, end);
      else
        single_block_rows_m<4, IC>(w, r0, end);
      return;
    case 5: single_block_rows_m<5, IC>(w, r0, end); return;
    case 6: single_block_rows_m<6, IC>(w, r0, end); return;
    case 7: single_block_rows_m<7, IC>(w, r0, end); return;
    default: if constexpr (IC == 0) { single_block_rows_m<8, IC>(w, r0, end); return; }
  }
  QUARN_CHECK(false, "single-block pass: more weights per row than it takes");
}

// Compiled for each vector width, with the number of weights fixed per copy.
QUARN_ARRAY_LOOP void single_block_rows(const SingleBlockRows& w, Index m, bool intercept, Index r0, Index end) {
  QUARN_CHECK(m >= 1 && m + (intercept ? 1 : 0) <= kLanes, "single-block pass: more weights per row than it takes");
  if (intercept)
    single_block_rows_ic<1>(w, m, r0, end);
  else
    single_block_rows_ic<0>(w, m, r0, end);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__)
// single_block_rows_m for four weights that are the powers of the row's
// offset and the intercept (a single cr smooth, the common case), on AVX2
// registers.  The compiler's AVX2 copy keeps the eight-wide φ̃ and its
// products on the stack, written a double at a time; here φ̃ is a pair of
// registers: f = (1, s, s·s, s·s·s) and (1, 0, 0, 0).  The same products
// and sums in the same order (nothing is contracted here), so the same
// values, NaN included.
struct Lanes8Pair {
  __m256d low, high;
};

__attribute__((target("avx2"), always_inline)) inline Lanes8Pair load_pair(const double* p) {
  return {_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)};
}

__attribute__((target("avx2"), always_inline)) inline void add_pair(double* p, __m256d low, __m256d high) {
  _mm256_storeu_pd(p, _mm256_add_pd(_mm256_loadu_pd(p), low));
  _mm256_storeu_pd(p + 4, _mm256_add_pd(_mm256_loadu_pd(p + 4), high));
}

// sum8's tree on a pair: ((v0 + v4) + (v2 + v6)) + ((v1 + v5) + (v3 + v7)).
__attribute__((target("avx2"), always_inline)) inline double sum_pair(__m256d low, __m256d high) {
  const __m256d t = _mm256_add_pd(low, high);
  const __m128d pairs = _mm_add_pd(_mm256_castpd256_pd128(t), _mm256_extractf128_pd(t, 1));
  return _mm_cvtsd_f64(_mm_add_sd(pairs, _mm_unpackhi_pd(pairs, pairs)));
}

__attribute__((target("avx2"))) void single_block_rows_powers_ymm(const SingleBlockRows& w, Index r0, Index end) {
  constexpr int S = 5;  // four weights and the intercept
  const Index k = w.k;
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d e0 = _mm256_set_pd(0.0, 0.0, 0.0, 1.0);  // φ̃'s lanes 4-7: the intercept, then zeros
  for (Index i = r0; i < end; ++i) {
    const Index g = w.group[i];
    const __m256d sv = _mm256_set1_pd(w.offsets[i]);
    __m256d f = _mm256_blend_pd(one, sv, 0xE);             // (1, s, s, s)
    f = _mm256_mul_pd(f, _mm256_blend_pd(one, sv, 0xC));  // (1, s, s·s, s·s)
    f = _mm256_mul_pd(f, _mm256_blend_pd(one, sv, 0x8));  // (1, s, s·s, s·s·s)
    // φ̃ is the weights plus the intercept's (0, 0, 0, 0, 1, 0, 0, 0): a
    // weight of −0 becomes +0 there, so it does here.
    f = _mm256_add_pd(f, _mm256_setzero_pd());
    // φ̃'s entries as broadcasts: 1, s, s·s, s·s·s, 1.
    const __m256d phi_e[S] = {one, _mm256_permute4x64_pd(f, 0x55), _mm256_permute4x64_pd(f, 0xAA),
                              _mm256_permute4x64_pd(f, 0xFF), one};
    // form8: F's rows weighted by φ̃'s entries, summed in order, times φ̃.
    const double* form = w.lev_forms + g * kForm;
    Lanes8Pair y = load_pair(form);
    y.low = _mm256_mul_pd(y.low, phi_e[0]);
    y.high = _mm256_mul_pd(y.high, phi_e[0]);
#pragma GCC unroll 4
    for (int e = 1; e < S; ++e) {
      const Lanes8Pair t = load_pair(form + e * kLanes);
      y.low = _mm256_add_pd(y.low, _mm256_mul_pd(t.low, phi_e[e]));
      y.high = _mm256_add_pd(y.high, _mm256_mul_pd(t.high, phi_e[e]));
    }
    const double h = sum_pair(_mm256_mul_pd(y.low, f), _mm256_mul_pd(y.high, e0));
    w.h[i] = h;
    double* __restrict xbi = w.xb + i * k;
    for (Index j = 0; j < k; ++j) {
      const Lanes8Pair t = load_pair(w.xb_rows + (g * k + j) * kLanes);
      xbi[j] = sum_pair(_mm256_mul_pd(t.low, f), _mm256_mul_pd(t.high, e0));
    }
    if (w.v == nullptr) continue;
    const double vi = w.v[i];
    const __m256d vh = _mm256_set1_pd(vi * h);
    add_pair(w.c_acc + g * kLanes, _mm256_mul_pd(f, vh), _mm256_mul_pd(e0, vh));
    if (w.g_acc == nullptr) continue;
    for (Index j = 0; j < k; ++j) {
      const __m256d vx = _mm256_set1_pd(vi * xbi[j]);
      const __m256d wlow = _mm256_mul_pd(f, vx);
      const __m256d whigh = _mm256_mul_pd(e0, vx);
      double* ga = w.g_acc + (g * k + j) * kForm;
#pragma GCC unroll 5
      for (int e = 0; e < S; ++e)
        add_pair(ga + e * kLanes, _mm256_mul_pd(wlow, phi_e[e]), _mm256_mul_pd(whigh, phi_e[e]));
    }
    double* pa = w.p_acc + g * (k * (k + 1) / 2) * kLanes;
    for (Index j = 0; j < k; ++j) {
      const double wj = vi * xbi[j];
      for (Index l = j; l < k; ++l, pa += kLanes) {
        const __m256d x = _mm256_set1_pd(wj * xbi[l]);
        add_pair(pa, _mm256_mul_pd(f, x), _mm256_mul_pd(e0, x));
      }
    }
  }
}

// The rows of the single-block pass: the AVX2 loop above where it applies
// and the CPU has AVX2 but not AVX-512 (whose copy the compiler builds
// well), else single_block_rows.
void single_block_rows_best(const SingleBlockRows& w, Index m, bool intercept, Index r0, Index end) {
  static const bool ymm = __builtin_cpu_supports("avx2") && !__builtin_cpu_supports("avx512f");
  if (ymm && m == 4 && intercept && w.offsets != nullptr) {
    single_block_rows_powers_ymm(w, r0, end);
    return;
  }
  single_block_rows(w, m, intercept, r0, end);
}
#else
void single_block_rows_best(const SingleBlockRows& w, Index m, bool intercept, Index r0, Index end) {
  single_block_rows(w, m, intercept, r0, end);
}
#endif

using ConstColMap = Eigen::Map<const ColMatrix, 0, Eigen::OuterStride<>>;

}  // namespace

SpanRoute span_route(const LocalSpanDesign* span) {
  if (span == nullptr || span->blocks.empty()) return SpanRoute::Dense;
  if (span->blocks.size() == 1 && span->blocks[0].span + (span->intercept ? 1 : 0) <= kLanes)
    return SpanRoute::SingleBlock;
  Index weights = 0;
  for (const LocalSpanBlock& blk : span->blocks) weights += blk.span;
  return 2 * weights <= span->p ? SpanRoute::Rows : SpanRoute::Dense;
}

// What rows() reads and writes besides the tables, built once: per block
// its view for the kernel, and per piece and block the piece's rows sorted
// by group (a counting sort) with the runs of one group, rewritten for each
// piece before they are read; the slice sums' scratch on a cache line.
struct SpanRowProducts::Scratch {
  std::vector<BlockRef> refs;
  std::vector<std::int32_t> order;  // blocks × kPieceRows
  std::vector<GroupRun> runs;       // blocks × kPieceRows
  std::vector<double> sums;         // kPieceRows × kSliceLanes, from its first cache line
  std::vector<std::int32_t> starts; // the most groups of a block, plus one
  std::vector<BlockOrder> orders;   // per block
};

SpanRowProducts::SpanRowProducts(const LocalSpanDesign& span, const double* rt, Index w, Index ldr)
    : span_(&span), w_(w), ld_((w + kPadLanes - 1) / kPadLanes * kPadLanes) {
  QUARN_CHECK(w >= 0 && ldr >= w, "span row products: right-hand columns shorter than their count");
  const std::size_t nblocks = span.blocks.size();
  Index size = ld_;
  table_at_.resize(nblocks);
  for (std::size_t bi = 0; bi < nblocks; ++bi) {
    table_at_[bi] = size;
    size += ld_ * span.blocks[bi].tables.rows() * span.blocks[bi].span;
  }
  store_.assign(static_cast<std::size_t>(size + kAlignDoubles), 0.0);
  double* const store = first_cache_line(store_.data());
  if (span.intercept && w > 0) std::copy(rt, rt + w, store);
  ColMatrix products;
  for (std::size_t bi = 0; bi < nblocks; ++bi) {
    const LocalSpanBlock& blk = span.blocks[bi];
    const Index cols = blk.tables.rows() * blk.span;
    // Column g·m + c = R_bᵀ·T_{b,g}(c, ·)ᵀ, the rows' products with one group vector.
    products.resize(w, cols);
    if (w > 0) products.noalias() = ConstColMap(rt + blk.offset * ldr, w, blk.width, Eigen::OuterStride<>(ldr)) *
                                    stacked_vectors(blk).transpose();
    double* const t = store + table_at_[bi];
    for (Index a0 = 0; a0 < w; a0 += kSliceLanes) {
      const Index lanes = slice_lanes(a0, ld_);
      for (Index col = 0; col < cols; ++col)
        for (Index a = a0; a < std::min(w, a0 + lanes); ++a)
          t[a0 * cols + col * lanes + (a - a0)] = products(a, col);
    }
  }
  const auto piece = static_cast<std::size_t>(kPieceRows);
  scratch_ = std::make_unique<Scratch>();
  Scratch& sc = *scratch_;
  Index most_groups = 0;
  for (std::size_t bi = 0; bi < nblocks; ++bi) {
    const LocalSpanBlock& blk = span.blocks[bi];
    QUARN_CHECK(rows_fit(blk, span.n), "span row products: the structure's arrays do not match its design");
    const bool powers = blk.has_powers();
    sc.refs.push_back({store + table_at_[bi], blk.tables.rows() * blk.span, blk.weights.data(),
                       powers ? blk.offsets.data() : nullptr, blk.span});
    most_groups = std::max(most_groups, blk.tables.rows());
  }
  sc.order.resize(nblocks * piece);
  sc.runs.resize(nblocks * piece);
  sc.sums.resize(piece * static_cast<std::size_t>(kSliceLanes) + static_cast<std::size_t>(kAlignDoubles));
  sc.starts.resize(static_cast<std::size_t>(most_groups) + 1);
  sc.orders.resize(nblocks);
}

SpanRowProducts::~SpanRowProducts() = default;

void SpanRowProducts::rows(Index first, Index count, double* out) {
  QUARN_CHECK(first >= 0 && count >= 0 && first + count <= span_->n, "span row products: rows outside the design");
  const std::size_t nblocks = span_->blocks.size();
  const auto piece = static_cast<std::size_t>(kPieceRows);
  Scratch& sc = *scratch_;
  double* const aligned_sums = first_cache_line(sc.sums.data());
  for (Index p0 = 0; p0 < count; p0 += kPieceRows) {
    const auto rows = static_cast<std::int32_t>(std::min(kPieceRows, count - p0));
    for (std::size_t bi = 0; bi < nblocks; ++bi) {
      const LocalSpanBlock& blk = span_->blocks[bi];
      const auto groups = static_cast<std::int32_t>(blk.tables.rows());
      const std::int32_t* group = blk.group.data() + first + p0;
      // at[g + 1] counts group g's rows; then at[g] is where they start.
      std::int32_t* const at = sc.starts.data();
      std::fill(at, at + groups + 1, 0);
      for (std::int32_t r = 0; r < rows; ++r) {
        QUARN_CHECK(group[r] >= 0 && group[r] < groups, "span row products: a row's group outside its table");
        ++at[group[r] + 1];
      }
      GroupRun* const block_runs = sc.runs.data() + bi * piece;
      Index nruns = 0;
      for (std::int32_t g = 0; g < groups; ++g) {
        const std::int32_t size = at[g + 1];
        at[g + 1] = at[g] + size;
        if (size > 0) block_runs[nruns++] = {g, at[g], at[g + 1]};
      }
      std::int32_t* const block_order = sc.order.data() + bi * piece;
      for (std::int32_t r = 0; r < rows; ++r) block_order[at[group[r]]++] = r;
      sc.orders[bi] = {block_order, block_runs, nruns};
    }
    span_rows_kernel(first + p0, rows, first_cache_line(store_.data()), sc.refs.data(), sc.orders.data(),
                     static_cast<Index>(nblocks), ld_,
                     aligned_sums, out + p0 * ld_);
  }
}

void span_times_vector(const LocalSpanDesign& span, const Vector& e, Vector& out) {
  // The inner solve's product through the structure: tables collapsed by e
  // once, then a few multiply-adds per row and block.
  SpanProductTables tables;
  span_prepare_product(span, e, tables);
  out.resize(span.n);
  span_block_product(span, tables, 0, span.n, out.data());
}

LeveragePass single_block_pass(const LocalSpanDesign& span, const Matrix& a, const Matrix& b, const Vector* v,
                               bool grams, LeveragePass* storage) {
  QUARN_CHECK(span_route(&span) == SpanRoute::SingleBlock, "single-block pass: the structure is not one small block");
  const LocalSpanBlock& blk = span.blocks[0];
  const Index n = span.n;
  const Index p = span.p;
  const Index k = b.cols();
  const bool ic = span.intercept;
  const Index m = blk.span;
  const Index q = blk.width;
  const Index off = blk.offset;
  const Index groups = blk.tables.rows();
  const Index s = m + (ic ? 1 : 0);  // entries of φ̃ = (φ, 1)
  const Index npairs = k * (k + 1) / 2;
  grams = grams && v != nullptr;
  QUARN_CHECK(a.rows() == p && a.cols() == p && b.rows() == p, "single-block pass: A or B does not match p");
  QUARN_CHECK(v == nullptr || v->size() == n, "single-block pass: weight vector length differs from n");
  QUARN_CHECK(rows_fit(blk, n) && off + q == p && off == (ic ? 1 : 0),
              "single-block pass: the structure's arrays do not match its design");

  const auto tt = stacked_vectors(blk);
  // Row g·m + c: T_g(c, ·)·A[block rows, ·], i.e. (A·(vector c of group g))ᵀ (A symmetric).
  const Matrix za = tt * a.middleRows(off, q);
  const Matrix tb = tt * b.middleRows(off, q);  // (groups·m) × K
  // A times basis vector e of group g (p long): A's row 0 for the intercept.
  auto image = [&](Index g, Index e) -> const double* { return e < m ? za.data() + (g * m + e) * p : a.data(); };
  // (basis vector e of group g)ᵀ·y for a p-long y.
  auto basis_dot = [&](Index g, Index e, const double* y) {
    if (e == m) return y[0];
    const double* t = tt.data() + (g * m + e) * q;
    double d = 0.0;
    for (Index j = 0; j < q; ++j) d += t[j] * y[off + j];
    return d;
  };
  // A form's s x s entries into eight-lane rows, made exactly symmetric.
  auto put_form = [&](const Matrix& f, double* dst) {
    for (Index e = 0; e < s; ++e)
      for (Index c = 0; c < s; ++c) dst[e * kLanes + c] = 0.5 * (f(e, c) + f(c, e));
  };

  // Per group: the leverage form B_gᵀ·A·B_g and the rows of Bᵀ·B_g, with
  // B_g = [vectors of g | e₀].
  std::vector<double> lev_forms(static_cast<std::size_t>(groups * kForm), 0.0);
  std::vector<double> xb_rows(static_cast<std::size_t>(groups * k * kLanes), 0.0);
  Matrix f(s, s);
  for (Index g = 0; g < groups; ++g) {
    for (Index e = 0; e < s; ++e)
      for (Index c = 0; c < s; ++c) f(e, c) = basis_dot(g, e, image(g, c));
    put_form(f, lev_forms.data() + g * kForm);
    for (Index j = 0; j < k; ++j)
      for (Index e = 0; e < s; ++e)
        xb_rows[static_cast<std::size_t>((g * k + j) * kLanes + e)] = e < m ? tb(g * m + e, j) : b(0, j);
  }

  LeveragePass out = sized_pass(n, k, storage);
  // Per group: Σ vᵢhᵢφ̃ᵢ, and for the Gₖ and the pair vectors Σ vᵢ(XB)ᵢₖ·φ̃ᵢφ̃ᵢᵀ
  // and Σ vᵢ(XB)ᵢⱼ(XB)ᵢₖ·φ̃ᵢ.
  std::vector<double> c_acc(v != nullptr ? static_cast<std::size_t>(groups * kLanes) : 0, 0.0);
  std::vector<double> g_acc(grams ? static_cast<std::size_t>(groups * k * kForm) : 0, 0.0);
  std::vector<double> p_acc(grams ? static_cast<std::size_t>(groups * npairs * kLanes) : 0, 0.0);
  SingleBlockRows work;
  work.k = k;
  work.group = blk.group.data();
  work.weights = blk.weights.data();
  work.offsets = blk.has_powers() ? blk.offsets.data() : nullptr;
  work.v = v != nullptr ? v->data() : nullptr;
  work.lev_forms = lev_forms.data();
  work.xb_rows = xb_rows.data();
  work.h = out.h.data();
  work.xb = out.xb.data();
  work.c_acc = v != nullptr ? c_acc.data() : nullptr;
  work.g_acc = grams ? g_acc.data() : nullptr;
  work.p_acc = grams ? p_acc.data() : nullptr;
  for (Index r0 = 0; r0 < n; r0 += kPassRows) {
    if (check_interrupt()) {
      out.interrupted = true;
      return out;
    }
    single_block_rows_best(work, m, ic, r0, std::min(n, r0 + kPassRows));
  }
  if (v == nullptr) return out;

  // Σ_g B_g·acc_g for per-group eight-lane sums acc_g (`stride` apart).
  Vector tail(groups * m);
  auto scatter = [&](const double* acc, Index stride, double* dst) {
    double first = 0.0;
    for (Index g = 0; g < groups; ++g) {
      for (Index c = 0; c < m; ++c) tail[g * m + c] = acc[g * stride + c];
      if (ic) first += acc[g * stride + m];
    }
    Eigen::Map<Vector> d(dst, p);
    if (ic) d[0] = first;
    d.segment(off, q).noalias() = tt.transpose() * tail;
  };
  out.c.resize(p);
  scatter(c_acc.data(), kLanes, out.c.data());
  if (!grams) return out;
  out.pairs.resize(p, npairs);
  Vector col(p);
  for (Index jl = 0; jl < npairs; ++jl) {
    scatter(p_acc.data() + jl * kLanes, npairs * kLanes, col.data());
    out.pairs.col(jl) = col;
  }
  // Gₖ = Σ_g B_g·Fₖ,g·B_gᵀ with Fₖ,g the group's sum of vᵢ(XB)ᵢₖ·φ̃ᵢφ̃ᵢᵀ.
  out.grams.resize(static_cast<std::size_t>(k));
  Matrix y(groups * m, q);
  Vector cross(groups * m);
  for (Index j = 0; j < k; ++j) {
    Matrix& gram = out.grams[static_cast<std::size_t>(j)];
    gram.setZero(p, p);
    double corner = 0.0;
    for (Index g = 0; g < groups; ++g) {
      const double* ga = g_acc.data() + (g * k + j) * kForm;
      for (Index e = 0; e < s; ++e)
        for (Index c = 0; c < s; ++c) f(e, c) = ga[e * kLanes + c];
      if (ic) {
        corner += f(m, m);
        for (Index c = 0; c < m; ++c) cross[g * m + c] = 0.5 * (f(m, c) + f(c, m));
      }
      y.middleRows(g * m, m).noalias() = f.topLeftCorner(m, m) * tt.middleRows(g * m, m);
    }
    const Matrix inner = tt.transpose() * y;
    gram.block(off, off, q, q) = (inner + inner.transpose()) * 0.5;
    if (ic) {
      gram(0, 0) = corner;
      const Vector edge = tt.transpose() * cross;
      gram.block(0, off, 1, q) = edge.transpose();
      gram.block(off, 0, q, 1) = edge;
    }
  }
  return out;
}

namespace {

// X·B for B of at most sixteen columns on a structure whose blocks all have
// four vectors per group: per block and group the 4 × K matrix
// C_b(g) = T_b(g)·B[blk b, ·], its rows padded to V vectors of eight lanes;
// then per row the intercept's row of B plus, per block, Σ_c φ(i, c)·C_b(g)(c, ·)
// (the weights formed from the offset where they are its powers, the very
// values the stored weights hold): a few multiply-adds per row and block,
// with the row's K sums in registers.
constexpr Index kNarrowColumns = 16;

struct NarrowBlock {
  const std::int32_t* group;
  const double* offsets;  // the offsets whose powers are the weights, or null
  const double* weights;  // n × 4, or null with offsets
  const double* table;    // groups × 4 rows of V·8 lanes
};

// A row of X·B in 4, 8 or 16 lanes (one vector of the compiler's extension:
// a half, one or two AVX-512 registers).
typedef double NarrowLanes4 __attribute__((vector_size(4 * sizeof(double))));
typedef double NarrowLanes8 __attribute__((vector_size(8 * sizeof(double))));
typedef double NarrowLanes16 __attribute__((vector_size(16 * sizeof(double))));

// The piece's rows are summed block by block, each row's sums in `out` (in
// the first-level cache for a piece of rows), so that a block's pointers stay
// in registers over the rows; a row's sum runs over the blocks in order
// wherever the row is.
template <class Row, bool kPowers>
[[gnu::always_inline]] inline void narrow_block(const NarrowBlock& blk, Index first, Index count, double* out) {
  constexpr Index kRow = sizeof(Row) / sizeof(double);
  const std::int32_t* const group = blk.group + first;
  const double* const offsets = blk.offsets + (kPowers ? first : 0);
  const double* const weights = kPowers ? nullptr : blk.weights + first * 4;
  for (Index r = 0; r < count; ++r) {
    const double* c = blk.table + static_cast<Index>(group[r]) * 4 * kRow;
    double f0 = 1.0, f1, f2, f3;
    if constexpr (kPowers) {
      f1 = offsets[r];
      f2 = f1 * f1;
      f3 = f2 * f1;
    } else {
      f0 = weights[r * 4];
      f1 = weights[r * 4 + 1];
      f2 = weights[r * 4 + 2];
      f3 = weights[r * 4 + 3];
    }
    double* const o = out + r * kRow;
    Row c0, c1, c2, c3, acc;
    std::memcpy(&c0, c, sizeof(Row));
    std::memcpy(&c1, c + kRow, sizeof(Row));
    std::memcpy(&c2, c + 2 * kRow, sizeof(Row));
    std::memcpy(&c3, c + 3 * kRow, sizeof(Row));
    std::memcpy(&acc, o, sizeof(Row));
    acc += (c0 * f0 + c1 * f1) + (c2 * f2 + c3 * f3);
    std::memcpy(o, &acc, sizeof(Row));
  }
}

template <class Row>
[[gnu::always_inline]] inline void narrow_rows_w(const NarrowBlock* blocks, Index nblocks, const double* base,
                                                 Index first, Index count, double* out) {
  constexpr Index kRow = sizeof(Row) / sizeof(double);
  for (Index r = 0; r < count; ++r) std::memcpy(out + r * kRow, base, sizeof(Row));
  for (Index b = 0; b < nblocks; ++b) {
    if (blocks[b].offsets != nullptr) {
      narrow_block<Row, true>(blocks[b], first, count, out);
    } else {
      narrow_block<Row, false>(blocks[b], first, count, out);
    }
  }
}

// Rows first … first + count − 1 into out, each in `lanes` (4, 8 or 16)
// entries, the first K of them its products.
QUARN_ARRAY_LOOP void narrow_rows(const NarrowBlock* blocks, Index nblocks, const double* base, Index lanes,
                                  Index first, Index count, double* out) {
  switch (lanes) {
    case 4: narrow_rows_w<NarrowLanes4>(blocks, nblocks, base, first, count, out); return;
    case 8: narrow_rows_w<NarrowLanes8>(blocks, nblocks, base, first, count, out); return;
    case 16: narrow_rows_w<NarrowLanes16>(blocks, nblocks, base, first, count, out); return;
    default: QUARN_CHECK(false, "narrow products: rows of other widths");
  }
}

// The per-group tables of B for narrow_rows, built once per B.
class NarrowProducts {
 public:
  NarrowProducts(const LocalSpanDesign& span, const Matrix& b) : k_(b.cols()), n_(span.n) {
    QUARN_CHECK(k_ >= 1 && k_ <= kNarrowColumns && b.rows() == span.p, "narrow products: B does not fit");
    const Index row = k_ <= 4 ? 4 : (k_ <= kVectorLanes ? kVectorLanes : 2 * kVectorLanes);
    base_.assign(static_cast<std::size_t>(row), 0.0);
    if (span.intercept)
      for (Index j = 0; j < k_; ++j) base_[static_cast<std::size_t>(j)] = b(0, j);
    std::vector<Index> at;
    Index size = 0;
    for (const LocalSpanBlock& blk : span.blocks) {
      QUARN_CHECK(blk.span == 4 && rows_fit(blk, span.n) && blk.offset + blk.width <= span.p,
                  "narrow products: a block of other than four vectors per group");
      at.push_back(size);
      size += blk.tables.rows() * 4 * row;
    }
    tables_.assign(static_cast<std::size_t>(size), 0.0);
    for (std::size_t bi = 0; bi < span.blocks.size(); ++bi) {
      const LocalSpanBlock& blk = span.blocks[bi];
      const Matrix c = stacked_vectors(blk) * b.middleRows(blk.offset, blk.width);  // (groups·4) × K
      double* t = tables_.data() + at[bi];
      for (Index r = 0; r < c.rows(); ++r)
        for (Index j = 0; j < k_; ++j) t[r * row + j] = c(r, j);
      blocks_.push_back({blk.group.data(), blk.has_powers() ? blk.offsets.data() : nullptr, blk.weights.data(), t});
    }
  }

  // Entries per row that `rows` writes: K rounded up to 4, 8 or 16.
  Index stride() const { return static_cast<Index>(base_.size()); }

  // Rows first … first + count − 1 of X·B into out, rows stride() apart, the
  // first K entries of each its products.  Internal fault unless the rows lie
  // inside the design.
  void rows(Index first, Index count, double* out) const {
    QUARN_CHECK(first >= 0 && count >= 0 && first + count <= n_, "narrow products: rows outside the design");
    narrow_rows(blocks_.data(), static_cast<Index>(blocks_.size()), base_.data(), stride(), first, count, out);
  }

 private:
  Index k_;
  Index n_;
  std::vector<double> base_;
  std::vector<double> tables_;
  std::vector<NarrowBlock> blocks_;
};

}  // namespace

LeveragePass span_forms_pass(const LocalSpanDesign& span, const Matrix& a, const Matrix& b, const Vector* v,
                             LeveragePass* storage) {
  const Index n = span.n;
  const Index p = span.p;
  const Index k = b.cols();
  QUARN_CHECK(a.rows() == p && a.cols() == p && b.rows() == p, "span forms pass: A or B does not match p");
  QUARN_CHECK(v == nullptr || v->size() == n, "span forms pass: weight vector length differs from n");
  LeveragePass out = sized_pass(n, k, storage);
  SpanRowForms forms(span, a);
  // X·B: for up to sixteen columns from B's small per-group tables with the
  // row's sums in registers (written in place when K is 4, 8 or 16), wider
  // from the per-row products' tables; otherwise copied out of their padded
  // rows.
  std::optional<NarrowProducts> narrow;
  std::optional<SpanRowProducts> products;
  const ColMatrix bt = k > kNarrowColumns ? ColMatrix(b.transpose()) : ColMatrix();
  if (k >= 1 && k <= kNarrowColumns) {
    narrow.emplace(span, b);
  } else if (k > kNarrowColumns) {
    products.emplace(span, bt.data(), k, k);
  }
  const Index ld = products ? products->stride() : narrow ? narrow->stride() : 0;
  Vector memory(ld * std::min(kPassRows, n) + 8);
  double* const z = first_cache_line(memory.data());
  const double* const vd = v != nullptr ? v->data() : nullptr;
  for (Index r0 = 0; r0 < n; r0 += kPassRows) {
    if (check_interrupt()) {
      out.interrupted = true;
      return out;
    }
    const Index m = std::min(kPassRows, n - r0);
    forms.rows(r0, m, vd, out.h.data() + r0);
    if (narrow && ld == k) {
      narrow->rows(r0, m, out.xb.data() + r0 * k);  // rows exactly K wide: in place
      continue;
    }
    if (narrow) {
      narrow->rows(r0, m, z);
    } else if (products) {
      products->rows(r0, m, z);
    } else {
      continue;
    }
    for (Index i = 0; i < m; ++i)
      for (Index j = 0; j < k; ++j) out.xb(r0 + i, j) = z[i * ld + j];
  }
  if (v != nullptr) forms.finish(out.c);
  return out;
}

}  // namespace quarn::envelope_detail
