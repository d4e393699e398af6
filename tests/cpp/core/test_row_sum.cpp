// The row sum behind every deviance: accurate to a few units in the last
// place of the total at any number of rows, the same whichever blocks the
// terms arrive in, and infinite or NaN exactly where a plain sum is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/row_sum.hpp"

namespace quarn {
namespace {

// A million terms in [1, 2) with 51 fraction bits each: every term is exact
// and so is the integer sum of their mantissas, which gives the exact total
// (rounded once to a double).
struct ExactTerms {
  std::vector<double> terms;
  double exact = 0.0;
};

ExactTerms exact_terms(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  ExactTerms out;
  out.terms.resize(n);
  unsigned __int128 mantissas = 0;
  const double unit = std::ldexp(1.0, -51);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t m = (std::uint64_t{1} << 51) | (rng() >> 13);  // in [2^51, 2^52)
    mantissas += m;
    out.terms[i] = static_cast<double>(m) * unit;
  }
  // Σ m · 2^−51: the total has fewer than 73 bits, so its top part above bit
  // 20 and its low 20 bits each convert exactly; only their sum rounds.
  const auto high = static_cast<std::uint64_t>(mantissas >> 20);
  const auto low = static_cast<std::uint64_t>(mantissas) & ((std::uint64_t{1} << 20) - 1);
  out.exact = std::ldexp(static_cast<double>(high), 20 - 51) + std::ldexp(static_cast<double>(low), -51);
  return out;
}

double ulp(double v) { return std::nextafter(v, std::numeric_limits<double>::infinity()) - v; }

TEST(RowSum, StaysWithinAFewUlpOfTheExactTotal) {
  const ExactTerms t = exact_terms(1'000'000, 11);
  RowSum sum;
  double plain = 0.0;
  for (const double v : t.terms) {
    sum.add(v);
    plain += v;
  }
  // Compensated addition of the 16-term chunks leaves about one ulp of the
  // total; the chunk sums round at ulp(32)/2 each, at most 6e4 ulp(32) ≈ 3e-11
  // in all here, a fraction of ulp(1.5e6) ≈ 2.3e-10.
  EXPECT_LE(std::abs(sum.value() - t.exact), 2.0 * ulp(t.exact));
  // The fixture shows what a plain running sum loses on the same terms.
  EXPECT_GT(std::abs(plain - t.exact), 20.0 * ulp(t.exact));
}

TEST(RowSum, DependsOnTheTermsNotOnTheBlocksTheyArriveIn) {
  const ExactTerms t = exact_terms(100'003, 5);
  RowSum whole;
  for (const double v : t.terms) whole.add(v);
  for (const std::size_t block : {std::size_t{7}, std::size_t{1000}, std::size_t{4096}}) {
    // A pass over the rows in blocks, reading the sum between blocks.
    RowSum blocked;
    double seen = 0.0;
    for (std::size_t start = 0; start < t.terms.size(); start += block) {
      for (std::size_t i = start; i < std::min(t.terms.size(), start + block); ++i) blocked.add(t.terms[i]);
      seen = blocked.value();
    }
    EXPECT_EQ(seen, whole.value()) << "block " << block;
  }
}

TEST(RowSum, NonFiniteTermsGiveWhatAPlainSumGives) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    std::vector<double> terms;
    double expected;  // NaN: the sum is NaN
  };
  std::vector<double> many(40, 1.0);
  many[20] = inf;
  const std::vector<Row> rows = {
      {"empty", {}, 0.0},
      {"plus_infinity_among_many", many, inf},
      {"minus_infinity", {1.0, -inf, 2.0}, -inf},
      {"both_infinities", {inf, 1.0, -inf}, nan},
      {"nan", {1.0, nan, 2.0}, nan},
  };
  for (const Row& row : rows) {
    RowSum sum;
    for (const double v : row.terms) sum.add(v);
    if (std::isnan(row.expected)) {
      EXPECT_TRUE(std::isnan(sum.value())) << row.name;
    } else {
      EXPECT_EQ(sum.value(), row.expected) << row.name;
    }
  }
}

}  // namespace
}  // namespace quarn
