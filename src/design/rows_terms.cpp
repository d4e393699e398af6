// Prediction rows of the tensor, thin-plate and parametric predictors.
//
// A predictor from a builder always satisfies its record's invariants; one
// read back from an altered saved model may not, so every stored array's
// dimensions are checked before any product and a mismatch is reported as an
// InvalidParameter, never an index fault.
#include <string>

#include "basis/cr_basis.hpp"
#include "design/design.hpp"
#include "design/rows_terms.hpp"
#include "design/tensor.hpp"
#include "design/tps.hpp"

namespace quarn {
namespace {

// Rebuilds a margin's basis from a copy of its stored knots; a failure is
// reported as "{label}: {the check's error in debug form}".
Result<CrBasis> stored_margin(const Vector& knots, const char* label) {
  auto basis = check_cr_knots(knots);
  if (!basis.ok()) return QuarnError::invalid_parameter(std::string(label) + ": " + error_debug(basis.error()));
  return std::move(basis).value();
}

// [1 | ·] output of n x (1 + width), column 0 set.
Result<Matrix> rows_with_intercept(Index n, Index width) {
  QUARN_TRY(Matrix out, allocate_matrix(static_cast<u64>(n), 1 + static_cast<u64>(width), "design rows"));
  out.col(0).setOnes();
  return out;
}

bool is_identity(const Matrix& m) {
  for (Index i = 0; i < m.rows(); ++i) {
    for (Index j = 0; j < m.cols(); ++j) {
      if (m(i, j) != (i == j ? 1.0 : 0.0)) return false;
    }
  }
  return true;
}

}  // namespace

// The shape of the stored matrix picks the route: false means the product must be multiplied by
// the centring, true that it is used whole. For w = 12, a 12 x 11 matrix gives false, and a 12 x
// 12 identity gives true provided every margin has its own centring; anything else is an error.
Result<bool> check_stored_multi_centring(const TensorMultiPredictor& predictor, Index w) {
  const Matrix& z = predictor.centring;
  if (z.rows() == w && z.cols() == w - 1) return false;
  bool all_centred = true;
  for (const auto& zi : predictor.margin_centrings) all_centred = all_centred && zi.has_value();
  if (!all_centred || z.rows() != w || z.cols() != w) {
    // The w x (w − 1) shape has already returned, so this check is sure to fail and dims.error()
    // exists. It is called for its wording, to which the second shape is added when the margins
    // would have allowed it.
    Status dims = check_stored_dims("TensorMultiPredictor", "centring", z, w, w - 1);
    const std::string whole = all_centred ? " or " + std::to_string(w) + " x " + std::to_string(w) : "";
    return QuarnError::invalid_parameter(dims.error().message() + whole);
  }
  // On the whole route the centring is never multiplied in, so a w x w matrix other than the
  // identity would be silently ignored if it passed.
  if (!is_identity(z)) {
    return QuarnError::invalid_parameter("TensorMultiPredictor: stored centring is " + std::to_string(w) + " x " +
                                         std::to_string(w) + " but not the identity");
  }
  return true;
}

Result<Matrix> tensor_rows(const TensorPredictor& predictor, const Matrix& x) {
  constexpr const char* kKind = "TensorPredictor";
  const u64 d = static_cast<u64>(x.cols());
  if (predictor.col_a >= d || predictor.col_b >= d) {
    return QuarnError::invalid_parameter("TensorPredictor: term reads columns (" +
                                         std::to_string(predictor.col_a) + ", " +
                                         std::to_string(predictor.col_b) + ") but x has only " +
                                         std::to_string(d) + " columns");
  }
  QUARN_TRY(CrBasis basis_a, stored_margin(predictor.knots_a, "invalid stored knots_a"));
  QUARN_TRY(CrBasis basis_b, stored_margin(predictor.knots_b, "invalid stored knots_b"));
  const Index ka = static_cast<Index>(basis_a.k());
  const Index kb = static_cast<Index>(basis_b.k());
  QUARN_TRY_STATUS(check_stored_dims(kKind, "xp_a", predictor.xp_a, ka, ka));
  QUARN_TRY_STATUS(check_stored_dims(kKind, "xp_b", predictor.xp_b, kb, kb));
  // Both knot vectors are held in memory, so ka·kb cannot overflow.
  const Index w = ka * kb;
  // With ka = 4 and kb = 5, w is 20, the centring 20 x 19, and the result has 20 columns including
  // the intercept.
  QUARN_TRY_STATUS(check_stored_dims(kKind, "centring", predictor.centring, w, w - 1));

  std::vector<Matrix> margins;
  margins.reserve(2);
  QUARN_TRY(Matrix m_a, tensor_margin_rows(basis_a, predictor.xp_a, x, predictor.col_a));
  margins.push_back(std::move(m_a));
  QUARN_TRY(Matrix m_b, tensor_margin_rows(basis_b, predictor.xp_b, x, predictor.col_b));
  margins.push_back(std::move(m_b));
  QUARN_TRY(Matrix out, rows_with_intercept(x.rows(), predictor.centring.cols()));
  QUARN_TRY_STATUS(tensor_rows_into(margins, predictor.centring, out, 1));
  return out;
}

Result<Matrix> tensor_multi_rows(const TensorMultiPredictor& predictor, const Matrix& x) {
  constexpr const char* kKind = "TensorMultiPredictor";
  const std::size_t m = predictor.cols.size();
  if (m == 0) return QuarnError::invalid_parameter("tensor must have >= 1 margin");
  // The three lists are parallel and the loops below index them by margin, so their lengths must
  // agree before an entry is read.
  if (predictor.knots.size() != m || predictor.margin_centrings.size() != m) {
    return QuarnError::invalid_parameter(
        "TensorMultiPredictor: stored knots and margin_centrings list " +
        std::to_string(predictor.knots.size()) + " and " + std::to_string(predictor.margin_centrings.size()) +
        " margins, expected " + std::to_string(m));
  }
  const u64 d = static_cast<u64>(x.cols());
  for (const u64 c : predictor.cols) {
    if (c >= d) {
      return QuarnError::invalid_parameter("TensorMultiPredictor: term reads column " + std::to_string(c) +
                                           " but x has only " + std::to_string(d) + " columns");
    }
  }
  std::vector<CrBasis> bases;
  bases.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    QUARN_TRY(CrBasis basis, stored_margin(predictor.knots[i], "invalid stored knots"));
    bases.push_back(std::move(basis));
  }
  // Margin widths and their product, which an altered model could push past
  // the index range although every margin fits in memory.
  u64 w = 1;
  for (std::size_t i = 0; i < m; ++i) {
    const Index ki = static_cast<Index>(bases[i].k());
    u64 wi = static_cast<u64>(ki);
    // A centred margin loses one column. Knot counts 5 and 4 give w = 4 · 3 = 12 with both margins
    // centred and 5 · 4 = 20 with neither.
    if (const auto& zi = predictor.margin_centrings[i]) {
      QUARN_TRY_STATUS(check_stored_dims(kKind, "margin centring", *zi, ki, ki - 1));
      wi -= 1;
    }
    // The builtin returns true on overflow and leaves a wrapped w, so the function has to return
    // before w is used.
    if (__builtin_mul_overflow(w, wi, &w)) {
      return QuarnError::invalid_parameter("TensorMultiPredictor: stored margins have too many product columns");
    }
  }
  // w is narrowed to a signed Index only after this check on the larger accepted centring, w x w.
  QUARN_TRY_STATUS(check_matrix_size(w, w, "TensorMultiPredictor: product of stored margins"));
  const Index wi = static_cast<Index>(w);
  QUARN_TRY(const bool whole, check_stored_multi_centring(predictor, wi));

  std::vector<Matrix> margins;
  margins.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    const auto& zi = predictor.margin_centrings[i];
    const Index ki = static_cast<Index>(bases[i].k());
    // An uncentred margin gets the identity, so both sorts go through the same call below.
    // Spelling out Matrix gives the two branches one type.
    const Matrix proj = zi ? *zi : Matrix(Matrix::Identity(ki, ki));
    QUARN_TRY(Matrix mi, tensor_margin_rows(bases[i], proj, x, predictor.cols[i]));
    margins.push_back(std::move(mi));
  }
  // The width is taken from the centring: for w = 12 that is 11 columns when the centring is
  // applied and 12 when the product is used whole, so out fits either route.
  QUARN_TRY(Matrix out, rows_with_intercept(x.rows(), predictor.centring.cols()));
  if (whole) {
    QUARN_TRY_STATUS(tensor_product_rows_into(margins, out, 1));
  } else {
    QUARN_TRY_STATUS(tensor_rows_into(margins, predictor.centring, out, 1));
  }
  return out;
}

Result<Matrix> tps_rows(const TpsPredictor& predictor, const Matrix& x) {
  constexpr const char* kKind = "TpsPredictor";
  const u64 d = static_cast<u64>(x.cols());
  for (const u64 c : predictor.cols) {
    if (c >= d) {
      return QuarnError::invalid_parameter("TpsPredictor: term reads column " + std::to_string(c) +
                                           " but x has only " + std::to_string(d) + " columns");
    }
  }
  const Index k = predictor.knots.rows();
  // k comes from the knots themselves, so what this tests is their column count, one coordinate
  // per entry of cols.
  QUARN_TRY_STATUS(check_stored_dims(kKind, "knots", predictor.knots, k, static_cast<Index>(predictor.cols.size())));
  QUARN_TRY_STATUS(check_stored_dims(kKind, "v_rot", predictor.v_rot, k, k));
  QUARN_TRY(Matrix out, rows_with_intercept(x.rows(), k));
  // This call returns no status, so whatever is to be refused has to be refused above it.
  tps_rotated_rows_into(predictor, x, out, 1);
  return out;
}

// The record is left unnamed because its col is not read: an additive parent has already copied
// the wanted column into column 0.
Result<Matrix> parametric_rows(const ParametricPredictor&, const Matrix& x) {
  if (x.cols() == 0 && x.rows() > 0) {
    return QuarnError::invalid_parameter("ParametricPredictor: x has no column 0 to read");
  }
  QUARN_TRY(Matrix out, rows_with_intercept(x.rows(), 1));
  // With no rows, x may have no column 0 to copy.
  if (x.rows() > 0) out.col(1) = x.col(0);
  return out;
}

}  // namespace quarn
