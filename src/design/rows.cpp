/*
 * Builds prediction rows by dispatching on the record a predictor holds, checking its stored
 * arrays against each other before they are multiplied. The Cr, CrStable and Re records are
 * evaluated here, the tensor, thin-plate and parametric ones by functions from rows_terms.hpp. An
 * additive record calls the dispatcher again for each of its terms, then joins the results under
 * one shared intercept. Errors travel back in the Result, so the first failed check ends the
 * evaluation and no partial matrix is returned.
 */
#include "design/rows.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "basis/cr_basis.hpp"
#include "design/design.hpp"
#include "design/rows_terms.hpp"
#include "design/single_smooth.hpp"

namespace quarn {

// The message is put together only on a mismatch. With k = 5, a 5 x 5 centring in a CrPredictor
// gives "CrPredictor: stored centring is 5 x 5, expected 5 x 4".
Status check_stored_dims(const char* kind, const char* field, const Matrix& m, Index rows, Index cols) {
  if (m.rows() == rows && m.cols() == cols) return ok_status();
  const auto dims = [](Index r, Index c) { return std::to_string(r) + " x " + std::to_string(c); };
  return QuarnError::invalid_parameter(std::string(kind) + ": stored " + field + " is " + dims(m.rows(), m.cols()) +
                                       ", expected " + dims(rows, cols));
}

namespace {

// A single-column kind reads column 0; a matrix without it is accepted only
// when it has no rows either (then there is nothing to read).
Status check_has_column0(const Matrix& x, const char* kind) {
  if (x.cols() == 0 && x.rows() > 0) {
    return QuarnError::invalid_parameter(std::string(kind) + ": x has no column 0 to read");
  }
  return ok_status();
}

// The rows [1 | B(x₀)·proj]; x₀ is column 0 of x (absent only when n = 0).
Result<Matrix> projected_cr_rows(const CrBasis& basis, const Matrix& proj, const Matrix& x) {
  const u64 n = static_cast<u64>(x.rows());
  QUARN_TRY(Matrix out, allocate_matrix(n, static_cast<u64>(proj.cols()) + 1, "design rows"));
  // With no rows, x may have no columns either, so x.col(0) must not be formed. This function does
  // not set column 0 of out itself: the call fills the intercept along with the block that starts
  // at column 1.
  if (n > 0) cr_projected_rows(basis, proj, x.col(0), out, 1, true);
  return out;
}

Result<Matrix> cr_rows(const CrPredictor& pred, const Matrix& x) {
  QUARN_TRY(CrBasis basis, check_cr_knots(pred.knots));
  QUARN_TRY_STATUS(check_has_column0(x, "CrPredictor"));
  const Index k = pred.knots.size();
  QUARN_TRY_STATUS(check_stored_dims("CrPredictor", "centring", pred.centring, k, k - 1));
  return projected_cr_rows(basis, pred.centring, x);
}

Result<Matrix> cr_stable_rows(const CrStablePredictor& pred, const Matrix& x) {
  QUARN_TRY(CrBasis basis, check_cr_knots(pred.knots));
  QUARN_TRY_STATUS(check_has_column0(x, "CrStablePredictor"));
  const Index k = pred.knots.size();
  QUARN_TRY_STATUS(check_stored_dims("CrStablePredictor", "centring", pred.centring, k, k - 1));
  // Both shapes have to be settled before the product below, whose inner dimensions must agree:
  // with k = 5, 5 x 4 times 4 x 4 gives a 5 x 4 projection.
  QUARN_TRY_STATUS(check_stored_dims("CrStablePredictor", "reparam_v", pred.reparam_v, k - 1, k - 1));
  // The same product the design builder projects with, so the rows at the
  // fitting data equal the design matrix bit for bit.
  const Matrix proj = pred.centring * pred.reparam_v;
  return projected_cr_rows(basis, proj, x);
}

Result<Matrix> re_rows(const RePredictor& pred, const Matrix& x) {
  QUARN_TRY_STATUS(check_has_column0(x, "RePredictor"));
  const std::vector<double>& levels = pred.levels;
  const u64 n = static_cast<u64>(x.rows());
  QUARN_TRY(Matrix out, allocate_matrix(n, levels.size() + 1, "design rows"));
  if (n > 0) write_indicator_rows(levels, x.col(0), out, 1, true);
  return out;
}

bool reads_whole_matrix(const Predictor& p) {
  return std::holds_alternative<TensorPredictor>(p.value) ||
         std::holds_alternative<TensorMultiPredictor>(p.value) ||
         std::holds_alternative<TpsPredictor>(p.value);
}

// Works in two passes: each term is checked and evaluated into its own block, then p is known and
// the blocks are copied side by side. Placement follows term order and block widths;
// term_col_ranges is not consulted.
Result<Matrix> additive_rows(const AdditivePredictor& pred, const Matrix& x) {
  const std::size_t t = pred.term_predictors.size();
  if (pred.cols_used.size() != t) {
    return QuarnError::invalid_parameter("AdditivePredictor: stored lists hold " + std::to_string(t) +
                                         " term predictors but " + std::to_string(pred.cols_used.size()) +
                                         " column lists");
  }
  const u64 d = static_cast<u64>(x.cols());
  std::vector<Matrix> blocks;
  blocks.reserve(t);
  // One n x 1 buffer serves all the single-column terms, which read column 0 of what they are
  // given. Each block is complete before the next term overwrites it.
  Matrix column(x.rows(), 1);
  for (std::size_t j = 0; j < t; ++j) {
    const Predictor& term = pred.term_predictors[j];
    const std::vector<u64>& cols = pred.cols_used[j];
    for (u64 c : cols) {
      if (c >= d) {
        return QuarnError::invalid_parameter("AdditivePredictor: term " + std::to_string(j) +
                                             " expects column " + std::to_string(c) + " but x has only " +
                                             std::to_string(d) + " columns");
      }
    }
    // Nesting is never built; refusing it keeps an altered saved model from
    // recursing without bound.
    if (std::holds_alternative<AdditivePredictor>(term.value)) {
      return QuarnError::invalid_parameter("AdditivePredictor: term " + std::to_string(j) +
                                           " is itself an additive predictor");
    }
    // These terms index x by the columns in their own record, so they need the full matrix; their
    // cols_used entry is only range-checked above.
    if (reads_whole_matrix(term)) {
      QUARN_TRY(Matrix rows, predictor_design_rows(term, x));
      blocks.push_back(std::move(rows));
      continue;
    }
    if (cols.empty()) {
      return QuarnError::invalid_parameter("AdditivePredictor: term " + std::to_string(j) +
                                           " reads no column");
    }
    column.col(0) = x.col(static_cast<Index>(cols.front()));
    QUARN_TRY(Matrix rows, predictor_design_rows(term, column));
    blocks.push_back(std::move(rows));
  }
  // Each block brings its own intercept, which is dropped. Blocks of 5 and 4 columns give p = 1 +
  // 4 + 3 = 8 and fill columns 1 to 4 and 5 to 7; with no terms the intercept stands alone.
  u64 p = 1;
  for (const Matrix& b : blocks) p += static_cast<u64>(b.cols()) - 1;
  QUARN_TRY(Matrix out, allocate_matrix(static_cast<u64>(x.rows()), p, "design rows"));
  out.col(0).setOnes();
  Index start = 1;
  for (const Matrix& b : blocks) {
    const Index w = b.cols() - 1;
    out.middleCols(start, w) = b.rightCols(w);
    start += w;
  }
  return out;
}

}  // namespace

Result<Matrix> predictor_design_rows(const Predictor& predictor, const Matrix& x) {
  return std::visit(
      [&x](const auto& pred) -> Result<Matrix> {
        using T = std::decay_t<decltype(pred)>;
        if constexpr (std::is_same_v<T, CrPredictor>) {
          return cr_rows(pred, x);
        } else if constexpr (std::is_same_v<T, RePredictor>) {
          return re_rows(pred, x);
        } else if constexpr (std::is_same_v<T, CrStablePredictor>) {
          return cr_stable_rows(pred, x);
        } else if constexpr (std::is_same_v<T, AdditivePredictor>) {
          return additive_rows(pred, x);
        } else if constexpr (std::is_same_v<T, TensorPredictor>) {
          return tensor_rows(pred, x);
        } else if constexpr (std::is_same_v<T, TensorMultiPredictor>) {
          return tensor_multi_rows(pred, x);
        } else if constexpr (std::is_same_v<T, TpsPredictor>) {
          return tps_rows(pred, x);
        } else {
          // A record type added to the variant without a branch above stops the build here instead
          // of being taken for a parametric term.
          static_assert(std::is_same_v<T, ParametricPredictor>);
          return parametric_rows(pred, x);
        }
      },
      predictor.value);
}

}  // namespace quarn
