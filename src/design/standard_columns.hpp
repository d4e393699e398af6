// Unpenalised columns in standard units.
//
// A column far from zero against its spread (a timestamp in seconds, a
// northing in metres) lies almost along the intercept: the cross-products of
// the fit square its offset, and with it the conditioning of the system that
// solves the column together with the intercept, so that beyond an offset of
// some 1e4 spreads the fit degrades like (offset/spread)²·ε.  The fits
// therefore run on each such column centred on its mean and divided by its
// spread, x̃ⱼ = (xⱼ − mⱼ)/sⱼ, and map the coefficients back:
//   βⱼ = β̃ⱼ/sⱼ,  β₀ = β̃₀ − Σⱼ mⱼβⱼ,
// a linear change of variables β = J·β̃ in the unpenalised coefficients
// alone.  The fitted values, the penalty, the deviance, the edf (total and
// of each penalty) and the dispersion are those of the original columns; the
// covariance moves to J·Ṽ·Jᵀ, and a criterion that integrates over the
// coefficients by ½·log|H| moves by Σⱼ log sⱼ.
//
// sⱼ is the power of two nearest the column's standard deviation (divisor
// n), so that the scaling and its inverse are exact; the only rounding the
// change adds is that of xⱼ − mⱼ, at most half an ulp of the centred value.
#pragma once

#include <vector>

#include "core/types.hpp"
#include "design/design.hpp"

namespace quarn {

struct StandardColumns {
  std::vector<Index> cols;     // design columns, ascending
  std::vector<double> centre;  // mⱼ
  std::vector<double> scale;   // sⱼ, a power of two
  bool empty() const { return cols.empty(); }
};

// Centres and scales, in place, each column of `candidates` (indices ≥ 1,
// ascending, below x.cols()) of the n x p matrix x whose column 0 holds the
// intercept's ones.  A column whose values are all equal, or not all finite,
// and every column of a matrix without an intercept of ones (or without
// rows) stays as it is and is not listed.
StandardColumns standardise_columns(Matrix& x, const std::vector<Index>& candidates);

// The parametric terms' columns of an additive design (its predictor is
// Additive; any other design has none and is left unchanged).
StandardColumns standardise_parametric_columns(Design& design);

// β = J·β̃ on a coefficient vector of the standardised matrix's columns.
void map_back_coefficients(const StandardColumns& columns, Eigen::Ref<Vector> beta);

// V = J·Ṽ·Jᵀ for a symmetric covariance of those coefficients; the result is
// exactly symmetric.  O(p·c) for c standardised columns.
void map_back_covariance(const StandardColumns& columns, Matrix& vcov);

// Σⱼ log sⱼ: the shift of a criterion with ½·log|H| (H of the original
// columns against H of the standardised ones).
double log_column_scales(const StandardColumns& columns);

}  // namespace quarn
