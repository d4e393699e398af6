/*
 * Evaluates rows of a structured design times a coefficient vector, eight rows at a time with
 * AVX-512: each row gets b0 plus, per block, a cubic in the row's offset whose four coefficients
 * depend on the row's group. span_product_lanes runs first and lays each block's coefficients out
 * as four lines of 32 doubles, one line per power. span_product_rows_lanes then reads those lines
 * together with the design's own group and offset arrays. Empty lines after the first call mean
 * that the CPU or the design does not fit this path.
 */
#include "core/local_span_lanes.hpp"

#include <algorithm>
#include <cstdint>

#include "core/fault.hpp"
#include "core/local_span.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__)
#define QUARN_LANES 1
#include <immintrin.h>
#else
#define QUARN_LANES 0
#endif

namespace quarn {
namespace {

// 32 is what pick can reach: one two-register permutation covers 16 lanes, and a wide line uses
// two of them.
constexpr Index kLanes = 32;  // groups one line holds
constexpr Index kLine = kLanes;
constexpr Index kBlockLines = 4 * kLine;  // doubles per block

bool cpu_fits() {
#if QUARN_LANES
  // Asked once per process. The AVX-512 functions below are compiled for that target whatever the
  // baseline is, so they may run only where this holds.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return has;
#else
  return false;
#endif
}

#if QUARN_LANES
#pragma GCC push_options
#pragma GCC target("avx512f")

// Eight group indices widened to the lanes of a permutation's index (the
// zero-masked form: the plain one leaves GCC 12 warning of an undefined
// pass-through operand).
[[gnu::always_inline]] inline __m512i widen(const std::int32_t* group) {
  return _mm512_maskz_cvtepi32_epi64(0xFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group)));
}

// The coefficient of each of eight rows, picked by their group indices out
// of one line of 16 (or 32) lanes.
template <bool kWide>
[[gnu::always_inline]] inline __m512d pick(const double* line, __m512i index) {
  // The permutation reads just the low four bits of an index: bits 0-2 choose the lane, bit 3 the
  // register. Group 21 therefore picks lane 5 here and lane 16 + 5 = 21 in the upper half; its bit
  // of value 16 then selects the latter.
  const __m512d low = _mm512_permutex2var_pd(_mm512_loadu_pd(line), index, _mm512_loadu_pd(line + 8));
  if constexpr (!kWide) {
    return low;
  } else {
    const __m512d high = _mm512_permutex2var_pd(_mm512_loadu_pd(line + 16), index, _mm512_loadu_pd(line + 24));
    const __mmask8 upper = _mm512_test_epi64_mask(index, _mm512_set1_epi64(16));
    return _mm512_mask_blend_pd(upper, low, high);
  }
}

// Eight rows' values of one block (see the header for the two forms).
template <bool kHorner, bool kWide>
[[gnu::always_inline]] inline __m512d block_value(const double* lines, __m512i index, __m512d s) {
  const __m512d c0 = pick<kWide>(lines, index);
  const __m512d c1 = pick<kWide>(lines + kLine, index);
  const __m512d c2 = pick<kWide>(lines + 2 * kLine, index);
  const __m512d c3 = pick<kWide>(lines + 3 * kLine, index);
  if constexpr (kHorner) {
    // ((c3·s + c2)·s + c1)·s + c0. The other branch sums c0 + s·c1 + s²·c2 + s³·c3 from left to
    // right; the two can differ in the last bits.
    __m512d t = _mm512_mul_pd(c3, s);
    t = _mm512_add_pd(t, c2);
    t = _mm512_mul_pd(t, s);
    t = _mm512_add_pd(t, c1);
    t = _mm512_mul_pd(t, s);
    return _mm512_add_pd(t, c0);
  } else {
    const __m512d s2 = _mm512_mul_pd(s, s);
    const __m512d s3 = _mm512_mul_pd(s2, s);
    __m512d t = _mm512_add_pd(c0, _mm512_mul_pd(s, c1));
    t = _mm512_add_pd(t, _mm512_mul_pd(s2, c2));
    return _mm512_add_pd(t, _mm512_mul_pd(s3, c3));
  }
}

struct BlockRows {
  const std::int32_t* group;
  const double* offsets;
  const double* lines;
};

// Rows are counted from start in the group and offset arrays but from 0 in out. Blocks are added
// to b0 in their order.
template <bool kHorner, bool kWide>
void rows_lanes(const BlockRows* blocks, Index nb, double b0, Index start, Index m, double* out) {
  const __m512d base = _mm512_set1_pd(b0);
  Index r = 0;
  for (; r + 8 <= m; r += 8) {
    const Index i = start + r;
    __m512d acc = base;
    for (Index a = 0; a < nb; ++a) {
      const BlockRows& b = blocks[a];
      const __m512i index = widen(b.group + i);
      acc = _mm512_add_pd(acc, block_value<kHorner, kWide>(b.lines, index, _mm512_loadu_pd(b.offsets + i)));
    }
    _mm512_storeu_pd(out + r, acc);
  }
  if (r == m) return;
  // The last rows through copies padded with group 0 and offset 0, so every
  // row is formed by the same arithmetic.
  const Index rest = m - r;
  // A full load here could run past the end of the arrays. The buffers serve every block in turn:
  // each copy overwrites the same first rest entries, so the padding stays zero, and group 0
  // exists in any table that has rows.
  alignas(64) std::int32_t group[8] = {};
  alignas(64) double offsets[8] = {};
  alignas(64) double values[8];
  __m512d acc = base;
  for (Index a = 0; a < nb; ++a) {
    const BlockRows& b = blocks[a];
    std::copy_n(b.group + start + r, rest, group);
    std::copy_n(b.offsets + start + r, rest, offsets);
    const __m512i index = widen(group);
    acc = _mm512_add_pd(acc, block_value<kHorner, kWide>(b.lines, index, _mm512_load_pd(offsets)));
  }
  _mm512_store_pd(values, acc);
  std::copy_n(values, rest, out + r);
}

#pragma GCC pop_options
#endif

}  // namespace

void span_product_lanes(const LocalSpanDesign& d, const std::vector<Matrix>& collapsed, bool horner,
                        SpanProductLanes& lanes) {
  lanes.lines.clear();
  lanes.horner = horner;
  lanes.wide = false;
  if (!cpu_fits() || d.blocks.empty() || collapsed.size() != d.blocks.size()) return;
  for (const LocalSpanBlock& b : d.blocks) {
    // Only blocks held as offsets qualify. Each early return leaves the lines empty, which the
    // size check in span_product_rows_lanes rejects for a design with blocks.
    if (b.span != 4 || b.offsets.size() != d.n || b.tables.rows() > kLanes) return;
    // One block above 16 groups puts all blocks on the 32-lane lookup; smaller blocks still read
    // correctly, as their indices never set the upper bit.
    lanes.wide = lanes.wide || b.tables.rows() > 16;
  }
  lanes.lines.assign(d.blocks.size() * kBlockLines, 0.0);
  for (std::size_t k = 0; k < d.blocks.size(); ++k) {
    const Matrix& c = collapsed[k];
    QUARN_CHECK(c.rows() == d.blocks[k].tables.rows() && c.cols() == 4, "structure lanes: tables of another design");
    double* lines = lanes.lines.data() + k * kBlockLines;
    // Transposes the table: the coefficient of power v for group g lands at v·32 + g, so power 2
    // of group 5 is double 69 of its block. Lanes beyond the block's groups keep their zeros.
    for (Index g = 0; g < c.rows(); ++g)
      for (Index v = 0; v < 4; ++v) lines[v * kLine + g] = c(g, v);
  }
}

void span_product_rows_lanes(const LocalSpanDesign& d, const SpanProductLanes& lanes, double b0, Index start,
                             Index m, double* out) {
  const Index nb = static_cast<Index>(d.blocks.size());
  QUARN_CHECK(static_cast<Index>(lanes.lines.size()) == nb * kBlockLines && start >= 0 && m >= 0 &&
                  start + m <= d.n,
              "structure lanes: tables or rows of another design");
#if QUARN_LANES
  // The blocks' row arrays, on the stack for the usual block counts.
  constexpr Index kOnStack = 16;
  BlockRows stack[kOnStack];
  std::vector<BlockRows> heap(nb > kOnStack ? static_cast<std::size_t>(nb) : 0);
  BlockRows* blocks = nb > kOnStack ? heap.data() : stack;
  for (Index a = 0; a < nb; ++a) {
    const LocalSpanBlock& b = d.blocks[static_cast<std::size_t>(a)];
    blocks[a] = {b.group.data(), b.offsets.data(), lanes.lines.data() + a * kBlockLines};
  }
  const bool wide = lanes.wide;
  if (lanes.horner) {
    // Both choices are made once per call, so the row loop carries no branch on them.
    wide ? rows_lanes<true, true>(blocks, nb, b0, start, m, out)
         : rows_lanes<true, false>(blocks, nb, b0, start, m, out);
  } else {
    wide ? rows_lanes<false, true>(blocks, nb, b0, start, m, out)
         : rows_lanes<false, false>(blocks, nb, b0, start, m, out);
  }
#else
  QUARN_CHECK(false, "structure lanes: not built for this CPU");
#endif
}

}  // namespace quarn
