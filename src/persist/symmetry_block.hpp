// One 8 x 8 block pair of the covariance check on AVX-512 registers, shared
// by the check of a matrix in memory and the copy that checks a matrix as
// it reads it out of a saved model.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUARN_SYMMETRY_AVX512 1

#include <immintrin.h>

#include <cstdint>

#include "core/types.hpp"

namespace quarn::symmetry {

// The exponent field of a double: all ones exactly when it is not finite.
inline constexpr std::uint64_t kExponent = 0x7FF0000000000000ull;

// The registers a run of block comparisons keeps: the or of every entry's
// xor with its mirror, and the largest exponent field of the entries read
// above the diagonal (kExponent once one is not finite).
struct BlockScan {
  __m512i differ;
  __m512i top;
};

// Qword indices for the permutes of compare_block: within each 256-bit
// half, qwords 0-1 of one operand and then 0-1 of the other (even columns),
// or qwords 2-3 of each (odd columns).
__attribute__((target("avx512f"))) inline __m512i even_columns() { return _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0); }
__attribute__((target("avx512f"))) inline __m512i odd_columns() { return _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2); }

// The block L of rows jb.., columns ib.. (ib <= jb) of the row-major p x p
// matrix d, transposed in registers, against the block U of rows ib..,
// columns jb..; U's entries are also checked for finiteness.  The transpose
// starts from the loads: register k (and k + 4) holds columns 0-3 (4-7) of
// rows k and k + 4 of L in its two halves, and each half is then a 4 x 4
// transpose of 64-bit unpacks and two-source permutes, sixteen shuffles for
// 64 pairs.
__attribute__((target("avx512f"), always_inline)) inline void compare_block(const double* d, Index p, Index jb,
                                                                            Index ib, __m512i even, __m512i odd,
                                                                            BlockScan& scan) {
  const __m512i exponent = _mm512_set1_epi64(static_cast<long long>(kExponent));
  const double* strip = d + jb * p;
  __m512i x[8];
  for (int k = 0; k < 4; ++k) {
    const double* row = strip + k * p + ib;
    const double* below = row + 4 * p;
    x[k] = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row))),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(below)), 1);
    x[k + 4] =
        _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 4))),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(below + 4)), 1);
  }
  for (int h = 0; h < 2; ++h) {
    // Columns 4h .. 4h + 3 of L, each down all eight rows.
    const __m512i* q = x + 4 * h;
    const __m512i t0 = _mm512_unpacklo_epi64(q[0], q[1]);  // columns 0, 2 of rows 0, 1 (and 4, 5)
    const __m512i t1 = _mm512_unpackhi_epi64(q[0], q[1]);  // columns 1, 3
    const __m512i t2 = _mm512_unpacklo_epi64(q[2], q[3]);  // columns 0, 2 of rows 2, 3 (and 6, 7)
    const __m512i t3 = _mm512_unpackhi_epi64(q[2], q[3]);
    const __m512i column[4] = {_mm512_permutex2var_epi64(t0, even, t2), _mm512_permutex2var_epi64(t1, even, t3),
                               _mm512_permutex2var_epi64(t0, odd, t2), _mm512_permutex2var_epi64(t1, odd, t3)};
    for (int c = 0; c < 4; ++c) {
      const __m512i up = _mm512_loadu_si512(d + (ib + 4 * h + c) * p + jb);
      scan.differ = _mm512_ternarylogic_epi64(scan.differ, up, column[c], 0xF6);  // differ | (up ^ column)
      scan.top = _mm512_max_epu64(scan.top, _mm512_and_si512(up, exponent));
    }
  }
}

}  // namespace quarn::symmetry

#endif
