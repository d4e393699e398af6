// The checksum that closes the byte buffer: a damaged buffer is refused as
// damaged before anything of it is read, a buffer without it (saved before
// it) still loads, and no single flipped bit of a saved model loads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "persist_test_support.hpp"

namespace quarn {
namespace {

using namespace testing_support;
using Bytes = std::vector<std::uint8_t>;

std::string hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

std::uint32_t trailer(const Bytes& b) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + b.size() - 4, 4);
  return v;
}

std::string mismatch(const Bytes& damaged) {
  const std::size_t n = damaged.size() - 4;
  return "FittedGam::deserialize: the model is damaged: its CRC-32C checksum " + hex32(trailer(damaged)) +
         " does not match " + hex32(crc32c(std::span(damaged.data(), n))) + ", that of the " + std::to_string(n) +
         " bytes before it";
}

TEST(ByteChecksum, DamageIsNamedBeforeAnythingIsRead) {
  const FittedGam m = model_of(persist_cases()[0]);
  const Bytes good = fitted_gam_serialize(m).value();
  ASSERT_TRUE(fitted_gam_deserialize(good).ok());

  Bytes flipped = good;
  flipped[100] ^= 0x10;
  Bytes length = good;  // the header's body length, which the checksum covers too
  length[9] ^= 0x04;
  Bytes cut(good.begin(), good.end() - 1);
  Bytes appended = good;
  appended.push_back(0);
  Bytes sum = good;
  sum.back() ^= 0x80;
  for (const Bytes* b : {&flipped, &length, &cut, &appended, &sum}) {
    const auto r = fitted_gam_deserialize(*b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), mismatch(*b));
  }

  Bytes stub(good.begin(), good.begin() + 20);
  EXPECT_EQ(fitted_gam_deserialize(stub).error().message(),
            "FittedGam::deserialize: the model is damaged: 20 bytes leave no room for its 4-byte checksum");
  // The version turned from 3 into 2 by one bit: the checksum is then
  // trailing bytes of a buffer without one.
  Bytes version = good;
  version[5] ^= 0x01;
  EXPECT_EQ(fitted_gam_deserialize(version).error().message(),
            "FittedGam::deserialize: 4 trailing bytes after the " + std::to_string(good.size() - 21) + "-byte body");
  // The same buffer without its checksum, as saved before it was added.
  const auto legacy = fitted_gam_deserialize(unsealed(good));
  ASSERT_TRUE(legacy.ok());
  EXPECT_TRUE(identical(legacy.value(), m));
  EXPECT_EQ(fitted_gam_serialize(legacy.value()).value(), good);
}

// A covariance large enough to be checked while it is copied out of the
// buffer, saved with damage in it (the checksum then matches): the loader
// refuses it with the words of the check on the model itself, for damage at
// the first and last entries, in the ragged last columns, on the diagonal
// and in between; the sound model loads bit for bit.
TEST(ByteChecksum, CovarianceCheckedWhileReadNamesTheDamage) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  const std::vector<PersistCase> cases = persist_cases();
  for (const char* name : {"mixed", "te_multi"}) {
    const auto found =
        std::find_if(cases.begin(), cases.end(), [&](const PersistCase& c) { return std::string(c.name) == name; });
    ASSERT_NE(found, cases.end());
    FittedGam sound = model_of(*found);
    const Index p = sound.vcov.rows();
    for (Index i = 0; i < p; ++i) {
      for (Index j = 0; j < p; ++j) sound.vcov(i, j) = i == j ? 2.0 : 0.5 / static_cast<double>(1 + std::abs(i - j));
    }
    ASSERT_GE(8 * p * p, 4096) << name << ": the covariance is read by the plain copy";
    const auto loaded = fitted_gam_deserialize(fitted_gam_serialize(sound).value());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_TRUE(identical(loaded.value(), sound));
    const std::vector<std::function<void(Matrix&)>> damages = {
        [](Matrix& v) { v(0, 1) *= 1.5; },
        [p](Matrix& v) { v(p - 1, p - 2) *= 1.5; },
        [p](Matrix& v) { v(p - 1, 0) = -v(p - 1, 0) - 1.0; },
        [p](Matrix& v) { v(3, p / 2) *= 1.0 + 1e-6; },
        [p, kInf](Matrix& v) { v(p / 2, p - 1) = v(p - 1, p / 2) = kInf; },
        [p, kNaN](Matrix& v) { v(p - 1, p - 1) = kNaN; },
        [kNaN](Matrix& v) { v(9, 2) = kNaN; },
        [](Matrix& v) { v(5, 5) = -v(5, 5) - 1.0; },
        // Unequal by rounding only: not bit for bit, so examined entry by
        // entry, and kept.
        [p](Matrix& v) { v(2, p - 1) = std::nextafter(v(2, p - 1), 1.0); },
    };
    for (std::size_t k = 0; k < damages.size(); ++k) {
      FittedGam m = sound;
      damages[k](m.vcov);
      const Status expected = check_loaded_model(m);
      ASSERT_EQ(expected.ok(), k + 1 == damages.size()) << name << " damage " << k;
      const auto r = fitted_gam_deserialize(fitted_gam_serialize(m).value());
      ASSERT_EQ(r.ok(), expected.ok()) << name << " damage " << k;
      if (r.ok()) {
        EXPECT_TRUE(identical(r.value(), m));
      } else {
        EXPECT_EQ(r.error().message(), "FittedGam::deserialize: " + expected.error().message())
            << name << " damage " << k;
      }
    }
  }
}

// A consistent model of every term kind, each bit of its buffer flipped in
// turn: every flip is refused, as damaged, or by the magic or the version
// that it changed.  CRC-32C detects every single-bit error, and a flip of
// the version field gives an unknown version or 2 (then the checksum is 4
// trailing bytes).
TEST(ByteChecksum, NoSingleBitFlipLoads) {
  for (const PersistCase& c : persist_cases()) {
    const Bytes good = fitted_gam_serialize(model_of(c)).value();
    const std::string damaged = "FittedGam::deserialize: the model is damaged: its CRC-32C checksum";
    std::size_t refused = 0;
    for (std::size_t at = 0; at < good.size(); ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        Bytes b = good;
        b[at] ^= static_cast<std::uint8_t>(1u << bit);
        const auto r = fitted_gam_deserialize(b);
        ASSERT_FALSE(r.ok()) << c.name << " byte " << at << " bit " << bit;
        const std::string& msg = r.error().message();
        const std::string expected_start = at < 5   ? "FittedGam::deserialize: bad magic"
                                           : at < 9 ? (at == 5 && bit == 0 ? "FittedGam::deserialize: 4 trailing bytes"
                                                                           : "FittedGam::deserialize: unsupported format_version")
                                                    : damaged;
        ASSERT_EQ(msg.rfind(expected_start, 0), 0u) << c.name << " byte " << at << " bit " << bit << ": " << msg;
        ++refused;
      }
    }
    EXPECT_EQ(refused, 8 * good.size()) << c.name;
  }
}

}  // namespace
}  // namespace quarn
