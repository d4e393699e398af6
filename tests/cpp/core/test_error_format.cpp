// QuarnError display and debug texts, and the number formats used in messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/error.hpp"
#include "core/format.hpp"

namespace quarn {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One row pairs an error with its two expected renderings. The label becomes part of the generated
// test's name, so it must be unique in the table and hold only letters, digits and underscores.
struct DisplayCase {
  const char* label;
  QuarnError error;
  const char* display;
  const char* debug;
};

class ErrorTextTest : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(ErrorTextTest, DisplayAndDebugForms) {
  const DisplayCase& c = GetParam();
  EXPECT_EQ(error_to_string(c.error), c.display);
  EXPECT_EQ(error_debug(c.error), c.debug);
}

// The same gradient norm is written differently by the two forms: 0.5 appears as 5.000e-1 in the
// display text and as plain 0.5 in the debug text.
INSTANTIATE_TEST_SUITE_P(
    Variants, ErrorTextTest,
    ::testing::Values(
        DisplayCase{"invalid", QuarnError::invalid_parameter("CR spline needs k ≥ 3 (got 2)"),
                    "invalid parameter: CR spline needs k ≥ 3 (got 2)",
                    "InvalidParameter(\"CR spline needs k ≥ 3 (got 2)\")"},
        DisplayCase{"singular", QuarnError::singular_system("Cholesky failed: x"),
                    "singular system: Cholesky failed: x", "SingularSystem(\"Cholesky failed: x\")"},
        DisplayCase{"not_converged", QuarnError::not_converged(200, 0.5),
                    "solver did not converge after 200 iterations (last grad norm = 5.000e-1)",
                    "NotConverged { iters: 200, grad_norm: 0.5 }"},
        DisplayCase{"not_converged_nan", QuarnError::not_converged(0, kNaN),
                    "solver did not converge after 0 iterations (last grad norm = NaN)",
                    "NotConverged { iters: 0, grad_norm: NaN }"},
        DisplayCase{"linalg", QuarnError::linalg("Not square: rows(2) != cols(3)"),
                    "linalg failure: Not square: rows(2) != cols(3)", "Linalg(\"Not square: rows(2) != cols(3)\")"},
        // Quotes, backslashes and control characters are shown as written and
        // escaped only in the debug form.
        DisplayCase{"escaping", QuarnError::invalid_parameter("say \"hi\"\nback\\slash\ttab"),
                    "invalid parameter: say \"hi\"\nback\\slash\ttab",
                    "InvalidParameter(\"say \\\"hi\\\"\\nback\\\\slash\\ttab\")"}),
    [](const auto& info) { return std::string(info.param.label); });

// Passing true selects the multi-line layout, which indents by four spaces and puts a comma after
// the last payload too. String payloads are still quoted and escaped.
TEST(ErrorText, PrettyDebugPutsEachPayloadOnItsOwnLine) {
  EXPECT_EQ(error_debug(QuarnError::linalg("a\"b"), true), "Linalg(\n    \"a\\\"b\",\n)");
  // The debug form keeps the decimal point of a whole number (2.0), whereas format_real writes 1.0
  // as "1".
  EXPECT_EQ(error_debug(QuarnError::not_converged(3, 2.0), true),
            "NotConverged {\n    iters: 3,\n    grad_norm: 2.0,\n}");
}

TEST(ErrorText, ContextLayersStackOutermostFirstOnSingularSystemOnly) {
  // The error starts as Linalg. The rewrap changes its kind to SingularSystem, and that is what
  // lets the two later context layers show up in the text.
  QuarnError inner = QuarnError::linalg("Computational failure in LAPACK subroutine: return_code = 2")
                         .rewrap(QuarnError::Kind::SingularSystem, "Cholesky failed");
  // Each layer goes in front of the message so far, so "criterion", added last, is read first.
  QuarnError twice = std::move(inner).with_context("PIRLS factor").with_context("criterion");
  EXPECT_EQ(twice.kind(), QuarnError::Kind::SingularSystem);
  EXPECT_EQ(error_to_string(twice),
            "singular system: criterion: PIRLS factor: Cholesky failed: Computational failure in LAPACK "
            "subroutine: return_code = 2");

  // Other variants pass through a context layer unchanged.
  QuarnError linalg = QuarnError::linalg("eigen").with_context("PIRLS factor");
  EXPECT_EQ(error_to_string(linalg), "linalg failure: eigen");
  QuarnError nc = QuarnError::not_converged(7, 1500.0).with_context("PIRLS factor");
  EXPECT_EQ(error_to_string(nc), "solver did not converge after 7 iterations (last grad norm = 1.500e3)");
}

// Unlike with_context, rewrap adds its text even when the kind is Linalg before and after.
// message() returns the text without the "linalg failure: " prefix that error_to_string adds.
TEST(ErrorText, RewrapKeepsTheMessageBehindTheContext) {
  const QuarnError e = QuarnError::linalg("LAPACK text").rewrap(QuarnError::Kind::Linalg, "penalty eigendecomposition failed");
  EXPECT_EQ(e.kind(), QuarnError::Kind::Linalg);
  EXPECT_EQ(e.message(), "penalty eigendecomposition failed: LAPACK text");
}

// Shared by both number-format suites. Rows are checked by their text, so NaN, which is unequal to
// itself, can be one of them.
struct FormatCase {
  double value;
  const char* text;
};

class FormatExp3Test : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatExp3Test, ThreeDecimalsNoPlusNoLeadingZeros) { EXPECT_EQ(format_exp3(GetParam().value), GetParam().text); }

// For 9.9996, three decimals round the mantissa to 10.000, which has to be written as 1.000 with
// the exponent raised from 0 to 1. These rows have no name generator, so the tests are numbered by
// position and inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Table, FormatExp3Test,
                         ::testing::Values(FormatCase{0.5, "5.000e-1"}, FormatCase{1500.0, "1.500e3"},
                                           FormatCase{3.0, "3.000e0"}, FormatCase{0.0, "0.000e0"},
                                           FormatCase{-2.5e-7, "-2.500e-7"}, FormatCase{1e-300, "1.000e-300"},
                                           FormatCase{1.23456e100, "1.235e100"},
                                           // correctly rounded, carrying into the exponent
                                           FormatCase{9.9996, "1.000e1"}, FormatCase{kNaN, "NaN"},
                                           FormatCase{kInf, "inf"}, FormatCase{-kInf, "-inf"}));

class FormatRealTest : public ::testing::TestWithParam<FormatCase> {};

// The table pins the exact text, and the strtod check shows that its digits are enough to recover
// the same double.
TEST_P(FormatRealTest, ShortestRoundTripWithoutExponent) {
  const FormatCase& c = GetParam();
  const std::string text = format_real(c.value);
  EXPECT_EQ(text, c.text);
  // NaN would fail an equality check even against itself, so non-finite values are checked by text
  // alone.
  if (std::isfinite(c.value)) {
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value);
  }
}

// 0.1 + 0.2 needs all 17 significant digits, since anything shorter such as 0.3 reads back as a
// different double. The 1e-7 and 1e21 rows require zeros to be written out where general-purpose
// formatting would often switch to an exponent.
INSTANTIATE_TEST_SUITE_P(Table, FormatRealTest,
                         ::testing::Values(FormatCase{1.0, "1"}, FormatCase{-1.5, "-1.5"},
                                           FormatCase{1e-7, "0.0000001"}, FormatCase{2.5, "2.5"},
                                           FormatCase{-1.0, "-1"}, FormatCase{0.1 + 0.2, "0.30000000000000004"},
                                           FormatCase{1e21, "1000000000000000000000"},
                                           FormatCase{123456.789, "123456.789"}, FormatCase{kNaN, "NaN"},
                                           FormatCase{kInf, "inf"}, FormatCase{-kInf, "-inf"}));

// The value is about 4.9e-324, so its plain decimal form has over 300 zeros after the point before
// the first nonzero digit.
TEST(FormatReal, SmallestSubnormalIsWrittenInFull) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  const std::string text = format_real(tiny);
  EXPECT_EQ(text.find('e'), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(text.rfind("0.000", 0), 0u);
  // A text cut off within the leading zeros would read back as 0 and fail here.
  EXPECT_EQ(std::strtod(text.c_str(), nullptr), tiny);
}

}  // namespace
}  // namespace quarn
