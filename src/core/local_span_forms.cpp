#include "core/local_span_forms.hpp"

#include <algorithm>
#include <cstring>

#include "core/fault.hpp"

// The per-row loop is compiled for AVX-512 and AVX2 besides the baseline
// instruction set, the copy for this CPU chosen at load (GCC on x86-64).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__)
#define QUARN_FORMS_LOOP __attribute__((target_clones("avx512f", "avx2", "default")))
#define QUARN_FORMS_YMM 1
#include <immintrin.h>
#else
#define QUARN_FORMS_LOOP
#define QUARN_FORMS_YMM 0
#endif

namespace quarn {

namespace {

constexpr Index kSpan = 4;
// Copies of c's per-group sums, row i adding into copy i mod kCopies: rows
// close to each other in one group then update different memory and do
// not wait on each other's stores.
constexpr Index kCopies = 4;

}  // namespace

// What the row kernel reads of each block and pair, and where c's sums go.
struct SpanRowForms::Kernel {
  Index blocks = 0;
  const std::int32_t* group[kSpanSystemBlocks] = {};
  const double* phi[kSpanSystemBlocks] = {};  // the offsets when every block has them, else the weights
  // Where not every block has offsets: a block's offsets where it has them
  // (no weights stored), else null.
  const double* offsets[kSpanSystemBlocks] = {};
  Index groups[kSpanSystemBlocks] = {};
  const SpanCell* diag[kSpanSystemBlocks] = {};  // the block's first group's cells
  // Per block a, groups_a rows of nb − a − 1 pointers: row g holds, for
  // b = a + 1 …, the cell (g, 0) of pair (a, b), so that a row's cell of
  // pair (a, b) is one load and one offset away.
  const SpanCell* const* row_cells[kSpanSystemBlocks] = {};
  double* sums[kSpanSystemBlocks] = {};
};

namespace {

using Kernel = SpanRowForms::Kernel;

// Four and eight doubles as values of the compiler's vector extension;
// loads and stores go through memcpy, so no alignment is assumed, and the
// vectors cross helpers by reference (by value, their calling convention
// would depend on the instruction set).
typedef double Lanes4 __attribute__((vector_size(32)));
typedef double Lanes8 __attribute__((vector_size(64)));

// The kernel's products and sums may be contracted into one rounding.  (Its
// per-row arrays are written for the blocks below nb before they are read;
// the compiler cannot see it when the count is not known.)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=fast")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

[[gnu::always_inline]] inline void load4(const double* p, Lanes4& v) { std::memcpy(&v, p, sizeof v); }
[[gnu::always_inline]] inline void load8(const double* p, Lanes8& v) { std::memcpy(&v, p, sizeof v); }

// A row's four weights, formed from its offset s as (1, s, s·s, s·s·s):
// with kPowers from phi (the offsets), else from `offsets` where not null;
// otherwise read.
template <bool kPowers>
[[gnu::always_inline]] inline void row_weights(const double* phi, const double* offsets, Index i, Lanes4& f) {
  if (kPowers || offsets != nullptr) {
    const double s = kPowers ? phi[i] : offsets[i];
    const double s2 = s * s;
    f = Lanes4{1.0, s, s2, s2 * s};
  } else {
    load4(phi + i * kSpan, f);
  }
}

// A row's view of one block for the products with its cells: with the
// cell F column-major (lanes 0-7 columns 0-1, lanes 8-15 columns 2-3),
// lo·w01 + hi·w23 holds in lane c of its first four F(c, 0)·φ₀ + F(c, 2)·φ₂
// and in lane c of its last four F(c, 1)·φ₁ + F(c, 3)·φ₃, so that Σ over
// its lanes ⊙ (ψ, ψ) is ψᵀ·F·φ.  With kPowers, φ = (1, s, s², s³):
// (lo + s²·hi) ⊙ (1, 1, 1, 1, s, s, s, s), w23 unused.
struct RowBlock {
  Lanes8 w01, w23;
  Lanes8 psi;  // (φ, φ)
  double s2;
  Index group;
};

template <bool kPowers>
[[gnu::always_inline]] inline void row_block(const double* phi, const double* offsets, const std::int32_t* group,
                                             Index i, RowBlock& out) {
  Lanes4 f;
  row_weights<kPowers>(phi, offsets, i, f);
  out.psi = __builtin_shufflevector(f, f, 0, 1, 2, 3, 0, 1, 2, 3);
  out.w01 = __builtin_shufflevector(f, f, 0, 0, 0, 0, 1, 1, 1, 1);
  if constexpr (kPowers) {
    out.s2 = f[2];
  } else {
    out.w23 = __builtin_shufflevector(f, f, 2, 2, 2, 2, 3, 3, 3, 3);
  }
  out.group = group[i];
}

template <bool kPowers>
[[gnu::always_inline]] inline void add_cell(const double* cell, const RowBlock& rb, Lanes8& acc) {
  Lanes8 lo, hi;
  load8(cell, lo);
  load8(cell + 8, hi);
  if constexpr (kPowers) {
    acc += (lo + hi * rb.s2) * rb.w01;
  } else {
    acc += lo * rb.w01 + hi * rb.w23;
  }
}

// The lanes added in a fixed tree.
[[gnu::always_inline]] inline double sum8(const Lanes8& v) {
  return ((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7]));
}

// c's terms of the rows first … first + count − 1 in a pass of their own,
// once their forms h are known: each row's v·h times its weights, added to
// copy i mod kCopies of its groups' sums.
template <bool kPowers>
[[gnu::always_inline]] inline void add_terms_apart(const Kernel& k, Index nb, Index first, Index count,
                                                   const double* v, const double* h, double& intercept_sum) {
  for (Index r = 0; r < count; ++r) {
    const Index i = first + r;
    const double w = v[i] * h[r];
    intercept_sum += w;
#pragma GCC unroll 16
    for (Index b = 0; b < nb; ++b) {
      Lanes4 f, s;
      row_weights<kPowers>(k.phi[b], k.offsets[b], i, f);
      double* to = k.sums[b] + kSpan * (k.groups[b] * (i & (kCopies - 1)) + k.group[b][i]);
      load4(to, s);
      s += w * f;
      std::memcpy(to, &s, sizeof s);
    }
  }
}

// h[r] for the rows first … first + count − 1, and with v the rows' terms
// of c.  A row's form is A₀₀ plus the sum of the lanes of
// Σ_a (its diagonal cell's and its pairs' (a, b > a) products, b in order)
// ⊙ (φ_a, φ_a), a in order: the same arithmetic wherever the row is.
// kBlocks > 0: that many blocks, known here, so that the loops over blocks
// unroll; 0: k.blocks.
template <bool kPowers, int kBlocks>
[[gnu::always_inline]] inline void form_rows(const Kernel& k, Index first, Index count, double a00, const double* v,
                                             double* h, double& intercept_sum) {
  // At most kSpanSystemBlocks blocks (span_system_fits); restated so that the
  // compiler sees the arrays hold every block.
  const Index nb = kBlocks > 0 ? kBlocks : std::min(k.blocks, kSpanSystemBlocks);
  constexpr Index kRoom = kBlocks > 0 ? kBlocks : kSpanSystemBlocks;
  // Past six blocks the sweep over the rows waits on its tables (ten blocks
  // of 19 groups: 2.5 MB, more than the second-level cache holds): c's
  // terms are then added in a pass of their own, so that the sweep's
  // instructions stay few (measured 2.5 ms less at n = 1e5); with fewer
  // blocks they are added while the row's weights are in registers.
  constexpr bool kApart = kBlocks == 0 || kBlocks > 6;
  for (Index r = 0; r < count; ++r) {
    const Index i = first + r;
    RowBlock rb[kRoom];
#pragma GCC unroll 16
    for (Index a = 0; a < nb; ++a) row_block<kPowers>(k.phi[a], k.offsets[a], k.group[a], i, rb[a]);
    Lanes8 total = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
#pragma GCC unroll 16
    for (Index a = 0; a < nb; ++a) {
      const SpanCell* const* cells = k.row_cells[a] + rb[a].group * (nb - a - 1);
      const double* dc = k.diag[a][2 * rb[a].group].v;
      Lanes8 acc;
      load8(dc + 16, acc);  // (2·u, 0): its lanes ⊙ (φ, φ) sum to 2·uᵀφ
      add_cell<kPowers>(dc, rb[a], acc);
#pragma GCC unroll 16
      for (Index b = a + 1; b < nb; ++b)
        add_cell<kPowers>(cells[b - a - 1][rb[b].group].v, rb[b], acc);
      total += acc * rb[a].psi;
    }
    h[r] = a00 + sum8(total);
    if (kApart || v == nullptr) continue;
    const double w = v[i] * h[r];
    intercept_sum += w;
#pragma GCC unroll 16
    for (Index b = 0; b < nb; ++b) {
      double* to = k.sums[b] + kSpan * rb[b].group;  // copy 0: the row's work keeps updates apart
      Lanes4 s;
      load4(to, s);
      s += w * __builtin_shufflevector(rb[b].psi, rb[b].psi, 0, 1, 2, 3);
      std::memcpy(to, &s, sizeof s);
    }
  }
  if (kApart && v != nullptr) add_terms_apart<kPowers>(k, nb, first, count, v, h, intercept_sum);
}

// The loop for the design's number of blocks: unrolled up to ten blocks.
template <bool kPowers>
[[gnu::always_inline]] inline void form_rows_dispatch(const Kernel& k, Index first, Index count, double a00,
                                                      const double* v, double* h, double& intercept_sum) {
  switch (k.blocks) {
    case 1: return form_rows<kPowers, 1>(k, first, count, a00, v, h, intercept_sum);
    case 2: return form_rows<kPowers, 2>(k, first, count, a00, v, h, intercept_sum);
    case 3: return form_rows<kPowers, 3>(k, first, count, a00, v, h, intercept_sum);
    case 4: return form_rows<kPowers, 4>(k, first, count, a00, v, h, intercept_sum);
    case 5: return form_rows<kPowers, 5>(k, first, count, a00, v, h, intercept_sum);
    case 6: return form_rows<kPowers, 6>(k, first, count, a00, v, h, intercept_sum);
    case 7: return form_rows<kPowers, 7>(k, first, count, a00, v, h, intercept_sum);
    case 8: return form_rows<kPowers, 8>(k, first, count, a00, v, h, intercept_sum);
    case 9: return form_rows<kPowers, 9>(k, first, count, a00, v, h, intercept_sum);
    case 10: return form_rows<kPowers, 10>(k, first, count, a00, v, h, intercept_sum);
    default: return form_rows<kPowers, 0>(k, first, count, a00, v, h, intercept_sum);
  }
}

QUARN_FORMS_LOOP void form_rows_read(const Kernel& k, Index first, Index count, double a00, const double* v,
                                     double* h, double& intercept_sum) {
  form_rows_dispatch<false>(k, first, count, a00, v, h, intercept_sum);
}

QUARN_FORMS_LOOP void form_rows_powers(const Kernel& k, Index first, Index count, double a00, const double* v,
                                       double* h, double& intercept_sum) {
  form_rows_dispatch<true>(k, first, count, a00, v, h, intercept_sum);
}

#pragma GCC diagnostic pop
#pragma GCC pop_options

#if QUARN_FORMS_YMM
// form_rows_powers on AVX2 registers.  The compiler's AVX2 copy of
// form_rows keeps each row's eight-wide vectors on the stack and builds them
// a double at a time; here an eight-wide vector is a pair of registers,
// lanes 0-3 (where (1, 1, 1, 1) multiplies, so the product is left out) and
// lanes 4-7 (where s does).  The arithmetic is form_rows's without
// contraction, as in the compiler's AVX2 copy (AVX2 has no fused
// multiply-add): the same values.
__attribute__((target("avx2"), always_inline)) inline __m256d cell_low(const double* c, __m256d s2) {
  return _mm256_add_pd(_mm256_loadu_pd(c), _mm256_mul_pd(_mm256_loadu_pd(c + 8), s2));
}

__attribute__((target("avx2"), always_inline)) inline __m256d cell_high(const double* c, __m256d s2, __m256d s) {
  return _mm256_mul_pd(_mm256_add_pd(_mm256_loadu_pd(c + 4), _mm256_mul_pd(_mm256_loadu_pd(c + 12), s2)), s);
}

__attribute__((target("avx2"), always_inline)) inline void add_weighted(double* to, double w, __m256d f) {
  _mm256_storeu_pd(to, _mm256_add_pd(_mm256_loadu_pd(to), _mm256_mul_pd(_mm256_set1_pd(w), f)));
}

template <int kBlocks>
__attribute__((target("avx2"))) void form_rows_powers_ymm(const Kernel& k, Index first, Index count, double a00,
                                                          const double* v, double* h, double& intercept_sum) {
  constexpr bool kApart = kBlocks > 6;
  const __m256d one = _mm256_set1_pd(1.0);
  for (Index r = 0; r < count; ++r) {
    const Index i = first + r;
    __m256d f[kBlocks], s[kBlocks], s2[kBlocks];
    Index g[kBlocks];
#pragma GCC unroll 16
    for (Index a = 0; a < kBlocks; ++a) {
      const __m256d sa = _mm256_set1_pd(k.phi[a][i]);
      __m256d fa = _mm256_blend_pd(one, sa, 0xE);             // (1, s, s, s)
      fa = _mm256_mul_pd(fa, _mm256_blend_pd(one, sa, 0xC));  // (1, s, s·s, s·s)
      fa = _mm256_mul_pd(fa, _mm256_blend_pd(one, sa, 0x8));  // (1, s, s·s, s·s·s)
      f[a] = fa;
      s[a] = sa;
      s2[a] = _mm256_permute4x64_pd(fa, 0xAA);
      g[a] = k.group[a][i];
    }
    __m256d low = _mm256_setzero_pd();
    __m256d high = _mm256_setzero_pd();
#pragma GCC unroll 16
    for (Index a = 0; a < kBlocks; ++a) {
      const SpanCell* const* cells = k.row_cells[a] + g[a] * (kBlocks - a - 1);
      const double* dc = k.diag[a][2 * g[a]].v;
      __m256d acc_low = _mm256_add_pd(_mm256_loadu_pd(dc + 16), cell_low(dc, s2[a]));
      __m256d acc_high = _mm256_add_pd(_mm256_loadu_pd(dc + 20), cell_high(dc, s2[a], s[a]));
#pragma GCC unroll 16
      for (Index b = a + 1; b < kBlocks; ++b) {
        const double* c = cells[b - a - 1][g[b]].v;
        acc_low = _mm256_add_pd(acc_low, cell_low(c, s2[b]));
        acc_high = _mm256_add_pd(acc_high, cell_high(c, s2[b], s[b]));
      }
      low = _mm256_add_pd(low, _mm256_mul_pd(acc_low, f[a]));
      high = _mm256_add_pd(high, _mm256_mul_pd(acc_high, f[a]));
    }
    // sum8's tree: ((v0 + v4) + (v2 + v6)) + ((v1 + v5) + (v3 + v7)).
    const __m256d t = _mm256_add_pd(low, high);
    const __m128d t01 = _mm256_castpd256_pd128(t);
    const __m128d t23 = _mm256_extractf128_pd(t, 1);
    const __m128d pairs = _mm_add_pd(t01, t23);  // (t0 + t2, t1 + t3)
    h[r] = a00 + _mm_cvtsd_f64(_mm_add_sd(pairs, _mm_unpackhi_pd(pairs, pairs)));
    if (kApart || v == nullptr) continue;
    const double w = v[i] * h[r];
    intercept_sum += w;
#pragma GCC unroll 16
    for (Index b = 0; b < kBlocks; ++b) add_weighted(k.sums[b] + kSpan * g[b], w, f[b]);
  }
  if (kApart && v != nullptr) add_terms_apart<true>(k, kBlocks, first, count, v, h, intercept_sum);
}

// The AVX2 loop where the CPU has AVX2 but not AVX-512 (whose copy of
// form_rows the compiler builds well), for one to kSpanSystemBlocks blocks;
// false otherwise.
bool form_rows_powers_fast(const Kernel& k, Index first, Index count, double a00, const double* v, double* h,
                           double& intercept_sum) {
  static const bool ymm = __builtin_cpu_supports("avx2") && !__builtin_cpu_supports("avx512f");
  if (!ymm) return false;
  return dispatch_blocks<1, kSpanSystemBlocks>(k.blocks, [&]<int kBlocks>() {
    form_rows_powers_ymm<kBlocks>(k, first, count, a00, v, h, intercept_sum);
  });
}
#else
bool form_rows_powers_fast(const Kernel&, Index, Index, double, const double*, double*, double&) { return false; }
#endif

}  // namespace

SpanRowForms::SpanRowForms(const LocalSpanDesign& d, const Matrix& a) : d_(&d) {
  QUARN_CHECK(span_system_fits(d), "span row forms: not a design of blocks of four vectors");
  QUARN_CHECK(a.rows() == d.p && a.cols() == d.p, "span row forms: A is not p x p");
  const std::size_t nb = d.blocks.size();
  powers_ = true;
  for (const LocalSpanBlock& b : d.blocks) {
    QUARN_CHECK(b.width >= 1 && b.offset >= (d.intercept ? 1 : 0) && b.offset + b.width <= d.p &&
                    b.tables.rows() >= 1 && b.tables.cols() == kSpan * b.width &&
                    rows_fit(b, d.n),
                "span row forms: the structure's arrays do not match its design");
    powers_ = powers_ && b.has_powers();
  }
  a00_ = d.intercept ? a(0, 0) : 0.0;
  // A from its lower triangle; then per block U_b = T_b·A[blk b, ·], whose
  // column 0 holds u_b and whose columns of block c give F_bc against T_c.
  const Matrix full = a.selfadjointView<Eigen::Lower>();
  std::vector<Matrix> u(nb);
  for (std::size_t b = 0; b < nb; ++b) {
    const LocalSpanBlock& blk = d.blocks[b];
    u[b].noalias() = stacked_vectors(blk) * full.middleRows(blk.offset, blk.width);
  }
  const SpanCell zero{};
  diag_first_.clear();
  pair_first_.clear();
  Index groups = 0, cells = 0;
  for (std::size_t a = 0; a < nb; ++a) {
    diag_first_.push_back(groups);
    groups += d.blocks[a].tables.rows();
    for (std::size_t b = a + 1; b < nb; ++b) {
      pair_first_.push_back(cells);
      cells += d.blocks[a].tables.rows() * d.blocks[b].tables.rows();
    }
  }
  diag_.assign(static_cast<std::size_t>(2 * groups), zero);
  pairs_.assign(static_cast<std::size_t>(cells), zero);
  Eigen::Matrix<double, kSpan, kSpan> f;
  for (std::size_t b = 0; b < nb; ++b) {
    const LocalSpanBlock& blk = d.blocks[b];
    const auto tb = stacked_vectors(blk);
    for (Index g = 0; g < blk.tables.rows(); ++g) {
      f.noalias() = u[b].block(kSpan * g, blk.offset, kSpan, blk.width) * tb.middleRows(kSpan * g, kSpan).transpose();
      SpanCell* cell = &diag_[static_cast<std::size_t>(2 * (diag_first_[b] + g))];
      std::copy(f.data(), f.data() + 16, cell[0].v);  // column-major
      if (d.intercept)
        for (Index c = 0; c < kSpan; ++c) cell[1].v[c] = 2.0 * u[b](kSpan * g + c, 0);
    }
  }
  std::size_t k = 0;
  Matrix pair;
  for (std::size_t a = 0; a < nb; ++a) {
    const LocalSpanBlock& ba = d.blocks[a];
    for (std::size_t b = a + 1; b < nb; ++b, ++k) {
      const LocalSpanBlock& bb = d.blocks[b];
      const Index groups_b = bb.tables.rows();
      pair.noalias() = u[a].middleCols(bb.offset, bb.width) * stacked_vectors(bb).transpose();
      for (Index g = 0; g < ba.tables.rows(); ++g) {
        for (Index h = 0; h < groups_b; ++h) {
          double* cell = pairs_[static_cast<std::size_t>(pair_first_[k] + g * groups_b + h)].v;
          for (Index dd = 0; dd < kSpan; ++dd)
            for (Index c = 0; c < kSpan; ++c) cell[dd * kSpan + c] = 2.0 * pair(kSpan * g + c, kSpan * h + dd);
        }
      }
    }
  }
  // The pointer rows of the kernel.
  row_cells_.clear();
  row_cells_first_.clear();
  for (std::size_t a = 0; a < nb; ++a) {
    row_cells_first_.push_back(static_cast<Index>(row_cells_.size()));
    for (Index g = 0; g < d.blocks[a].tables.rows(); ++g) {
      auto pair_of = static_cast<std::size_t>(
          span_pair_index(static_cast<Index>(nb), static_cast<Index>(a), static_cast<Index>(a + 1)));
      for (std::size_t b = a + 1; b < nb; ++b, ++pair_of)
        row_cells_.push_back(pairs_.data() + pair_first_[pair_of] + g * d.blocks[b].tables.rows());
    }
  }
  sums_.resize(nb);
  for (std::size_t b = 0; b < nb; ++b)
    sums_[b].assign(static_cast<std::size_t>(kCopies * kSpan * d.blocks[b].tables.rows()), 0.0);
}

void SpanRowForms::rows(Index first, Index count, const double* v, double* h) {
  QUARN_CHECK(first >= 0 && count >= 0 && first + count <= d_->n, "span row forms: rows outside the design");
  Kernel k;
  k.blocks = static_cast<Index>(d_->blocks.size());
  for (Index b = 0; b < k.blocks; ++b) {
    const LocalSpanBlock& blk = d_->blocks[static_cast<std::size_t>(b)];
    k.group[b] = blk.group.data();
    k.phi[b] = powers_ ? blk.offsets.data() : blk.weights.data();
    k.offsets[b] = !powers_ && blk.has_powers() ? blk.offsets.data() : nullptr;
    k.groups[b] = blk.tables.rows();
    k.diag[b] = diag_.data() + 2 * diag_first_[static_cast<std::size_t>(b)];
    k.sums[b] = sums_[static_cast<std::size_t>(b)].data();
  }
  for (Index b = 0; b < k.blocks; ++b)
    k.row_cells[b] = row_cells_.data() + row_cells_first_[static_cast<std::size_t>(b)];
  if (powers_) {
    if (!form_rows_powers_fast(k, first, count, a00_, v, h, intercept_sum_))
      form_rows_powers(k, first, count, a00_, v, h, intercept_sum_);
  } else {
    form_rows_read(k, first, count, a00_, v, h, intercept_sum_);
  }
}

void SpanRowForms::finish(Vector& c) const {
  c.setZero(d_->p);
  if (d_->intercept) c[0] = intercept_sum_;
  for (std::size_t b = 0; b < d_->blocks.size(); ++b) {
    const LocalSpanBlock& blk = d_->blocks[b];
    const Index size = kSpan * blk.tables.rows();
    Vector sums = Eigen::Map<const Vector>(sums_[b].data(), size);
    for (Index copy = 1; copy < kCopies; ++copy) sums += Eigen::Map<const Vector>(sums_[b].data() + copy * size, size);
    c.segment(blk.offset, blk.width).noalias() = stacked_vectors(blk).transpose() * sums;
  }
}

}  // namespace quarn
