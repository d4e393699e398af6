// The JSON text: number text, round trips of every predictor kind, the
// reader's accepted variations, and its refusals with their exact texts and
// places.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "persist_test_support.hpp"

namespace quarn {
namespace {

using namespace testing_support;

// One table row drives both directions: the value must be written as exactly this text, and the
// text must read back as the same double.
struct RealText {
  double value;
  const char* text;
};

// Test names show the expected text, not the bytes of the record.
void PrintTo(const RealText& r, std::ostream* os) { *os << r.text; }

// The parameter is a single number, so each row becomes its own test, which writes the number
// alone first and then inside a whole model.
class JsonReal : public ::testing::TestWithParam<RealText> {};

TEST_P(JsonReal, WritesTheDocumentedTextAndReadsItBackExactly) {
  std::string s;
  // The writer appends to the string it is given, so s starts empty and then holds nothing but the
  // number.
  append_json_real(s, GetParam().value);
  EXPECT_EQ(s, GetParam().text);
  // Read back through the model reader: reml_value holds it.
  FittedGam m = model_of(persist_cases()[0]);
  m.reml_value = GetParam().value;
  const FittedGam back = fitted_gam_deserialize_json(fitted_gam_serialize_json(m).value()).value();
  // Bits are compared, not values, because -0.0 == 0.0 is true and a lost sign in the -0.0 row
  // would go unnoticed.
  EXPECT_TRUE(same_bits(back.reml_value, GetParam().value)) << s;
}

// The rows pin where the notation switches: 1e15 is still written out in full while 1e16 takes an
// exponent with a plus sign, and 1e-5 is written out while 1e-6 takes an exponent. Whole values
// keep ".0". The largest double, the smallest subnormal and 0.30000000000000004 need the shortest
// digits that still identify the double, up to 17 of them.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonReal,
    ::testing::Values(RealText{1.0, "1.0"}, RealText{0.1, "0.1"}, RealText{100.0, "100.0"},
                      RealText{1e16, "1e+16"}, RealText{1e15, "1000000000000000.0"}, RealText{1e-5, "0.00001"},
                      RealText{1e-6, "1e-6"}, RealText{-0.0, "-0.0"}, RealText{0.0, "0.0"},
                      RealText{1.5e-7, "1.5e-7"}, RealText{12345.678, "12345.678"},
                      RealText{0.000123, "0.000123"}, RealText{-2.5, "-2.5"},
                      RealText{std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
                      RealText{std::numeric_limits<double>::denorm_min(), "5e-324"},
                      RealText{0.30000000000000004, "0.30000000000000004"},
                      RealText{123456789012345680.0, "1.2345678901234568e+17"}));

// Runs once for each saved-model case, so a predictor kind added to persist_cases() is covered
// here without further edits.
class JsonRoundTrip : public ::testing::TestWithParam<PersistCase> {};

// Correctly rounded reading: every finite real of the model comes back with
// its bit pattern, so the text restores the model exactly.
TEST_P(JsonRoundTrip, RestoresEveryFieldBitForBit) {
  const FittedGam m = model_of(GetParam());
  const std::string text = fitted_gam_serialize_json(m).value();
  // The writer's form is compact, with no blank, newline or tab. The edits further down search for
  // exact substrings and rely on this.
  EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos);
  const FittedGam back = fitted_gam_deserialize_json(text).value();
  EXPECT_TRUE(identical(m, back));
  // Writing the restored model again must give the same text, so the form is stable as well as
  // readable.
  EXPECT_EQ(fitted_gam_serialize_json(back).value(), text);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, JsonRoundTrip, ::testing::ValuesIn(persist_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JsonNumbers, RandomBitPatternsReadBackExactly) {
  FittedGam m = model_of(persist_cases()[0]);
  // The fixed seed draws the same 3600 values on each run, so a failure can be reproduced.
  std::mt19937_64 gen(3);
  Matrix big(400, 9);
  for (Index i = 0; i < big.size(); ++i) {
    double v;
    // Random bits spread evenly over the exponents, so very large, very small and subnormal values
    // turn up. Patterns with all exponent bits set are infinities or NaN; they are drawn again
    // because they are written as null and could not come back bit for bit.
    do {
      const u64 bits = gen();
      std::memcpy(&v, &bits, sizeof v);
    } while (!std::isfinite(v));
    big.data()[i] = v;
  }
  // The centring of the single cr smooth (10 x 9) holds any finite values.
  Matrix& centring = std::get<CrPredictor>(m.predictor.value).centring;
  // The 400 rows are used as 40 blocks of 10, each the shape of the stored centring. centring
  // refers into m, so assigning to it changes the model that the next line saves.
  for (Index r = 0; r < 40; ++r) {
    centring = big.middleRows(r * 10, 10);
    const FittedGam back = fitted_gam_deserialize_json(fitted_gam_serialize_json(m).value()).value();
    ASSERT_TRUE(same_array(std::get<CrPredictor>(back.predictor.value).centring, centring)) << r;
  }
}

// Non-finite reals are written as null and read back as NaN (a model that
// did not converge may hold them).
TEST(JsonNumbers, NonFiniteRealsTravelAsNull) {
  // Three different non-finite values are placed: a NaN, a negative infinity and a positive
  // infinity. All of them come back as NaN, so the sign and the infinity are lost on the way.
  FittedGam m = model_of(persist_cases()[0]);
  m.converged = false;
  m.scale = std::numeric_limits<double>::quiet_NaN();
  m.reml_value = -std::numeric_limits<double>::infinity();
  m.beta[2] = std::numeric_limits<double>::infinity();
  const std::string text = fitted_gam_serialize_json(m).value();
  EXPECT_NE(text.find("\"scale\":null"), std::string::npos);
  const FittedGam back = fitted_gam_deserialize_json(text).value();
  EXPECT_TRUE(std::isnan(back.scale));
  EXPECT_TRUE(std::isnan(back.reml_value));
  EXPECT_TRUE(std::isnan(back.beta[2]));
  // The neighbour of the null must be unchanged, which shows that null fills exactly one place in
  // the coefficient list.
  EXPECT_TRUE(same_bits(back.beta[3], m.beta[3]));
}

// ---- accepted variations ------------------------------------------------------------

std::string base_text() {
  // The tests below edit this text by literal pieces such as "n":60, "scale":0.3 and "Logit", so
  // they depend on the first case holding those values.
  FittedGam m = model_of(persist_cases()[0]);
  return fitted_gam_serialize_json(m).value();
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  // Just the first match is changed. For a piece such as {"v":1,"dim":[10] that is the one in
  // beta, the first member of the text. A piece that is not found fails the check and leaves the
  // text as it was.
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The value text of a top-level member of the compact text.
std::string member(const std::string& text, const std::string& key) {
  // The first occurrence of the quoted key is taken, so the key must be present and must not
  // appear earlier inside a nested object.
  const std::string start = "\"" + key + "\":";
  const auto at = text.find(start);
  std::size_t i = at + start.size();
  // Depth counts the brackets opened inside the value, so the commas of [1,2] do not end it.
  // Brackets and commas are counted wherever they stand, so the value's strings must not contain
  // any.
  int depth = 0;
  const std::size_t from = i;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      // A closing bracket at depth 0 belongs to the object around the member. This is how the last
      // member ends, as no comma follows it.
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
  }
  return text.substr(from, i - from);
}

TEST(JsonAccepts, ReorderedSpacedExtendedAndArrayForms) {
  const std::string text = base_text();
  const FittedGam m = fitted_gam_deserialize_json(text).value();
  // The order matters: it is the order of positions in the array form, and the two members that
  // may be left out, shape_params and stats, come last at indices 13 and 14.
  const char* keys[] = {"beta", "rho", "lambda", "scale", "edf_total", "edf_per_term", "n", "n_iters",
                        "converged", "reml_value", "predictor", "vcov", "link_kind", "shape_params", "stats"};
  std::vector<std::string> values;
  for (const char* k : keys) values.push_back(member(text, k));

  std::string reversed = "{";
  // Members run from index 14 down to 0, with a comma after each one but the last, so the reader
  // must find them by key and not by place.
  for (int i = 14; i >= 0; --i) reversed += "\"" + std::string(keys[i]) + "\":" + values[i] + (i ? "," : "");
  reversed += "}";
  EXPECT_TRUE(identical(fitted_gam_deserialize_json(reversed).value(), m));

  std::string spaced;
  for (const char c : text) {
    spaced += c;
    // Newline, tab, space and carriage return are the four blanks JSON permits; they go in after
    // each separator and opening bracket.
    if (c == ',' || c == ':' || c == '{' || c == '[') spaced += "\n\t \r";
  }
  EXPECT_TRUE(identical(fitted_gam_deserialize_json(spaced).value(), m));

  // An unknown member is skipped whatever it holds. Its 201 nested arrays go well beyond the depth
  // of 128 at which a nested predictor is refused below, so skipped values do not count towards
  // that limit. The innermost string also carries an escape and a surrogate pair.
  std::string deep = "[";
  for (int i = 0; i < 200; ++i) deep += "[";
  deep += "{\"a\":[1,-2.5e3,true,null,\"x\\u00e9\\ud83d\\ude00\"]}";
  for (int i = 0; i < 201; ++i) deep += "]";
  // The model's own opening brace is dropped with substr(1), so the note becomes the first member
  // of the same object.
  const std::string noted = "{\"note\":" + deep + "," + text.substr(1);
  EXPECT_TRUE(identical(fitted_gam_deserialize_json(noted).value(), m));

  // In the array form the values stand without keys and are told apart by position alone.
  std::string array15 = "[";
  for (int i = 0; i < 15; ++i) array15 += values[i] + (i < 14 ? "," : "]");
  EXPECT_TRUE(identical(fitted_gam_deserialize_json(array15).value(), m));

  // Stopping after link_kind, index 12, leaves out shape_params and stats, which then take their
  // empty defaults.
  std::string array13 = "[";
  for (int i = 0; i < 13; ++i) array13 += values[i] + (i < 12 ? "," : "]");
  const FittedGam short_form = fitted_gam_deserialize_json(array13).value();
  EXPECT_EQ(short_form.shape_params.size(), 0);
  EXPECT_EQ(short_form.stats, FitStatsSnapshot{});

  // Optional members absent; the link's object form; a scale written as an integer.
  std::string trimmed = replaced(text, ",\"shape_params\":" + values[13], "");
  trimmed = replaced(trimmed, ",\"stats\":" + values[14], "");
  // A variant without content may be written as its bare name or as an object whose value is null.
  trimmed = replaced(trimmed, "\"link_kind\":\"Logit\"", "\"link_kind\":{\"Logit\":null}");
  trimmed = replaced(trimmed, "\"scale\":0.3", "\"scale\":3");
  const FittedGam t = fitted_gam_deserialize_json(trimmed).value();
  EXPECT_EQ(t.shape_params.size(), 0);
  EXPECT_EQ(t.stats, FitStatsSnapshot{});
  EXPECT_EQ(t.link_kind, LinkKind::Logit);
  EXPECT_EQ(t.scale, 3.0);
}

// ---- refusals -------------------------------------------------------------------------

struct JsonCase {
  // It becomes part of the test's name, so it must be unique in the table and use just letters,
  // digits and underscores.
  const char* name;
  std::string text;
  std::string error;  // the text after "parse failed at line L, column C: " without " at line L column C"
  u64 line;
  // Counts the bytes read on the line, so it is 0 for empty text and otherwise the place, from 1,
  // of the last byte looked at.
  u64 column;
};

std::string parse_failed(u64 line, u64 column, const std::string& detail) {
  return "FittedGam::deserialize_json: parse failed at line " + std::to_string(line) + ", column " +
         std::to_string(column) + ": " + detail + " at line " + std::to_string(line) + " column " +
         std::to_string(column);
}

std::vector<JsonCase> json_cases() {
  const std::string t = base_text();
  const std::string pred = member(t, "predictor");
  // Position of the byte just after `needle` in `s` (column on line 1).
  auto after = [](const std::string& s, const std::string& needle) {
    // The offset counted from 0 of the byte after the needle equals the column counted from 1 of
    // the needle's last byte, which is the column the reader reports.
    return static_cast<u64>(s.find(needle) + needle.size());
  };
  std::vector<JsonCase> c;
  c.push_back({"empty", "", "EOF while parsing a value", 1, 0});
  c.push_back({"empty_object", "{}", "missing field `beta`", 1, 2});
  c.push_back({"empty_array", "[]", "invalid length 0, expected struct FittedGam with 15 elements", 1, 2});
  c.push_back({"null", "null", "invalid type: null, expected struct FittedGam", 1, 4});
  // The model takes t.size() bytes and the blank one more, so the second value's brace is at
  // t.size() + 2.
  c.push_back({"second_value", t + " {}", "trailing characters", 1, t.size() + 2});
  {
    const std::string s = "{\"beta\":{\"v\":1,\"dim\":[0],\"data\":[]}," + t.substr(1);
    // The search starts at 2 to pass the inserted key at offset 1 and find the original one.
    // Adding 6, the length of "beta" with its quotes, gives the closing quote: the key is refused
    // before its value is read.
    c.push_back({"duplicate_beta", s, "duplicate field `beta`", 1, s.find("\"beta\"", 2) + 6});
  }
  {
    const std::string s = replaced(t, "\"Logit\"", "\"logit\"");
    c.push_back({"link_lower_case", s,
                 "unknown variant `logit`, expected one of `Identity`, `Log`, `Logit`, `Inverse`", 1,
                 after(s, "\"logit\"")});
  }
  {
    const std::string s = replaced(t, "\"n\":60", "\"n\":-1");
    c.push_back({"n_negative", s, "invalid value: integer `-1`, expected u64", 1, after(s, "\"n\":-1")});
  }
  {
    const std::string s = replaced(t, "\"n\":60", "\"n\":5.0");
    c.push_back({"n_real", s, "invalid type: floating point `5.0`, expected u64", 1, after(s, "\"n\":5.0")});
  }
  {
    // This is 2^64, one more than a u64 can hold. The reader falls back to a double, so the
    // message speaks of a floating point value.
    const std::string s = replaced(t, "\"n\":60", "\"n\":18446744073709551616");
    c.push_back({"n_beyond_64_bits", s, "invalid type: floating point `1.8446744073709552e+19`, expected u64", 1,
                 after(s, "18446744073709551616")});
  }
  {
    const std::string s = replaced(t, "\"converged\":true", "\"converged\":\"yes\"");
    c.push_back({"converged_string", s, "invalid type: string \"yes\", expected a boolean", 1,
                 after(s, "\"converged\":\"yes\"")});
  }
  {
    const std::string s = replaced(t, "{\"v\":1,\"dim\":[10]", "{\"v\":2,\"dim\":[10]");
    c.push_back({"array_version", s, "unknown array version: 2", 1, after(s, "{\"v\":2")});
  }
  {
    const std::string s = replaced(t, "{\"v\":1,\"dim\":[10]", "{\"v\":1,\"dim\":[11]");
    const std::string beta = member(s, "beta");
    // The sizes can be compared only once the array record is complete, so the place is its
    // closing brace: 8 bytes for {"beta": and then the whole value.
    c.push_back({"dim_mismatch", s, "data and dimension must match in size", 1, 1 + 7 + beta.size()});
  }
  {
    const std::string s = replaced(t, "{\"v\":1,\"dim\":[10]", "{\"v\":1,\"dim\":[10,1]");
    // A vector takes one dimension, so the reader stops at the first byte of the second one.
    c.push_back({"vector_two_dims", s, "trailing characters", 1, after(s, "[10,1")});
  }
  {
    // Unlike the model object, which skips members it does not know, an array record refuses a
    // foreign key.
    const std::string s = replaced(t, "{\"v\":1,\"dim\":[10]", "{\"v\":1,\"w\":0,\"dim\":[10]");
    c.push_back({"foreign_array_key", s, "unknown field `w`, expected one of `v`, `dim`, `data`", 1,
                 after(s, "\"w\"")});
  }
  {
    const std::string s = replaced(t, "\"scale\":0.3", "\"scale\":true");
    c.push_back({"scale_bool", s, "invalid type: boolean `true`, expected f64", 1, after(s, "\"scale\":true")});
  }
  {
    // 1e400 is beyond the largest double, about 1.8e308, and is refused instead of becoming
    // infinity.
    const std::string s = replaced(t, "\"scale\":0.3", "\"scale\":1e400");
    c.push_back({"scale_out_of_range", s, "number out of range", 1, after(s, "1e400")});
  }
  {
    const std::string s = replaced(t, "\"scale\":0.3", "\"scale\":01");
    c.push_back({"leading_zero", s, "invalid number", 1, after(s, "\"scale\":01")});
  }
  {
    const std::string s = replaced(t, "\"scale\":0.3", "\"scale\":1.e3");
    // The place is the e, where a digit was required after the point.
    c.push_back({"point_without_digits", s, "invalid number", 1, after(s, "\"scale\":1.e")});
  }
  {
    const std::string s = replaced(t, "\"scale\":0.3", "\"scale\":nul");
    // The reader compares byte by byte, so the place is the comma found where the second l should
    // be.
    c.push_back({"misspelled_null", s, "expected ident", 1, after(s, "\"scale\":nul,")});
  }
  c.push_back({"eof_in_number", "{\"beta\":-", "EOF while parsing a value", 1, 9});
  c.push_back({"eof_in_string", "{\"be", "EOF while parsing a string", 1, 4});
  c.push_back({"control_char", "{\"b\x01", "control character (\\u0000-\\u001F) found while parsing a string", 1, 4});
  c.push_back({"bad_escape", "{\"b\\q\":1}", "invalid escape", 1, 5});
  c.push_back({"lone_surrogate", "{\"\\udc00\":1}", "lone leading surrogate in hex escape", 1, 8});
  c.push_back({"broken_pair", "{\"\\ud800x\":1}", "unexpected end of hex escape", 1, 9});
  c.push_back({"key_not_string", "{1:2}", "key must be a string", 1, 2});
  c.push_back({"missing_colon", "{\"a\" 1}", "expected `:`", 1, 6});
  c.push_back({"trailing_comma", "{\"a\":1,}", "trailing comma", 1, 8});
  c.push_back({"bad_separator", "{\"a\":1 2}", "expected `,` or `}`", 1, 8});
  // The key a is unknown, so its value is skipped, yet a skipped value must still be well-formed
  // JSON.
  c.push_back({"eof_in_skipped_list", "{\"a\":[1", "EOF while parsing a list", 1, 7});
  c.push_back({"skipped_list_separator", "{\"a\":[1 2]}", "expected `,` or `]`", 1, 9});
  c.push_back({"no_value", "{\"a\":}", "expected value", 1, 6});
  c.push_back({"newline_position", "{\n  \"a\": 1,\n  \"beta\": x}", "expected value", 3, 11});
  {
    // The bare name that is accepted for a link is refused here, because a predictor variant must
    // carry content.
    const std::string s = replaced(t, pred, "\"Cr\"");
    c.push_back({"predictor_unit", s, "invalid type: unit variant, expected newtype variant", 1,
                 after(s, "\"predictor\":\"Cr\"")});
  }
  {
    const std::string s = replaced(t, "{\"Cr\":", "{\"cr\":");
    c.push_back({"predictor_name", s,
                 "unknown variant `cr`, expected one of `Cr`, `Re`, `CrStable`, `Additive`, `Tensor`, "
                 "`TensorMulti`, `Tps`, `Parametric`",
                 1, after(s, "{\"cr\"")});
  }
  {
    const std::string s = replaced(t, pred, "{\"Cr\":[{\"v\":1,\"dim\":[0],\"data\":[]}]}");
    c.push_back({"cr_one_element", s, "invalid length 1, expected struct CrPredictor with 2 elements", 1,
                 after(s, "[]}]")});
  }
  {
    const std::string s = replaced(t, pred, "{\"Cr\":{\"knots\":{\"v\":1,\"dim\":[0],\"data\":[]}}}");
    c.push_back({"cr_missing_centring", s, "missing field `centring`", 1, after(s, "\"data\":[]}}")});
  }
  {
    const std::string s = replaced(t, pred, pred.substr(0, pred.size() - 1) + ",\"Re\":{\"levels\":[]}}");
    // A variant object holds exactly one variant. The place is the closing brace of the first
    // one's content, one byte before the comma that should have been the outer brace.
    c.push_back({"second_variant", s, "expected value", 1, after(s, pred.substr(0, pred.size() - 1))});
  }
  {
    const std::string s = replaced(t, pred, "{\"Parametric\":{\"col\":1,\"col\":2}}");
    c.push_back({"duplicate_col", s, "duplicate field `col`", 1, after(s, "\"col\":1,\"col\"")});
  }
  {
    const std::string s = replaced(
        t, pred,
        "{\"Additive\":{\"term_predictors\":[],\"cols_used\":[],\"term_col_ranges\":[[1,10,3]]}}");
    c.push_back({"pair_three", s, "trailing characters", 1, after(s, "[[1,10,3")});
  }
  {
    const std::string s =
        replaced(t, pred, "{\"Additive\":{\"term_predictors\":[],\"cols_used\":[],\"term_col_ranges\":[[1]]}}");
    c.push_back({"pair_one", s, "invalid length 1, expected a tuple of size 2", 1, after(s, "[[1]")});
  }
  {
    const std::string s = replaced(t, pred,
                                   "{\"Tensor\":{\"col_a\":0,\"col_b\":1,\"bs_a\":\"tp\"}}");
    // The unknown basis name is reported as soon as it is read, ahead of the fields this record
    // leaves out.
    c.push_back({"margin_basis", s, "unknown variant `tp`, expected `cr`", 1, after(s, "\"bs_a\":\"tp\"")});
  }
  {
    // A predictor nested deep enough to open 128 arrays and objects at once.
    std::string p = "{\"Parametric\":{\"col\":0}}";
    // 42 is the smallest depth that reaches the limit: with 41 levels the count would be 1 + 3·41
    // = 124, and the innermost predictor's two objects would bring it to 126.
    for (int i = 0; i < 42; ++i) {
      p = "{\"Additive\":{\"term_predictors\":[" + p + "],\"cols_used\":[],\"term_col_ranges\":[]}}";
    }
    const std::string s = replaced(t, pred, p);
    // Top object 1, then three per level: 1 + 3·42 = 127 opened; the 128th,
    // the innermost variant object, fails just after its bracket.
    c.push_back({"recursion_limit", s, "recursion limit exceeded", 1, s.find("{\"Parametric\"") + 1});
  }
  return c;
}

class JsonRefusal : public ::testing::TestWithParam<JsonCase> {};

// The whole message is compared, prefix and place included, so a change of wording or of position
// in the reader shows up here.
TEST_P(JsonRefusal, GivesTheDetailAndItsPlace) {
  const JsonCase& c = GetParam();
  const auto r = fitted_gam_deserialize_json(c.text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::InvalidParameter);
  EXPECT_EQ(r.error().message(), parse_failed(c.line, c.column, c.error));
}

INSTANTIATE_TEST_SUITE_P(Table, JsonRefusal, ::testing::ValuesIn(json_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Texts that parse but describe an inconsistent model are refused before use.
TEST(JsonRefusal, InconsistentModelIsRefusedAfterParsing) {
  const std::string t = base_text();
  // The comma after the dimension keeps the edit to the dim list; the data still holds ten numbers
  // until the last one is cut.
  const std::string s = replaced(t, "{\"v\":1,\"dim\":[10],", "{\"v\":1,\"dim\":[9],");
  std::string cut = s;
  // Drop beta's last element so that dim and data agree again.
  const auto end = cut.find("]}", cut.find("\"beta\""));
  const auto comma = cut.rfind(',', end);
  // Removing from the last comma up to the bracket turns "…,a,b]}" into "…,a]}". With nine numbers
  // and dim 9 the array itself is valid, so the refusal comes from comparing beta with the
  // predictor, and its message names no line or column.
  cut.erase(comma, end - comma);
  const auto r = fitted_gam_deserialize_json(cut);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "FittedGam::deserialize_json: the stored predictor builds 10 columns but beta has 9 coefficients");
}

// Every prefix of a valid text is refused with an error, never a fault.
TEST(JsonHostile, EveryTruncationIsRefused) {
  // The last case is the mixed additive model, so the cuts fall inside several kinds of nested
  // record.
  const std::string t = fitted_gam_serialize_json(model_of(persist_cases().back())).value();
  // Cuts are taken at 0, 7, 14 and so on, which keeps the run short; the bound excludes the
  // complete text, which would be accepted.
  for (std::size_t len = 0; len < t.size(); len += 7) {
    EXPECT_FALSE(fitted_gam_deserialize_json(t.substr(0, len)).ok()) << len;
  }
}

}  // namespace
}  // namespace quarn
