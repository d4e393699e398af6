/*
 * Decides whether two stored predictors are the same record by going through them field by field,
 * with doubles compared as bytes. Array comparisons end in same_bits, reached only once the
 * dimensions or lengths are found equal, so both buffers hold count values. Comparing two whole
 * Predictors goes through the variant to the record operators, and an additive record leads back
 * to that comparison for its nested terms.
 */
#include "design/predictor.hpp"

#include <cstring>

namespace quarn {
namespace {

// Comparing bytes makes a NaN equal to a copy of itself, which == would not, and tells 0.0 from
// -0.0. A count of zero returns before memcmp, because an empty array's data() may be null and
// memcmp must not be given a null pointer even for no bytes.
bool same_bits(const double* a, const double* b, Index count) {
  return count == 0 || std::memcmp(a, b, static_cast<std::size_t>(count) * sizeof(double)) == 0;
}

bool same_list(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && same_bits(a.data(), b.data(), static_cast<Index>(a.size()));
}

}  // namespace

bool same_array(const Matrix& a, const Matrix& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() && same_bits(a.data(), b.data(), a.size());
}

bool same_array(const Vector& a, const Vector& b) {
  return a.size() == b.size() && same_bits(a.data(), b.data(), a.size());
}

bool operator==(const CrPredictor& a, const CrPredictor& b) {
  return same_array(a.knots, b.knots) && same_array(a.centring, b.centring);
}

bool operator==(const RePredictor& a, const RePredictor& b) { return same_list(a.levels, b.levels); }

bool operator==(const CrStablePredictor& a, const CrStablePredictor& b) {
  return same_array(a.knots, b.knots) && same_array(a.centring, b.centring) &&
         same_array(a.reparam_v, b.reparam_v);
}

bool operator==(const AdditivePredictor& a, const AdditivePredictor& b) {
  return a.term_predictors == b.term_predictors && a.cols_used == b.cols_used &&
         a.term_col_ranges == b.term_col_ranges;
}

bool operator==(const TensorPredictor& a, const TensorPredictor& b) {
  return a.col_a == b.col_a && a.col_b == b.col_b && a.bs_a == b.bs_a && a.bs_b == b.bs_b &&
         same_array(a.knots_a, b.knots_a) && same_array(a.knots_b, b.knots_b) &&
         same_array(a.xp_a, b.xp_a) && same_array(a.xp_b, b.xp_b) && same_array(a.centring, b.centring);
}

bool operator==(const TensorMultiPredictor& a, const TensorMultiPredictor& b) {
  // The sizes come first because the loops below index b by a's counts.
  if (a.cols != b.cols || a.knots.size() != b.knots.size() ||
      a.margin_centrings.size() != b.margin_centrings.size() || !same_array(a.centring, b.centring)) {
    return false;
  }
  for (std::size_t i = 0; i < a.knots.size(); ++i) {
    if (!same_array(a.knots[i], b.knots[i])) return false;
  }
  for (std::size_t i = 0; i < a.margin_centrings.size(); ++i) {
    const auto& za = a.margin_centrings[i];
    const auto& zb = b.margin_centrings[i];
    // Presence must agree before values do: after this line, testing za alone tells whether both
    // can be dereferenced.
    if (za.has_value() != zb.has_value()) return false;
    if (za && !same_array(*za, *zb)) return false;
  }
  return true;
}

bool operator==(const TpsPredictor& a, const TpsPredictor& b) {
  if (a.coord_scale.has_value() != b.coord_scale.has_value()) return false;
  if (a.coord_scale && !same_bits(&*a.coord_scale, &*b.coord_scale, 1)) return false;
  return a.cols == b.cols && same_array(a.knots, b.knots) && same_array(a.v_rot, b.v_rot);
}

bool operator==(const ParametricPredictor& a, const ParametricPredictor& b) { return a.col == b.col; }

bool operator==(const Predictor& a, const Predictor& b) { return a.value == b.value; }

}  // namespace quarn
