// Single-column smooth terms (cr, cr_stable, re) and the single-smooth designs.
//
// The term builders turn one covariate column into a block of design columns
// and its penalty; the additive design places them beside other terms, the
// single-smooth designs put one of them after the intercept column.  Every
// builder first checks that the column it reads is finite
// ("column {} has a non-finite value at row {}").
#pragma once

#include <optional>
#include <vector>

#include "basis/cr_basis.hpp"
#include "core/error.hpp"
#include "core/types.hpp"
#include "design/basis_rows.hpp"
#include "design/design.hpp"

namespace quarn {

struct CrTerm {
  Vector knots;    // k
  Matrix centring; // Z, k x (k−1)
  Matrix block;    // X·Z, n x (k−1)
  Matrix penalty;  // Zᵀ·S′·Z, (k−1) x (k−1), S′ the scaled cr penalty
};

struct CrStableTerm {
  Vector knots;     // k
  Matrix centring;  // Z, k x (k−1)
  Matrix reparam_v; // V, eigenvectors of ZᵀS′Z by decreasing eigenvalue
  Matrix block;     // (X·Z)·V, n x (k−1)
  Matrix penalty;   // Vᵀ(ZᵀS′Z)V, diagonal up to rounding, non-increasing
};

struct ReTerm {
  std::vector<double> levels;  // the L distinct values, ascending (−0.0 read as +0.0)
  Matrix block;                // n x L indicator matrix
};

// Cubic regression spline term of column `col` with k knots.  The penalty is
// scaled by ‖X‖∞² / ‖S‖∞ (infinity norms of the raw basis and penalty) before
// centring, so it does not depend on the units of the column.  One pass over
// the rows writes the block; the knots come from a sorted copy of the column.
// Errors, in order: "CR spline needs k ≥ 3 (got {})" (whatever the data),
// "column {} has a non-finite value at row {}", a size that cannot be
// allocated ("… is too large to allocate"), "CR spline knots must be strictly
// increasing".  col < x.cols() is the caller's guarantee (internal fault
// otherwise).
Result<CrTerm> build_cr_term(const Matrix& x, u64 col, u64 k);

// The cr term rotated to the eigenbasis of its centred penalty.  Errors: those
// of build_cr_term, "StableReparam: inner_penalty must be ({}, {}); got ({}, {})",
// Linalg "eigh failed in StableReparam: {}".
Result<CrStableTerm> build_cr_stable_term(const Matrix& x, u64 col, u64 k);

// Random-effect term of column `col`: levels and indicator block.  It carries
// no penalty of its own (the design gives it the identity on its L columns).
// Errors, in order: "column {} has a non-finite value at row {}",
// "Re basis: x is empty" when x has no rows, "Re basis: column {col} has a
// single level ({v}): a random effect with one level is not identifiable
// beside the intercept, …" when every row holds the same value, a size that
// cannot be allocated.
Result<ReTerm> build_re_term(const Matrix& x, u64 col);

// A cr, cr_stable or re term fixed from its column but with its rows not yet
// written, so that a design can write them straight into its own matrix
// (TermRowWriter below).
struct SmoothTermFit {
  enum class Kind { Cr, CrStable, Re } kind = Kind::Cr;
  std::optional<CrBasis> basis;  // cr and cr_stable: the checked knots
  Vector knots;                // cr and cr_stable: k
  Matrix centring;             // cr and cr_stable: Z, k x (k−1)
  Matrix reparam_v;            // cr_stable: V
  Matrix projection;           // cr: Z; cr_stable: Z·V (the map from the raw basis to the block)
  Matrix penalty;              // cr and cr_stable: the term's penalty
  std::vector<double> levels;  // re: the distinct values, ascending
  Index width() const { return kind == Kind::Re ? static_cast<Index>(levels.size()) : projection.cols(); }
};

// The fitting step of build_cr_term, build_cr_stable_term and build_re_term,
// with their errors in their order, except the allocation of the block.
// `shaping`, when given, holds the rows that shape the basis and their
// weights (basis_rows.hpp): the knots, the penalty's scale and the weighted
// centring come from them, every check from x's column.
Result<SmoothTermFit> fit_cr_term(const Matrix& x, u64 col, u64 k, const BasisRows* shaping = nullptr);
Result<SmoothTermFit> fit_cr_stable_term(const Matrix& x, u64 col, u64 k, const BasisRows* shaping = nullptr);
Result<SmoothTermFit> fit_re_term(const Matrix& x, u64 col);

// Writes the rows of a fixed term, bit for bit the rows of the block the
// build_*_term functions return, into a row-major matrix, any rows in any
// number of calls (a row's values do not depend on the call that writes it).
// The cr tables are formed once, at construction.  The writer reads `fit`,
// which must outlive it.
class TermRowWriter {
 public:
  // Internal fault for a cr or cr_stable fit without its basis.
  explicit TermRowWriter(const SmoothTermFit& fit);
  Index width() const { return fit_->width(); }
  // The rows of the values v into out[r·stride … r·stride + width − 1] for
  // every r < v.size(); the caller guarantees the room.
  void write(ColumnRef v, double* out, Index stride) const;
  // The row structure of the rows `write` gives for v as a design block at
  // column `offset` (CrRowWriter::local_span_block); absent for an re term.
  std::optional<LocalSpanBlock> local_span_block(ColumnRef v, Index offset) const;
  // For a cr term, CrRowWriter's pair: the block of n rows with its per-row
  // arrays not yet written, and `write` filling rows first … of it as well.
  // Absent, and an internal fault, for an re term.
  std::optional<LocalSpanBlock> local_span_tables(Index offset, Index n) const;
  void write(ColumnRef v, double* out, Index stride, LocalSpanBlock& block, Index first) const;

 private:
  const SmoothTermFit* fit_;
  std::optional<CrRowWriter> cr_;
};

// n x L matrix of 0.0/1.0: entry (i, j) is 1 when v[i] equals levels[j]
// (levels ascending, distinct).  A finite value equal to no level gives a
// zero row; a NaN or infinite value a row of NaN.  Cannot fail.
Matrix re_indicator_matrix(const std::vector<double>& levels, ColumnRef v);

// The same indicator rows written into columns first_col … first_col + L − 1
// of `out` (out has v.size() rows) in one pass; with `ones_before`, column
// first_col − 1 is set to 1.0 as well (a design's intercept column).
void write_indicator_rows(const std::vector<double>& levels, ColumnRef v, Matrix& out, Index first_col,
                          bool ones_before = false);

// One smooth of column 0 of x after the intercept column, written straight
// into the n x p design (p = k for cr and cr_stable, L + 1 for re).  Columns
// of x beyond column 0 are ignored.  A matrix with no columns gives
// InvalidParameter "design needs at least one covariate column (x has 0 columns)".
// Errors otherwise those of the term builder and of penalty_rank_logdet.
// null_space_dim = p − rank of the one penalty.  The cr and cr_stable designs
// carry their row structure (Design::local_span, one block at column 1).
// The re design's penalty diag(0, 1, …, 1) has rank L and log
// pseudo-determinant 0 by its structure (no eigendecomposition); its sizes
// are checked once the levels are known and before anything of size p is
// allocated: "re design of {n} x {p} with 1 penalties of {p} x {p} is too
// large to allocate" (stored), "re penalty of {p} x {p} doubles is too large
// to allocate" (streamed).  `shaping` as for fit_cr_term.
Result<Design> build_design_cr(const Matrix& x, u64 k, const BasisRows* shaping = nullptr);
Result<Design> build_design_re(const Matrix& x);
Result<Design> build_design_cr_stable(const Matrix& x, u64 k, const BasisRows* shaping = nullptr);

// The same designs with the matrix not stored: `streamed` writes any block of
// the rows build_design_* would store, bit for bit, and x is 0 x p.  The
// covariates (taken over) stay with the design for that.  Same errors.
Result<Design> build_streamed_design_cr(Matrix x, u64 k, const BasisRows* shaping = nullptr);
Result<Design> build_streamed_design_re(Matrix x);
Result<Design> build_streamed_design_cr_stable(Matrix x, u64 k, const BasisRows* shaping = nullptr);

}  // namespace quarn
