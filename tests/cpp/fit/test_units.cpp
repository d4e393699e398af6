// The factors the fit entries normalise the data by: the Gaussian response's
// spread and the Gamma response's mean over the rows of positive weight, and
// the weights' mean, at every scale of the data (values near the top of the
// range and below the normal range included).
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>

#include "fit/units.hpp"

namespace quarn {
namespace {

struct UnitsCase {
  const char* name;
  double scale;   // the response is scale · (3 + z), z standard normal
  bool weighted;  // every fifth row has weight 0, the others 0.5 … 2
  friend void PrintTo(const UnitsCase& c, std::ostream* os) { *os << c.name; }
};

class NormaliseUnits : public ::testing::TestWithParam<UnitsCase> {};

// Reference moments in long double over the counted rows (the data are built
// so that no long-double sum overflows).
TEST_P(NormaliseUnits, SpreadAndMeanOfTheCountedRowsAtAnyScale) {
  const UnitsCase c = GetParam();
  const Index n = 5003;
  std::mt19937_64 rng(3);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.5, 2.0);
  Vector y(n), w(n);
  for (Index i = 0; i < n; ++i) {
    y[i] = c.scale * (3.0 + z(rng));
    w[i] = i % 5 == 0 ? 0.0 : u(rng);
  }
  long double count = 0, sum = 0, wsum = 0;
  for (Index i = 0; i < n; ++i) {
    if (c.weighted && w[i] <= 0.0) continue;
    count += 1;
    sum += y[i];
    wsum += w[i];
  }
  const long double mean = sum / count;
  long double ss = 0;
  for (Index i = 0; i < n; ++i) {
    if (c.weighted && w[i] <= 0.0) continue;
    ss += (y[i] - mean) * (y[i] - mean);
  }
  const double spread = static_cast<double>(std::sqrt(ss / count));

  Vector yg = y;
  std::optional<Vector> wg;
  if (c.weighted) wg = w;
  const FitUnits g = normalise_units(yg, wg, true, response_scaling(Gaussian{}), 2);
  EXPECT_NEAR(g.response, spread, 1e-13 * spread);
  EXPECT_NEAR(g.response_log, std::log(spread), 1e-13);
  for (Index i = 0; i < n; i += 97) EXPECT_NEAR(yg[i], y[i] / spread, 1e-13 * std::abs(y[i] / spread));
  if (c.weighted) {
    const double wmean = static_cast<double>(wsum / count);
    EXPECT_NEAR(g.weight, wmean, 1e-14 * wmean);
    EXPECT_NEAR((*wg)[1], w[1] / wmean, 1e-14);
  } else {
    EXPECT_EQ(g.weight, 1.0);
  }

  Vector ym = y;
  std::optional<Vector> wm;
  if (c.weighted) wm = w;
  const FitUnits m = normalise_units(ym, wm, true, response_scaling(GammaLog{}), 1);
  EXPECT_NEAR(m.response, static_cast<double>(mean), 1e-13 * static_cast<double>(mean));
}

INSTANTIATE_TEST_SUITE_P(Scales, NormaliseUnits,
                         ::testing::Values(UnitsCase{"unit", 1.0, false}, UnitsCase{"unit_weighted", 1.0, true},
                                           UnitsCase{"near_the_top", 2e303, false},
                                           UnitsCase{"near_the_top_weighted", 2e303, true},
                                           UnitsCase{"tiny", 1e-300, true},
                                           UnitsCase{"below_normal", 1e-312, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn
