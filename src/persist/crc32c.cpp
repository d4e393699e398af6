// CRC-32C two ways.  Portable: "slicing by 8", table t[k][b] is the CRC of
// byte b followed by k zero bytes, so eight input bytes fold into the running
// value with eight independent look-ups.  x86-64: the SSE4.2 crc32
// instruction, eight bytes per instruction; its result feeds the next one
// after three cycles, so long buffers run as three independent streams over
// adjacent blocks whose values are joined at the end of each round.
#include "persist/crc32c.hpp"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUARN_CRC32C_X86 1
#include <nmmintrin.h>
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

__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(const std::uint8_t* p, std::size_t n) {
  std::uint64_t crc = 0xFFFFFFFFu;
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
  return crc32 ^ 0xFFFFFFFFu;
}

bool has_sse42() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return has;
}

#endif  // QUARN_CRC32C_X86

}  // namespace

std::uint32_t crc32c_portable(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    word ^= crc;
    crc = kTables[7][word & 0xFFu] ^ kTables[6][(word >> 8) & 0xFFu] ^ kTables[5][(word >> 16) & 0xFFu] ^
          kTables[4][(word >> 24) & 0xFFu] ^ kTables[3][(word >> 32) & 0xFFu] ^ kTables[2][(word >> 40) & 0xFFu] ^
          kTables[1][(word >> 48) & 0xFFu] ^ kTables[0][word >> 56];
  }
  for (; n > 0; --n, ++p) crc = (crc >> 8) ^ kTables[0][(crc ^ *p) & 0xFFu];
  return crc ^ 0xFFFFFFFFu;
}

bool crc32c_has_hardware() {
#ifdef QUARN_CRC32C_X86
  return has_sse42();
#else
  return false;
#endif
}

std::uint32_t crc32c_hardware(std::span<const std::uint8_t> bytes) {
#ifdef QUARN_CRC32C_X86
  if (has_sse42()) return crc32c_sse42(bytes.data(), bytes.size());
#endif
  return crc32c_portable(bytes);
}

std::uint32_t crc32c(std::span<const std::uint8_t> bytes) { return crc32c_hardware(bytes); }

}  // namespace quarn
