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

constexpr Index kLanes = 32;  // groups one line holds
constexpr Index kLine = kLanes;
constexpr Index kBlockLines = 4 * kLine;  // doubles per block

bool cpu_fits() {
#if QUARN_LANES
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

// Eight rows of X·B: per column, the intercept's entry plus each block's
// value, then the K × 8 sums written out by rows.
template <bool kWide>
void narrow_lanes(const std::int32_t* const* group, const double* const* offsets, Index nb, const double* lines,
                  const double* base, Index k, Index first, Index count, double* out, Index stride) {
  alignas(64) double cols[16 * 8];
  alignas(64) std::int32_t pad_group[8] = {};
  alignas(64) double pad_offsets[8] = {};
  for (Index r = 0; r < count; r += 8) {
    const Index i = first + r;
    const Index rows = std::min<Index>(8, count - r);
    for (Index j = 0; j < k; ++j) _mm512_store_pd(cols + 8 * j, _mm512_set1_pd(base[j]));
    for (Index a = 0; a < nb; ++a) {
      const std::int32_t* g = group[a] + i;
      const double* o = offsets[a] + i;
      if (rows < 8) {
        // The last rows through copies padded with group 0 and offset 0.
        std::copy_n(g, rows, pad_group);
        std::copy_n(o, rows, pad_offsets);
        g = pad_group;
        o = pad_offsets;
      }
      const __m512i index = widen(g);
      const __m512d s = _mm512_loadu_pd(o);
      const __m512d s2 = _mm512_mul_pd(s, s);
      const __m512d s3 = _mm512_mul_pd(s2, s);
      const double* block_lines = lines + a * k * kBlockLines;
      for (Index j = 0; j < k; ++j) {
        const double* l = block_lines + j * kBlockLines;
        const __m512d c0 = pick<kWide>(l, index);
        const __m512d c1 = pick<kWide>(l + kLine, index);
        const __m512d c2 = pick<kWide>(l + 2 * kLine, index);
        const __m512d c3 = pick<kWide>(l + 3 * kLine, index);
        const __m512d t = _mm512_add_pd(_mm512_add_pd(c0, _mm512_mul_pd(c1, s)),
                                        _mm512_add_pd(_mm512_mul_pd(c2, s2), _mm512_mul_pd(c3, s3)));
        _mm512_store_pd(cols + 8 * j, _mm512_add_pd(_mm512_load_pd(cols + 8 * j), t));
      }
    }
    for (Index q = 0; q < rows; ++q) {
      double* to = out + (r + q) * stride;
      for (Index j = 0; j < k; ++j) to[j] = cols[8 * j + q];
    }
  }
}

#pragma GCC pop_options
#endif

}  // namespace

void span_product_lanes(const LocalSpanDesign& d, const std::vector<Matrix>& collapsed, bool horner,
                        SpanProductLanes& lanes) {
  lanes.lines.clear();
  lanes.horner = horner;
  if (!cpu_fits() || d.blocks.empty() || collapsed.size() != d.blocks.size()) return;
  for (const LocalSpanBlock& b : d.blocks) {
    if (b.span != 4 || b.offsets.size() != d.n || b.tables.rows() > kLanes) return;
  }
  lanes.lines.assign(d.blocks.size() * kBlockLines, 0.0);
  for (std::size_t k = 0; k < d.blocks.size(); ++k) {
    const Matrix& c = collapsed[k];
    QUARN_CHECK(c.rows() == d.blocks[k].tables.rows() && c.cols() == 4, "structure lanes: tables of another design");
    double* lines = lanes.lines.data() + k * kBlockLines;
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
  bool wide = false;
  for (Index a = 0; a < nb; ++a) {
    const LocalSpanBlock& b = d.blocks[static_cast<std::size_t>(a)];
    blocks[a] = {b.group.data(), b.offsets.data(), lanes.lines.data() + a * kBlockLines};
    wide = wide || b.tables.rows() > 16;
  }
  if (lanes.horner) {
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

SpanNarrowLanes::SpanNarrowLanes(const LocalSpanDesign& d, const Matrix& b) : d_(&d), k_(b.cols()) {
  QUARN_CHECK(b.rows() == d.p, "structure lanes: B does not have p rows");
  const Index nb = static_cast<Index>(d.blocks.size());
  if (!cpu_fits() || nb == 0 || k_ < 1 || k_ > 16 || nb * k_ > 32) return;
  for (const LocalSpanBlock& blk : d.blocks) {
    if (blk.span != 4 || blk.offsets.size() != d.n || blk.tables.rows() > kLanes) return;
    wide_ = wide_ || blk.tables.rows() > 16;
  }
  base_.assign(static_cast<std::size_t>(k_), 0.0);
  if (d.intercept)
    for (Index j = 0; j < k_; ++j) base_[static_cast<std::size_t>(j)] = b(0, j);
  lines_.assign(static_cast<std::size_t>(nb * k_ * kBlockLines), 0.0);
  for (Index a = 0; a < nb; ++a) {
    const LocalSpanBlock& blk = d.blocks[static_cast<std::size_t>(a)];
    const Matrix c = stacked_vectors(blk) * b.middleRows(blk.offset, blk.width);  // (groups·4) × K
    for (Index j = 0; j < k_; ++j) {
      double* l = lines_.data() + (a * k_ + j) * kBlockLines;
      for (Index g = 0; g < blk.tables.rows(); ++g)
        for (Index v = 0; v < 4; ++v) l[v * kLine + g] = c(g * 4 + v, j);
    }
  }
}

void SpanNarrowLanes::rows(Index first, Index count, double* out, Index stride) const {
  QUARN_CHECK(applies() && first >= 0 && count >= 0 && first + count <= d_->n && stride >= k_,
              "structure lanes: rows outside the design, or lanes that do not apply");
#if QUARN_LANES
  const Index nb = static_cast<Index>(d_->blocks.size());  // at most 32: nb·K ≤ 32
  const std::int32_t* group[32];
  const double* offsets[32];
  for (Index a = 0; a < nb; ++a) {
    group[a] = d_->blocks[static_cast<std::size_t>(a)].group.data();
    offsets[a] = d_->blocks[static_cast<std::size_t>(a)].offsets.data();
  }
  wide_ ? narrow_lanes<true>(group, offsets, nb, lines_.data(), base_.data(), k_, first, count, out, stride)
        : narrow_lanes<false>(group, offsets, nb, lines_.data(), base_.data(), k_, first, count, out, stride);
#endif
}

}  // namespace quarn
