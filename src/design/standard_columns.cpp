#include "design/standard_columns.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "core/fault.hpp"

namespace quarn {

namespace {

// The power of two nearest v > 0 (on the logarithmic scale).
double nearest_power_of_two(double v) {
  int e = 0;
  const double f = std::frexp(v, &e);  // v = f·2^e, ½ ≤ f < 1
  return std::ldexp(1.0, f >= std::sqrt(0.5) ? e : e - 1);
}

// Mean and standard deviation (divisor n) of a column, or nothing for a
// column that is constant or not finite.  The mean is refined by the mean of
// the residuals against it, so that a column far from zero is centred to
// the rounding of its values; the spread is summed on the residuals scaled
// by the largest, so that neither overflows nor underflows.
struct ColumnMoments {
  double mean = 0.0;
  double spread = 0.0;
};

bool column_moments(const Eigen::Ref<const Vector>& v, ColumnMoments& out) {
  const Index n = v.size();
  if (n == 0 || !v.allFinite()) return false;
  const double count = static_cast<double>(n);
  double mean = v.sum() / count;
  if (!std::isfinite(mean)) mean = (v / count).sum();
  mean += (v.array() - mean).sum() / count;
  const double largest = (v.array() - mean).abs().maxCoeff();
  if (!(largest > 0.0) || !std::isfinite(largest)) return false;
  const double spread = largest * std::sqrt(((v.array() - mean) / largest).square().sum() / count);
  if (!(spread > 0.0) || !std::isfinite(spread)) return false;
  out.mean = mean;
  out.spread = spread;
  return true;
}

}  // namespace

StandardColumns standardise_columns(Matrix& x, const std::vector<Index>& candidates) {
  StandardColumns out;
  // No candidates: nothing to read (the test of the intercept column reads
  // every row of the stored design).
  if (candidates.empty() || x.rows() == 0 || x.cols() < 2 || !(x.col(0).array() == 1.0).all()) return out;
  Vector column(x.rows());
  for (const Index j : candidates) {
    QUARN_CHECK(j >= 1 && j < x.cols(), "standardise_columns: a candidate outside the design's columns");
    QUARN_CHECK(out.cols.empty() || j > out.cols.back(), "standardise_columns: candidates not ascending");
    column = x.col(j);
    ColumnMoments moments;
    if (!column_moments(column, moments)) continue;
    const double s = nearest_power_of_two(moments.spread);
    x.col(j) = (column.array() - moments.mean) / s;
    out.cols.push_back(j);
    out.centre.push_back(moments.mean);
    out.scale.push_back(s);
  }
  return out;
}

StandardColumns standardise_parametric_columns(Design& design) {
  const auto* additive = std::get_if<AdditivePredictor>(&design.predictor.value);
  if (additive == nullptr) return {};
  QUARN_CHECK(additive->term_predictors.size() == additive->term_col_ranges.size(),
              "standardise_parametric_columns: term predictors and column ranges differ in number");
  std::vector<Index> cols;
  for (std::size_t t = 0; t < additive->term_predictors.size(); ++t) {
    if (!std::holds_alternative<ParametricPredictor>(additive->term_predictors[t].value)) continue;
    const auto [first, end] = additive->term_col_ranges[t];
    QUARN_CHECK(end == first + 1, "standardise_parametric_columns: a parametric term of more than one column");
    cols.push_back(static_cast<Index>(first));
  }
  // A design whose rows are also described by its row structure holds cr
  // blocks alone; none of its columns is parametric.
  QUARN_CHECK(cols.empty() || !design.local_span, "standardise_parametric_columns: parametric columns in a span design");
  QUARN_CHECK(cols.empty() || !design.streamed, "standardise_parametric_columns: parametric columns in a streamed design");
  return standardise_columns(design.x, cols);
}

void map_back_coefficients(const StandardColumns& columns, Eigen::Ref<Vector> beta) {
  for (std::size_t c = 0; c < columns.cols.size(); ++c) {
    const Index j = columns.cols[c];
    QUARN_CHECK(j < beta.size(), "map_back_coefficients: fewer coefficients than the standardised columns");
    beta[j] /= columns.scale[c];
    beta[0] -= beta[j] * columns.centre[c];
  }
}

void map_back_covariance(const StandardColumns& columns, Matrix& vcov) {
  if (columns.empty()) return;
  const Index p = vcov.rows();
  QUARN_CHECK(vcov.cols() == p, "map_back_covariance: covariance not square");
  for (std::size_t c = 0; c < columns.cols.size(); ++c) {
    const Index j = columns.cols[c];
    QUARN_CHECK(j < p, "map_back_covariance: a standardised column outside the covariance");
    vcov.row(j) /= columns.scale[c];
    vcov.col(j) /= columns.scale[c];
  }
  // Rows, then columns, of L = I − Σⱼ mⱼ·e₀eⱼᵀ: V = L·V₁·Lᵀ.
  for (std::size_t c = 0; c < columns.cols.size(); ++c) vcov.row(0) -= columns.centre[c] * vcov.row(columns.cols[c]);
  for (std::size_t c = 0; c < columns.cols.size(); ++c) vcov.col(0) -= columns.centre[c] * vcov.col(columns.cols[c]);
  // Entry (k, 0) summed the same products as (0, k) in another order.
  for (Index k = 1; k < p; ++k) vcov(0, k) = vcov(k, 0);
}

double log_column_scales(const StandardColumns& columns) {
  double sum = 0.0;
  for (const double s : columns.scale) sum += std::log(s);
  return sum;
}

}  // namespace quarn
