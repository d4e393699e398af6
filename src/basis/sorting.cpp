#include "basis/sorting.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

namespace quarn {
namespace {

constexpr int kDigitBits = 11;
constexpr int kPasses = 6;  // 6 x 11 bits cover the 64-bit key
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
constexpr std::size_t kRadixMin = 1024;  // below this a comparison sort is faster
constexpr u64 kSignBit = u64{1} << 63;

// Monotone map from finite doubles to unsigned integers: flip every bit of a
// negative value, only the sign bit of a non-negative one.
u64 to_key(double v) {
  const u64 b = std::bit_cast<u64>(v);
  return (b & kSignBit) ? ~b : (b | kSignBit);
}

double from_key(u64 key) { return std::bit_cast<double>((key & kSignBit) ? (key & ~kSignBit) : ~key); }

u64 load_key(const unsigned char* buf, std::size_t i) {
  u64 key;
  std::memcpy(&key, buf + i * sizeof(u64), sizeof(u64));
  return key;
}

void store_key(unsigned char* buf, std::size_t i, u64 key) {
  std::memcpy(buf + i * sizeof(u64), &key, sizeof(u64));
}

}  // namespace

Vector sorted_copy(ColumnRef x) {
  const std::size_t n = static_cast<std::size_t>(x.size());
  Vector out(x.size());  // uninitialised: every entry is written below
  if (n < kRadixMin) {
    // Adding +0.0 turns -0.0 into +0.0 and leaves every other finite value alone.
    for (std::size_t i = 0; i < n; ++i) out[static_cast<Index>(i)] = x[static_cast<Index>(i)] + 0.0;
    std::sort(out.data(), out.data() + n);
    return out;
  }
  // The keys ping-pong between `keys` and the storage of `out`, so the sort
  // needs one extra n-vector, not two.
  const std::unique_ptr<u64[]> keys(new u64[n]);  // uninitialised on purpose
  // Keys are moved through memcpy, which is how a double's storage may hold
  // the bits of an integer without breaking the aliasing rules.
  static_assert(sizeof(u64) == sizeof(double));
  unsigned char* bufs[2] = {reinterpret_cast<unsigned char*>(keys.get()),
                            reinterpret_cast<unsigned char*>(out.data())};
  std::vector<std::array<std::size_t, kBuckets>> counts(kPasses);
  for (auto& c : counts) c.fill(0);
  for (std::size_t i = 0; i < n; ++i) {
    const u64 key = to_key(x[static_cast<Index>(i)] + 0.0);
    keys[i] = key;
    for (int p = 0; p < kPasses; ++p) ++counts[p][(key >> (p * kDigitBits)) & (kBuckets - 1)];
  }
  int src = 0;
  for (int p = 0; p < kPasses; ++p) {
    auto& c = counts[p];
    // A digit shared by every key leaves the order unchanged: skip the pass.
    if (std::any_of(c.begin(), c.end(), [n](std::size_t v) { return v == n; })) continue;
    std::size_t start = 0;
    for (auto& v : c) {
      const std::size_t count = v;
      v = start;
      start += count;
    }
    const int shift = p * kDigitBits;
    const unsigned char* from = bufs[src];
    unsigned char* to = bufs[1 - src];
    for (std::size_t i = 0; i < n; ++i) {
      const u64 key = load_key(from, i);
      store_key(to, c[(key >> shift) & (kBuckets - 1)]++, key);
    }
    src = 1 - src;
  }
  // Decode in place (element by element, so reading a key and writing its
  // double through the same storage never overlap another element).
  const unsigned char* sorted_keys = bufs[src];
  for (std::size_t i = 0; i < n; ++i) out[static_cast<Index>(i)] = from_key(load_key(sorted_keys, i));
  return out;
}

}  // namespace quarn
