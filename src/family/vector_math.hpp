// Elementwise exp and log over arrays, for the per-observation loops of the
// inner solve and the criterion (one exp and one log per observation per
// pass over X).
//
// On x86-64 with glibc they run on glibc's vector math library (libmvec),
// 8, 4 or 2 lanes at a time by what the CPU supports (AVX-512, AVX2, else
// SSE2), chosen once per process; elsewhere they loop over std::exp and
// std::log.  libmvec's results are within 4 ulp of the exact values (the
// scalar functions are within 1), so a result may differ from std::exp or
// std::log in its last bits, never more; special values follow the scalar
// functions: exp(±∞) = ∞ or 0, exp(NaN) = NaN, overflow to ∞ and underflow
// to 0; log(0) = −∞, log(x < 0) = NaN, log(∞) = ∞, log(NaN) = NaN.
//
// `out` may be `x` itself (in place); otherwise the two must not overlap.
#pragma once

#include "core/types.hpp"

// Array loops marked QUARN_ARRAY_LOOP (the families' link, deviance and
// working point over a block of observations, and other per-row loops of the
// inner solve and the criterion) are compiled for AVX-512 and AVX2 besides
// the baseline instruction set, and the copy for this CPU is chosen when the
// library is loaded (GCC on x86-64; one copy elsewhere).  The copies do the same operations in the same order (the
// build never contracts a product and a sum into one rounding), so they give
// the same values.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__)
#define QUARN_ARRAY_LOOP __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define QUARN_ARRAY_LOOP
#endif

namespace quarn {

void exp_n(const double* x, double* out, Index n);
void log_n(const double* x, double* out, Index n);

}  // namespace quarn
