/*
 * Builds tensor-product smooths from cubic regression spline margins: the block of design columns,
 * one penalty per margin, and the predictor that records knots and centrings. A build function
 * checks its arguments and the product's size, then a body places each margin's knots, evaluates
 * the margin's rows and multiplies them row by row into the block. Each margin's penalty is
 * rescaled, spread over the product by identity factors and carried through the same centring as
 * the columns. Rows and penalties must agree on one column order, in which the last margin's index
 * runs fastest.
 */
#include "design/tensor.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <string>

#include "core/fault.hpp"
#include "core/interrupt.hpp"
#include "core/lapack.hpp"
#include "design/constraints.hpp"
#include "design/design.hpp"

namespace quarn {
namespace {

// Rows per block when the tensor product is multiplied straight into the output.
constexpr Index kRowBlock = 256;

std::string join(const std::vector<u64>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(values[i]);
  }
  return out;
}

// The error for a term whose size passed the address-space check but whose memory could not be
// obtained; the build functions return it when they catch bad_alloc.
QuarnError too_large(u64 rows, u64 cols, const char* what) {
  return QuarnError::invalid_parameter(std::string(what) + " of " + std::to_string(rows) + " x " +
                                       std::to_string(cols) + " doubles is too large to allocate");
}

// W = Π widths, with the n x W block and a W x W penalty checked against the
// address space before anything of the term is built.
Result<u64> checked_tensor_width(const std::vector<u64>& widths, u64 n) {
  u64 w = 1;
  for (const u64 wi : widths) {
    // A u64 product wraps silently: two widths of 2^32 would give 0 and look like a tiny term to
    // the size checks below, hence the overflow test on each multiplication.
    if (__builtin_mul_overflow(w, wi, &w)) {
      return QuarnError::invalid_parameter("tensor term with margin widths (" + join(widths) +
                                           ") has too many columns to allocate");
    }
  }
  QUARN_TRY_STATUS(check_matrix_size(n, w, "tensor term block"));
  QUARN_TRY_STATUS(check_matrix_size(w, w, "tensor term penalty"));
  return w;
}

// Column count W of the row-wise product, such as 20 for margins of 5 and 4 columns. The checks
// matter to the callers that go on to index raw row pointers: equal row counts, no margin without
// columns, and a product that fits Index.
Index product_width(const std::vector<Matrix>& margins) {
  QUARN_CHECK(!margins.empty(), "tensor product of no margins");
  Index w = 1;
  for (const Matrix& m : margins) {
    QUARN_CHECK(m.rows() == margins[0].rows(), "tensor margins differ in their number of rows");
    QUARN_CHECK(m.cols() >= 1, "tensor margin without columns");
    QUARN_CHECK(!__builtin_mul_overflow(w, m.cols(), &w), "tensor product width overflows");
  }
  return w;
}

// Row i of the row-wise product into dst (W entries), expanded in place from
// the last entry down so that no unread entry is overwritten; each entry is
// ((M₀·M₁)·M₂)…, the same products as repeated row_tensor_product.
void expand_row(const std::vector<Matrix>& margins, Index i, double* dst) {
  const Matrix& first = margins[0];
  Index len = first.cols();
  for (Index a = 0; a < len; ++a) dst[a] = first(i, a);
  for (std::size_t j = 1; j < margins.size(); ++j) {
    const Matrix& mj = margins[j];
    const Index wj = mj.cols();
    // Reads row i as wj consecutive doubles, which relies on Matrix being row-major without
    // padding.
    const double* mrow = mj.data() + i * wj;
    // With margins of 2 and 3 columns, a = 1 fills dst[3..5] first and a = 0 then fills dst[0..2].
    // Going upwards, a = 0 would overwrite dst[1] before it was read. The copy in v is needed as
    // well, because for a = 0 the first write lands on dst[0] itself.
    for (Index a = len - 1; a >= 0; --a) {
      const double v = dst[a];
      double* out = dst + a * wj;
      for (Index b = 0; b < wj; ++b) out[b] = v * mrow[b];
    }
    len *= wj;
  }
}

Matrix identity(Index k) { return Matrix::Identity(k, k); }

// Block T·Z with Z the sum-to-zero centring of the product's columns, summed
// over the rows of `kept` (the margins' rows of the rows that shape the
// basis) when given, else over the block's own rows, each row with its
// weight when `weights` is given.
struct CentredProduct {
  Matrix block;
  Matrix centring;
};

Result<CentredProduct> centre_product(const std::vector<Matrix>& margins, const std::vector<Matrix>* kept,
                                      const Vector* weights) {
  // The kept rows supply only the column sums that define Z; the block below still has one row for
  // each row of `margins`. With `kept` given, the block's own columns therefore need not sum to
  // zero. The weights go with whichever rows are summed, one per row.
  Matrix z = constraint_null_space(tensor_column_sums(kept != nullptr ? *kept : margins, weights));
  QUARN_TRY(Matrix block, allocate_matrix(static_cast<u64>(margins[0].rows()),
                                          static_cast<u64>(z.cols()), "tensor term block"));
  QUARN_TRY_STATUS(tensor_rows_into(margins, z, block, 0));
  return CentredProduct{std::move(block), std::move(z)};
}

// ZᵀSZ, the penalty for coefficients β of the block T·Z: βᵀ(ZᵀSZ)β equals (Zβ)ᵀS(Zβ), so a curve
// is penalised the same before and after the change of basis.
Matrix reparam_penalty(const Matrix& s, const Matrix& z) {
  const Matrix zt_s = z.transpose() * s;
  return zt_s * z;
}

Result<Matrix> rescaled_cr_penalty(const CrBasis& basis) {
  std::vector<Matrix> list = cr_penalties(basis);
  QUARN_CHECK(!list.empty(), "cr_penalties returned no penalty");
  return tensor_penalty_rescale(std::move(list.back()));
}

// A margin of fewer than 3 knots fails with the knot-count message whatever
// its column holds (as a cr term does), so that check precedes the column's
// finiteness check.
Status check_margin_column(const Matrix& x, u64 col, u64 k) {
  // The knot check is run on k zeros only to obtain its message; its error is read without a test
  // because fewer than 3 knots must fail.
  if (k < 3) return check_cr_knots(Vector::Zero(static_cast<Index>(k))).error();
  return check_finite_column(x, col);
}

// `shaping`, when given, holds the rows that shape the term (basis_rows.hpp):
// the margins' knots and the centring come from them, the checks from x.
Result<TensorTerm> tensor_term_body(const Matrix& x, u64 col_a, u64 col_b, u64 k_a, u64 k_b, const BasisRows* shaping) {
  // Knots are placed on `shape`, while the finiteness checks and the rows of the block read x.
  const Matrix& shape = shaping != nullptr ? shaping->rows(x) : x;
  QUARN_TRY_STATUS(check_margin_column(x, col_a, k_a));
  const bool kept = shaping != nullptr && shaping->kept;
  // Margin a is checked and its knots placed before margin b is looked at, so when both are bad
  // the error reported is that of a.
  QUARN_TRY(CrBasis basis_a, place_knots(shape.col(static_cast<Index>(col_a)), k_a, col_a, kept));
  QUARN_TRY_STATUS(check_margin_column(x, col_b, k_b));
  QUARN_TRY(CrBasis basis_b, place_knots(shape.col(static_cast<Index>(col_b)), k_b, col_b, kept));
  const Index ka = static_cast<Index>(basis_a.k());
  const Index kb = static_cast<Index>(basis_b.k());

  TensorPredictor predictor;
  predictor.col_a = col_a;
  predictor.col_b = col_b;
  predictor.knots_a = basis_a.knots();
  predictor.knots_b = basis_b.knots();
  // The margins enter the product in their raw bases, so each projection is the identity; the only
  // centring is that of the whole product.
  predictor.xp_a = identity(ka);
  predictor.xp_b = identity(kb);

  QUARN_TRY(Matrix s_a, rescaled_cr_penalty(basis_a));
  QUARN_TRY(Matrix s_b, rescaled_cr_penalty(basis_b));

  std::vector<Matrix> margins;
  margins.reserve(2);
  QUARN_TRY(Matrix m_a, tensor_margin_rows(basis_a, predictor.xp_a, x, col_a));
  margins.push_back(std::move(m_a));
  QUARN_TRY(Matrix m_b, tensor_margin_rows(basis_b, predictor.xp_b, x, col_b));
  margins.push_back(std::move(m_b));
  std::vector<Matrix> kept_margins;
  if (kept) {
    // The kept rows are evaluated on the same knots and projection as the block's margins, so that
    // their column sums refer to the same product columns.
    QUARN_TRY(Matrix kept_a, tensor_margin_rows(basis_a, predictor.xp_a, *shaping->kept, col_a));
    kept_margins.push_back(std::move(kept_a));
    QUARN_TRY(Matrix kept_b, tensor_margin_rows(basis_b, predictor.xp_b, *shaping->kept, col_b));
    kept_margins.push_back(std::move(kept_b));
  }
  QUARN_TRY(CentredProduct product, centre_product(margins, kept ? &kept_margins : nullptr,
                                                   shaping != nullptr ? shaping->row_weights() : nullptr));

  TensorTerm term;
  term.penalties.push_back(reparam_penalty(kronecker_margin_penalty(s_a, 1, kb), product.centring));
  term.penalties.push_back(reparam_penalty(kronecker_margin_penalty(s_b, ka, 1), product.centring));
  term.block = std::move(product.block);
  predictor.centring = std::move(product.centring);
  term.predictor = std::move(predictor);
  return term;
}

// Handles two constructions that differ in where the centring happens. With `centre_margins`, each
// margin loses its constant before the product and the product is left as it is; otherwise raw
// margins are multiplied and the product is centred once. The caller has already checked that
// `cols` and `k` have equal length and that the columns are distinct.
Result<TensorMultiTerm> tensor_multi_body(const Matrix& x, const std::vector<u64>& cols,
                                          const std::vector<u64>& k, bool centre_margins, const BasisRows* shaping) {
  const Matrix& shape = shaping != nullptr ? shaping->rows(x) : x;
  const bool kept = shaping != nullptr && shaping->kept;
  const Vector* weights = shaping != nullptr ? shaping->row_weights() : nullptr;
  std::vector<Matrix> kept_margins;  // te_multi: the margins' rows of the kept rows
  const std::size_t m = cols.size();
  TensorMultiPredictor predictor;
  predictor.cols = cols;
  std::vector<Matrix> margins;
  std::vector<Matrix> margin_penalties;
  margins.reserve(m);
  margin_penalties.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    QUARN_TRY_STATUS(check_margin_column(x, cols[i], k[i]));
    const auto column = shape.col(static_cast<Index>(cols[i]));
    QUARN_TRY(CrBasis basis, place_knots(column, k[i], cols[i], kept));
    predictor.knots.push_back(basis.knots());
    QUARN_TRY(Matrix s, rescaled_cr_penalty(basis));
    if (centre_margins) {
      // ti: the margin is centred on its own raw basis before the product.
      const Matrix raw = cr_basis_matrix(basis, column);
      // The centring is computed on the rows that shape the basis, with their weights, and then
      // applied to the rows of x. No kept margins are collected on this path, since nothing is
      // centred after the product.
      Matrix zi = centring_constraint(basis, raw, weights).centring;
      QUARN_TRY(Matrix mi, tensor_margin_rows(basis, zi, x, cols[i]));
      margins.push_back(std::move(mi));
      // The penalty goes through the same zi as the margin's rows, so its size matches the centred
      // width. This has to precede the move of zi into the predictor.
      margin_penalties.push_back(reparam_penalty(s, zi));
      predictor.margin_centrings.emplace_back(std::move(zi));
    } else {
      QUARN_TRY(Matrix mi, tensor_margin_rows(basis, identity(static_cast<Index>(basis.k())), x, cols[i]));
      margins.push_back(std::move(mi));
      if (kept) {
        QUARN_TRY(Matrix si, tensor_margin_rows(basis, identity(static_cast<Index>(basis.k())), *shaping->kept, cols[i]));
        kept_margins.push_back(std::move(si));
      }
      margin_penalties.push_back(std::move(s));
      // An empty entry marks a margin that enters the product in its raw basis.
      predictor.margin_centrings.emplace_back(std::nullopt);
    }
  }
  TensorMultiTerm term;
  const Index total = product_width(margins);
  if (centre_margins) {
    // ti: the product of the centred margins is used whole (tensor.hpp says
    // why); its stored centring is the identity, which the rows skip.
    QUARN_TRY(term.block, allocate_matrix(static_cast<u64>(margins[0].rows()), static_cast<u64>(total),
                                          "tensor term block"));
    QUARN_TRY_STATUS(tensor_product_rows_into(margins, term.block, 0));
    predictor.centring = identity(total);
  } else {
    QUARN_TRY(CentredProduct product, centre_product(margins, kept ? &kept_margins : nullptr, weights));
    term.block = std::move(product.block);
    predictor.centring = std::move(product.centring);
  }
  // Each margin's penalty along the product, I_before ⊗ Pᵢ ⊗ I_after, carried
  // through the centring of a te_multi product one at a time.
  Index before = 1;
  for (std::size_t i = 0; i < m; ++i) {
    const Index wi = margins[i].cols();
    // For margin widths 3, 4 and 5 the total is 60, and (before, after) runs through (1, 20), (3,
    // 5) and (12, 1). The division is exact because before·wi is a product of leading widths, and
    // before·wi·after equals the total for each margin.
    const Index after = total / (before * wi);
    Matrix kron = kronecker_margin_penalty(margin_penalties[i], before, after);
    // A product of centred margins has the identity as its centring, so its Kronecker penalty is
    // used directly.
    term.penalties.push_back(centre_margins ? std::move(kron) : reparam_penalty(kron, predictor.centring));
    before *= wi;
  }
  term.predictor = std::move(predictor);
  return term;
}

}  // namespace

// Entry (i, j·q + l) is a(i, j)·b(i, l), the column order of expand_row; with p = 2 and q = 3, the
// pair j = 1, l = 2 lands in column 5. B may have more rows than A, and the extra ones are
// ignored.
Matrix row_tensor_product(const Matrix& a, const Matrix& b) {
  QUARN_CHECK(b.rows() >= a.rows(), "row_tensor_product: B has " + std::to_string(b.rows()) +
                                        " rows, fewer than the " + std::to_string(a.rows()) + " of A");
  const Index n = a.rows();
  const Index p = a.cols();
  const Index q = b.cols();
  Matrix c = Matrix::Zero(n, p * q);
  for (Index i = 0; i < n; ++i) {
    for (Index j = 0; j < p; ++j) {
      const double v = a(i, j);
      for (Index l = 0; l < q; ++l) c(i, j * q + l) = v * b(i, l);
    }
  }
  return c;
}

// Writes the rows of T·proj without holding the full n x W product: only a chunk of at most
// kRowBlock raw rows exists at a time. An interrupt is polled before each chunk, and on
// interruption `out` is left partly written.
Status tensor_rows_into(const std::vector<Matrix>& margins, const Matrix& proj, Matrix& out, Index first_col) {
  const Index w = product_width(margins);
  const Index n = margins[0].rows();
  QUARN_CHECK(proj.rows() == w, "tensor projection has " + std::to_string(proj.rows()) +
                                    " rows for a product of " + std::to_string(w) + " columns");
  QUARN_CHECK(out.rows() == n && first_col >= 0 && first_col + proj.cols() <= out.cols(),
              "tensor rows do not fit the output matrix");
  if (n == 0) return ok_status();
  Matrix chunk(std::min(n, kRowBlock), w);
  for (Index first = 0; first < n; first += kRowBlock) {
    if (check_interrupt()) return QuarnError::interrupted();
    // The last chunk may be short: 600 rows are handled as 256, 256 and 88.
    const Index rows = std::min(kRowBlock, n - first);
    for (Index i = 0; i < rows; ++i) expand_row(margins, first + i, chunk.row(i).data());
    // noalias writes the product straight into `out`, so `out` must not share storage with `proj`.
    out.block(first, first_col, rows, proj.cols()).noalias() = chunk.topRows(rows) * proj;
  }
  return ok_status();
}

// The unprojected counterpart of tensor_rows_into: each row is expanded in its final place, so no
// chunk is needed. expand_row writes w entries through a raw pointer, and the bounds check here is
// what keeps them inside the row.
Status tensor_product_rows_into(const std::vector<Matrix>& margins, Matrix& out, Index first_col) {
  const Index w = product_width(margins);
  const Index n = margins[0].rows();
  QUARN_CHECK(out.rows() == n && first_col >= 0 && first_col + w <= out.cols(),
              "tensor rows do not fit the output matrix");
  for (Index first = 0; first < n; first += kRowBlock) {
    if (check_interrupt()) return QuarnError::interrupted();
    const Index last = std::min(n, first + kRowBlock);
    for (Index i = first; i < last; ++i) expand_row(margins, i, out.row(i).data() + first_col);
  }
  return ok_status();
}

// One margin's basis rows times `proj`, with as many columns as `proj`: the identity keeps the raw
// basis, a centring matrix gives the centred one.
Result<Matrix> tensor_margin_rows(const CrBasis& basis, const Matrix& proj, const Matrix& x, u64 col) {
  QUARN_CHECK(col < static_cast<u64>(x.cols()), "tensor margin column beyond x");
  QUARN_TRY(Matrix m, allocate_matrix(static_cast<u64>(x.rows()), static_cast<u64>(proj.cols()),
                                      "tensor margin basis"));
  cr_projected_rows(basis, proj, x.col(static_cast<Index>(col)), m, 0);
  return m;
}

// Sums, optionally weighted, of each product column, accumulated through a single row buffer so
// that the n x W matrix is never formed. The sums follow expand_row's column order, which is what
// lets the centring derived from them be applied to the block.
Vector tensor_column_sums(const std::vector<Matrix>& margins, const Vector* weights) {
  const Index w = product_width(margins);
  QUARN_CHECK(weights == nullptr || weights->size() == margins[0].rows(),
              "tensor_column_sums: the weights are not one per row");
  Vector sums = Vector::Zero(w);
  std::vector<double> row(static_cast<std::size_t>(w));
  for (Index i = 0; i < margins[0].rows(); ++i) {
    expand_row(margins, i, row.data());
    const double wi = weights != nullptr ? (*weights)[i] : 1.0;
    for (Index j = 0; j < w; ++j) sums[j] += wi * row[j];
  }
  return sums;
}

// I_q ⊗ P ⊗ I_r: q is the product of the widths before the margin and r of those after it. For a 2
// x 2 P with q = 1 and r = 3, P(0, 1) is copied to (0, 3), (1, 4) and (2, 5), the entries where
// the other margin's index agrees.
Matrix kronecker_margin_penalty(const Matrix& p, Index q, Index r) {
  QUARN_CHECK(p.rows() == p.cols(), "margin penalty is not square");
  QUARN_CHECK(q >= 1 && r >= 1, "Kronecker identity factors must be positive");
  const Index w = p.rows();
  const Index block = w * r;
  Matrix k = Matrix::Zero(q * block, q * block);
  for (Index a = 0; a < w; ++a) {
    for (Index b = 0; b < w; ++b) {
      const double v = p(a, b);
      // The result starts as zeros, so a zero entry needs no writes.
      if (v == 0.0) continue;
      for (Index s = 0; s < q; ++s) {
        const Index base = s * block;
        for (Index t = 0; t < r; ++t) k(base + a * r + t, base + b * r + t) = v;
      }
    }
  }
  return k;
}

// Divides the penalty by its largest eigenvalue, so that eigenvalues 0, 2 and 8 become 0, 0.25 and
// 1. A constant factor on a margin's penalty, such as one from its units, cancels out, which puts
// the margins' penalties on a common scale.
Result<Matrix> tensor_penalty_rescale(Matrix s) {
  auto eig = lapack::syev(s);
  if (!eig.ok()) return eig.error().rewrap(QuarnError::Kind::Linalg, "eigh failed in tensor penalty rescale");
  double largest = 0.0;
  const Vector& values = eig.value().values;
  for (Index i = 0; i < values.size(); ++i) {
    if (values[i] > largest) largest = values[i];  // NaN compares false and is skipped
  }
  // Without a positive eigenvalue there is nothing to scale by, and the penalty is returned as it
  // came.
  if (largest > 0.0) s /= largest;
  return s;
}

// Carries each penalty through one shared Z, keeping their order; each must be square with as many
// rows as Z.
std::vector<Matrix> reparam_penalties(const std::vector<Matrix>& penalties, const Matrix& z) {
  std::vector<Matrix> out;
  out.reserve(penalties.size());
  for (const Matrix& s : penalties) {
    QUARN_CHECK(s.rows() == z.rows() && s.cols() == z.rows(), "penalty does not match the centring");
    out.push_back(reparam_penalty(s, z));
  }
  return out;
}

Result<TensorTerm> build_tensor_term(const Matrix& x, u64 col_a, u64 col_b, u64 k_a, u64 k_b, const BasisRows* shaping) {
  // Tested first, so a repeated column is reported ahead of any problem with sizes, knots or data.
  if (col_a == col_b) {
    return QuarnError::invalid_parameter(
        "Tensor term must have distinct margin columns (got col_a == col_b == " + std::to_string(col_a) +
        ")");
  }
  const u64 n = static_cast<u64>(x.rows());
  QUARN_TRY(const u64 w, checked_tensor_width({k_a, k_b}, n));
  // The size check only rules out sizes that can never be allocated; running out of memory for the
  // dense matrices surfaces as bad_alloc. It is turned into an error result here, worded for the W
  // x W penalty whichever allocation failed.
  try {
    return tensor_term_body(x, col_a, col_b, k_a, k_b, shaping);
  } catch (const std::bad_alloc&) {
    return too_large(w, w, "tensor term penalty");
  }
}

Result<TensorMultiTerm> build_tensor_multi_term(const Matrix& x, const std::vector<u64>& cols,
                                                const std::vector<u64>& k, std::size_t bs_len,
                                                bool centre_margins, const BasisRows* shaping) {
  const std::size_t m = cols.size();
  if (m < 2) {
    return QuarnError::invalid_parameter("n-margin tensor term must have >= 2 margins (got " +
                                         std::to_string(m) + ")");
  }
  // The body indexes `k` by margin, so the lengths must agree before it runs. `bs_len` is used for
  // this comparison alone.
  if (k.size() != m || bs_len != m) {
    return QuarnError::invalid_parameter("n-margin tensor term: cols (" + std::to_string(m) + "), k (" +
                                         std::to_string(k.size()) + "), bs (" + std::to_string(bs_len) +
                                         ") lengths must match");
  }
  // Compares each pair once and reports the first clash: for columns 1, 3, 1 it names cols[0] and
  // cols[2].
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = i + 1; j < m; ++j) {
      if (cols[i] == cols[j]) {
        return QuarnError::invalid_parameter(
            "n-margin tensor term must have distinct margin columns (cols[" + std::to_string(i) +
            "] == cols[" + std::to_string(j) + "] == " + std::to_string(cols[i]) + ")");
      }
    }
  }
  std::vector<u64> widths(k);
  if (centre_margins) {
    // Centring costs each margin one column, so k = (5, 4) gives 4·3 = 12 product columns instead
    // of 20. A k of 0 stays 0, since subtracting 1 would wrap to a huge unsigned width.
    for (u64& w : widths) w = w >= 1 ? w - 1 : 0;
  }
  QUARN_TRY(const u64 w, checked_tensor_width(widths, static_cast<u64>(x.rows())));
  try {
    return tensor_multi_body(x, cols, k, centre_margins, shaping);
  } catch (const std::bad_alloc&) {
    return too_large(w, w, "tensor term penalty");
  }
}

}  // namespace quarn
