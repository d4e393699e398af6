// The values a loaded model must hold, in both forms: each damage below is
// refused with words that name the field, by the byte loader and by the
// JSON loader alike (the JSON text carries a non-finite real as null, read
// as NaN).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/format.hpp"
#include "design/tps.hpp"
#include "persist/crc32c.hpp"
#include "persist/validate_values.hpp"
#include "persist_test_support.hpp"

namespace quarn {
namespace {

using namespace testing_support;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Cases of persist_cases(): 0 single cr, 2 cr_stable, 4 te, 6 ti, 7 tp, 8 parametric, 9 mixed.
struct ValueDamage {
  const char* name;
  std::size_t model;  // index into persist_cases()
  std::function<void(FittedGam&)> apply;
  std::string message;                      // after "FittedGam::deserialize: " / "FittedGam::deserialize_json: "
  std::optional<std::string> json_message;  // when the text reads the damage back as NaN
};

template <class T>
T& term(FittedGam& m, std::size_t j) {
  return std::get<T>(std::get<AdditivePredictor>(m.predictor.value).term_predictors[j].value);
}

std::vector<ValueDamage> value_damages() {
  return {
      {"cr_knot_inf", 0, [](FittedGam& m) { std::get<CrPredictor>(m.predictor.value).knots[3] = kInf; },
       "CrPredictor: stored knots holds inf at entry 3", "CrPredictor: stored knots holds NaN at entry 3"},
      {"cr_centring_nan", 0, [](FittedGam& m) { std::get<CrPredictor>(m.predictor.value).centring(2, 1) = kNaN; },
       "CrPredictor: stored centring holds NaN at row 2, column 1"},
      {"cr_stable_reparam_nan", 2, [](FittedGam& m) { term<CrStablePredictor>(m, 0).reparam_v(0, 3) = kNaN; },
       "CrStablePredictor: stored reparam_v holds NaN at row 0, column 3"},
      {"te_xp_a_nan", 4, [](FittedGam& m) { term<TensorPredictor>(m, 0).xp_a(1, 1) = kNaN; },
       "TensorPredictor: stored xp_a holds NaN at row 1, column 1"},
      {"te_centring_nan", 4, [](FittedGam& m) { term<TensorPredictor>(m, 0).centring(5, 0) = kNaN; },
       "TensorPredictor: stored centring holds NaN at row 5, column 0"},
      {"ti_margin_centring_nan", 6,
       [](FittedGam& m) { (*term<TensorMultiPredictor>(m, 0).margin_centrings[1])(0, 0) = kNaN; },
       "TensorMultiPredictor: stored margin centring holds NaN at row 0, column 0"},
      {"tp_knots_nan", 7, [](FittedGam& m) { term<TpsPredictor>(m, 0).knots(2, 1) = kNaN; },
       "TpsPredictor: stored knots holds NaN at row 2, column 1"},
      {"tp_v_rot_nan", 7, [](FittedGam& m) { term<TpsPredictor>(m, 0).v_rot(6, 6) = kNaN; },
       "TpsPredictor: stored v_rot holds NaN at row 6, column 6"},
      {"tp_coord_scale_tiny", 7, [](FittedGam& m) { term<TpsPredictor>(m, 0).coord_scale = 1e-300; },
       ""},  // message built in the test: it names the knots' distances
      {"beta_nan_converged", 0, [](FittedGam& m) { m.beta[4] = kNaN; },
       "beta holds NaN at entry 4 in a model marked converged"},
      {"rho_inf_converged", 9, [](FittedGam& m) { m.rho[1] = -kInf; },
       "rho holds -inf at entry 1 in a model marked converged", "rho holds NaN at entry 1 in a model marked converged"},
      {"edf_per_term_nan_converged", 9, [](FittedGam& m) { m.edf_per_term[0] = kNaN; },
       "edf_per_term holds NaN at entry 0 in a model marked converged"},
      {"scale_negative", 0,
       [](FittedGam& m) {
         m.converged = false;
         m.scale = -1.0;
       },
       "scale is -1, a negative dispersion"},
      {"scale_nan_converged", 0, [](FittedGam& m) { m.scale = kNaN; }, "scale is NaN in a model marked converged"},
      {"vcov_asymmetric", 0,
       [](FittedGam& m) { m.vcov(1, 3) = m.vcov(3, 1) + std::sqrt(m.vcov(1, 1) * m.vcov(3, 3)); },
       ""},  // built in the test
      {"vcov_negative_diagonal", 0, [](FittedGam& m) { m.vcov(2, 2) = -0.5; },
       "vcov has the negative variance -0.5 on its diagonal at 2"},
      {"vcov_nan_converged", 0,
       [](FittedGam& m) {
         m.vcov(0, 1) = kNaN;
         m.vcov(1, 0) = kNaN;
       },
       "vcov holds NaN at row 0, column 1 in a model marked converged"},
      {"edf_total_large", 0, [](FittedGam& m) { m.edf_total = 1e9; },
       "edf_total is 1000000000, outside [0, p] = [0, 10]"},
      {"edf_total_negative", 0,
       [](FittedGam& m) {
         m.converged = false;
         m.edf_total = -1.0;
       },
       "edf_total is -1, outside [0, p] = [0, 10]"},
      {"edf_per_term_large", 0, [](FittedGam& m) { m.edf_per_term[0] = 10.5; },
       "edf_per_term holds 10.5 at entry 0, outside [0, p] = [0, 10]"},
      {"shape_logit", 0, [](FittedGam& m) { m.shape_params = Vector::Constant(1, 0.5); },
       "shape_params holds 1 value, but a model with the Logit link stores none"},
      {"shape_log", 0,
       [](FittedGam& m) {
         m.link_kind = LinkKind::Log;
         m.shape_params = Vector::Constant(3, 0.5);
       },
       "shape_params holds 3 values, but a model with the Log link stores at most 2 (Tweedie)"},
      {"shape_identity", 0,
       [](FittedGam& m) {
         m.link_kind = LinkKind::Identity;
         m.shape_params = Vector::Constant(1, 0.5);
       },
       "shape_params holds 1 value, but a model with the Identity link and scale 0.3 stores 0 or 2 "
       "(ordered-categorical models, of scale 1, store n_cats - 2)"},
      {"shape_nan_converged", 0,
       [](FittedGam& m) {
         m.link_kind = LinkKind::Log;
         m.shape_params = Vector::Constant(1, kNaN);
       },
       "shape_params holds NaN at entry 0 in a model marked converged"},
      {"te_cols_used", 9,
       [](FittedGam& m) { std::get<AdditivePredictor>(m.predictor.value).cols_used[2] = {1, 3}; },
       "AdditivePredictor: term 2 reads columns [1, 2] but cols_used lists [1, 3]"},
      {"tp_cols_used", 9,
       [](FittedGam& m) { std::get<AdditivePredictor>(m.predictor.value).cols_used[4] = {1, 0}; },
       "AdditivePredictor: term 4 reads columns [0, 1] but cols_used lists [1, 0]"},
      {"parametric_col", 8, [](FittedGam& m) { term<ParametricPredictor>(m, 0).col = 2; },
       "ParametricPredictor: stored col is 2, but the term reads column 0 of the one column it is handed"},
  };
}

class ValueRefusal : public ::testing::TestWithParam<ValueDamage> {};

TEST_P(ValueRefusal, BothFormsNameTheField) {
  const ValueDamage& d = GetParam();
  FittedGam m = model_of(persist_cases()[d.model]);
  ASSERT_TRUE(check_loaded_model(m).ok());
  d.apply(m);
  std::string message = d.message;
  if (std::string(d.name) == "tp_coord_scale_tiny") {
    const auto [lo, hi] = tps_knot_distance_range(term<TpsPredictor>(m, 0).knots);
    message = "TpsPredictor: stored coord_scale " + format_real(1e-300) +
              " lies outside the distances between its knots, [" + format_real(lo) + ", " + format_real(hi) + "]";
  } else if (std::string(d.name) == "vcov_asymmetric") {
    message = "vcov is not symmetric: entry (1, 3) is " + format_real(m.vcov(1, 3)) + " but entry (3, 1) is " +
              format_real(m.vcov(3, 1));
  }
  const auto bytes = fitted_gam_deserialize(fitted_gam_serialize(m).value());
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().message(), "FittedGam::deserialize: " + message);
  const auto text = fitted_gam_deserialize_json(fitted_gam_serialize_json(m).value());
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "FittedGam::deserialize_json: " + d.json_message.value_or(message));
}

INSTANTIATE_TEST_SUITE_P(Table, ValueRefusal, ::testing::ValuesIn(value_damages()),
                         [](const auto& info) { return std::string(info.param.name); });

// The covariance of a model with p = 81 spans several 32-wide tiles of the
// one-pass check: a pair made unequal, or an entry made infinite, in any
// tile (on the diagonal's tiles, off them, in the last ragged one, on either
// side of the diagonal) is found and named as the entry-by-entry check names
// it.  A pair that differs only in the sign of a zero loads.
TEST(ValueRefusal, CovarianceDamageInEveryTile) {
  const PersistCase big{"te_9x9", {term::Tensor{0, 1, 9, 9}}};
  FittedGam sound = model_of(big);
  ASSERT_EQ(sound.vcov.rows(), 81);
  // Unit variances, so a change of 1e-6 is far beyond rounding everywhere.
  for (Index i = 0; i < 81; ++i) {
    for (Index j = 0; j < 81; ++j) sound.vcov(i, j) = i == j ? 1.0 : 0.25 / static_cast<double>(1 + std::abs(i - j));
  }
  const std::vector<std::pair<Index, Index>> places = {{0, 1}, {1, 0}, {5, 40}, {40, 5}, {31, 32}, {33, 70},
                                                       {70, 33}, {64, 65}, {78, 80}, {80, 79}, {2, 80}};
  for (const auto& [i, j] : places) {
    const Index lo = std::min(i, j);
    const Index hi = std::max(i, j);
    FittedGam m = sound;
    m.vcov(i, j) += 1e-6;
    const auto asym = fitted_gam_deserialize(fitted_gam_serialize(m).value());
    ASSERT_FALSE(asym.ok()) << i << ", " << j;
    EXPECT_EQ(asym.error().message(), "FittedGam::deserialize: vcov is not symmetric: entry (" + std::to_string(lo) +
                                          ", " + std::to_string(hi) + ") is " + format_real(m.vcov(lo, hi)) +
                                          " but entry (" + std::to_string(hi) + ", " + std::to_string(lo) +
                                          ") is " + format_real(m.vcov(hi, lo)));
    m = sound;
    m.vcov(i, j) = kInf;
    const auto inf = fitted_gam_deserialize(fitted_gam_serialize(m).value());
    ASSERT_FALSE(inf.ok()) << i << ", " << j;
    EXPECT_EQ(inf.error().message(), "FittedGam::deserialize: vcov holds " + format_real(kInf) + " at row " +
                                         std::to_string(i) + ", column " + std::to_string(j) +
                                         " in a model marked converged");
  }
  FittedGam m = sound;
  m.vcov(10, 50) = 0.0;
  m.vcov(50, 10) = -0.0;
  const auto signed_zero = fitted_gam_deserialize(fitted_gam_serialize(m).value());
  ASSERT_TRUE(signed_zero.ok()) << signed_zero.error().message();
  EXPECT_TRUE(identical(signed_zero.value(), m));
}

// The tp coordinate scale is first held against its knots' distances read
// from squares (no division or root), which leaves a scale near either bound,
// and knots whose squares could underflow or overflow, to the exact range.
// Either way the verdict is the exact range's: on knots as fitted, scaled to
// tiny and huge units, with one coincident pair and all coincident, for
// scales at, just inside and just outside each end of the margin.
TEST(ValueRefusal, CoordScaleVerdictIsTheExactRanges) {
  FittedGam fitted = model_of(persist_cases()[7]);
  const Matrix knots = term<TpsPredictor>(fitted, 0).knots;
  Matrix pair = knots;
  pair.row(1) = pair.row(0);
  Matrix all = knots;
  for (Index i = 1; i < all.rows(); ++i) all.row(i) = all.row(0);
  const std::vector<Matrix> knot_sets = {knots, knots * 1e-200, knots * 1e200, knots * 1e-150, pair, all};
  constexpr double kMargin = 1e-9;
  for (std::size_t set = 0; set < knot_sets.size(); ++set) {
    const Matrix& k = knot_sets[set];
    const auto [lo, hi] = tps_knot_distance_range(k);
    std::vector<double> scales = {1.0, 2.0};
    for (const double bound : {lo * (1.0 - kMargin), lo, hi, hi * (1.0 + kMargin)}) {
      double below = bound;
      double above = bound;
      for (int step = 0; step < 3; ++step) {
        scales.push_back(below);
        scales.push_back(above);
        below = std::nextafter(below, 0.0);
        above = std::nextafter(above, kInf);
      }
    }
    for (const double scale : scales) {
      if (!(scale > 0.0) || !std::isfinite(1.0 / scale)) continue;
      FittedGam m = fitted;
      term<TpsPredictor>(m, 0).knots = k;
      term<TpsPredictor>(m, 0).coord_scale = scale;
      const bool inside = lo == 0.0 ? scale == 1.0 : scale >= lo * (1.0 - kMargin) && scale <= hi * (1.0 + kMargin);
      const Status checked = check_loaded_model(m);
      EXPECT_EQ(checked.ok(), inside) << "knot set " << set << ", scale " << format_real(scale) << ": "
                                      << (checked.ok() ? "loads" : checked.error().message());
    }
  }
}

// The one-pass covariance check reads the matrix in 8 x 8 blocks on and
// above the diagonal (on AVX-512 or AVX2 registers where the processor has
// them) and pair by pair in the last p mod 8 columns.  For sizes with no
// ragged edge, one ragged column and seven, every single entry made unequal
// to its mirror, or infinite (with its mirror), fails that pass on every
// kernel and is refused, naming that entry; so does an infinite variance.
TEST(ValueRefusal, CovarianceDamageAtEveryEntry) {
  FittedGam m = model_of(persist_cases()[0]);
  for (const Index p : {Index{16}, Index{17}, Index{23}}) {
    Matrix sound(p, p);
    for (Index i = 0; i < p; ++i) {
      for (Index j = 0; j < p; ++j) sound(i, j) = i == j ? 1.0 : 0.25 / static_cast<double>(1 + std::abs(i - j));
    }
    m.vcov = sound;
    ASSERT_TRUE(sound_covariance(sound)) << p;
    ASSERT_TRUE(sound_covariance_portable(sound)) << p;
    ASSERT_TRUE(sound_covariance_avx2(sound)) << p;
    ASSERT_TRUE(check_model_values(m).ok()) << p;
    for (Index i = 0; i < p; ++i) {
      for (Index j = 0; j < p; ++j) {
        const Index lo = std::min(i, j);
        const Index hi = std::max(i, j);
        m.vcov = sound;
        if (i != j) {
          m.vcov(i, j) += 1e-6;
          EXPECT_FALSE(sound_covariance(m.vcov)) << p << ": " << i << ", " << j;
          EXPECT_FALSE(sound_covariance_portable(m.vcov)) << p << ": " << i << ", " << j;
          EXPECT_FALSE(sound_covariance_avx2(m.vcov)) << p << ": " << i << ", " << j;
          const Status asym = check_model_values(m);
          ASSERT_FALSE(asym.ok()) << p << ": " << i << ", " << j;
          EXPECT_EQ(asym.error().message().rfind("vcov is not symmetric: entry (" + std::to_string(lo) + ", " +
                                                     std::to_string(hi) + ")",
                                                 0),
                    0u)
              << asym.error().message();
        }
        m.vcov(i, j) = kInf;
        m.vcov(j, i) = kInf;
        EXPECT_FALSE(sound_covariance(m.vcov)) << p << ": " << i << ", " << j;
        EXPECT_FALSE(sound_covariance_portable(m.vcov)) << p << ": " << i << ", " << j;
        EXPECT_FALSE(sound_covariance_avx2(m.vcov)) << p << ": " << i << ", " << j;
        const Status inf = check_model_values(m);
        ASSERT_FALSE(inf.ok()) << p << ": " << i << ", " << j;
        EXPECT_EQ(inf.error().message(), "vcov holds " + format_real(kInf) + " at row " + std::to_string(lo) +
                                             ", column " + std::to_string(hi) + " in a model marked converged");
      }
    }
  }
}

// The covariance verdict reached while a matrix is copied (on AVX-512
// processors with carry-less multiply), and the one reached strip by strip
// as rows arrive, against the verdict of the whole matrix: sizes with no
// ragged edge and with one and seven ragged columns, small and large enough
// for the comparisons to run between the rounds of the copy; each entry in
// turn (a spread of them in the larger sizes) made unequal to its mirror,
// not finite with its mirror, or not finite alone.  The copy is exact and
// its checksum that of the bytes.
TEST(ValueRefusal, CovarianceVerdictWhileCopyingAgrees) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  for (const Index p : {Index{8}, Index{9}, Index{15}, Index{16}, Index{23}, Index{40}, Index{97}}) {
    Matrix sound(p, p);
    for (Index i = 0; i < p; ++i) {
      for (Index j = 0; j < p; ++j) sound(i, j) = i == j ? 2.0 : 0.5 / static_cast<double>(1 + std::abs(i - j));
    }
    std::vector<std::pair<Index, Index>> places;
    for (Index i = 0; i < p; ++i) {
      for (Index j = 0; j < p; ++j) {
        if (p <= 23 || i == 0 || j == p - 1 || i == j || (i * 7 + j * 3) % 17 == 0) places.emplace_back(i, j);
      }
    }
    struct Damage {
      const char* name;
      std::function<void(Matrix&, Index, Index)> apply;
    };
    const std::vector<Damage> damages = {
        {"none", [](Matrix&, Index, Index) {}},
        {"unequal", [](Matrix& m, Index i, Index j) { m(i, j) = std::nextafter(m(i, j), 10.0); }},
        {"infinite pair", [](Matrix& m, Index i, Index j) { m(i, j) = m(j, i) = kInf; }},
        {"nan alone", [kNaN](Matrix& m, Index i, Index j) { m(i, j) = kNaN; }},
    };
    for (const Damage& damage : damages) {
      for (const auto& [i, j] : places) {
        if (std::string(damage.name) == "unequal" && i == j) continue;
        Matrix m = sound;
        damage.apply(m, i, j);
        const bool expected = sound_covariance_portable(m);
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(m.data()), static_cast<std::size_t>(8 * p * p));
        // Strip by strip, rows arriving a few at a time.
        CovarianceScan scan(m.data(), p);
        for (Index rows = 0; rows < p; rows += 3) scan.rows_ready(rows);
        ASSERT_EQ(scan.verdict(), expected) << damage.name << " p " << p << " at " << i << ", " << j;
        ASSERT_EQ(sound_covariance(m), expected) << damage.name << " p " << p << " at " << i << ", " << j;
        ASSERT_EQ(sound_covariance_avx2(m), expected) << damage.name << " p " << p << " at " << i << ", " << j;
        if (crc32c_has_square_copy()) {
          Matrix copy(p, p);
          const CopiedSquare copied = crc32c_copy_square(0x1234u, copy.data(), bytes, static_cast<std::size_t>(p));
          ASSERT_EQ(copied.sound, expected) << damage.name << " p " << p << " at " << i << ", " << j;
          ASSERT_EQ(copied.crc, crc32c_extend(0x1234u, bytes));
          ASSERT_EQ(std::memcmp(copy.data(), m.data(), bytes.size()), 0);
        }
        if (std::string(damage.name) == "none") break;
      }
    }
  }
}

// What a fit saves is never refused: a model that did not converge with NaN
// and infinite numbers, an ordered-categorical model's thresholds (identity
// link, scale 1), a Tweedie model's two shape values, edf at the ends of
// [0, p] with rounding, a vcov symmetric up to rounding, a scale of 0 (an
// exact Gaussian fit).
TEST(ValueRefusal, WhatFitsSaveLoads) {
  const std::vector<std::function<void(FittedGam&)>> kept = {
      [](FittedGam& m) {
        m.converged = false;
        m.beta[0] = kNaN;
        m.rho[0] = kInf;
        m.scale = kNaN;
        m.edf_total = kNaN;
        m.edf_per_term[0] = -3.0;
        m.vcov.setConstant(kNaN);
      },
      [](FittedGam& m) {
        m.link_kind = LinkKind::Identity;
        m.scale = 1.0;
        m.shape_params = Vector::Constant(4, -0.25);
      },
      [](FittedGam& m) {
        m.link_kind = LinkKind::Log;
        m.shape_params = Vector::Constant(2, 0.75);
      },
      [](FittedGam& m) {
        m.scale = 0.0;
        m.vcov.setZero();
      },
      [](FittedGam& m) {
        m.edf_total = 10.0 * (1.0 + 1e-12);
        m.edf_per_term[0] = -1e-12;
        const double c = 0.5 * std::sqrt(m.vcov(1, 1) * m.vcov(3, 3));
        m.vcov(3, 1) = c;
        m.vcov(1, 3) = c * (1.0 + 1e-12);
      },
  };
  for (std::size_t i = 0; i < kept.size(); ++i) {
    FittedGam m = model_of(persist_cases()[0]);
    kept[i](m);
    const auto bytes = fitted_gam_deserialize(fitted_gam_serialize(m).value());
    ASSERT_TRUE(bytes.ok()) << i << ": " << bytes.error().message();
    EXPECT_TRUE(identical(bytes.value(), m)) << i;
    const auto text = fitted_gam_deserialize_json(fitted_gam_serialize_json(m).value());
    EXPECT_TRUE(text.ok()) << i << ": " << text.error().message();
  }
}

}  // namespace
}  // namespace quarn
