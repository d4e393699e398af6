/*
 * Turns the Cholesky factor of a finished fit into effective degrees of freedom and a coefficient
 * covariance. The three functions share no state and can be called in any order. Since XᵀWX is H
 * less the penalties, the total equals p minus the sum of the exp(ρⱼ)·tr(H⁻¹Sⱼ) that the per-term
 * function subtracts one by one.
 */
#include "outer/summaries.hpp"

#include <cmath>
#include <limits>

#include "core/fault.hpp"
#include "core/linalg.hpp"
#include "core/local_span_pass.hpp"

namespace quarn {

double compute_edf_total(const Matrix& x, const Vector& w, const InnerFit& fit, const LocalSpanDesign* span) {
  const Index p = x.cols();
  QUARN_CHECK(w.size() >= x.rows(), "compute_edf_total: working weights shorter than the rows of X");
  QUARN_CHECK(fit.factor.rows() == p && fit.factor.cols() == p,
              "compute_edf_total: the fit's factor is not p x p for the design's p columns");
  if (span != nullptr) {
    QUARN_CHECK(span->n == x.rows() && span->p == p, "compute_edf_total: the row structure is not of X's size");
    // A row structure that does not qualify is no error: control falls through to the dense
    // product.
    if (span_system_applies(*span)) return trace_inv_product(fit.factor, span_weighted_crossprod(*span, w));
  }
  const Matrix xtwx = weighted_crossprod(x, w);
  return trace_inv_product(fit.factor, xtwx);
}

Matrix compute_vcov(const InnerFit& fit, double scale) {
  Matrix v = cholesky_inverse(fit.factor);
  if (std::isnan(scale)) {
    v.setConstant(std::numeric_limits<double>::quiet_NaN());
  } else if (scale != 1.0) {
    v *= scale;
  }
  return v;
}

Vector compute_edf_per_term(const std::vector<Matrix>& penalties, u64 m, const Vector& rho, u64 p,
                            const InnerFit& fit) {
  const Index count = static_cast<Index>(m);
  const Index pp = static_cast<Index>(p);
  Vector edf(count);
  // Returns before the checks, so without penalties neither ρ nor the factor is looked at.
  if (count == 0) return edf;
  QUARN_CHECK(penalties.size() >= m, "compute_edf_per_term: fewer penalties than requested");
  QUARN_CHECK(rho.size() >= count, "compute_edf_per_term: fewer log smoothing parameters than penalties");
  QUARN_CHECK(fit.factor.rows() == pp && fit.factor.cols() == pp,
              "compute_edf_per_term: the fit's factor is not p x p");
  const Matrix h_inv = cholesky_inverse(fit.factor);
  for (Index j = 0; j < count; ++j) {
    const Matrix& s = penalties[static_cast<std::size_t>(j)];
    QUARN_CHECK(s.rows() >= pp && s.cols() >= pp, "compute_edf_per_term: penalty smaller than p x p");
    Index touched = 0;
    for (Index r = 0; r < pp; ++r) {
      for (Index c = 0; c < pp; ++c) {
        if (s(r, c) != 0.0) {  // true for NaN as well
          ++touched;
          // One entry is enough: a row counts once however many it holds.
          break;
        }
      }
    }
    // tr(H⁻¹Sⱼ), summed in the same order as trace_inv_product.
    double trace = 0.0;
    // Indices stop at p, so anything a larger penalty holds beyond its leading block is ignored.
    for (Index a = 0; a < pp; ++a)
      for (Index b = 0; b < pp; ++b) trace += h_inv(a, b) * s(b, a);
    // With p = 1, H = 4, S = 1 and ρ = 0 the trace is 0.25 and the result 0.75, matching the total
    // 3/4 from XᵀWX = 3.
    edf[j] = static_cast<double>(touched) - std::exp(rho[j]) * trace;
  }
  return edf;
}

}  // namespace quarn
