// The thin-plate coordinate scale in both saved forms: models saved without
// it keep their exact bytes and text, models with it restore it bit for bit,
// and a damaged extension is refused with its reason.
#include <gtest/gtest.h>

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

// The "mixed" case: an additive model whose fifth term is a tp term.
FittedGam tp_model() { return model_of(persist_cases().back()); }

// Returns a reference into the model, so callers can read, change or reset the scale in place.
// std::get throws if the predictor is not additive or its fifth term is not a tp term, so a change
// to that case shows up at once.
std::optional<double>& tp_scale(FittedGam& m) {
  auto& a = std::get<AdditivePredictor>(m.predictor.value);
  return std::get<TpsPredictor>(a.term_predictors[4].value).coord_scale;
}

// A model as saved before tp terms carried a scale.
FittedGam legacy_model() {
  FittedGam m = tp_model();
  // An empty optional stands for a model without a scale; the rest of the model is the same as in
  // tp_model(), so the two saved forms can be compared directly.
  tp_scale(m).reset();
  return m;
}

// Overwrites 8 bytes in place, in the machine's own byte order, without resizing; at + 8 must lie
// within the buffer. memcpy is used because the fields are not aligned.
void put_u64(Bytes& b, std::size_t at, u64 v) { std::memcpy(b.data() + at, &v, 8); }
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
u64 body_length(const Bytes& b) {
  u64 v = 0;
  std::memcpy(&v, b.data() + 9, 8);
  return v;
}

// Tag 1 after the last field: u32 tag, u64 payload length 8 + 9, u64 count 1,
// the option byte 1 and the scale's bits: 29 bytes.
constexpr std::size_t kExtensionBytes = 4 + 8 + 8 + 1 + 8;

// Saves the same model with and without its scale and checks that the extension is a pure
// addition: the old layout stays as it was and the new bytes follow it.
TEST(TpsScaleBytes, LegacyModelHasNoExtensionAndNewOneEndsWithIt) {
  const FittedGam legacy = legacy_model();
  const Bytes saved = fitted_gam_serialize(legacy).value();
  const FittedGam back = fitted_gam_deserialize(saved).value();
  // The cast is there because tp_scale takes a non-const model; back is a const object and is just
  // read through the reference.
  EXPECT_FALSE(tp_scale(const_cast<FittedGam&>(back)).has_value());
  EXPECT_TRUE(identical(back, legacy));
  EXPECT_EQ(fitted_gam_serialize(back).value(), saved);

  // The layouts compared without their checksums.
  const Bytes old_bytes = unsealed(saved);
  FittedGam scaled = tp_model();
  ASSERT_TRUE(tp_scale(scaled).has_value());
  const Bytes new_bytes = unsealed(fitted_gam_serialize(scaled).value());
  // This must hold before the fields are read: it shows that 29 bytes follow the legacy layout, so
  // the copies below stay inside the buffer.
  ASSERT_EQ(new_bytes.size(), old_bytes.size() + kExtensionBytes);
  // Everything before the extension is the legacy body (the header's length aside).
  EXPECT_TRUE(std::equal(old_bytes.begin() + 17, old_bytes.end(), new_bytes.begin() + 17));
  // The extension starts where the legacy layout ends. Its fields are at offsets 0 (tag), 4
  // (payload length), 12 (count), 20 (option byte) and 21 (scale).
  const std::uint8_t* ext = new_bytes.data() + old_bytes.size();
  std::uint32_t tag = 0;
  u64 payload = 0, count = 0;
  double scale = 0.0;
  std::memcpy(&tag, ext, 4);
  std::memcpy(&payload, ext + 4, 8);
  std::memcpy(&count, ext + 12, 8);
  std::memcpy(&scale, ext + 21, 8);
  EXPECT_EQ(tag, 1u);
  // The payload length covers what follows it: count 8, option byte 1 and scale 8, together 17.
  // The tag and the length itself are not included.
  EXPECT_EQ(payload, 17u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(ext[20], 1);
  EXPECT_TRUE(same_bits(scale, *tp_scale(scaled)));
}

// One way to spoil the extension, with the exact message it must give. The edit gets its own copy
// of valid bytes, so rows do not affect one another.
struct ExtensionDamage {
  const char* name;
  std::function<void(Bytes&, std::size_t ext)> apply;  // ext: offset of the extension
  std::string message;
};

// Prefix for faults found while the bytes are being decoded. The bad scale values below decode
// without error and are refused by a later check of the model, so their messages lack the "binary
// decode failed" part.
std::string decode(const std::string& s) { return "FittedGam::deserialize: binary decode failed: " + s; }

TEST(TpsScaleBytes, DamagedExtensionsAreRefused) {
  const std::vector<ExtensionDamage> table = {
      {"unknown tag", [](Bytes& b, std::size_t ext) { put_u32(b, ext, 7); },
       decode("29 bytes left over after the last field, of an unknown extension tag 7")},
      {"short tail",
       [](Bytes& b, std::size_t ext) {
         // Five bytes hold the tag and one byte of the length, fewer than the 12 needed for both,
         // so no tag is named in the message.
         b.resize(ext + 5);
         // The body starts at offset 17, after the u64 length at offset 9. The length is brought
         // up to date so that the refusal comes from the tail and not from a length that disagrees
         // with the bytes.
         put_u64(b, 9, b.size() - 17);
       },
       decode("5 bytes left over after the last field")},
      {"payload beyond the body", [](Bytes& b, std::size_t ext) { put_u64(b, ext + 4, 18); },
       decode("io error: unexpected end of file")},
      {"payload length differs", [](Bytes& b, std::size_t ext) { put_u64(b, ext + 4, 16); },
       decode("thin-plate coordinate scales: payload of 16 bytes holds 17")},
      {"count differs", [](Bytes& b, std::size_t ext) { put_u64(b, ext + 12, 2); },
       decode("thin-plate coordinate scales: 2 listed for 1 tp terms")},
      {"option tag", [](Bytes& b, std::size_t ext) { b[ext + 20] = 2; },
       decode("tag for enum is not valid, found 2")},
      {"twice",
       [](Bytes& b, std::size_t ext) {
         // The extension is copied out first, because inserting a vector's own range into itself
         // is not allowed: growing it may move the elements being read.
         const Bytes copy(b.begin() + static_cast<std::ptrdiff_t>(ext), b.end());
         b.insert(b.end(), copy.begin(), copy.end());
         put_u64(b, 9, b.size() - 17);
       },
       decode("extension tag 1 given twice")},
      {"negative scale",
       [](Bytes& b, std::size_t ext) {
         // A well-formed double with a bad value: the layout decodes, and the check on the scale
         // itself must catch it.
         const double v = -2.0;
         std::memcpy(b.data() + ext + 21, &v, 8);
       },
       "FittedGam::deserialize: TpsPredictor: stored coord_scale -2 is not a positive finite number with a "
       "finite reciprocal"},
      {"zero scale",
       [](Bytes& b, std::size_t ext) {
         // Zero is finite but has no finite reciprocal, and it is not positive either.
         const double v = 0.0;
         std::memcpy(b.data() + ext + 21, &v, 8);
       },
       "FittedGam::deserialize: TpsPredictor: stored coord_scale 0 is not a positive finite number with a "
       "finite reciprocal"},
      {"subnormal scale",
       [](Bytes& b, std::size_t ext) {
         // The smallest positive double is itself finite and positive, so only the reciprocal test
         // refuses it. The message writes it without an exponent: 323 zeros after the point and
         // then the 5.
         const double v = 5e-324;  // 1/v overflows
         std::memcpy(b.data() + ext + 21, &v, 8);
       },
       "FittedGam::deserialize: TpsPredictor: stored coord_scale 0." + std::string(323, '0') +
           "5 is not a positive finite number with a finite reciprocal"},
  };
  // Edited in the form without a checksum, so that each edit reaches the decoder.
  const Bytes good = unsealed(fitted_gam_serialize(tp_model()).value());
  // The extension is the last thing in the bytes, so its start is found by counting 29 back from
  // the end.
  const std::size_t ext = good.size() - kExtensionBytes;
  for (const ExtensionDamage& d : table) {
    Bytes b = good;
    d.apply(b, ext);
    const auto r = fitted_gam_deserialize(b);
    ASSERT_FALSE(r.ok()) << d.name;
    EXPECT_EQ(r.error().message(), d.message) << d.name;
  }
}

// An absent entry in the list leaves that term's scale absent, so a model
// with some terms of each kind round-trips too.
TEST(TpsScaleBytes, AbsentEntriesRoundTrip) {
  using namespace term;
  const Matrix x = persist_covariates();
  // Two tp terms with a cr term between them: the extension lists scales for tp terms only, so the
  // second entry in the list belongs to term 2, not to term 1.
  Design d = build_additive_design({Tps{{0, 1}, 6}, Cr{2, 4}, Tps{{1, 2}, 5}}, x).value();
  FittedGam m = model_around(std::move(d.predictor), 3);
  auto& a = std::get<AdditivePredictor>(m.predictor.value);
  // With one scale left, the list is still written, and the first tp term's entry has to record
  // that it is absent.
  std::get<TpsPredictor>(a.term_predictors[0].value).coord_scale.reset();
  const Bytes bytes = fitted_gam_serialize(m).value();
  const FittedGam back = fitted_gam_deserialize(bytes).value();
  EXPECT_TRUE(identical(back, m));
  const auto& b = std::get<AdditivePredictor>(back.predictor.value);
  EXPECT_FALSE(std::get<TpsPredictor>(b.term_predictors[0].value).coord_scale.has_value());
  EXPECT_TRUE(std::get<TpsPredictor>(b.term_predictors[2].value).coord_scale.has_value());
  EXPECT_EQ(fitted_gam_serialize(back).value(), bytes);
}

// ---- JSON ---------------------------------------------------------------------------

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  // Changes the first match alone; a piece that is missing fails the check and leaves the text
  // unchanged.
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(TpsScaleJson, OptionalMemberAfterTheRotation) {
  const FittedGam legacy = legacy_model();
  const std::string old_text = fitted_gam_serialize_json(legacy).value();
  // A missing scale is left out of the text entirely, not written as null, which is what keeps the
  // older text unchanged.
  EXPECT_EQ(old_text.find("coord_scale"), std::string::npos);
  const FittedGam back = fitted_gam_deserialize_json(old_text).value();
  EXPECT_TRUE(identical(back, legacy));
  EXPECT_EQ(fitted_gam_serialize_json(back).value(), old_text);

  FittedGam scaled = tp_model();
  const std::string text = fitted_gam_serialize_json(scaled).value();
  std::string member = ",\"coord_scale\":";
  append_json_real(member, *tp_scale(scaled));
  // The brace directly after the number shows that the scale is the last member of its record.
  EXPECT_NE(text.find(member + "}"), std::string::npos);
  // Taking the member out gives back the older text exactly, so the scale is the one difference
  // between the two.
  EXPECT_EQ(replaced(text, member, ""), old_text);
}

TEST(TpsScaleJson, ArrayFormsAndRefusals) {
  FittedGam scaled = tp_model();
  const std::string text = fitted_gam_serialize_json(scaled).value();
  // The Tps record as an array of three (no scale) or four members.
  const auto open = text.find("\"Tps\":{");
  ASSERT_NE(open, std::string::npos);
  // The first }} after the scale closes the record and then the variant object around it; adding 1
  // puts close just past the record's own brace.
  const auto close = text.find("}}", text.find("\"coord_scale\"", open)) + 1;
  // The 6 skips "Tps": so that the record starts at its opening brace and can be replaced as a
  // whole.
  const std::string record = text.substr(open + 6, close - open - 6);
  auto member = [&](const char* key, const char* next) {
    // Skips the key, its two quotes and the colon, hence the length plus 3. The value then runs to
    // the comma before the next key or, for the last member, to the record's closing brace.
    const auto from = record.find(std::string("\"") + key + "\":") + std::strlen(key) + 3;
    const auto to = next == nullptr ? record.size() - 1 : record.find(std::string(",\"") + next + "\":");
    return record.substr(from, to - from);
  };
  const std::string cols = member("cols", "knots"), knots = member("knots", "v_rot"),
                    v_rot = member("v_rot", "coord_scale"), scale = member("coord_scale", nullptr);
  // The positions follow the order of the object form: cols, knots, v_rot and then the scale,
  // which may be left off the end.
  const std::string four = "[" + cols + "," + knots + "," + v_rot + "," + scale + "]";
  const std::string three = "[" + cols + "," + knots + "," + v_rot + "]";
  EXPECT_TRUE(identical(fitted_gam_deserialize_json(replaced(text, record, four)).value(), scaled));
  const FittedGam legacy = fitted_gam_deserialize_json(replaced(text, record, three)).value();
  // Three members give the same model as one saved without a scale, not one with a scale of zero
  // or NaN.
  EXPECT_TRUE(identical(legacy, legacy_model()));

  // A scale that is not a positive finite number is refused once parsed.
  for (const auto& [value, shown] : {std::pair<std::string, std::string>{"null", "NaN"}, {"-1.5", "-1.5"}}) {
    // A null is not the same as a missing member: it is read as NaN, as for other reals, and then
    // refused as a scale.
    const auto r = fitted_gam_deserialize_json(replaced(text, "\"coord_scale\":" + scale, "\"coord_scale\":" + value));
    ASSERT_FALSE(r.ok()) << value;
    EXPECT_EQ(r.error().message(), "FittedGam::deserialize_json: TpsPredictor: stored coord_scale " + shown +
                                       " is not a positive finite number with a finite reciprocal");
  }
  // Two scales in one record.
  const auto twice = fitted_gam_deserialize_json(
      replaced(text, "\"coord_scale\":" + scale, "\"coord_scale\":" + scale + ",\"coord_scale\":" + scale));
  ASSERT_FALSE(twice.ok());
  // Just the detail is searched for, because the line and column in the message depend on the
  // length of the text before the record.
  EXPECT_NE(twice.error().message().find("duplicate field `coord_scale`"), std::string::npos);
}

}  // namespace
}  // namespace quarn
