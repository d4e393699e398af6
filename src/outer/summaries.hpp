// Summaries of a final inner fit that a fitted model stores: the total and
// per-penalty effective degrees of freedom and the covariance of the
// coefficients.  All three read the fit's Cholesky factor L of
// H = XᵀWX + S(ρ), change nothing and return new values; none can fail.
#pragma once

#include <vector>

#include "core/types.hpp"
#include "inner/pirls.hpp"

namespace quarn {

// tr(H⁻¹ XᵀWX) with W = diag(w): XᵀWX by one level-3 product, H⁻¹ from the
// fit's factor.  w needs at least n = x.rows() entries and the factor must be
// p x p with p = x.cols() (internal faults otherwise).  O(n·p² + p³).  With
// the design's row structure `span` (of X's size; internal fault otherwise)
// and a single smooth block, XᵀWX comes from the structure's per-group sums
// instead, O(n + p³), the same up to rounding.
double compute_edf_total(const Matrix& x, const Vector& w, const InnerFit& fit,
                         const LocalSpanDesign* span = nullptr);

// The covariance H⁻¹·scale of the coefficients.  A scale of exactly 1.0
// returns H⁻¹ as inverted; a NaN scale (a dispersion that could not be
// estimated) returns a matrix of NaN, so that no standard error built from it
// looks trustworthy.
Matrix compute_vcov(const InnerFit& fit, double scale);

// For each of the first m penalties, edfⱼ = nⱼ − exp(ρⱼ)·tr(H⁻¹Sⱼ), where nⱼ
// counts the rows r < p of Sⱼ holding an entry (column < p) that is non-zero
// or NaN: the coefficients the penalty touches.  Only the first m entries of
// ρ are read; ρ shorter than m, a penalty list shorter than m or a penalty
// smaller than p x p is an internal fault.  H⁻¹ is formed once.
Vector compute_edf_per_term(const std::vector<Matrix>& penalties, u64 m, const Vector& rho, u64 p,
                            const InnerFit& fit);

}  // namespace quarn
