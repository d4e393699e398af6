// Identifiability constraints and penalty summaries.
//
// A smooth term's raw basis X (n x k) can reproduce a constant, which the
// intercept column already carries.  A centred term uses X·Z instead, where Z
// (k x (k−1), orthonormal columns) spans the null space of c = 1ᵀX, so every
// column of X·Z sums to zero over the fitting rows; its penalty becomes ZᵀSZ.
#pragma once

#include <vector>

#include "basis/cr_basis.hpp"
#include "core/error.hpp"
#include "core/types.hpp"

namespace quarn {

// Entry j = Σᵢ X(i, j), each column summed in row order (zeros for no rows).
Vector column_sums(const Matrix& x);
// Entry j = Σᵢ wᵢ·X(i, j), in row order; w has one entry per row of X.
Vector column_sums(const Matrix& x, const Vector& weights);

// Z = columns 1 … k−1 of the Householder reflection that maps c onto a
// multiple of the first unit vector: k x (k−1), orthonormal columns, cᵀZ = 0
// up to rounding.  When ‖c‖ < 2⁻⁵² Z is the first k−1 columns of the
// identity.  A NaN in c makes every entry NaN (no error).  k = 0 is an
// internal fault; k = 1 gives a 1 x 0 matrix.
Matrix constraint_null_space(ColumnRef c);

// The basis handed over, unchanged, beside its centring matrix.
struct CentredBasis {
  CrBasis basis;
  Matrix centring;  // k x (k−1)
};

// Z = constraint_null_space(column_sums(X)) for the term's raw block X, its
// rows weighted when `weights` (one per row) is given.
CentredBasis centring_constraint(CrBasis basis, const Matrix& x, const Vector* weights = nullptr);

struct PenaltySummary {
  u64 rank = 0;
  double log_det = 0.0;  // log pseudo-determinant: Σ log λ over the counted eigenvalues
};

// Eigenvalue threshold of every penalty rank in the system:
// 1e-10 · max(1, largest eigenvalue), NaN eigenvalues skipped.
double penalty_rank_tolerance(const Vector& ascending_eigenvalues);

// Rank and log pseudo-determinant of a symmetric penalty: the eigenvalues
// above `penalty_rank_tolerance` count, each adding log λ.
// Failure: Linalg "penalty eigendecomposition failed: {LAPACK text}".
Result<PenaltySummary> penalty_rank_logdet(const Matrix& s);

// What penalty_rank_logdet gives for a matrix that is the identity on w of
// its diagonal entries and zero elsewhere: rank w, log pseudo-determinant 0.
// Exact, not an approximation: the tridiagonal reduction of a diagonal matrix
// finds every reflector zero and leaves it as it is, its eigenvalues are its
// diagonal entries 0 and 1, and each of the w ones adds log 1 = 0.  It spares
// a random-effect term's penalty an eigendecomposition of order p.
PenaltySummary identity_penalty_summary(u64 w);

// The p x p matrix that is zero except for s (w x w) in rows and columns
// first … first + w − 1.  first + w > p is an internal fault.
Matrix embed_penalty(const Matrix& s, Index first, Index p);

// Penalties that share columns, grouped: penalties whose non-zero rows and
// columns (among the first p) overlap, directly or through others, form one
// block.  Blocks come in the order of their first member; members and the
// union of their columns are increasing.  A penalty smaller than p x p is an
// internal fault.
struct PenaltyBlock {
  std::vector<std::size_t> members;
  std::vector<Index> cols;
};
std::vector<PenaltyBlock> penalty_overlap_blocks(const std::vector<Matrix>& penalties, Index p);

// The square submatrix of s on rows and columns `cols`, in their order.  A
// column outside s is an internal fault.
Matrix penalty_submatrix(const Matrix& s, const std::vector<Index>& cols);

// The rank of the one block of several penalties among `blocks`: what the
// design's total penalty rank p − null_space_dim leaves after the blocks of a
// single penalty (each of its own rank, `ranks` indexed by penalty); −1 when
// the blocks hold no such block or more than one.
long long lone_block_rank(const std::vector<PenaltyBlock>& blocks, const std::vector<u64>& ranks, Index p,
                          u64 null_space_dim);

// Dimension of the unpenalised coefficient space of a design of p columns:
// p − rank(Σⱼ Sⱼ).  `ranks` are the penalties' own ranks from
// `penalty_rank_logdet`.  Penalties on disjoint columns add their own ranks,
// whatever their sizes; within a block of penalties that share columns
// (tensor margins) the rank is that of the block's sum with each penalty
// divided by its largest eigenvalue, so that no member's size hides another's
// range, by `penalty_rank_tolerance`.  Never negative.
// Failure: Linalg "penalty eigendecomposition failed: {}".
// A penalty that is not p x p, or ranks of another length, is an internal fault.
Result<u64> null_space_dimension(const std::vector<Matrix>& penalties, const std::vector<u64>& ranks,
                                 Index p);

}  // namespace quarn
