/*
 * Computes exp and log over whole arrays, through libmvec's vector routines when the build enables
 * them and through a scalar loop otherwise. In the vector build, exp_n and log_n call a pair of
 * kernels picked once per process from the CPU's features, and over_array feeds each kernel one
 * vector at a time. Input and output may be the same array, since each vector is loaded before its
 * results are stored; arrays that overlap at an offset are not covered by this.
 */
#include "family/vector_math.hpp"

#include <cmath>
#include <cstring>

// QUARN_HAVE_LIBMVEC: set by the build where it links libmvec.
#if defined(QUARN_HAVE_LIBMVEC) && defined(__x86_64__) && defined(__GLIBC__)
#define QUARN_LIBMVEC 1
#include <immintrin.h>
#endif

namespace quarn {

#if QUARN_LIBMVEC

// The vector variants of exp and log in glibc's vector function ABI (x86-64):
// b = SSE2 (2 lanes), d = AVX2 (4 lanes), e = AVX-512 (8 lanes).
extern "C" {
__m128d _ZGVbN2v_exp(__m128d);
__m128d _ZGVbN2v_log(__m128d);
}

#pragma GCC push_options
#pragma GCC target("avx2")
extern "C" {
__m256d _ZGVdN4v_exp(__m256d);
__m256d _ZGVdN4v_log(__m256d);
}
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
extern "C" {
__m512d _ZGVeN8v_exp(__m512d);
__m512d _ZGVeN8v_log(__m512d);
}
#pragma GCC pop_options

namespace {

using ArrayFn = void (*)(const double*, double*, Index);

// The lanes of the last, partial vector go through a padded copy, so every
// element takes the same vector path whatever its position.
template <int Lanes, class Step>
inline void over_array(const double* x, double* out, Index n, Step step) {
  Index i = 0;
  // With 4 lanes and n = 10, two full steps handle elements 0 to 7 and the tail runs on {x[8],
  // x[9], 1, 1}; n = 0 does nothing.
  for (; i + Lanes <= n; i += Lanes) step(x + i, out + i);
  if (i < n) {
    double in[Lanes] = {};
    double res[Lanes];
    // Padding with 1 keeps the spare lanes valid for both functions; a 0 would make log compute a
    // pole there.
    for (int l = 0; l < Lanes; ++l) in[l] = 1.0;
    std::memcpy(in, x + i, static_cast<std::size_t>(n - i) * sizeof(double));
    step(in, res);
    // Only the n − i real results are copied, so nothing is written past out[n − 1].
    std::memcpy(out + i, res, static_cast<std::size_t>(n - i) * sizeof(double));
  }
}

void exp_sse2(const double* x, double* out, Index n) {
  over_array<2>(x, out, n, [](const double* a, double* r) { _mm_storeu_pd(r, _ZGVbN2v_exp(_mm_loadu_pd(a))); });
}
void log_sse2(const double* x, double* out, Index n) {
  over_array<2>(x, out, n, [](const double* a, double* r) { _mm_storeu_pd(r, _ZGVbN2v_log(_mm_loadu_pd(a))); });
}

__attribute__((target("avx2"))) void exp_avx2(const double* x, double* out, Index n) {
  // The lambda repeats the target attribute because it does not inherit the enclosing function's.
  // Only pointers pass through over_array, which is compiled for the baseline target.
  over_array<4>(x, out, n, [](const double* a, double* r) __attribute__((target("avx2"))) {
    _mm256_storeu_pd(r, _ZGVdN4v_exp(_mm256_loadu_pd(a)));
  });
}
__attribute__((target("avx2"))) void log_avx2(const double* x, double* out, Index n) {
  over_array<4>(x, out, n, [](const double* a, double* r) __attribute__((target("avx2"))) {
    _mm256_storeu_pd(r, _ZGVdN4v_log(_mm256_loadu_pd(a)));
  });
}

__attribute__((target("avx512f"))) void exp_avx512(const double* x, double* out, Index n) {
  over_array<8>(x, out, n, [](const double* a, double* r) __attribute__((target("avx512f"))) {
    _mm512_storeu_pd(r, _ZGVeN8v_exp(_mm512_loadu_pd(a)));
  });
}
__attribute__((target("avx512f"))) void log_avx512(const double* x, double* out, Index n) {
  over_array<8>(x, out, n, [](const double* a, double* r) __attribute__((target("avx512f"))) {
    _mm512_storeu_pd(r, _ZGVeN8v_log(_mm512_loadu_pd(a)));
  });
}

struct Kernels {
  ArrayFn exp;
  ArrayFn log;
};

Kernels choose_kernels() {
  __builtin_cpu_init();
  // Widest first: a CPU with AVX-512F also reports AVX2, so the reverse order would never reach
  // the 8-lane kernels.
  if (__builtin_cpu_supports("avx512f")) return {exp_avx512, log_avx512};
  if (__builtin_cpu_supports("avx2")) return {exp_avx2, log_avx2};
  return {exp_sse2, log_sse2};
}

const Kernels& kernels() {
  static const Kernels chosen = choose_kernels();
  return chosen;
}

}  // namespace

void exp_n(const double* x, double* out, Index n) { kernels().exp(x, out, n); }
void log_n(const double* x, double* out, Index n) { kernels().log(x, out, n); }

#else

// Results here may differ from the vector build in the last bits.
void exp_n(const double* x, double* out, Index n) {
  for (Index i = 0; i < n; ++i) out[i] = std::exp(x[i]);
}
void log_n(const double* x, double* out, Index n) {
  for (Index i = 0; i < n; ++i) out[i] = std::log(x[i]);
}

#endif

}  // namespace quarn
