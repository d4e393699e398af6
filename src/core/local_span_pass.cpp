#include "core/local_span_pass.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "core/fault.hpp"

// The per-row loops below are compiled for AVX-512 and AVX2 besides the
// baseline instruction set, the copy for this CPU chosen at load (GCC on
// x86-64).  The build never contracts a product and a sum into one rounding,
// so the copies give the same values.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__)
#define QUARN_SPAN_LOOP __attribute__((target_clones("avx512f", "avx2", "default")))
#define QUARN_SPAN_WIDE 1
#include <immintrin.h>
#else
#define QUARN_SPAN_LOOP
#define QUARN_SPAN_WIDE 0
#endif

namespace quarn {
namespace {

// Vectors per group of the system's tables.
constexpr Index kSpan = 4;
// Per-group sums, two cells: Σ w·φφᵀ (4 × 4, row-major), then Σ w·φ, Σ wz·φ,
// Σ w and Σ wz (and six zeros).
constexpr Index kOuter = 0, kWPhi = 16, kZPhi = 20, kW = 24, kZ = 25;
constexpr Index kCellsPerGroup = 2;
// With powers φ = (1, s, s², s³), entry (c, d) of Σ w·φφᵀ is Σ w·s^(c+d),
// so the first cell holds the seven moments instead: Σ w·φ, then
// Σ w·s³·φ (Σ w·s³ twice, the same value), then Σ wz·φ; the second cell
// stays zero.  One line of eight and one of four per row instead of two of
// eight and one of four.
constexpr Index kMomentsLow = 0, kMomentsHigh = 4, kMomentsZ = 8;
// Copies of the per-group sums, row i adding into copy i mod kReplicas:
// consecutive rows of one group then update different memory and do not
// wait on each other's stores.  The pair tables have one copy: two
// consecutive rows meet in one pair of groups far less often, and copies of
// them would crowd the first-level cache (with four blocks two copies of
// the per-group sums measured as fast as one or four).
constexpr Index kReplicas = 2;

// Four and eight doubles as values of the compiler's vector extension (one
// AVX register, two SSE2 ones; eight: one AVX-512 register); loads and
// stores go through memcpy, so no alignment is assumed.
typedef double Lanes4 __attribute__((vector_size(32)));
typedef double Lanes8 __attribute__((vector_size(64)));

// (Vectors cross these helpers by reference: passed by value, their calling
// convention would depend on the instruction set.)
inline void load4(const double* p, Lanes4& v) { std::memcpy(&v, p, sizeof v); }
inline void add4(double* p, const Lanes4& v) {
  Lanes4 t;
  load4(p, t);
  t += v;
  std::memcpy(p, &t, sizeof t);
}
inline void add8(double* p, const Lanes8& v) {
  Lanes8 t;
  std::memcpy(&t, p, sizeof t);
  t += v;
  std::memcpy(p, &t, sizeof t);
}

// A row's four weights, formed from its offset s as (1, s, s·s, s·s·s):
// with kPowers always (every block has offsets), else where the block has
// offsets (`offsets` not null), its stored weights read otherwise.
template <bool kPowers>
[[gnu::always_inline]] inline void row_weights(const double* phi, const double* offsets, Index i, Lanes4& f) {
  if (kPowers || offsets != nullptr) {
    const double s = offsets[i];
    f = Lanes4{1.0, s, s * s, s * s * s};
  } else {
    load4(phi + i * kSpan, f);
  }
}

// What the per-row loop reads of each block, and where its sums go.
struct SystemRows {
  Index blocks = 0;
  const std::int32_t* group[kSpanSystemBlocks] = {};
  const double* phi[kSpanSystemBlocks] = {};  // the offsets with kPowers, else the weights (null: none stored)
  const double* offsets[kSpanSystemBlocks] = {};  // without kPowers: the offsets of a block with them, else null
  Index first[kSpanSystemBlocks] = {};        // the block's first group among all blocks' groups
  Index groups[kSpanSystemBlocks] = {};
  const Index* pair_cells = nullptr;
  Index all_groups = 0;
};

// Row i's four weights in block a of `src`.
template <bool kPowers>
[[gnu::always_inline]] inline void block_weights(const SystemRows& src, Index a, Index i, Lanes4& f) {
  row_weights<kPowers>(src.phi[a], kPowers ? src.phi[a] : src.offsets[a], i, f);
}

// Adds the rows [start, start + m) with weights w (and wz) into the sums.
// Per row and block, v = w·φ; the 4 × 4 table of a block or of a pair of
// blocks (a, b) gains v_a·φ_bᵀ as two eight-wide products, rows 0-1 and
// rows 2-3.  Each sum gets one product and one addition per row, as in
// the scalar form (the vector extension never fuses them).
template <bool kPowers, int kBlocks>
[[gnu::always_inline]] inline void add_rows(const SystemRows& src, Index start, Index m, const double* w,
                                            const double* wz, SpanCell* cells, SpanCell* pairs) {
  // kBlocks > 0: that many blocks, known here, so the loops over blocks
  // unroll and the per-block vectors stay in registers; 0: src.blocks (at
  // most kSpanSystemBlocks, as span_system_fits requires; the bound is
  // restated so that the compiler sees the arrays below hold every block).
  const Index nb = kBlocks > 0 ? kBlocks : std::min(src.blocks, kSpanSystemBlocks);
  constexpr Index kRoom = kBlocks > 0 ? kBlocks : kSpanSystemBlocks;
  for (Index r = 0; r < m; ++r) {
    const Index i = start + r;
    const double wi = w[r];
    const double zi = wz != nullptr ? wz[r] : 0.0;
    Lanes8 ff[kRoom], v01[kRoom], v23[kRoom];
    Index g[kRoom];
#pragma GCC unroll 16
    for (Index a = 0; a < nb; ++a) {
      Lanes4 f;
      block_weights<kPowers>(src, a, i, f);
      const Lanes4 v = wi * f;
      ff[a] = __builtin_shufflevector(f, f, 0, 1, 2, 3, 0, 1, 2, 3);
      v01[a] = __builtin_shufflevector(v, v, 0, 0, 0, 0, 1, 1, 1, 1);
      v23[a] = __builtin_shufflevector(v, v, 2, 2, 2, 2, 3, 3, 3, 3);
      g[a] = src.group[a][i];
      double* t = cells[((i & (kReplicas - 1)) * src.all_groups + src.first[a] + g[a]) * kCellsPerGroup].v;
      if constexpr (kPowers) {
        // Σ w·φ, Σ w and Σ wz are the moments' first four, their first and
        // the first of Σ wz·φ, bit for bit (w·1 = w): span_system_finish
        // reads them there.
        const Lanes4 high = f[3] * f;
        add8(t + kMomentsLow, wi * __builtin_shufflevector(f, high, 0, 1, 2, 3, 4, 5, 6, 7));
        add4(t + kMomentsZ, zi * f);
      } else {
        add8(t + kOuter, v01[a] * ff[a]);
        add8(t + kOuter + 8, v23[a] * ff[a]);
        add4(t + kZPhi, zi * f);
        add4(t + kWPhi, v);
        if (a == 0) {
          const Lanes4 totals = {wi, zi, 0.0, 0.0};
          add4(t + kW, totals);
        }
      }
    }
    const Index* pc = src.pair_cells;
#pragma GCC unroll 16
    for (Index a = 0; a + 1 < nb; ++a) {
#pragma GCC unroll 16
      for (Index b = a + 1; b < nb; ++b) {
        double* t = pairs[pc[span_pair_index(nb, a, b)] + g[a] * src.groups[b] + g[b]].v;
        add8(t, v01[a] * ff[b]);
        add8(t + 8, v23[a] * ff[b]);
      }
    }
  }
}

// The loop for the design's number of blocks: unrolled up to six blocks.
template <bool kPowers>
[[gnu::always_inline]] inline void add_rows_dispatch(const SystemRows& src, Index start, Index m, const double* w,
                                                     const double* wz, SpanCell* cells, SpanCell* pairs) {
  switch (src.blocks) {
    case 1: return add_rows<kPowers, 1>(src, start, m, w, wz, cells, pairs);
    case 2: return add_rows<kPowers, 2>(src, start, m, w, wz, cells, pairs);
    case 3: return add_rows<kPowers, 3>(src, start, m, w, wz, cells, pairs);
    case 4: return add_rows<kPowers, 4>(src, start, m, w, wz, cells, pairs);
    case 5: return add_rows<kPowers, 5>(src, start, m, w, wz, cells, pairs);
    case 6: return add_rows<kPowers, 6>(src, start, m, w, wz, cells, pairs);
    default: return add_rows<kPowers, 0>(src, start, m, w, wz, cells, pairs);
  }
}

QUARN_SPAN_LOOP void add_rows_read(const SystemRows& src, Index start, Index m, const double* w, const double* wz,
                                   SpanCell* cells, SpanCell* pairs) {
  add_rows_dispatch<false>(src, start, m, w, wz, cells, pairs);
}

QUARN_SPAN_LOOP void add_rows_powers(const SystemRows& src, Index start, Index m, const double* w, const double* wz,
                                     SpanCell* cells, SpanCell* pairs) {
  add_rows_dispatch<true>(src, start, m, w, wz, cells, pairs);
}

#if QUARN_SPAN_WIDE
// What the wide loops below read of `src`, in locals: every block's groups,
// offsets and cells of group 0 (copy 0), every pair's table of groups (0, 0),
// and the doubles between two copies of the per-group sums.
template <int kBlocks>
struct PowerRows {
  static constexpr Index kPairs = kBlocks * (kBlocks - 1) / 2;
  static constexpr Index kCell = kCellsPerGroup * 16;  // doubles per group in `cells`
  const std::int32_t* group[kBlocks];
  const double* offsets[kBlocks];
  double* own[kBlocks];
  std::array<double*, kPairs> pair_at;  // none for one block
  Index groups[kBlocks];
  Index replica;

  PowerRows(const SystemRows& src, SpanCell* cells, SpanCell* pairs) : replica(src.all_groups * kCell) {
    for (Index a = 0; a < kBlocks; ++a) {
      group[a] = src.group[a];
      offsets[a] = src.phi[a];
      own[a] = cells[src.first[a] * kCellsPerGroup].v;
      groups[a] = src.groups[a];
    }
    for (Index k = 0; k < kPairs; ++k) pair_at[k] = pairs[src.pair_cells[k]].v;
  }
};

// add_rows_powers for two to six blocks written for AVX-512 directly.  The
// compiler builds each row's vectors of (1, s, s·s, s·s·s) from scalar
// products, lane insertions and permutations; here they come from the offset
// in every lane through masked products (a lane outside the mask keeps its
// value), one permutation per block, and the struct's fields are read once
// per call into locals instead of at every row.  The same products, the same
// values: w·1 is w, s·s·s is (s·s)·s, and every sum gets one product and one
// addition per row, in row order.
template <int kBlocks>
__attribute__((target("avx512f"))) void add_rows_powers_wide(const SystemRows& src, Index start, Index m,
                                                             const double* w, const double* wz, SpanCell* cells,
                                                             SpanCell* pairs) {
  const PowerRows<kBlocks> at(src, cells, pairs);
  const auto& [group, offsets, own, pair_at, groups, replica] = at;
  const __m512d one = _mm512_set1_pd(1.0);
  for (Index r = 0; r < m; ++r) {
    const Index i = start + r;
    const __m512d w8 = _mm512_set1_pd(w[r]);
    const __m256d z4 = _mm256_set1_pd(wz != nullptr ? wz[r] : 0.0);
    const Index copy = (i & (kReplicas - 1)) * replica;
    __m512d ff[kBlocks], v01[kBlocks], v23[kBlocks];
    Index g[kBlocks];
#pragma GCC unroll 8
    for (Index a = 0; a < kBlocks; ++a) {
      g[a] = group[a][i];
      const __m512d s = _mm512_set1_pd(offsets[a][i]);
      __m512d f = _mm512_mask_blend_pd(0xEE, one, s);  // (1, s, s, s) twice
      f = _mm512_mask_mul_pd(f, 0xCC, f, s);           // (1, s, s·s, s·s)
      f = _mm512_mask_mul_pd(f, 0x88, f, s);           // (1, s, s·s, s·s·s)
      const __m512d hi = __builtin_shufflevector(f, f, 2, 2, 2, 2, 3, 3, 3, 3);  // s·s, s·s·s four times each
      ff[a] = f;
      v01[a] = _mm512_mask_mul_pd(w8, 0xF0, w8, s);
      v23[a] = _mm512_mul_pd(w8, hi);
      // The moments (span_system_add_block's layout): w·φ, then w·s³·φ,
      // then wz·φ.
      double* t = own[a] + copy + g[a] * PowerRows<kBlocks>::kCell;
      const __m512d moments = _mm512_mul_pd(w8, _mm512_mask_mul_pd(f, 0xF0, f, hi));
      _mm512_storeu_pd(t + kMomentsLow, _mm512_add_pd(_mm512_loadu_pd(t + kMomentsLow), moments));
      const __m256d zf = _mm256_mul_pd(z4, __builtin_shufflevector(f, f, 0, 1, 2, 3));
      _mm256_storeu_pd(t + kMomentsZ, _mm256_add_pd(_mm256_loadu_pd(t + kMomentsZ), zf));
    }
    Index k = 0;
#pragma GCC unroll 8
    for (Index a = 0; a + 1 < kBlocks; ++a) {
#pragma GCC unroll 8
      for (Index b = a + 1; b < kBlocks; ++b, ++k) {
        double* t = pair_at[k] + (g[a] * groups[b] + g[b]) * 16;
        _mm512_storeu_pd(t, _mm512_add_pd(_mm512_loadu_pd(t), _mm512_mul_pd(v01[a], ff[b])));
        _mm512_storeu_pd(t + 8, _mm512_add_pd(_mm512_loadu_pd(t + 8), _mm512_mul_pd(v23[a], ff[b])));
      }
    }
  }
}

// *t += x, four doubles.
__attribute__((target("avx2"), always_inline)) inline void add_to(double* t, __m256d x) {
  _mm256_storeu_pd(t, _mm256_add_pd(_mm256_loadu_pd(t), x));
}

// The same loop on AVX2 registers, four doubles each.  The compiler's
// AVX2 copy of add_rows keeps the eight-wide per-block vectors on the stack
// and builds them a double at a time (a fit of four smooths ran five times
// slower with it).  Here (1, s, s·s, s·s·s) comes from blends of one and the
// offset and two products, and a row's four weighted values v_c = w·φ_c
// are broadcasts of w times a lane of φ; table row c of a pair (a, b)
// gains v_c(a)·φ(b).  The same products and sums as add_rows: w·1 is w,
// s·s·s is (s·s)·s, and every sum gets one product and one addition per
// row, in row order.
template <int kBlocks>
__attribute__((target("avx2"))) void add_rows_powers_ymm(const SystemRows& src, Index start, Index m,
                                                         const double* w, const double* wz, SpanCell* cells,
                                                         SpanCell* pairs) {
  const PowerRows<kBlocks> at(src, cells, pairs);
  const auto& [group, offsets, own, pair_at, groups, replica] = at;
  const __m256d one = _mm256_set1_pd(1.0);
  for (Index r = 0; r < m; ++r) {
    const Index i = start + r;
    const __m256d w4 = _mm256_set1_pd(w[r]);
    const __m256d z4 = _mm256_set1_pd(wz != nullptr ? wz[r] : 0.0);
    const Index copy = (i & (kReplicas - 1)) * replica;
    __m256d f[kBlocks];
    Index g[kBlocks];
#pragma GCC unroll 16
    for (Index a = 0; a < kBlocks; ++a) {
      g[a] = group[a][i];
      const __m256d s = _mm256_set1_pd(offsets[a][i]);
      __m256d fa = _mm256_blend_pd(one, s, 0xE);             // (1, s, s, s)
      fa = _mm256_mul_pd(fa, _mm256_blend_pd(one, s, 0xC));  // (1, s, s·s, s·s)
      fa = _mm256_mul_pd(fa, _mm256_blend_pd(one, s, 0x8));  // (1, s, s·s, s·s·s)
      f[a] = fa;
      // The moments (span_system_add_block's layout): w·φ, then w·s³·φ,
      // then wz·φ.
      double* t = own[a] + copy + g[a] * PowerRows<kBlocks>::kCell;
      add_to(t + kMomentsLow, _mm256_mul_pd(w4, fa));
      add_to(t + kMomentsHigh, _mm256_mul_pd(w4, _mm256_mul_pd(_mm256_permute4x64_pd(fa, 0xFF), fa)));
      add_to(t + kMomentsZ, _mm256_mul_pd(z4, fa));
    }
    Index k = 0;
#pragma GCC unroll 16
    for (Index a = 0; a + 1 < kBlocks; ++a) {
      // v_c = w·φ_c of block a, c = 1, 2, 3 (v_0 = w·1 is w).
      const __m256d v1 = _mm256_mul_pd(w4, _mm256_permute4x64_pd(f[a], 0x55));
      const __m256d v2 = _mm256_mul_pd(w4, _mm256_permute4x64_pd(f[a], 0xAA));
      const __m256d v3 = _mm256_mul_pd(w4, _mm256_permute4x64_pd(f[a], 0xFF));
#pragma GCC unroll 16
      for (Index b = a + 1; b < kBlocks; ++b, ++k) {
        double* t = pair_at[k] + (g[a] * groups[b] + g[b]) * 16;
        add_to(t, _mm256_mul_pd(w4, f[b]));
        add_to(t + 4, _mm256_mul_pd(v1, f[b]));
        add_to(t + 8, _mm256_mul_pd(v2, f[b]));
        add_to(t + 12, _mm256_mul_pd(v3, f[b]));
      }
    }
  }
}

// The AVX-512 loop where the CPU has it, for designs of two to six blocks
// of powers, else the AVX2 one, for one to kSpanSystemBlocks; false
// otherwise (the caller then runs add_rows_powers).
bool add_rows_powers_fast(const SystemRows& src, Index start, Index m, const double* w, const double* wz,
                          SpanCell* cells, SpanCell* pairs) {
  static const bool wide = __builtin_cpu_supports("avx512f");
  static const bool ymm = __builtin_cpu_supports("avx2");
  if (wide) {
    return dispatch_blocks<2, 6>(src.blocks, [&]<int kBlocks>() {
      add_rows_powers_wide<kBlocks>(src, start, m, w, wz, cells, pairs);
    });
  }
  if (!ymm) return false;
  return dispatch_blocks<1, kSpanSystemBlocks>(src.blocks, [&]<int kBlocks>() {
    add_rows_powers_ymm<kBlocks>(src, start, m, w, wz, cells, pairs);
  });
}
#else
bool add_rows_powers_fast(const SystemRows&, Index, Index, const double*, const double*, SpanCell*, SpanCell*) {
  return false;
}
#endif

// Whether every block's weights are the powers of its offsets.
bool all_powers(const LocalSpanDesign& d) {
  return std::all_of(d.blocks.begin(), d.blocks.end(), [](const LocalSpanBlock& b) { return b.has_powers(); });
}

// Internal fault unless every block's per-row arrays fit the design's rows.
void check_rows(const LocalSpanDesign& d, const char* what) {
  for (const LocalSpanBlock& b : d.blocks) QUARN_CHECK(rows_fit(b, d.n), what);
}

// The per-row arrays of block a for the row loops: with `powers` (every
// block has offsets) its offsets; else its stored weights and, for a block
// with offsets, those.
void set_rows(const LocalSpanBlock& blk, bool powers, Index a, SystemRows& src) {
  src.group[a] = blk.group.data();
  src.phi[a] = powers ? blk.offsets.data() : blk.weights.data();
  src.offsets[a] = !powers && blk.has_powers() ? blk.offsets.data() : nullptr;
}

// Internal fault unless `sums` were begun for `d`.
void check_sums(const LocalSpanDesign& d, const SpanSystemSums& sums) {
  QUARN_CHECK(span_system_fits(d), "local span system: not a design of blocks of four vectors");
  const std::size_t nb = d.blocks.size();
  bool fits = sums.block_cells.size() == nb && sums.pair_cells.size() == nb * (nb - 1) / 2;
  Index groups = 0, pairs = 0;
  std::size_t k = 0;
  for (std::size_t a = 0; fits && a < nb; ++a) {
    fits = sums.block_cells[a] == groups;
    groups += d.blocks[a].tables.rows();
    for (std::size_t b = a + 1; fits && b < nb; ++b, ++k) {
      fits = sums.pair_cells[k] == pairs;
      pairs += d.blocks[a].tables.rows() * d.blocks[b].tables.rows();
    }
  }
  fits = fits && sums.groups == groups &&
         sums.cells.size() == static_cast<std::size_t>(kReplicas * groups * kCellsPerGroup) &&
         sums.pairs.size() == static_cast<std::size_t>(pairs);
  QUARN_CHECK(fits, "local span system: sums not begun for this design");
}

// out[r] (+)= Σ_c φ(i, c)·collapsed(g(i), c) for the rows of one block of
// four vectors per group; `first` writes b₀ + the sum instead of adding.
template <bool kPowers>
[[gnu::always_inline]] inline void product_rows4(const std::int32_t* group, const double* phi, const double* offsets,
                                                 const double* collapsed, Index start, Index m, double b0, bool first,
                                                 double* out) {
  for (Index r = 0; r < m; ++r) {
    const Index i = start + r;
    Lanes4 f;
    row_weights<kPowers>(phi, offsets, i, f);
    const double* c = collapsed + static_cast<Index>(group[i]) * 4;
    const double s = ((f[0] * c[0] + f[1] * c[1]) + f[2] * c[2]) + f[3] * c[3];
    out[r] = first ? b0 + s : out[r] + s;
  }
}

QUARN_SPAN_LOOP void product_rows4_read(const std::int32_t* group, const double* phi, const double* collapsed,
                                        Index start, Index m, double b0, bool first, double* out) {
  product_rows4<false>(group, phi, nullptr, collapsed, start, m, b0, first, out);
}

QUARN_SPAN_LOOP void product_rows4_powers(const std::int32_t* group, const double* offsets, const double* collapsed,
                                          Index start, Index m, double b0, bool first, double* out) {
  product_rows4<true>(group, nullptr, offsets, collapsed, start, m, b0, first, out);
}

// The rows of several blocks of four vectors per group in one sweep:
// out[r] = ((b₀ + s₀) + s₁) + … with s_a the row's sum for block a, one
// store per row instead of one per block.
template <bool kPowers, int kBlocks>
[[gnu::always_inline]] inline void product_rows_blocks(const SystemRows& src, const double* const* collapsed,
                                                       Index start, Index m, double b0, double* out) {
  for (Index r = 0; r < m; ++r) {
    const Index i = start + r;
    double acc = b0;
#pragma GCC unroll 16
    for (Index a = 0; a < kBlocks; ++a) {
      const double* c = collapsed[a] + static_cast<Index>(src.group[a][i]) * 4;
      if constexpr (kPowers) {
        // The cubic in the row's offset by Horner's rule: three products
        // and three sums instead of the powers' two products and the
        // weighted sum's four and three.
        const double s = src.phi[a][i];
        acc += ((c[3] * s + c[2]) * s + c[1]) * s + c[0];
      } else {
        Lanes4 f;
        block_weights<false>(src, a, i, f);
        acc += ((f[0] * c[0] + f[1] * c[1]) + f[2] * c[2]) + f[3] * c[3];
      }
    }
    out[r] = acc;
  }
}

// The fused sweep for two to six blocks; false for other counts.
template <bool kPowers>
[[gnu::always_inline]] inline bool product_rows_dispatch(const SystemRows& src, const double* const* collapsed,
                                                         Index start, Index m, double b0, double* out) {
  switch (src.blocks) {
    case 2: product_rows_blocks<kPowers, 2>(src, collapsed, start, m, b0, out); return true;
    case 3: product_rows_blocks<kPowers, 3>(src, collapsed, start, m, b0, out); return true;
    case 4: product_rows_blocks<kPowers, 4>(src, collapsed, start, m, b0, out); return true;
    case 5: product_rows_blocks<kPowers, 5>(src, collapsed, start, m, b0, out); return true;
    case 6: product_rows_blocks<kPowers, 6>(src, collapsed, start, m, b0, out); return true;
    default: return false;
  }
}

QUARN_SPAN_LOOP bool product_rows_read(const SystemRows& src, const double* const* collapsed, Index start, Index m,
                                       double b0, double* out) {
  return product_rows_dispatch<false>(src, collapsed, start, m, b0, out);
}

QUARN_SPAN_LOOP bool product_rows_powers(const SystemRows& src, const double* const* collapsed, Index start,
                                         Index m, double b0, double* out) {
  return product_rows_dispatch<true>(src, collapsed, start, m, b0, out);
}

}  // namespace

void span_prepare_product(const LocalSpanDesign& d, const Vector& b, SpanProductTables& t) {
  QUARN_CHECK(b.size() == d.p, "local span product: coefficients not of length p");
  t.intercept = d.intercept ? b[0] : 0.0;
  t.collapsed.resize(d.blocks.size());
  for (std::size_t k = 0; k < d.blocks.size(); ++k) {
    const LocalSpanBlock& blk = d.blocks[k];
    Matrix& c = t.collapsed[k];
    c.resize(blk.tables.rows(), blk.span);
    const double* bb = b.data() + blk.offset;
    for (Index g = 0; g < blk.tables.rows(); ++g) {
      const double* row = blk.tables.data() + g * blk.tables.cols();
      for (Index v = 0; v < blk.span; ++v) {
        const double* tv = row + v * blk.width;
        double s = 0.0;
        for (Index j = 0; j < blk.width; ++j) s += tv[j] * bb[j];
        c(g, v) = s;
      }
    }
  }
  // Two to six blocks of powers are summed by Horner's rule in one sweep
  // (span_block_product); the eight-row loop keeps each route's arithmetic.
  const bool horner = span_system_fits(d) && d.blocks.size() >= 2 && d.blocks.size() <= 6 && all_powers(d);
  span_product_lanes(d, t.collapsed, horner, t.lanes);
}

void span_block_product(const LocalSpanDesign& d, const SpanProductTables& t, Index start, Index m, double* out) {
  QUARN_CHECK(start >= 0 && m >= 0 && start + m <= d.n, "local span product: rows outside the design");
  QUARN_CHECK(t.collapsed.size() == d.blocks.size(), "local span product: tables of another design");
  check_rows(d, "local span product: a block's per-row arrays do not fit the rows");
  if (d.blocks.empty()) {
    std::fill(out, out + m, t.intercept);
    return;
  }
  for (std::size_t k = 0; k < d.blocks.size(); ++k) {
    QUARN_CHECK(t.collapsed[k].rows() == d.blocks[k].tables.rows() && t.collapsed[k].cols() == d.blocks[k].span,
                "local span product: tables of another design");
  }
  if (!t.lanes.lines.empty()) {
    span_product_rows_lanes(d, t.lanes, t.intercept, start, m, out);
    return;
  }
  // Blocks of four vectors per group, all read alike: one sweep over the rows.
  if (span_system_fits(d) && d.blocks.size() <= 6) {
    const bool powers = all_powers(d);
    SystemRows src;
    const double* collapsed[kSpanSystemBlocks] = {};
    src.blocks = static_cast<Index>(d.blocks.size());
    for (Index a = 0; a < src.blocks; ++a) {
      set_rows(d.blocks[static_cast<std::size_t>(a)], powers, a, src);
      collapsed[a] = t.collapsed[static_cast<std::size_t>(a)].data();
    }
    const bool done = powers ? product_rows_powers(src, collapsed, start, m, t.intercept, out)
                             : product_rows_read(src, collapsed, start, m, t.intercept, out);
    if (done) return;
  }
  for (std::size_t k = 0; k < d.blocks.size(); ++k) {
    const LocalSpanBlock& blk = d.blocks[k];
    const Matrix& c = t.collapsed[k];
    const bool first = k == 0;
    if (blk.span == 4) {
      if (blk.has_powers()) {
        product_rows4_powers(blk.group.data(), blk.offsets.data(), c.data(), start, m, t.intercept, first, out);
      } else {
        product_rows4_read(blk.group.data(), blk.weights.data(), c.data(), start, m, t.intercept, first, out);
      }
      continue;
    }
    // Other than four vectors per group: stored weights (rows_fit).
    for (Index r = 0; r < m; ++r) {
      const Index i = start + r;
      const double* f = blk.weights.data() + i * blk.span;
      const double* cg = c.data() + static_cast<Index>(blk.group[static_cast<std::size_t>(i)]) * blk.span;
      double s = 0.0;
      for (Index v = 0; v < blk.span; ++v) s += f[v] * cg[v];
      out[r] = first ? t.intercept + s : out[r] + s;
    }
  }
}

namespace {

// The transposed product's group sums of a block of four vectors per group:
// row i adds vᵢ·φᵢ into copy i mod kTransposedCopies of its group's four
// sums (u: copies × `cells`), so that consecutive rows of one group do not
// wait on each other's stores.
constexpr Index kTransposedCopies = 4;

template <bool kPowers>
[[gnu::always_inline]] inline void transposed_rows4(const std::int32_t* group, const double* phi,
                                                    const double* offsets, const double* v, Index n, Index cells,
                                                    double* u) {
  const auto row = [&](Index i, double* copy) {
    Lanes4 f;
    row_weights<kPowers>(phi, offsets, i, f);
    f *= v[i];
    add4(copy + static_cast<Index>(group[i]) * 4, f);
  };
  Index i = 0;
  for (; i + kTransposedCopies <= n; i += kTransposedCopies)
    for (Index k = 0; k < kTransposedCopies; ++k) row(i + k, u + k * cells);
  for (; i < n; ++i) row(i, u + (i - i / kTransposedCopies * kTransposedCopies) * cells);
}

QUARN_SPAN_LOOP void transposed_rows4_read(const std::int32_t* group, const double* phi, const double* v, Index n,
                                           Index cells, double* u) {
  transposed_rows4<false>(group, phi, nullptr, v, n, cells, u);
}

QUARN_SPAN_LOOP void transposed_rows4_powers(const std::int32_t* group, const double* offsets, const double* v,
                                             Index n, Index cells, double* u) {
  transposed_rows4<true>(group, nullptr, offsets, v, n, cells, u);
}

}  // namespace

void span_transposed_product(const LocalSpanDesign& d, const Vector& v, Vector& out) {
  QUARN_CHECK(v.size() == d.n, "local span transposed product: a vector not of length n");
  check_rows(d, "local span transposed product: a block's per-row arrays do not fit the rows");
  out.setZero(d.p);
  if (d.intercept) out[0] = v.sum();
  std::vector<double> u;
  for (const LocalSpanBlock& blk : d.blocks) {
    const Index cells = blk.tables.rows() * blk.span;
    u.assign(static_cast<std::size_t>(kTransposedCopies * cells), 0.0);
    if (blk.span == 4 && blk.has_powers()) {
      transposed_rows4_powers(blk.group.data(), blk.offsets.data(), v.data(), d.n, cells, u.data());
    } else if (blk.span == 4) {
      transposed_rows4_read(blk.group.data(), blk.weights.data(), v.data(), d.n, cells, u.data());
    } else {
      double powers[4];
      for (Index i = 0; i < d.n; ++i) {
        const double* phi = row_weights(blk, i, powers);
        double* ug = u.data() + static_cast<Index>(blk.group[static_cast<std::size_t>(i)]) * blk.span;
        for (Index c = 0; c < blk.span; ++c) ug[c] += v[i] * phi[c];
      }
    }
    for (Index k = 1; k < kTransposedCopies; ++k)
      for (Index c = 0; c < cells; ++c) u[static_cast<std::size_t>(c)] += u[static_cast<std::size_t>(k * cells + c)];
    out.segment(blk.offset, blk.width).noalias() =
        stacked_vectors(blk).transpose() * Eigen::Map<const Vector>(u.data(), cells);
  }
}

void span_transposed_begin(const LocalSpanDesign& d, SpanTransposedSums& sums) {
  check_rows(d, "local span transposed sums: a block's per-row arrays do not fit the rows");
  sums.intercept = 0.0;
  sums.cells.resize(d.blocks.size());
  for (std::size_t k = 0; k < d.blocks.size(); ++k) {
    const LocalSpanBlock& blk = d.blocks[k];
    sums.cells[k].assign(static_cast<std::size_t>(kTransposedCopies * blk.tables.rows() * blk.span), 0.0);
  }
}

void span_transposed_add_block(const LocalSpanDesign& d, Index start, Index m, const double* v,
                               SpanTransposedSums& sums) {
  QUARN_CHECK(start >= 0 && m >= 0 && start <= d.n - m && sums.cells.size() == d.blocks.size(),
              "local span transposed sums: rows outside the design, or sums not begun for it");
  if (d.intercept)
    for (Index i = 0; i < m; ++i) sums.intercept += v[i];
  for (std::size_t k = 0; k < d.blocks.size(); ++k) {
    const LocalSpanBlock& blk = d.blocks[k];
    const Index cells = blk.tables.rows() * blk.span;
    std::vector<double>& u = sums.cells[k];
    QUARN_CHECK(static_cast<Index>(u.size()) == kTransposedCopies * cells,
                "local span transposed sums: sums not begun for this design");
    const std::int32_t* group = blk.group.data() + start;
    if (blk.span == 4 && blk.has_powers()) {
      transposed_rows4_powers(group, blk.offsets.data() + start, v, m, cells, u.data());
    } else if (blk.span == 4) {
      transposed_rows4_read(group, blk.weights.data() + start * blk.span, v, m, cells, u.data());
    } else {
      double powers[4];
      for (Index i = 0; i < m; ++i) {
        const double* phi = row_weights(blk, start + i, powers);
        double* ug = u.data() + static_cast<Index>(group[i]) * blk.span;
        for (Index c = 0; c < blk.span; ++c) ug[c] += v[i] * phi[c];
      }
    }
  }
}

void span_transposed_finish(const LocalSpanDesign& d, const SpanTransposedSums& sums, Vector& out) {
  QUARN_CHECK(sums.cells.size() == d.blocks.size(), "local span transposed sums: sums not begun for this design");
  out.setZero(d.p);
  if (d.intercept) out[0] = sums.intercept;
  std::vector<double> u;
  for (std::size_t k = 0; k < d.blocks.size(); ++k) {
    const LocalSpanBlock& blk = d.blocks[k];
    const Index cells = blk.tables.rows() * blk.span;
    const std::vector<double>& copies = sums.cells[k];
    QUARN_CHECK(static_cast<Index>(copies.size()) == kTransposedCopies * cells,
                "local span transposed sums: sums not begun for this design");
    u.assign(copies.begin(), copies.begin() + cells);
    for (Index c2 = 1; c2 < kTransposedCopies; ++c2)
      for (Index c = 0; c < cells; ++c) u[static_cast<std::size_t>(c)] += copies[static_cast<std::size_t>(c2 * cells + c)];
    out.segment(blk.offset, blk.width).noalias() =
        stacked_vectors(blk).transpose() * Eigen::Map<const Vector>(u.data(), cells);
  }
}

bool span_system_fits(const LocalSpanDesign& d) {
  return !d.blocks.empty() && static_cast<Index>(d.blocks.size()) <= kSpanSystemBlocks &&
         std::all_of(d.blocks.begin(), d.blocks.end(), [](const LocalSpanBlock& b) { return b.span == kSpan; });
}

bool span_system_pays(Index blocks, Index p) {
  if (blocks == 1) return true;
  // A margin over the measured 44: the tables also bring the structure's
  // own build and memory.  The sweep past six blocks is not unrolled.
  const Index per_table = blocks <= 6 ? 48 : 96;
  return blocks >= 2 && per_table * blocks * (blocks + 1) <= p * (p + 1);
}

bool span_system_applies(const LocalSpanDesign& d) {
  return span_system_fits(d) && span_system_pays(static_cast<Index>(d.blocks.size()), d.p);
}

void span_system_begin(const LocalSpanDesign& d, SpanSystemSums& sums) {
  QUARN_CHECK(span_system_fits(d), "local span system: not a design of blocks of four vectors");
  const std::size_t nb = d.blocks.size();
  sums.block_cells.clear();
  sums.pair_cells.clear();
  Index groups = 0, pairs = 0;
  for (std::size_t a = 0; a < nb; ++a) {
    sums.block_cells.push_back(groups);
    groups += d.blocks[a].tables.rows();
    for (std::size_t b = a + 1; b < nb; ++b) {
      sums.pair_cells.push_back(pairs);
      pairs += d.blocks[a].tables.rows() * d.blocks[b].tables.rows();
    }
  }
  sums.groups = groups;
  const SpanCell zero{};
  sums.cells.assign(static_cast<std::size_t>(kReplicas * groups * kCellsPerGroup), zero);
  sums.pairs.assign(static_cast<std::size_t>(pairs), zero);
}

void span_system_add_block(const LocalSpanDesign& d, Index start, Index m, const double* w, const double* wz,
                           SpanSystemSums& sums) {
  check_sums(d, sums);
  QUARN_CHECK(start >= 0 && m >= 0 && start + m <= d.n, "local span system: rows outside the design");
  check_rows(d, "local span system: a block's per-row arrays do not fit the rows");
  const bool powers = all_powers(d);
  SystemRows src;
  src.blocks = static_cast<Index>(d.blocks.size());
  for (Index a = 0; a < src.blocks; ++a) {
    const LocalSpanBlock& blk = d.blocks[static_cast<std::size_t>(a)];
    set_rows(blk, powers, a, src);
    src.first[a] = sums.block_cells[static_cast<std::size_t>(a)];
    src.groups[a] = blk.tables.rows();
  }
  src.pair_cells = sums.pair_cells.data();
  src.all_groups = sums.groups;
  if (powers) {
    if (!add_rows_powers_fast(src, start, m, w, wz, sums.cells.data(), sums.pairs.data()))
      add_rows_powers(src, start, m, w, wz, sums.cells.data(), sums.pairs.data());
  } else {
    add_rows_read(src, start, m, w, wz, sums.cells.data(), sums.pairs.data());
  }
}

void span_system_finish(const LocalSpanDesign& d, const SpanSystemSums& sums, const Matrix& s, Matrix& h, Vector* r) {
  check_sums(d, sums);
  QUARN_CHECK(s.rows() == d.p && s.cols() == d.p, "local span system: S is not p x p");
  using Table = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;
  using Small = Eigen::Map<const Eigen::Matrix<double, kSpan, kSpan, Eigen::RowMajor>>;
  const bool powers = all_powers(d);
  const std::size_t nb = d.blocks.size();
  h.setZero(d.p, d.p);
  if (r != nullptr) r->setZero(d.p);
  constexpr Index kStride = kCellsPerGroup * 16;
  // The blocks' own tables: Σ_g T_gᵀ·(Σ w·φφᵀ)·T_g, the intercept row
  // Σ_g (Σ w·φ)ᵀ·T_g, and XᵀWz's Σ_g T_gᵀ·(Σ wz·φ).
  for (std::size_t a = 0; a < nb; ++a) {
    const LocalSpanBlock& blk = d.blocks[a];
    const Index q = blk.width;
    const Index at = blk.offset;
    Eigen::Matrix<double, kSpan, Eigen::Dynamic, Eigen::RowMajor> gt(kSpan, q);
    for (Index g = 0; g < blk.tables.rows(); ++g) {
      double total[kStride] = {};
      for (Index k = 0; k < kReplicas; ++k) {
        const double* t = sums.cells[static_cast<std::size_t>(
                                         (k * sums.groups + sums.block_cells[a] + g) * kCellsPerGroup)]
                              .v;
        for (Index e = 0; e < kStride; ++e) total[e] += t[e];
      }
      if (powers) {
        double moments[kStride];
        std::copy(total, total + kStride, moments);
        for (Index c = 0; c < kSpan; ++c) {
          for (Index e = 0; e < kSpan; ++e)
            total[kOuter + c * kSpan + e] =
                c + e <= 3 ? moments[kMomentsLow + c + e] : moments[kMomentsHigh + c + e - 3];
          total[kWPhi + c] = moments[kMomentsLow + c];
          total[kZPhi + c] = moments[kMomentsZ + c];
        }
        total[kW] = moments[kMomentsLow];
        total[kZ] = moments[kMomentsZ];
      }
      const Table tg(blk.tables.data() + g * blk.tables.cols(), kSpan, q);
      const Eigen::Map<const Eigen::Matrix<double, 1, kSpan>> wphi(total + kWPhi);
      gt.noalias() = Small(total + kOuter) * tg;
      h.block(at, at, q, q).noalias() += tg.transpose() * gt;
      if (d.intercept) {
        h.block(0, at, 1, q).noalias() += wphi * tg;
        if (a == 0) h(0, 0) += total[kW];
      }
      if (r != nullptr) {
        const Eigen::Map<const Eigen::Matrix<double, kSpan, 1>> zphi(total + kZPhi);
        r->segment(at, q).noalias() += tg.transpose() * zphi;
        if (d.intercept && a == 0) (*r)[0] += total[kZ];
      }
    }
  }
  // The pairs of blocks, below the diagonal: block (b, a) of XᵀWX is
  // Σ_g (Σ_h F_ab(g, h)·T_b(h))ᵀ·T_a(g); pairs of groups no row falls in
  // hold zeros and are skipped.
  std::size_t k = 0;
  for (std::size_t a = 0; a < nb; ++a) {
    const LocalSpanBlock& ba = d.blocks[a];
    for (std::size_t b = a + 1; b < nb; ++b, ++k) {
      const LocalSpanBlock& bb = d.blocks[b];
      const Index groups_b = bb.tables.rows();
      Eigen::Matrix<double, kSpan, Eigen::Dynamic, Eigen::RowMajor> gsum(kSpan, bb.width);
      for (Index g = 0; g < ba.tables.rows(); ++g) {
        gsum.setZero();
        bool any = false;
        for (Index hg = 0; hg < groups_b; ++hg) {
          const double* f = sums.pairs[static_cast<std::size_t>(sums.pair_cells[k] + g * groups_b + hg)].v;
          if (std::all_of(f, f + 16, [](double v) { return v == 0.0; })) continue;
          any = true;
          gsum.noalias() += Small(f) * Table(bb.tables.data() + hg * bb.tables.cols(), kSpan, bb.width);
        }
        if (!any) continue;
        const Table ta(ba.tables.data() + g * ba.tables.cols(), kSpan, ba.width);
        h.block(bb.offset, ba.offset, bb.width, ba.width).noalias() += gsum.transpose() * ta;
      }
    }
  }
  // The intercept row's mirror, the penalty, then the upper triangle a copy
  // of the lower one (as weighted_system leaves it).
  if (d.intercept) h.block(1, 0, d.p - 1, 1) = h.block(0, 1, 1, d.p - 1).transpose();
  h += s;
  for (Index i = 0; i < d.p; ++i)
    for (Index j = 0; j < i; ++j) h(j, i) = h(i, j);
}

Matrix span_weighted_crossprod(const LocalSpanDesign& d, const Vector& w) {
  QUARN_CHECK(w.size() >= d.n, "local span crossprod: weights shorter than the rows");
  SpanSystemSums sums;
  span_system_begin(d, sums);
  constexpr Index kBlock = 4096;
  for (Index start = 0; start < d.n; start += kBlock) {
    const Index m = std::min(kBlock, d.n - start);
    span_system_add_block(d, start, m, w.data() + start, nullptr, sums);
  }
  Matrix h;
  span_system_finish(d, sums, Matrix::Zero(d.p, d.p), h, nullptr);
  return h;
}

}  // namespace quarn
