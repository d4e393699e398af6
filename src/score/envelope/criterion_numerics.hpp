// Dense building blocks of the criterion's gradient and Hessian that touch
// all n rows of the design.  Each works through the rows in blocks, so no
// n x p temporary is formed, and does its products as level-3 BLAS calls.
#pragma once

#include <vector>

#include "core/types.hpp"

namespace quarn::envelope_detail {

// Rows per block of the row-blocked products.
inline constexpr Index kRowBlock = 2048;

// hᵢ = xᵢᵀ·A·xᵢ for every row xᵢ of X (A p x p, symmetric): with A = H⁻¹ these
// are the leverages.  Cost O(n·p²).
Vector row_quadratic_forms(const Matrix& x, const Matrix& a);

// Xᵀ·diag(vₖ)·X for every column vₖ of V (n x K), each returned exactly
// symmetric.  Cost O(K·n·p²), one product per row block for all K.
std::vector<Matrix> weighted_grams(const Matrix& x, const Matrix& v);

// tr(A·B) = Σₐ Σ_b A[a,b]·B[b,a] for square A and B of one size.
double trace_of_product(const Matrix& a, const Matrix& b);

}  // namespace quarn::envelope_detail
