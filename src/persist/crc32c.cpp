// CRC-32C three ways.  Portable: "slicing by 8", table t[k][b] is the CRC of
// byte b followed by k zero bytes, so eight input bytes fold into the running
// value with eight independent look-ups.  x86-64: the SSE4.2 crc32
// instruction, eight bytes per instruction; its result feeds the next one
// after three cycles, so long buffers run as three independent streams over
// adjacent blocks whose values are joined at the end of each round.  With
// AVX-512 and VPCLMULQDQ: folding with carry-less products (below), which
// can also copy the bytes it reads, and compare a square matrix's entries
// with their mirrors as it copies them.
//
// Every way runs on the CRC register (the value before the final xor), so a
// checksum can be carried on from one piece of a buffer to the next.
#include "persist/crc32c.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "core/fault.hpp"
#include "persist/symmetry_block.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUARN_CRC32C_X86 1
#include <immintrin.h>
#endif

namespace quarn {
namespace {

static_assert(std::endian::native == std::endian::little, "the eight-byte step reads words in host order");

constexpr std::uint32_t kPolynomial = 0x82F63B78u;

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][b] = c;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFu];
  }
  return t;
}

constexpr Tables kTables = make_tables();

#ifdef QUARN_CRC32C_X86

// Bytes per stream and round of the three-stream loop.  Joining costs two
// shifts (eight table look-ups) per round, small beside 3·kBlock/8 crc32
// instructions; buffers shorter than one round run as a single stream.
constexpr std::size_t kBlock = 1024;

// The CRC register is linear over GF(2): feeding it kBlock zero bytes maps
// state s to M·s for a fixed 32×32 matrix M.  A matrix is stored as its 32
// columns, the images of the unit vectors.
using Gf2Matrix = std::array<std::uint32_t, 32>;

constexpr std::uint32_t gf2_apply(const Gf2Matrix& m, std::uint32_t v) {
  std::uint32_t r = 0;
  for (int i = 0; v != 0; ++i, v >>= 1) {
    if (v & 1u) r ^= m[static_cast<std::size_t>(i)];
  }
  return r;
}

constexpr Gf2Matrix gf2_square(const Gf2Matrix& m) {
  Gf2Matrix r{};
  for (std::size_t i = 0; i < 32; ++i) r[i] = gf2_apply(m, m[i]);
  return r;
}

// Shifting by kBlock zero bytes as four byte-indexed tables: shift(s) is the
// xor of table k at byte k of s.
using ShiftTables = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr ShiftTables make_shift_tables() {
  Gf2Matrix m{};  // one zero bit
  m[0] = kPolynomial;
  for (std::size_t i = 1; i < 32; ++i) m[i] = 1u << (i - 1);
  static_assert((kBlock & (kBlock - 1)) == 0, "kBlock is reached by squaring");
  for (std::size_t bits = 1; bits < 8 * kBlock; bits *= 2) m = gf2_square(m);
  ShiftTables t{};
  for (std::uint32_t k = 0; k < 4; ++k) {
    for (std::uint32_t b = 0; b < 256; ++b) t[k][b] = gf2_apply(m, b << (8 * k));
  }
  return t;
}

constexpr ShiftTables kShift = make_shift_tables();

std::uint32_t shift_block(std::uint32_t s) {
  return kShift[0][s & 0xFFu] ^ kShift[1][(s >> 8) & 0xFFu] ^ kShift[2][(s >> 16) & 0xFFu] ^ kShift[3][s >> 24];
}

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Register state in, register state out (no final xor).
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(std::uint32_t state, const std::uint8_t* p,
                                                             std::size_t n) {
  std::uint64_t crc = state;
  // The register after A‖B‖C is shift(shift(a) ^ b) ^ c, where a is the
  // register after A from the running state and b, c those after B and C
  // from zero.
  for (; n >= 3 * kBlock; n -= 3 * kBlock, p += 3 * kBlock) {
    std::uint64_t a = crc;
    std::uint64_t b = 0;
    std::uint64_t c = 0;
    for (std::size_t i = 0; i < kBlock; i += 8) {
      a = _mm_crc32_u64(a, load64(p + i));
      b = _mm_crc32_u64(b, load64(p + kBlock + i));
      c = _mm_crc32_u64(c, load64(p + 2 * kBlock + i));
    }
    crc = shift_block(shift_block(static_cast<std::uint32_t>(a)) ^ static_cast<std::uint32_t>(b)) ^
          static_cast<std::uint32_t>(c);
  }
  for (; n >= 8; n -= 8, p += 8) crc = _mm_crc32_u64(crc, load64(p));
  auto crc32 = static_cast<std::uint32_t>(crc);
  for (; n > 0; --n, ++p) crc32 = _mm_crc32_u8(crc32, *p);
  return crc32;
}

bool has_sse42() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return has;
}


// Folding with carry-less multiplication (AVX-512 VPCLMULQDQ), 256 bytes per
// round in four 64-byte accumulators of four 128-bit lanes each.
//
// A 128-bit lane holds sixteen message bytes, bit t of the lane being the
// message's t-th bit, the coefficient of x^(127 − t) within the block.  Its
// low and high halves are the polynomials x^64·L + H.  A block followed by D
// more bits of message is congruent, modulo the polynomial P, to
// L·(x^(64+D) mod P) + H·(x^D mod P) placed at the end of those D bits: two
// carry-less products of 64 by 32 bits, which fit one lane.  The carry-less
// product of two bit-reflected operands lands one bit low, so the constant
// for x^e is that of x^(e−1).  Folding keeps one lane that stands, modulo P,
// for everything read so far, and the register after it is that of the
// sixteen bytes of that lane read from a zero state, which the crc32
// instruction gives; it then carries on over the last bytes.

// x^e mod P as a reflected 32-bit value (bit j is the coefficient of
// x^(31 − j)), placed in the top half of a 64-bit multiplier.
constexpr std::uint64_t fold_constant(unsigned e) {
  std::uint32_t v = 0x80000000u;  // x^0
  for (unsigned i = 0; i < e; ++i) v = (v & 1u) ? (v >> 1) ^ kPolynomial : v >> 1;
  return static_cast<std::uint64_t>(v) << 32;
}

// The pair of multipliers (low half, high half) that moves a lane D bits on.
struct FoldPair {
  std::uint64_t low;
  std::uint64_t high;
};

constexpr FoldPair fold_by(unsigned bits) { return {fold_constant(bits + 64 - 1), fold_constant(bits - 1)}; }

constexpr FoldPair kFold2048 = fold_by(2048);  // one round of four accumulators
constexpr FoldPair kFold1792 = fold_by(1792);
constexpr FoldPair kFold1536 = fold_by(1536);
constexpr FoldPair kFold1280 = fold_by(1280);
constexpr FoldPair kFold1024 = fold_by(1024);
constexpr FoldPair kFold768 = fold_by(768);
constexpr FoldPair kFold512 = fold_by(512);
constexpr FoldPair kFold384 = fold_by(384);
constexpr FoldPair kFold256 = fold_by(256);
constexpr FoldPair kFold128 = fold_by(128);

// The shortest buffer the folding kernel takes: one round.
constexpr std::size_t kFoldMinimum = 256;

#define QUARN_VPCLMUL_TARGET __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.2")))

QUARN_VPCLMUL_TARGET __m512i broadcast(FoldPair k) {
  return _mm512_broadcast_i32x4(_mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low)));
}

// Every lane of acc moved on by the constants k, xor next.
QUARN_VPCLMUL_TARGET __m512i fold512(__m512i acc, __m512i k, __m512i next) {
  const __m512i lo = _mm512_clmulepi64_epi128(acc, k, 0x00);
  const __m512i hi = _mm512_clmulepi64_epi128(acc, k, 0x11);
  return _mm512_ternarylogic_epi64(lo, hi, next, 0x96);  // three-way xor
}

// The 128-bit steps, shared by the kernels on 512- and 256-bit registers.
#define QUARN_CLMUL128_TARGET __attribute__((target("pclmul,sse4.2")))

QUARN_CLMUL128_TARGET inline __m128i fold128(__m128i acc, FoldPair k, __m128i next) {
  const __m128i kk = _mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low));
  const __m128i lo = _mm_clmulepi64_si128(acc, kk, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(acc, kk, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// The progress callback of a copy and its stride.
struct Progress {
  std::size_t stride;
  CopyProgress call;
  void* context;
};

// When a kernel's rounds report progress: tick(at) before each round, with
// the bytes in place, and done(n) at the end.
class RoundClock {
 public:
  explicit RoundClock(const Progress* progress)
      : progress_(progress),
        stride_(progress != nullptr ? progress->stride : 0),
        due_(stride_ > 0 ? stride_ : std::numeric_limits<std::size_t>::max()) {}
  void tick(std::size_t at) {
    if (at < due_) return;
    progress_->call(progress_->context, at);
    due_ = (at / stride_ + 1) * stride_;
  }
  void done(std::size_t n) const {
    if (progress_ != nullptr && progress_->call != nullptr) progress_->call(progress_->context, n);
  }

 private:
  const Progress* progress_;
  std::size_t stride_;
  std::size_t due_;
};

// The register after a lane that stands for everything before byte `at`
// and the last n − at (< 16) bytes, copied to dst unless it is null.
QUARN_CLMUL128_TARGET __attribute__((always_inline)) inline std::uint32_t finish_lane(
    __m128i lane, const std::uint8_t* p, std::size_t n, std::size_t at, std::uint8_t* dst) {
  std::uint64_t crc = _mm_crc32_u64(0, static_cast<std::uint64_t>(_mm_cvtsi128_si64(lane)));
  crc = _mm_crc32_u64(crc, static_cast<std::uint64_t>(_mm_extract_epi64(lane, 1)));
  if (dst != nullptr && at < n) std::memcpy(dst + at, p + at, n - at);
  if (n - at >= 8) {
    crc = _mm_crc32_u64(crc, load64(p + at));
    at += 8;
  }
  auto crc32 = static_cast<std::uint32_t>(crc);
  for (; at < n; ++at) crc32 = _mm_crc32_u8(crc32, p[at]);
  return crc32;
}

// Sixty-four (or sixteen) bytes read from src + at, and written to dst + at
// when copying.
QUARN_VPCLMUL_TARGET __m512i take64(const std::uint8_t* src, std::uint8_t* dst, std::size_t at) {
  const __m512i v = _mm512_loadu_si512(src + at);
  if (dst != nullptr) _mm512_storeu_si512(dst + at, v);
  return v;
}

QUARN_CLMUL128_TARGET inline __m128i take16(const std::uint8_t* src, std::uint8_t* dst, std::size_t at) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at));
  if (dst != nullptr) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at), v);
  return v;
}

// The register after the rounds that left the accumulators a0..a3 and then
// the last n - at (< 256) bytes from p + at, copied to dst unless it is null.
// Inlined: wide registers passed to a call would leave their upper halves
// in use after the caller returns, slowing every SSE instruction after it.
QUARN_VPCLMUL_TARGET __attribute__((always_inline)) inline std::uint32_t fold_tail(
    __m512i a0, __m512i a1, __m512i a2, __m512i a3, const std::uint8_t* p, std::size_t n, std::size_t at,
    std::uint8_t* dst) {
  // Four accumulators into the last one, then whole 64-byte blocks.
  __m512i acc = fold512(a0, broadcast(kFold1536), fold512(a1, broadcast(kFold1024), fold512(a2, broadcast(kFold512), a3)));
  const __m512i k512 = broadcast(kFold512);
  for (; n - at >= 64; at += 64) acc = fold512(acc, k512, take64(p, dst, at));
  // Four lanes into the last one, then whole 16-byte blocks.
  __m128i lane = fold128(_mm512_extracti32x4_epi32(acc, 0), kFold384, _mm512_extracti32x4_epi32(acc, 3));
  lane = fold128(_mm512_extracti32x4_epi32(acc, 1), kFold256, lane);
  lane = fold128(_mm512_extracti32x4_epi32(acc, 2), kFold128, lane);
  for (; n - at >= 16; at += 16) lane = fold128(lane, kFold128, take16(p, dst, at));
  return finish_lane(lane, p, n, at, dst);
}

// The register after the n >= kFoldMinimum bytes at p from the register
// `state`, copying them to dst unless it is null, with progress reported
// between rounds (when given) and once at the end.
QUARN_VPCLMUL_TARGET std::uint32_t fold_run(std::uint32_t state, const std::uint8_t* p, std::size_t n,
                                            std::uint8_t* dst, const Progress* progress) {
  // The register enters as an xor onto the first four bytes.
  const __m512i init = _mm512_castsi128_si512(_mm_cvtsi32_si128(static_cast<int>(state)));
  __m512i a0 = _mm512_xor_si512(take64(p, dst, 0), init);
  __m512i a1 = take64(p, dst, 64);
  __m512i a2 = take64(p, dst, 128);
  __m512i a3 = take64(p, dst, 192);
  std::size_t at = 256;
  RoundClock clock(progress);
  const __m512i k2048 = broadcast(kFold2048);
  for (;; at += 256) {
    clock.tick(at);
    if (n - at < 256) break;
    a0 = fold512(a0, k2048, take64(p, dst, at));
    a1 = fold512(a1, k2048, take64(p, dst, at + 64));
    a2 = fold512(a2, k2048, take64(p, dst, at + 128));
    a3 = fold512(a3, k2048, take64(p, dst, at + 192));
  }
  const std::uint32_t crc = fold_tail(a0, a1, a2, a3, p, n, at, dst);
  clock.done(n);
  return crc;
}

// fold_run copying a square row-major matrix of doubles, dim >= 8 rows,
// whose 8 x 8 block pairs are compared as the copy goes: once a strip of
// eight rows (and kScanLag bytes more, so that no comparison reads bytes
// still on their way from the stores) is in place, each round is followed
// by the comparison of one block pair of that strip.  There are four
// rounds to a block pair, so the comparisons keep pace with the copy and
// run while it waits on memory.  *sound receives sound_covariance's verdict.
constexpr std::size_t kScanLag = 4096;

QUARN_VPCLMUL_TARGET std::uint32_t fold_square(std::uint32_t state, const std::uint8_t* p, double* out,
                                               std::size_t dim, bool* sound) {
  auto* dst = reinterpret_cast<std::uint8_t*>(out);
  const std::size_t n = 8 * dim * dim;
  const auto d = static_cast<Index>(dim);
  const __m512i init = _mm512_castsi128_si512(_mm_cvtsi32_si128(static_cast<int>(state)));
  __m512i a0 = _mm512_xor_si512(take64(p, dst, 0), init);
  __m512i a1 = take64(p, dst, 64);
  __m512i a2 = take64(p, dst, 128);
  __m512i a3 = take64(p, dst, 192);
  const __m512i k2048 = broadcast(kFold2048);
  const __m512i even = symmetry::even_columns();
  const __m512i odd = symmetry::odd_columns();
  symmetry::BlockScan blocks{_mm512_setzero_si512(), _mm512_setzero_si512()};
  const Index strips = d / 8;
  const std::size_t strip_bytes = 64 * dim;
  Index strip = 0;  // the strip whose block pairs are being compared
  Index block = 0;  // the next of them, 0 .. strip
  std::size_t ready = strip_bytes + kScanLag;
  std::size_t at = 256;
  for (; n - at >= 256; at += 256) {
    a0 = fold512(a0, k2048, take64(p, dst, at));
    a1 = fold512(a1, k2048, take64(p, dst, at + 64));
    a2 = fold512(a2, k2048, take64(p, dst, at + 128));
    a3 = fold512(a3, k2048, take64(p, dst, at + 192));
    if (at >= ready && strip < strips) {
      symmetry::compare_block(out, d, 8 * strip, 8 * block, even, odd, blocks);
      if (++block > strip) {
        block = 0;
        ++strip;
        ready += strip_bytes;
      }
    }
  }
  const std::uint32_t crc = fold_tail(a0, a1, a2, a3, p, n, at, dst);
  for (; strip < strips; ++strip, block = 0) {
    for (; block <= strip; ++block) symmetry::compare_block(out, d, 8 * strip, 8 * block, even, odd, blocks);
  }
  auto differ = static_cast<std::uint64_t>(_mm512_reduce_or_epi64(blocks.differ));
  auto top = static_cast<std::uint64_t>(_mm512_reduce_max_epu64(blocks.top));
  // The last dim mod 8 columns pair by pair.
  const auto* bits = reinterpret_cast<const std::uint64_t*>(out);
  for (std::size_t j = 8 * static_cast<std::size_t>(strips); j < dim; ++j) {
    for (std::size_t i = 0; i <= j; ++i) {
      const std::uint64_t upper = bits[i * dim + j];
      differ |= upper ^ bits[j * dim + i];
      top = std::max(top, upper & symmetry::kExponent);
    }
  }
  *sound = differ == 0 && top != symmetry::kExponent;
  return crc;
}

#undef QUARN_VPCLMUL_TARGET

// The same folding on 256-bit registers (AVX2 with VPCLMULQDQ, processors
// without AVX-512): eight 32-byte accumulators of two lanes each, so that a
// round is again 256 bytes and each lane moves on by 2048 bits.
#define QUARN_YMM_TARGET __attribute__((target("avx2,vpclmulqdq,pclmul,sse4.2")))

QUARN_YMM_TARGET inline __m256i broadcast256(FoldPair k) {
  return _mm256_broadcastsi128_si256(_mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low)));
}

QUARN_YMM_TARGET inline __m256i fold256(__m256i acc, __m256i k, __m256i next) {
  const __m256i lo = _mm256_clmulepi64_epi128(acc, k, 0x00);
  const __m256i hi = _mm256_clmulepi64_epi128(acc, k, 0x11);
  return _mm256_xor_si256(_mm256_xor_si256(lo, hi), next);
}

QUARN_YMM_TARGET inline __m256i take32(const std::uint8_t* src, std::uint8_t* dst, std::size_t at) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + at));
  if (dst != nullptr) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + at), v);
  return v;
}

// fold_run on 256-bit registers.
QUARN_YMM_TARGET std::uint32_t fold_run_ymm(std::uint32_t state, const std::uint8_t* p, std::size_t n,
                                            std::uint8_t* dst, const Progress* progress) {
  const __m256i init = _mm256_inserti128_si256(_mm256_setzero_si256(), _mm_cvtsi32_si128(static_cast<int>(state)), 0);
  __m256i a0 = _mm256_xor_si256(take32(p, dst, 0), init);
  __m256i a1 = take32(p, dst, 32);
  __m256i a2 = take32(p, dst, 64);
  __m256i a3 = take32(p, dst, 96);
  __m256i a4 = take32(p, dst, 128);
  __m256i a5 = take32(p, dst, 160);
  __m256i a6 = take32(p, dst, 192);
  __m256i a7 = take32(p, dst, 224);
  std::size_t at = 256;
  RoundClock clock(progress);
  const __m256i k2048 = broadcast256(kFold2048);
  for (;; at += 256) {
    clock.tick(at);
    if (n - at < 256) break;
    a0 = fold256(a0, k2048, take32(p, dst, at));
    a1 = fold256(a1, k2048, take32(p, dst, at + 32));
    a2 = fold256(a2, k2048, take32(p, dst, at + 64));
    a3 = fold256(a3, k2048, take32(p, dst, at + 96));
    a4 = fold256(a4, k2048, take32(p, dst, at + 128));
    a5 = fold256(a5, k2048, take32(p, dst, at + 160));
    a6 = fold256(a6, k2048, take32(p, dst, at + 192));
    a7 = fold256(a7, k2048, take32(p, dst, at + 224));
  }
  // Eight accumulators into the last one (accumulator k lies 32·(7 − k)
  // bytes before it), then whole 32-byte blocks.
  __m256i acc = fold256(a6, broadcast256(kFold256), a7);
  acc = fold256(a5, broadcast256(kFold512), acc);
  acc = fold256(a4, broadcast256(kFold768), acc);
  acc = fold256(a3, broadcast256(kFold1024), acc);
  acc = fold256(a2, broadcast256(kFold1280), acc);
  acc = fold256(a1, broadcast256(kFold1536), acc);
  acc = fold256(a0, broadcast256(kFold1792), acc);
  const __m256i k256 = broadcast256(kFold256);
  for (; n - at >= 32; at += 32) acc = fold256(acc, k256, take32(p, dst, at));
  // Two lanes into the last one, then whole 16-byte blocks.
  __m128i lane = fold128(_mm256_castsi256_si128(acc), kFold128, _mm256_extracti128_si256(acc, 1));
  for (; n - at >= 16; at += 16) lane = fold128(lane, kFold128, take16(p, dst, at));
  const std::uint32_t crc = finish_lane(lane, p, n, at, dst);
  clock.done(n);
  return crc;
}

#undef QUARN_YMM_TARGET
#undef QUARN_CLMUL128_TARGET

bool has_vpclmul_ymm() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("vpclmulqdq") != 0 &&
           __builtin_cpu_supports("pclmul") != 0 && __builtin_cpu_supports("sse4.2") != 0;
  }();
  return has;
}

bool has_vpclmul();

// The widest folding kernel this processor has (folds(n) must hold).
std::uint32_t fold_widest(std::uint32_t state, const std::uint8_t* p, std::size_t n, std::uint8_t* dst,
                          const Progress* progress) {
  if (has_vpclmul()) return fold_run(state, p, n, dst, progress);
  return fold_run_ymm(state, p, n, dst, progress);
}

bool has_vpclmul() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("vpclmulqdq") != 0 &&
           __builtin_cpu_supports("pclmul") != 0 && __builtin_cpu_supports("sse4.2") != 0;
  }();
  return has;
}

#endif  // QUARN_CRC32C_X86

// The register after n bytes from the register `state`, table-driven.
std::uint32_t portable_run(std::uint32_t state, const std::uint8_t* p, std::size_t n) {
  std::uint32_t crc = state;
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    word ^= crc;
    crc = kTables[7][word & 0xFFu] ^ kTables[6][(word >> 8) & 0xFFu] ^ kTables[5][(word >> 16) & 0xFFu] ^
          kTables[4][(word >> 24) & 0xFFu] ^ kTables[3][(word >> 32) & 0xFFu] ^ kTables[2][(word >> 40) & 0xFFu] ^
          kTables[1][(word >> 48) & 0xFFu] ^ kTables[0][word >> 56];
  }
  for (; n > 0; --n, ++p) crc = (crc >> 8) ^ kTables[0][(crc ^ *p) & 0xFFu];
  return crc;
}

std::uint32_t hardware_run(std::uint32_t state, const std::uint8_t* p, std::size_t n) {
#ifdef QUARN_CRC32C_X86
  if (has_sse42()) return crc32c_sse42(state, p, n);
#endif
  return portable_run(state, p, n);
}

bool folds(std::size_t n) {
#ifdef QUARN_CRC32C_X86
  return n >= kFoldMinimum && (has_vpclmul() || has_vpclmul_ymm());
#else
  (void)n;
  return false;
#endif
}

// The fastest way this processor has.
std::uint32_t best_run(std::uint32_t state, const std::uint8_t* p, std::size_t n) {
#ifdef QUARN_CRC32C_X86
  if (folds(n)) return fold_widest(state, p, n, nullptr, nullptr);
#endif
  return hardware_run(state, p, n);
}

constexpr std::uint32_t kAllOnes = 0xFFFFFFFFu;

}  // namespace

std::uint32_t crc32c_portable(std::span<const std::uint8_t> bytes) {
  return portable_run(kAllOnes, bytes.data(), bytes.size()) ^ kAllOnes;
}

bool crc32c_has_hardware() {
#ifdef QUARN_CRC32C_X86
  return has_sse42();
#else
  return false;
#endif
}

std::uint32_t crc32c_hardware(std::span<const std::uint8_t> bytes) {
  return hardware_run(kAllOnes, bytes.data(), bytes.size()) ^ kAllOnes;
}

bool crc32c_has_folding() {
#ifdef QUARN_CRC32C_X86
  return has_vpclmul() || has_vpclmul_ymm();
#else
  return false;
#endif
}

std::uint32_t crc32c_folding(std::span<const std::uint8_t> bytes) { return crc32c(bytes); }

bool crc32c_has_folding_ymm() {
#ifdef QUARN_CRC32C_X86
  return has_vpclmul_ymm();
#else
  return false;
#endif
}

std::uint32_t crc32c_folding_ymm(std::span<const std::uint8_t> bytes) {
#ifdef QUARN_CRC32C_X86
  if (bytes.size() >= kFoldMinimum && has_vpclmul_ymm())
    return fold_run_ymm(kAllOnes, bytes.data(), bytes.size(), nullptr, nullptr) ^ kAllOnes;
#endif
  return crc32c_hardware(bytes);
}

std::uint32_t crc32c(std::span<const std::uint8_t> bytes) { return crc32c_extend(0, bytes); }

std::uint32_t crc32c_extend(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  return best_run(crc ^ kAllOnes, bytes.data(), bytes.size()) ^ kAllOnes;
}

bool crc32c_has_square_copy() {
#if defined(QUARN_CRC32C_X86) && defined(QUARN_SYMMETRY_AVX512)
  return has_vpclmul();
#else
  return false;
#endif
}

CopiedSquare crc32c_copy_square(std::uint32_t crc, double* dst, std::span<const std::uint8_t> src, std::size_t dim) {
  QUARN_CHECK(dim >= 8 && src.size() / 8 / dim == dim && src.size() == 8 * dim * dim,
              "crc32c_copy_square: the source is not a square matrix of at least eight rows");
  QUARN_CHECK(crc32c_has_square_copy(), "crc32c_copy_square: called on a processor without the instructions");
#if defined(QUARN_CRC32C_X86) && defined(QUARN_SYMMETRY_AVX512)
  bool sound = false;
  const std::uint32_t state = fold_square(crc ^ kAllOnes, src.data(), dst, dim, &sound);
  return {state ^ kAllOnes, sound};
#else
  return {crc, false};
#endif
}

std::uint32_t crc32c_copy(std::uint32_t crc, std::uint8_t* dst, std::span<const std::uint8_t> src,
                          std::size_t stride, CopyProgress progress, void* context) {
  const std::uint8_t* p = src.data();
  const std::size_t n = src.size();
  std::uint32_t state = crc ^ kAllOnes;
#ifdef QUARN_CRC32C_X86
  if (folds(n)) {
    const Progress steps{progress != nullptr ? stride : 0, progress, context};
    return fold_widest(state, p, n, dst, progress != nullptr ? &steps : nullptr) ^ kAllOnes;
  }
#endif
  // A stride at a time, each piece read again from cache for its checksum.
  const std::size_t piece = progress != nullptr && stride > 0 ? stride : n;
  std::size_t at = 0;
  do {
    const std::size_t m = std::min(piece, n - at);
    if (m > 0) std::memcpy(dst + at, p + at, m);
    state = hardware_run(state, p + at, m);
    at += m;
    if (progress != nullptr) progress(context, at);
  } while (at < n);
  return state ^ kAllOnes;
}

}  // namespace quarn
