// Inverse of the standard normal distribution function.
#pragma once

namespace quarn {

// z with Φ(z) ≈ p, by Acklam's rational approximation (relative error below
// about 1.15e-9) without a refinement step: the central formula on
// [0.02425, 0.97575], the tail formula below and above.  Constant time, no
// allocation.  Precondition 0 < p < 1: anything else (NaN included) is an
// internal fault "normal_quantile: p must be in (0,1), got {p}".
double normal_quantile(double p);

}  // namespace quarn
