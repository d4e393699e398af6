#include "core/gram_kernels.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "core/fault.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#define QUARN_GRAM_X86 1
#include <immintrin.h>
// The AVX2 and AVX-512 sets are compiled through GCC's target pragmas; other
// compilers (the fuzzing build's clang) build the SSE2 set alone.
#if !defined(__clang__)
#define QUARN_GRAM_WIDE 1
#endif
#endif

// Each kernel set is the same source (gram_kernels_isa.inc) compiled for one
// instruction set in a namespace of its own; nothing else is compiled for
// those instruction sets, so no shared inline function can pick them up.
// Tile shapes: T accumulator rows by K vectors, within the vector registers
// (AVX-512: 24 of 32 registers for the sums, AVX2 and SSE2: 8 of 16).

namespace quarn::gram_kernels {
namespace {

// Memory to prefetch a few cache lines at a time: the next block of X while
// the kernels work on the current one from cache, so that reading X from
// memory overlaps the arithmetic instead of following it.  A prefetch never
// faults, so only the addresses' arithmetic needs care (integers, not
// pointers past the end).
struct Ahead {
  std::uintptr_t next = 0;
  std::uintptr_t end = 0;
  int per_row = 0;
  // `count` doubles at `at`, spread over `rows` calls of step().
  static Ahead over(const double* at, Index count, Index rows) {
    if (at == nullptr || count <= 0 || rows <= 0) return {};
    const auto first = reinterpret_cast<std::uintptr_t>(at) & ~std::uintptr_t{63};
    const auto last = reinterpret_cast<std::uintptr_t>(at + count);
    const auto lines = static_cast<Index>((last - first + 63) / 64);
    return {first, last, static_cast<int>((lines + rows - 1) / rows)};
  }
  void step() {
    for (int q = 0; q < per_row && next < end; ++q, next += 64)
      __builtin_prefetch(reinterpret_cast<const void*>(next), 0, 3);
  }
};

#if QUARN_GRAM_X86

namespace sse2 {
struct Isa {
  using V = __m128d;
  static constexpr int L = 2;
  static constexpr int T = 4;
  static constexpr int K = 2;
  static V load(const double* p) { return _mm_loadu_pd(p); }
  static V load_part(const double* p, int c) { return c >= 2 ? _mm_loadu_pd(p) : _mm_load_sd(p); }
  static void store(double* p, V v) { _mm_storeu_pd(p, v); }
  static V set1(double a) { return _mm_set1_pd(a); }
  static V mul(V a, V b) { return _mm_mul_pd(a, b); }
  static V fmadd(V a, V b, V c) { return _mm_add_pd(_mm_mul_pd(a, b), c); }
  static double hsum(V a) { return _mm_cvtsd_f64(_mm_add_sd(a, _mm_unpackhi_pd(a, a))); }
  // out[r] = hsum(c[r]) for the L rows, by the same additions.
  static void hsum_rows(const V* c, double* out) {
    _mm_storeu_pd(out, _mm_add_pd(_mm_unpacklo_pd(c[0], c[1]), _mm_unpackhi_pd(c[0], c[1])));
  }
};
#include "core/gram_kernels_isa.inc"
}  // namespace sse2

#if QUARN_GRAM_WIDE
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2 {
struct Isa {
  using V = __m256d;
  static constexpr int L = 4;
  static constexpr int T = 4;
  static constexpr int K = 2;
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static V load_part(const double* p, int c) {
    const __m256i lane = _mm256_set_epi64x(3, 2, 1, 0);
    return _mm256_maskload_pd(p, _mm256_cmpgt_epi64(_mm256_set1_epi64x(c), lane));
  }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V set1(double a) { return _mm256_set1_pd(a); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  static double hsum(V a) {
    const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(a), _mm256_extractf128_pd(a, 1));
    return _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
  }
  // out[r] = hsum(c[r]) for the L rows, by the same additions on the rows
  // side by side: the halves' sums of rows (0, 2) and (1, 3) in one vector
  // each, then their pairs' sums, which come out in row order.
  static void hsum_rows(const V* c, double* out) {
    const V h02 = _mm256_add_pd(_mm256_permute2f128_pd(c[0], c[2], 0x20), _mm256_permute2f128_pd(c[0], c[2], 0x31));
    const V h13 = _mm256_add_pd(_mm256_permute2f128_pd(c[1], c[3], 0x20), _mm256_permute2f128_pd(c[1], c[3], 0x31));
    _mm256_storeu_pd(out, _mm256_add_pd(_mm256_unpacklo_pd(h02, h13), _mm256_unpackhi_pd(h02, h13)));
  }
};
#include "core/gram_kernels_isa.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
// GCC 12 flags the deliberately undefined upper half inside its own
// _mm512_extractf64x4_pd as maybe-uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
namespace avx512 {
struct Isa {
  using V = __m512d;
  static constexpr int L = 8;
  static constexpr int T = 8;
  static constexpr int K = 3;
  static V load(const double* p) { return _mm512_loadu_pd(p); }
  static V load_part(const double* p, int c) {
    return _mm512_maskz_loadu_pd(static_cast<__mmask8>((1u << c) - 1u), p);
  }
  static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
  static V set1(double a) { return _mm512_set1_pd(a); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  static V fmadd(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
  static double hsum(V a) {
    const __m256d q = _mm256_add_pd(_mm512_castpd512_pd256(a), _mm512_extractf64x4_pd(a, 1));
    const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(q), _mm256_extractf128_pd(q, 1));
    return _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
  }
  // out[r] = hsum(c[r]) for the L rows, by the same additions on the rows
  // side by side: the halves' sums of two rows per vector (rows (0, 2),
  // (4, 6), (1, 3), (5, 7)), then the quarters' sums of four rows per
  // vector, then the pairs' sums, which come out in row order.
  static V halves(V a, V b) {
    return _mm512_add_pd(_mm512_shuffle_f64x2(a, b, _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm512_shuffle_f64x2(a, b, _MM_SHUFFLE(3, 2, 3, 2)));
  }
  static V quarters(V a, V b) {
    return _mm512_add_pd(_mm512_shuffle_f64x2(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_f64x2(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  static void hsum_rows(const V* c, double* out) {
    const V even = quarters(halves(c[0], c[2]), halves(c[4], c[6]));
    const V odd = quarters(halves(c[1], c[3]), halves(c[5], c[7]));
    _mm512_storeu_pd(out, _mm512_add_pd(_mm512_unpacklo_pd(even, odd), _mm512_unpackhi_pd(even, odd)));
  }
};
#include "core/gram_kernels_isa.inc"
}  // namespace avx512
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif  // QUARN_GRAM_WIDE

#else  // no x86 vector unit: the same code on one-lane "vectors"

namespace scalar {
struct Isa {
  using V = double;
  static constexpr int L = 1;
  static constexpr int T = 4;
  static constexpr int K = 2;
  static V load(const double* p) { return *p; }
  static V load_part(const double* p, int) { return *p; }
  static void store(double* p, V v) { *p = v; }
  static V set1(double a) { return a; }
  static V mul(V a, V b) { return a * b; }
  static V fmadd(V a, V b, V c) { return a * b + c; }
  static double hsum(V a) { return a; }
  static void hsum_rows(const V* c, double* out) { out[0] = c[0]; }
};
#include "core/gram_kernels_isa.inc"
}  // namespace scalar

#endif

struct KernelSet {
  Index lanes;
  void (*accumulate)(const double*, Index, Index, Index, const double*, const double*, double*, double*, double*,
                     const double*, Index);
  void (*product)(const double*, Index, Index, const double*, double*);
};

// The sets this CPU can run, widest first.
std::vector<KernelSet> supported() {
  std::vector<KernelSet> sets;
#if QUARN_GRAM_X86
#if QUARN_GRAM_WIDE
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) sets.push_back({avx512::Isa::L, avx512::accumulate, avx512::product});
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    sets.push_back({avx2::Isa::L, avx2::accumulate, avx2::product});
#endif
  sets.push_back({sse2::Isa::L, sse2::accumulate, sse2::product});
#else
  sets.push_back({scalar::Isa::L, scalar::accumulate, scalar::product});
#endif
  return sets;
}

const std::vector<KernelSet>& sets() {
  static const std::vector<KernelSet> all = supported();
  return all;
}

// The set a ScopedKernelSet holds on this thread, if any.
thread_local const KernelSet* scoped = nullptr;

const KernelSet& chosen() { return scoped != nullptr ? *scoped : sets().front(); }

}  // namespace

std::vector<Index> supported_lanes() {
  std::vector<Index> lanes;
  for (const KernelSet& set : sets()) lanes.push_back(set.lanes);
  return lanes;
}

ScopedKernelSet::ScopedKernelSet(Index lanes) : previous_(scoped) {
  const KernelSet* found = nullptr;
  for (const KernelSet& set : sets())
    if (set.lanes == lanes) found = &set;
  QUARN_CHECK(found != nullptr, "gram kernels: no kernel set of " + std::to_string(lanes) + " lanes on this CPU");
  scoped = found;
}

ScopedKernelSet::~ScopedKernelSet() { scoped = static_cast<const KernelSet*>(previous_); }

Index padded(Index p) {
  const Index l = chosen().lanes;
  return (p + l - 1) / l * l;
}

void accumulate(const double* x, Index m, Index p, Index avail, const double* w, const double* v, double* acc,
                double* racc, double* scratch, const double* ahead, Index ahead_count) {
  QUARN_CHECK(p <= kMaxColumns, "gram kernels: design wider than the kernels' limit");
  QUARN_CHECK(avail >= m * p, "gram kernels: block extends past the design");
  if (m > 0 && p > 0) chosen().accumulate(x, m, p, avail, w, v, acc, racc, scratch, ahead, ahead_count);
}

void product(const double* x, Index m, Index p, const double* b, double* out) {
  QUARN_CHECK(p <= kMaxColumns, "gram kernels: design wider than the kernels' limit");
  if (m <= 0) return;
  if (p == 0) {
    for (Index i = 0; i < m; ++i) out[i] = 0.0;
    return;
  }
  chosen().product(x, m, p, b, out);
}

}  // namespace quarn::gram_kernels
