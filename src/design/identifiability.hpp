// Whether an additive model's unpenalised part is identifiable.
//
// A coefficient direction β with X·β = 0 and Sₘ·β = 0 for every penalty Sₘ
// makes XᵀWX + Σ λₘSₘ singular at every smoothing parameter, so no fit can
// pin β down.  A direction that some penalty sees is identified by that
// penalty; such a β therefore lies in the common null space of the
// penalties, and it exists exactly when the model's unpenalised columns are
// linearly dependent: the intercept, each term's block times a basis of the
// common null space of its own penalties (the linear function of a cr smooth,
// the products of the margins' linear parts of a te smooth, the product of
// the centred margins' linear parts of a ti smooth, a parametric column
// itself; nothing for a re or tp term), in term order.  These are few (q columns, q ≪ p), and the test
// costs O(n·q²) with O(q²) memory.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "core/types.hpp"
#include "design/design.hpp"

namespace quarn {

// Row-block accumulation of the triangular factor of a tall matrix N
// (n x q) whose rows arrive in blocks: after every block, R (q x q, upper
// triangular) satisfies RᵀR = NᵀN for the rows seen so far, computed by
// Householder QR of [R; block] (backward stable, unlike the normal
// equations, whose condition is the square of N's).
class StreamedTriangle {
 public:
  explicit StreamedTriangle(Index q);
  // `block` has q columns and any number of rows.
  void add_rows(const Eigen::MatrixXd& block);
  const Eigen::MatrixXd& r() const { return r_; }

 private:
  Eigen::MatrixXd r_;
  Eigen::MatrixXd stack_;
};

// The first column of N that lies in the span of the columns before it.
struct ColumnDependence {
  Index column = 0;
  // d, of length column + 1 with d[column] = −1: N̂·d ≈ 0 for the columns N̂
  // of N scaled to unit norm; an entry of d is 0 for a column whose norm is 0.
  Vector combination;
};

// Scans R, the triangular factor of N (q x q upper triangular, e.g. from
// StreamedTriangle), column by column: column k is dependent on columns
// 0 … k−1 when its distance from their span, relative to its own norm
// (|R_kk| / ‖R(:, k)‖), is at most tol[k].  tol has q entries; a NaN in R
// never counts as dependent.  Returns the first such column with its
// combination, or nothing.
std::optional<ColumnDependence> first_dependent_column(const Eigen::MatrixXd& r, const Vector& tol);

// One term of a design: its block, columns first … first + width − 1 of the
// design matrix, and its penalties (each width x width, none for a
// parametric term), which outlive the call.
struct TermPenalties {
  Index first = 0;
  Index width = 0;
  const std::vector<Matrix>* penalties = nullptr;
  // The term's penalties are known to be of full rank (a re term's identity,
  // not stored in `penalties`): no unpenalised direction, nothing to read.
  bool full_rank = false;
};

// The test of a model's unpenalised columns, run alongside the writing of
// its design matrix x (n x p, column 0 the intercept): each block of rows is
// read while it is still in cache, so the test adds no pass over x in the
// common case.  `blocks` are the model's terms in order (their penalties are
// read by `start` only).
//
// `finish` refuses a model whose unpenalised columns are linearly
// dependent; `terms` are the specifications the blocks were built from and
// `model` names the entry and predictor for the message, e.g. "fit_additive"
// or "fit_gaulss (sigma terms)".  The message, InvalidParameter:
//   "{model}: the unpenalised columns of {which} are linearly dependent, so
//    the model is not identifiable at any smoothing parameter; {advice}"
// where {advice} is "drop one of the terms, or use 'ti' for an interaction
// beside its main effects" when a te or te_multi term named shares a column
// with a cr or cr_stable term named, and otherwise says which term to drop
// and why (smooths of the same columns, a parametric column beside a smooth
// of it, collinear columns, or a constant column beside the intercept);
// where {which} is "terms {i} {term_i} and {j} {term_j}" (with ", " between
// the earlier ones when more than two are involved), "term {j} {term_j} and
// the intercept", or "term {j} {term_j}" alone (columns dependent among
// themselves), each term written by term_text.  The terms named are those
// whose columns carry more than the test's tolerance of the dependent
// combination found; the intercept is named only beside a single term.
//
// A term's null space is that of Σₘ Sₘ/‖Sₘ‖_F over its penalties, its
// eigenvalues at or below penalty_rank_tolerance counting as zero (a
// diagonal sum, as for re and tp terms, is read off its diagonal in O(w²)).
//
// Every column but the intercept's is read less its value in the first row,
// which leaves their span with the intercept unchanged: a parametric column
// far from zero is then judged by its spread, not by its offset.
//
// Two stages:
//  - the Gram matrix G of the unpenalised columns, accumulated from the row
//    blocks and scaled to a unit diagonal: each entry carries a rounding
//    error of at most n·ε and its eigenvalues q·ε more, so
//    λ_min > 2·(n + q)·q·ε + ε proves every column farther than √ε (the
//    largest tolerance below) from the span of the others, and the model is
//    passed;
//  - otherwise (and when G overflows or underflows), a Householder QR of
//    the columns, each term's scaled by ‖X_j‖_F and folded in a row block at
//    a time (StreamedTriangle), scanned by first_dependent_column.  A column
//    computed as X_j·v̂, with v̂ a computed unit null vector of a sum of
//    condition κ_j = λ_max/λ_min⁺ over its non-null eigenvalues, carries a
//    relative error of about ε·w_j·κ_j·‖X_j‖_F/‖X_j·v̂‖ (eigenvector error
//    times the block's gain); intercept and parametric columns carry ε.
//    Column k is dependent when its relative distance from the span of the
//    columns before it is at most
//      min(√ε, 4·√(k+1)·max((k+1)·ε, the largest of those errors over
//      columns 0 … k)),
//    the √ε cap because a direction whose relative distance is below it
//    makes XᵀWX singular in working precision whatever the estimate.
// Cost O(n·q²) for q unpenalised columns, O(q²) memory beside the rows.
// A model with more unpenalised columns than rows is passed (the fit's own
// checks of its size and of p against n report it).
class UnpenalisedRankTest {
 public:
  // The terms' null bases.  Failure: Linalg "penalty eigendecomposition
  // failed: {}".  A block outside x's n x p, or a penalty that is not of its
  // block's order, is an internal fault.
  static Result<UnpenalisedRankTest> start(const std::vector<TermPenalties>& blocks, Index n, Index p);
  // Rows r0 … r0 + m − 1 of x, once written (each row exactly once, in order).
  void add_rows(const Matrix& x, Index r0, Index m);
  // The verdict, after every row was added.  Also QuarnError::interrupted()
  // (core/interrupt.hpp, polled between row blocks of the second stage).
  // `terms` of another length than the blocks is an internal fault.
  Status finish(const Matrix& x, const std::vector<TermSpec>& terms, std::string_view model);

  struct Group {
    std::ptrdiff_t term = -1;  // −1: the intercept
    Index first = 0;           // first design column of the term's block
    Index width = 1;           // the block's width
    Matrix v;                  // width x r: the block's unpenalised directions
    double error_gain = 1.0;   // w·κ of the computed v (1 where v is exact)
    double scale = 1.0;
    Index column = 0;          // the group's first unpenalised column
    bool raw = false;          // a parametric column, read as it is
  };

 private:
  // Folds rows folded_ … folded_ + m − 1 of x into the Gram matrix.
  void fold(const Matrix& x, Index m);

  std::vector<Group> groups_;
  std::vector<Index> group_of_column_;
  Index q_ = 0;
  Index n_ = 0;
  bool active_ = false;
  Eigen::MatrixXd gram_;
  Eigen::MatrixXd buffer_;  // the unpenalised columns of the rows being folded
  Eigen::RowVectorXd shift_;  // each column's value in the first row (0 for the intercept)
  Index added_ = 0;
  Index folded_ = 0;
  std::size_t blocks_ = 0;
};

// A random-effect term beside a scale the family estimates.  A re term
// whose levels each hold at most one row of positive weight adds a
// coefficient to every such row: its random effect bᵢ and the residual εᵢ
// then enter each observation only through their sum, so the re variance
// and the family's scale (σ², φ) trade one against the other and the data
// say nothing about their split (for the Gaussian, y ~ N(f, (σ_b² + φ)·I)).
// That holds when the positive prior weights are all equal: unequal weights
// give the two variances unequal shares row by row (σ_b² + φ/aᵢ), which do
// identify them.  Families of known scale (Poisson, Bernoulli, negative
// binomial) have no scale to confuse with the term and do not call this.
// Refuses, InvalidParameter:
//   "{label} fit: {which} gives each of the {m} rows of positive weight a
//    level of its own, so its random effect and the residual cannot be told
//    apart while the family's scale is estimated; group the rows so that
//    some level holds two or more of them, drop the term, or use a family
//    of known scale"
// where {which} is "term {j} {term_text}" (an additive design) or "the 're'
// design" (a single random-effect design).  The test reads only the rows of
// the re terms' indicator blocks (stored or streamed), stopping at the first
// level seen twice: O(n·L) for L levels at worst.
Status check_re_beside_estimated_scale(const Design& design, const std::optional<Vector>& prior_weights,
                                       std::string_view label);

// A term as the Python tuple it came from: (0, 'cr', 8), (1, 're'),
// (2, 'parametric'), ((0, 1), 'te', (5, 5)), ((0, 1, 2), 'ti', (4, 4, 4)),
// ((0, 1), 'tp', 20).
std::string term_text(const TermSpec& spec);

// The columns of x a term reads, in its own order.
std::vector<u64> columns_of(const TermSpec& spec);

}  // namespace quarn
