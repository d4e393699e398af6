// Eight doubles as one value of the compiler's vector extension, for the
// criterion pass's kernels (one AVX-512 register, two AVX ones, four SSE2
// ones), with the few helpers they share.  Loads and stores go through
// memcpy, so no alignment is assumed, and vectors cross the helpers by
// reference: passed by value, their calling convention would depend on the
// instruction set of the calling copy.  Not a public header.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/types.hpp"

namespace quarn::envelope_detail {

typedef double Lanes8 __attribute__((vector_size(64)));

// kTailMask + t: zeros in the first 8 − t lanes, ones in the last t (a last
// partial group of a row read as its last eight entries, the ones already
// summed multiplied by zero).
alignas(64) inline constexpr double kTailMask[16] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
                                                     1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};

__attribute__((always_inline)) inline void load8(const double* p, Lanes8& out) { std::memcpy(&out, p, sizeof out); }

__attribute__((always_inline)) inline void add8(double* p, const Lanes8& x) {
  Lanes8 t;
  std::memcpy(&t, p, sizeof t);
  t += x;
  std::memcpy(p, &t, sizeof t);
}

// The lanes added in a fixed tree, so a sum never depends on the copy.
__attribute__((always_inline)) inline double sum8(const Lanes8& v) {
  return ((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7]));
}

// The first 64-byte boundary at or after p: a buffer allocated eight
// doubles longer than it needs holds its whole length from there.
inline double* first_cache_line(double* p) {
  constexpr std::uintptr_t kLine = 64;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  return p + ((kLine - at % kLine) % kLine) / sizeof(double);
}

}  // namespace quarn::envelope_detail
