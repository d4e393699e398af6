// The overall centring of a ti term in both saved forms: a ti term now uses
// the product of its centred margins whole and stores the identity; a model
// saved when the product was centred again (W x (W − 1)) keeps its centring,
// loads and rebuilds its rows from it; any other stored centring is refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "basis/cr_basis.hpp"
#include "design/constraints.hpp"
#include "design/rows.hpp"
#include "design/tensor.hpp"
#include "persist_test_support.hpp"

namespace quarn {
namespace {

using namespace testing_support;

// The "ti" case: one ti term over margins of 4 and 3 knots, W = 3·2 = 6.
FittedGam ti_model() { return model_of(persist_cases()[6]); }

TensorMultiPredictor& ti_of(FittedGam& m) {
  auto& a = std::get<AdditivePredictor>(m.predictor.value);
  return std::get<TensorMultiPredictor>(a.term_predictors[0].value);
}

// The ti model as saved when the product of the centred margins was centred
// again on the fitting rows: W x (W − 1), one coefficient fewer.
FittedGam centred_ti_model() {
  FittedGam m = ti_model();
  TensorMultiPredictor& p = ti_of(m);
  const Matrix x = persist_covariates();
  Matrix product = Matrix::Ones(x.rows(), 1);
  for (std::size_t i = 0; i < p.cols.size(); ++i) {
    const CrBasis basis = check_cr_knots(p.knots[i]).value();
    product = row_tensor_product(product,
                                 cr_basis_matrix(basis, x.col(static_cast<Index>(p.cols[i]))) * *p.margin_centrings[i]);
  }
  p.centring = constraint_null_space(column_sums(product));
  auto& a = std::get<AdditivePredictor>(m.predictor.value);
  a.term_col_ranges[0].second -= 1;
  return model_around(std::move(m.predictor), 2);
}

TEST(TiCentring, NewModelStoresTheIdentityAndRoundTrips) {
  FittedGam m = ti_model();
  EXPECT_EQ(ti_of(m).centring, Matrix::Identity(6, 6));
  EXPECT_EQ(m.beta.size(), 1 + 6);
  const auto bytes = fitted_gam_serialize(m).value();
  EXPECT_TRUE(identical(fitted_gam_deserialize(bytes).value(), m));
  const std::string text = fitted_gam_serialize_json(m).value();
  const FittedGam from_text = fitted_gam_deserialize_json(text).value();
  EXPECT_TRUE(identical(from_text, m));
  EXPECT_EQ(fitted_gam_serialize_json(from_text).value(), text);
}

TEST(TiCentring, ModelSavedWithTheProductCentredKeepsItsCentring) {
  const FittedGam old = centred_ti_model();
  FittedGam copy = old;
  ASSERT_EQ(ti_of(copy).centring.rows(), 6);
  ASSERT_EQ(ti_of(copy).centring.cols(), 5);
  const auto bytes = fitted_gam_serialize(old).value();
  const FittedGam back = fitted_gam_deserialize(bytes).value();
  EXPECT_TRUE(identical(back, old));
  EXPECT_EQ(fitted_gam_serialize(back).value(), bytes);
  const FittedGam from_text = fitted_gam_deserialize_json(fitted_gam_serialize_json(old).value()).value();
  EXPECT_TRUE(identical(from_text, old));
  // Its rows are the product times the stored centring: 1 + 5 columns.
  const Matrix rows = predictor_design_rows(back.predictor, persist_covariates(9)).value();
  EXPECT_EQ(rows.cols(), 6);
}

struct Damage {
  const char* name;
  std::function<FittedGam()> make;
  std::string message;
};

// Each damaged centring is refused by both loaders with the same reason.
TEST(TiCentring, DamagedCentringsAreRefusedByBothLoaders) {
  const std::vector<Damage> table = {
      {"square but not the identity",
       [] {
         FittedGam m = ti_model();
         ti_of(m).centring(2, 2) = 0.5;
         return m;
       },
       "TensorMultiPredictor: stored centring is 6 x 6 but not the identity"},
      {"identity beside an uncentred margin",
       [] {
         FittedGam m = ti_model();
         TensorMultiPredictor& p = ti_of(m);
         p.margin_centrings[1].reset();  // W = 3·3 = 9
         p.centring = Matrix::Identity(9, 9);
         return m;
       },
       "TensorMultiPredictor: stored centring is 9 x 9, expected 9 x 8"},
      {"te_multi left uncentred",
       [] {
         FittedGam m = model_of(persist_cases()[5]);  // W = 3·3·4 = 36
         auto& a = std::get<AdditivePredictor>(m.predictor.value);
         std::get<TensorMultiPredictor>(a.term_predictors[0].value).centring = Matrix::Identity(36, 36);
         return m;
       },
       "TensorMultiPredictor: stored centring is 36 x 36, expected 36 x 35"},
      {"neither shape",
       [] {
         FittedGam m = ti_model();
         ti_of(m).centring = Matrix::Identity(6, 4);
         return m;
       },
       "TensorMultiPredictor: stored centring is 6 x 4, expected 6 x 5 or 6 x 6"},
  };
  for (const Damage& d : table) {
    const FittedGam m = d.make();
    const auto from_bytes = fitted_gam_deserialize(fitted_gam_serialize(m).value());
    ASSERT_FALSE(from_bytes.ok()) << d.name;
    EXPECT_EQ(from_bytes.error().message(), "FittedGam::deserialize: " + d.message) << d.name;
    const auto from_text = fitted_gam_deserialize_json(fitted_gam_serialize_json(m).value());
    ASSERT_FALSE(from_text.ok()) << d.name;
    EXPECT_EQ(from_text.error().message(), "FittedGam::deserialize_json: " + d.message) << d.name;
  }
}

}  // namespace
}  // namespace quarn
