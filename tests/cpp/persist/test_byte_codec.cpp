// The framed byte buffer: round trips of every predictor kind, the exact
// layout, and the refusals of damaged and hostile buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "persist_test_support.hpp"

namespace quarn {
namespace {

using namespace testing_support;
using Bytes = std::vector<std::uint8_t>;

class ByteRoundTrip : public ::testing::TestWithParam<PersistCase> {};

TEST_P(ByteRoundTrip, RestoresEveryFieldBitForBitAndRewritesTheSameBytes) {
  FittedGam m = model_of(GetParam());
  m.converged = false;  // a model that did not converge may hold NaN
  m.scale = std::numeric_limits<double>::quiet_NaN();
  m.edf_total = std::numeric_limits<double>::quiet_NaN();
  const Bytes bytes = fitted_gam_serialize(m).value();
  ASSERT_EQ(bytes.size(), 17 + fitted_gam_encoded_size(m) + 4);
  const FittedGam back = fitted_gam_deserialize(bytes).value();
  EXPECT_TRUE(identical(m, back));
  EXPECT_EQ(fitted_gam_serialize(back).value(), bytes);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, ByteRoundTrip, ::testing::ValuesIn(persist_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// CRC-32C check values: the nine digits, and three 32-byte buffers from the
// iSCSI specification's examples.
TEST(ByteLayout, Crc32cCheckValues) {
  const std::string digits = "123456789";
  EXPECT_EQ(crc32c(std::span(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size())), 0xE3069283u);
  Bytes zeros(32, 0x00), ones(32, 0xFF), ascending(32);
  for (std::size_t i = 0; i < 32; ++i) ascending[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(crc32c(zeros), 0x8A9136AAu);
  EXPECT_EQ(crc32c(ones), 0x62A8AB43u);
  EXPECT_EQ(crc32c(ascending), 0x46DD794Eu);
  EXPECT_EQ(crc32c(Bytes()), 0u);
  // Lengths around the eight-byte step agree with the byte-at-a-time form.
  for (std::size_t n = 0; n < 40; ++n) {
    Bytes b(ascending.begin(), ascending.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, 32)));
    b.resize(n, 0x5A);
    std::uint32_t c = 0xFFFFFFFFu;
    for (const std::uint8_t byte : b) {
      c ^= byte;
      for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    }
    EXPECT_EQ(crc32c(b), c ^ 0xFFFFFFFFu) << n;
  }
}

// The crc32 instruction path and the table path give the same value on
// random bytes: every length up to past a thousand (each tail length after
// the eight-byte steps), lengths on both sides of one and several rounds of
// the three-stream loop, and starts off eight-byte alignment.
TEST(ByteLayout, Crc32cHardwareAndPortableAgree) {
  if (!crc32c_has_hardware()) GTEST_SKIP() << "no crc32 instruction on this processor";
  std::mt19937_64 gen(7);
  Bytes random(3 * 1024 * 4 + 4096 + 64);
  for (auto& b : random) b = static_cast<std::uint8_t>(gen());
  const std::string digits = "123456789";
  EXPECT_EQ(crc32c_hardware(std::span(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size())),
            0xE3069283u);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 1100; ++n) lengths.push_back(n);
  for (const std::size_t round : {3 * 1024, 6 * 1024, 12 * 1024}) {
    for (std::size_t d = 0; d < 17; ++d) lengths.push_back(round - 8 + d);
  }
  lengths.push_back(random.size() - 8);
  for (const std::size_t offset : {0, 1, 3, 7}) {
    for (const std::size_t n : lengths) {
      const auto span = std::span<const std::uint8_t>(random.data() + offset, n);
      ASSERT_EQ(crc32c_hardware(span), crc32c_portable(span)) << "length " << n << ", offset " << offset;
    }
  }
  // One megabyte plus a ragged tail, as a very large saved model would be.
  Bytes big((1u << 20) + 13);
  for (auto& b : big) b = static_cast<std::uint8_t>(gen());
  EXPECT_EQ(crc32c_hardware(big), crc32c_portable(big));
}

// The folding kernels (carry-less products over 256-byte rounds, then 64-
// or 32-byte, 16- and 8-byte steps and single bytes), the widest this
// processor has and the one on 256-bit registers, against the table path
// and the bitwise definition: every length from 0 to past three rounds
// (each way the tail can end), lengths on both sides of several rounds,
// starts off every alignment up to a cache line, and a megabyte with a
// ragged tail.
TEST(ByteLayout, Crc32cFoldingAgrees) {
  if (!crc32c_has_folding()) GTEST_SKIP() << "no carry-less multiply on wide registers on this processor";
  const bool ymm = crc32c_has_folding_ymm();
  std::mt19937_64 gen(11);
  Bytes random(8192 + 128);
  for (auto& b : random) b = static_cast<std::uint8_t>(gen());
  const auto bitwise = [](std::span<const std::uint8_t> s) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (const std::uint8_t byte : s) {
      c ^= byte;
      for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
  };
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 1100; ++n) lengths.push_back(n);
  for (const std::size_t round : {2048, 4096, 8192}) {
    for (std::size_t d = 0; d < 80; ++d) lengths.push_back(round - 40 + d);
  }
  for (const std::size_t offset : {0, 1, 7, 8, 15, 31, 63}) {
    for (const std::size_t n : lengths) {
      const auto span = std::span<const std::uint8_t>(random.data() + offset, n);
      ASSERT_EQ(crc32c_folding(span), crc32c_portable(span)) << "length " << n << ", offset " << offset;
      if (ymm) ASSERT_EQ(crc32c_folding_ymm(span), crc32c_portable(span)) << "length " << n << ", offset " << offset;
    }
  }
  for (const std::size_t n : {std::size_t{256}, std::size_t{300}, std::size_t{1000}, std::size_t{4099}}) {
    const auto span = std::span<const std::uint8_t>(random.data() + 3, n);
    EXPECT_EQ(crc32c_folding(span), bitwise(span)) << n;
    if (ymm) EXPECT_EQ(crc32c_folding_ymm(span), bitwise(span)) << n;
  }
  Bytes big((1u << 20) + 13);
  for (auto& b : big) b = static_cast<std::uint8_t>(gen());
  EXPECT_EQ(crc32c_folding(big), crc32c_portable(big));
  if (ymm) EXPECT_EQ(crc32c_folding_ymm(big), crc32c_portable(big));
  EXPECT_EQ(crc32c(big), crc32c_portable(big));
}

// The checksum carried on over later bytes, and carried on while copying:
// for lengths on both sides of the folding kernel's 256-byte round and its
// 64- and 16-byte steps, split at every kind of point, extending the CRC of
// the first part over the second gives the CRC of the whole; a copy gives
// the same value, the same bytes, and reports its progress in counts that
// never decrease, past every multiple of its stride, ending at the length.
TEST(ByteLayout, Crc32cCarriesOnAcrossPiecesAndCopies) {
  std::mt19937_64 gen(13);
  Bytes random(20000 + 64);
  for (auto& b : random) b = static_cast<std::uint8_t>(gen());
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{9}, std::size_t{255}, std::size_t{256},
                              std::size_t{257}, std::size_t{320}, std::size_t{1000}, std::size_t{4096},
                              std::size_t{12345}, std::size_t{20000}}) {
    for (const std::size_t offset : {std::size_t{0}, std::size_t{5}}) {
      const auto whole = std::span<const std::uint8_t>(random.data() + offset, n);
      const std::uint32_t expected = crc32c_portable(whole);
      EXPECT_EQ(crc32c_extend(0, whole), expected) << n;
      for (const std::size_t cut : {std::size_t{0}, n / 3, n / 2 + 1, n}) {
        if (cut > n) continue;
        const std::uint32_t head = crc32c(whole.first(cut));
        ASSERT_EQ(crc32c_extend(head, whole.subspan(cut)), expected) << n << " cut at " << cut;
        for (const std::size_t stride : {std::size_t{0}, std::size_t{64}, std::size_t{1000}}) {
          Bytes copy(n - cut, 0xAB);
          std::vector<std::size_t> counts;
          const auto record = [](void* context, std::size_t copied) {
            static_cast<std::vector<std::size_t>*>(context)->push_back(copied);
          };
          const std::uint32_t copied = crc32c_copy(head, copy.data(), whole.subspan(cut), stride, record, &counts);
          ASSERT_EQ(copied, expected) << n << " cut at " << cut << " stride " << stride;
          ASSERT_TRUE(std::equal(copy.begin(), copy.end(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
          ASSERT_FALSE(counts.empty());
          EXPECT_EQ(counts.back(), n - cut);
          EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
          if (stride > 0) {
            for (std::size_t due = stride; due <= n - cut; due += stride) {
              EXPECT_TRUE(std::any_of(counts.begin(), counts.end(),
                                      [&](std::size_t c) { return c >= due && c < due + stride + 256; }))
                  << n << " cut at " << cut << " stride " << stride << ": nothing reported near " << due;
            }
          }
        }
      }
    }
  }
}

// A single cr smooth with 10 knots: a 1953-byte body behind the 17-byte
// header, then the 4-byte checksum of those 1970 bytes.
TEST(ByteLayout, WorkedSizeAndHeader) {
  FittedGam m = model_of(persist_cases()[0]);
  m.shape_params = Vector();
  const Bytes bytes = fitted_gam_serialize(m).value();
  ASSERT_EQ(bytes.size(), 1974u);
  const Bytes header = {0x51, 0x55, 0x41, 0x52, 0x4E, 0x03, 0x00, 0x00, 0x00,
                        0xA1, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 17), header);
  std::uint32_t trailer = 0;
  std::memcpy(&trailer, bytes.data() + 1970, 4);
  EXPECT_EQ(trailer, crc32c(std::span(bytes.data(), 1970)));
  // The first field: beta as {v = 1, length 10, count 10, data}.
  EXPECT_EQ(bytes[17], 1);
  u64 len = 0;
  std::memcpy(&len, bytes.data() + 18, 8);
  EXPECT_EQ(len, 10u);
  double first = 0.0;
  std::memcpy(&first, bytes.data() + 34, 8);
  EXPECT_TRUE(same_bits(first, m.beta[0]));
}

// ---- refusals ---------------------------------------------------------------------

// Offsets into the body of the single-cr model (shape_params empty).
constexpr std::size_t kConvergedAt = 17 + 97 + 25 + 25 + 8 + 8 + 25 + 8 + 8;
constexpr std::size_t kPredictorAt = kConvergedAt + 1 + 8;
constexpr std::size_t kLinkAt = kPredictorAt + 846 + 825;

// The buffer in the form without a checksum (as saved before it), so that
// each edit below reaches the frame tests and the decoder.
Bytes valid_buffer() {
  FittedGam m = model_of(persist_cases()[0]);
  m.shape_params = Vector();
  return unsealed(fitted_gam_serialize(m).value());
}

void put_u64(Bytes& b, std::size_t at, u64 v) { std::memcpy(b.data() + at, &v, 8); }
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

struct Damage {
  const char* name;
  std::function<Bytes()> make;
  std::string message;
};

std::string prefix(const std::string& s) { return "FittedGam::deserialize: " + s; }
std::string decode(const std::string& s) { return prefix("binary decode failed: " + s); }

std::vector<Damage> damages() {
  return {
      {"empty", [] { return Bytes(); }, prefix("buffer too short (0 < 17 header bytes)")},
      {"sixteen",
       [] {
         Bytes b = valid_buffer();
         b.resize(16);
         return b;
       },
       prefix("buffer too short (16 < 17 header bytes)")},
      {"header_only",
       [] {
         Bytes b = valid_buffer();
         b.resize(17);
         put_u64(b, 9, 0);
         return b;
       },
       decode("io error: unexpected end of file")},
      {"magic",
       [] {
         Bytes b = valid_buffer();
         b[0] = 'q';
         return b;
       },
       prefix("bad magic; expected [81, 85, 65, 82, 78], got [113, 85, 65, 82, 78]")},
      {"version1",
       [] {
         Bytes b = valid_buffer();
         put_u32(b, 5, 1);
         return b;
       },
       prefix("unsupported format_version=1 (this build expects 3, or 2 without a checksum). Re-serialize with a "
              "matching quarn release, or roll a migration.")},
      {"version4",
       [] {
         Bytes b = valid_buffer();
         put_u32(b, 5, 4);
         return b;
       },
       prefix("unsupported format_version=4 (this build expects 3, or 2 without a checksum). Re-serialize with a "
              "matching quarn release, or roll a migration.")},
      {"length_overflow",
       [] {
         Bytes b = valid_buffer();
         put_u64(b, 9, ~u64{0} - 16);
         return b;
       },
       prefix("length overflow")},
      {"length_just_fits",
       [] {
         Bytes b = valid_buffer();
         put_u64(b, 9, ~u64{0} - 17);
         return b;
       },
       prefix("truncated body (have 1953 bytes, header says 18446744073709551598 payload bytes follow the 17-byte "
              "header)")},
      {"last_byte_removed",
       [] {
         Bytes b = valid_buffer();
         b.pop_back();
         return b;
       },
       prefix("truncated body (have 1952 bytes, header says 1953 payload bytes follow the 17-byte header)")},
      {"trailing_bytes",
       [] {
         Bytes b = valid_buffer();
         b.insert(b.end(), {1, 2, 3});
         return b;
       },
       prefix("3 trailing bytes after the 1953-byte body")},
      {"body_left_over",
       [] {
         Bytes b = valid_buffer();
         b.insert(b.end(), {1, 2, 3});
         put_u64(b, 9, 1956);
         return b;
       },
       decode("3 bytes left over after the last field")},
      {"converged_2",
       [] {
         Bytes b = valid_buffer();
         b[kConvergedAt] = 2;
         return b;
       },
       decode("invalid u8 while decoding bool, expected 0 or 1, found 2")},
      {"predictor_8",
       [] {
         Bytes b = valid_buffer();
         put_u32(b, kPredictorAt, 8);
         return b;
       },
       decode("invalid value: integer `8`, expected variant index 0 <= i < 8")},
      {"link_4",
       [] {
         Bytes b = valid_buffer();
         put_u32(b, kLinkAt, 4);
         return b;
       },
       decode("invalid value: integer `4`, expected variant index 0 <= i < 4")},
      {"array_version_2",
       [] {
         Bytes b = valid_buffer();
         b[17] = 2;
         return b;
       },
       decode("unknown array version: 2")},
      {"length_differs_from_count",
       [] {
         Bytes b = valid_buffer();
         put_u64(b, 18, 11);
         return b;
       },
       decode("data and dimension must match in size")},
      {"matrix_dims_overflow",
       [] {
         Bytes b = valid_buffer();
         // vcov dims: rows = 2^32, columns = 2^32 (product beyond 64 bits).
         put_u64(b, kLinkAt - 825 + 1, u64{1} << 32);
         put_u64(b, kLinkAt - 825 + 9, u64{1} << 32);
         return b;
       },
       decode("data and dimension must match in size")},
      {"huge_count",
       [] {
         Bytes b = valid_buffer();
         put_u64(b, 26, u64{1} << 61);  // beta's element count
         return b;
       },
       decode("io error: unexpected end of file")},
      {"beta_one_short",
       [] {
         // A model whose beta does not fit its predictor: refused by the
         // consistency check, not left to fail in prediction.
         FittedGam m = model_of(persist_cases()[0]);
         m.beta = m.beta.head(9).eval();
         return fitted_gam_serialize(m).value();
       },
       prefix("the stored predictor builds 10 columns but beta has 9 coefficients")},
      {"vcov_not_square",
       [] {
         FittedGam m = model_of(persist_cases()[0]);
         m.vcov = m.vcov.leftCols(9).eval();
         return fitted_gam_serialize(m).value();
       },
       prefix("the stored vcov is 10 x 9 but beta has 10 coefficients")},
  };
}

class ByteRefusal : public ::testing::TestWithParam<Damage> {};

TEST_P(ByteRefusal, GivesTheExactMessage) {
  const auto r = fitted_gam_deserialize(GetParam().make());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::InvalidParameter);
  EXPECT_EQ(r.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Table, ByteRefusal, ::testing::ValuesIn(damages()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every prefix of a valid body, and every single-byte change of it, ends in
// an error value or a consistent model, never in a fault or a huge allocation.
// The one prefix that ends where the fields end (the tp term's scale
// extension cut off, and the header's length rewritten to match) is the
// model as saved without the scale.
TEST(ByteHostile, EveryTruncationAndByteFlipIsRefusedOrConsistent) {
  const FittedGam m = model_of(persist_cases().back());
  const Bytes good = unsealed(fitted_gam_serialize(m).value());
  FittedGam legacy = m;
  auto& terms = std::get<AdditivePredictor>(legacy.predictor.value).term_predictors;
  std::get<TpsPredictor>(terms[4].value).coord_scale.reset();
  const std::size_t fields_end = 17 + fitted_gam_encoded_size(legacy);
  ASSERT_LT(fields_end, good.size());
  for (std::size_t len = 17; len < good.size(); ++len) {
    Bytes b(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
    put_u64(b, 9, len - 17);
    const auto r = fitted_gam_deserialize(b);
    if (len == fields_end) {
      ASSERT_TRUE(r.ok());
      EXPECT_TRUE(identical(r.value(), legacy));
      continue;
    }
    ASSERT_FALSE(r.ok()) << len;
    EXPECT_EQ(r.error().message().rfind("FittedGam::deserialize: binary decode failed: ", 0), 0u) << len;
  }
  for (std::size_t at = 17; at < good.size(); at += 3) {
    for (const std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
      Bytes b = good;
      b[at] ^= flip;
      const auto r = fitted_gam_deserialize(b);
      if (r.ok()) EXPECT_TRUE(check_loaded_model(r.value()).ok());
    }
  }
}

// Additive predictors nested without bound: the decoder stops at its depth
// limit; a nesting within it is refused by the consistency check.
TEST(ByteHostile, NestedAdditivePredictors) {
  auto nested = [](unsigned levels) {
    Predictor p = ParametricPredictor{0};
    for (unsigned i = 0; i < levels; ++i) {
      AdditivePredictor a;
      a.term_predictors.push_back(std::move(p));
      a.cols_used.push_back({0});
      a.term_col_ranges.emplace_back(1, 2);
      p = std::move(a);
    }
    FittedGam m = model_around(ParametricPredictor{0}, 0);
    m.predictor = std::move(p);
    return fitted_gam_serialize(m).value();
  };
  const auto deep = fitted_gam_deserialize(nested(kMaxPredictorNesting + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), decode("additive predictors nested deeper than 64 levels"));
  const auto shallow = fitted_gam_deserialize(nested(2));
  ASSERT_FALSE(shallow.ok());
  EXPECT_EQ(shallow.error().message(), prefix("AdditivePredictor: term 0 is itself an additive predictor"));
}

// Consistency of the stored predictor: each broken invariant is named.
struct Breakage {
  const char* name;
  std::function<void(FittedGam&)> apply;
  std::string message;
};

TEST(ByteHostile, InconsistentPredictorsAreRefusedAtLoad) {
  const std::vector<Breakage> table = {
      {"cr centring", [](FittedGam& m) { std::get<CrPredictor>(m.predictor.value).centring.resize(10, 8); },
       "CrPredictor: stored centring is 10 x 8, expected 10 x 9"},
      {"cr knots order",
       [](FittedGam& m) { std::get<CrPredictor>(m.predictor.value).knots[3] = -1.0; },
       "CrPredictor: stored knots: CR spline knots must be strictly increasing"},
      {"column ranges",
       [](FittedGam& m) {
         m = model_of(persist_cases().back());
         std::get<AdditivePredictor>(m.predictor.value).term_col_ranges[1].first += 1;
       },
       "AdditivePredictor: term 1 has column range (6, 10), expected (5, 10)"},
      {"list lengths",
       [](FittedGam& m) {
         m = model_of(persist_cases().back());
         std::get<AdditivePredictor>(m.predictor.value).cols_used.pop_back();
       },
       "AdditivePredictor: stored lists hold 6 term predictors, 5 column lists and 6 column ranges"},
      {"tps rotation",
       [](FittedGam& m) {
         m = model_of(persist_cases()[7]);
         auto& a = std::get<AdditivePredictor>(m.predictor.value);
         std::get<TpsPredictor>(a.term_predictors[0].value).v_rot.resize(7, 6);
       },
       "TpsPredictor: stored v_rot is 7 x 6, expected 7 x 7"},
  };
  for (const Breakage& b : table) {
    FittedGam m = model_of(persist_cases()[0]);
    b.apply(m);
    const auto r = fitted_gam_deserialize(fitted_gam_serialize(m).value());
    ASSERT_FALSE(r.ok()) << b.name;
    EXPECT_EQ(r.error().message(), prefix(b.message)) << b.name;
  }
}

}  // namespace
}  // namespace quarn
