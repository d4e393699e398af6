#include "core/local_span_pass.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/fault.hpp"

// The per-row loops below are compiled for AVX-512 and AVX2 besides the
// baseline instruction set, the copy for this CPU chosen at load (GCC on
// x86-64).  The build never contracts a product and a sum into one rounding,
// so the copies give the same values.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__)
#define QUARN_SPAN_LOOP __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define QUARN_SPAN_LOOP
#endif

namespace quarn {
namespace {

// Vectors per group of the system's tables.
constexpr Index kSpan = 4;
// Per-group sums: Σ w·φφᵀ (4 × 4, row-major), Σ w·φ, Σ wz·φ, then Σ w and
// Σ wz (and two zeros): eight four-wide vectors.
constexpr Index kStride = 32;
constexpr Index kOuter = 0, kWPhi = 16, kZPhi = 20, kW = 24, kZ = 25;
// Copies of the sums, row i adding into copy i mod kReplicas: consecutive
// rows of one group then update different memory and do not wait on each
// other's stores.
constexpr Index kReplicas = 4;

// Four doubles as one value of the compiler's vector extension (one AVX
// register, two SSE2 ones); loads and stores go through memcpy, so no
// alignment is assumed.
typedef double Lanes4 __attribute__((vector_size(32)));

// (Vectors cross these helpers by reference: passed by value, their calling
// convention would depend on the instruction set.)
inline void load4(const double* p, Lanes4& v) { std::memcpy(&v, p, sizeof v); }
inline void add4(double* p, const Lanes4& v) {
  Lanes4 t;
  load4(p, t);
  t += v;
  std::memcpy(p, &t, sizeof t);
}

// A row's four weights: read, or with kPowers formed from its offset s as
// (1, s, s·s, s·s·s), the very values the weights hold.
template <bool kPowers>
[[gnu::always_inline]] inline void row_weights(const double* phi, const double* offsets, Index i, Lanes4& f) {
  if constexpr (kPowers) {
    const double s = offsets[i];
    f = Lanes4{1.0, s, s * s, s * s * s};
  } else {
    load4(phi + i * kSpan, f);
  }
}

// Adds the rows [start, start + m) with weights w (and wz) into the sums.
// Each sum gets one product and one addition per row, as in the scalar
// form (the vector extension never fuses them).
template <bool kPowers>
[[gnu::always_inline]] inline void add_rows(const std::int32_t* group, const double* phi, const double* offsets,
                                            Index start, Index m, const double* w, const double* wz, Index groups,
                                            double* sums) {
  for (Index r = 0; r < m; ++r) {
    const Index i = start + r;
    double* t = sums + ((i & (kReplicas - 1)) * groups + group[i]) * kStride;
    Lanes4 f;
    row_weights<kPowers>(phi, offsets, i, f);
    const double wi = w[r];
    const Lanes4 v = wi * f;
    add4(t + kOuter, v[0] * f);
    add4(t + kOuter + 4, v[1] * f);
    add4(t + kOuter + 8, v[2] * f);
    add4(t + kOuter + 12, v[3] * f);
    const double zi = wz != nullptr ? wz[r] : 0.0;
    add4(t + kZPhi, zi * f);
    // With powers φ₀ = 1, so Σ w·φ, Σ w and Σ wz are the first row of the
    // outer sums, its first entry and the first of Σ wz·φ, bit for bit
    // (w·1 = w): span_system_finish reads them there.
    if constexpr (!kPowers) {
      add4(t + kWPhi, v);
      const Lanes4 totals = {wi, zi, 0.0, 0.0};
      add4(t + kW, totals);
    }
  }
}

QUARN_SPAN_LOOP void add_rows_read(const std::int32_t* group, const double* phi, Index start, Index m,
                                   const double* w, const double* wz, Index groups, double* sums) {
  add_rows<false>(group, phi, nullptr, start, m, w, wz, groups, sums);
}

QUARN_SPAN_LOOP void add_rows_powers(const std::int32_t* group, const double* offsets, Index start, Index m,
                                     const double* w, const double* wz, Index groups, double* sums) {
  add_rows<true>(group, nullptr, offsets, start, m, w, wz, groups, sums);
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
}

void span_block_product(const LocalSpanDesign& d, const SpanProductTables& t, Index start, Index m, double* out) {
  QUARN_CHECK(start >= 0 && m >= 0 && start + m <= d.n, "local span product: rows outside the design");
  QUARN_CHECK(t.collapsed.size() == d.blocks.size(), "local span product: tables of another design");
  if (d.blocks.empty()) {
    std::fill(out, out + m, t.intercept);
    return;
  }
  for (std::size_t k = 0; k < d.blocks.size(); ++k) {
    const LocalSpanBlock& blk = d.blocks[k];
    const Matrix& c = t.collapsed[k];
    QUARN_CHECK(c.rows() == blk.tables.rows() && c.cols() == blk.span,
                "local span product: tables of another design");
    const bool first = k == 0;
    if (blk.span == 4) {
      if (blk.offsets.size() != 0) {
        product_rows4_powers(blk.group.data(), blk.offsets.data(), c.data(), start, m, t.intercept, first, out);
      } else {
        product_rows4_read(blk.group.data(), blk.weights.data(), c.data(), start, m, t.intercept, first, out);
      }
      continue;
    }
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

bool span_system_applies(const LocalSpanDesign& d) {
  return d.intercept && d.blocks.size() == 1 && d.blocks[0].span == kSpan;
}

void span_system_begin(const LocalSpanDesign& d, SpanSystemSums& sums) {
  QUARN_CHECK(span_system_applies(d), "local span system: not a design of one block of four vectors");
  sums.groups = d.blocks[0].tables.rows();
  sums.sums.setZero(kReplicas * sums.groups * kStride);
}

void span_system_add_block(const LocalSpanDesign& d, Index start, Index m, const double* w, const double* wz,
                           SpanSystemSums& sums) {
  QUARN_CHECK(span_system_applies(d) && sums.groups == d.blocks[0].tables.rows() &&
                  sums.sums.size() == kReplicas * sums.groups * kStride,
              "local span system: sums not begun for this design");
  QUARN_CHECK(start >= 0 && m >= 0 && start + m <= d.n, "local span system: rows outside the design");
  const LocalSpanBlock& blk = d.blocks[0];
  if (blk.offsets.size() != 0) {
    add_rows_powers(blk.group.data(), blk.offsets.data(), start, m, w, wz, sums.groups, sums.sums.data());
  } else {
    add_rows_read(blk.group.data(), blk.weights.data(), start, m, w, wz, sums.groups, sums.sums.data());
  }
}

void span_system_finish(const LocalSpanDesign& d, const SpanSystemSums& sums, const Matrix& s, Matrix& h, Vector* r) {
  QUARN_CHECK(span_system_applies(d) && sums.groups == d.blocks[0].tables.rows() &&
                  sums.sums.size() == kReplicas * sums.groups * kStride,
              "local span system: sums not begun for this design");
  QUARN_CHECK(s.rows() == d.p && s.cols() == d.p, "local span system: S is not p x p");
  const LocalSpanBlock& blk = d.blocks[0];
  const Index q = blk.width;
  const Index at = blk.offset;
  h.setZero(d.p, d.p);
  if (r != nullptr) r->setZero(d.p);
  Eigen::Matrix<double, kSpan, Eigen::Dynamic, Eigen::RowMajor> gt(kSpan, q);
  for (Index g = 0; g < sums.groups; ++g) {
    double total[kStride] = {};
    for (Index k = 0; k < kReplicas; ++k) {
      const double* t = sums.sums.data() + (k * sums.groups + g) * kStride;
      for (Index e = 0; e < kStride; ++e) total[e] += t[e];
    }
    if (blk.offsets.size() != 0) {
      for (Index c = 0; c < kSpan; ++c) total[kWPhi + c] = total[kOuter + c];
      total[kW] = total[kOuter];
      total[kZ] = total[kZPhi];
    }
    const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> tg(
        blk.tables.data() + g * blk.tables.cols(), kSpan, q);
    const Eigen::Map<const Eigen::Matrix<double, kSpan, kSpan, Eigen::RowMajor>> outer(total + kOuter);
    const Eigen::Map<const Eigen::Matrix<double, 1, kSpan>> wphi(total + kWPhi);
    gt.noalias() = outer * tg;
    h.block(at, at, q, q).noalias() += tg.transpose() * gt;
    h.block(0, at, 1, q).noalias() += wphi * tg;
    h(0, 0) += total[kW];
    if (r != nullptr) {
      const Eigen::Map<const Eigen::Matrix<double, kSpan, 1>> zphi(total + kZPhi);
      r->segment(at, q).noalias() += tg.transpose() * zphi;
      (*r)[0] += total[kZ];
    }
  }
  // The intercept row's mirror, the penalty, then the upper triangle a copy
  // of the lower one (as weighted_system leaves it).
  h.block(at, 0, q, 1) = h.block(0, at, 1, q).transpose();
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
