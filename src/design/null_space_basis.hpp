// An orthogonal change of coefficients that makes the common null space of
// the penalties a set of coordinate directions.
//
// In the design's own basis the unpenalised directions of a smooth (its
// linear part, say) are spread over all its columns, so at a large smoothing
// parameter H = XᵀWX + λS holds them only as the small difference of entries
// of size λ: a factor of H loses them to rounding once λ·‖S‖ is some 1e16
// times XᵀWX, and with them β̂'s unpenalised part and log|H|.  In the basis
// built here each block of penalties sharing columns is rotated by the
// eigenvectors of its unit-norm sum, and the rows and columns of its null
// directions are set exactly to zero in every penalty: H's unpenalised block
// is then XᵀWX's own, and its factor (whose rounding is invariant under
// diagonal scaling) keeps it at any λ.
//
// Invariants of the change: Xβ, βᵀSⱼβ, log|H|, tr(H⁻¹Sⱼ), the ranks and log
// pseudo-determinants of the penalties, and the edf.  Columns no penalty
// touches are left as they are.
#pragma once

#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"

namespace quarn {

struct NullSpaceBlock {
  std::vector<Index> cols;  // the block's columns, increasing
  Matrix q;                 // |cols| x |cols| orthogonal: its null directions first
  Index null_dim = 0;       // the leading null_dim columns of q span the penalties' null space there
};

struct NullSpaceBasis {
  Index p = 0;
  std::vector<NullSpaceBlock> blocks;

  // β in the design's basis from β' in this one (β = Qβ').
  Vector to_design(const Vector& beta) const;
  // V = Q·V'·Qᵀ for a symmetric p x p matrix of this basis (exactly symmetric).
  Matrix to_design(const Matrix& v) const;
};

// The basis for `penalties` (each at least p x p; the leading p x p blocks
// are read).  The null dimension of a block of one penalty is its columns
// less that penalty's `ranks` entry; of a block of several, the columns less
// the rank of their sum, counted as the penalty log-determinant of the
// criterion counts it (score/envelope/penalty_log_det.hpp: from the design's
// null_space_dim when it is the only such block, else by the eigenvalue
// threshold), so that the score's rank terms and the zeroed directions
// agree.  Failure: Linalg "penalty eigendecomposition failed: {}".
Result<NullSpaceBasis> null_space_basis(const std::vector<Matrix>& penalties, const std::vector<u64>& ranks,
                                        u64 null_space_dim, Index p);

// X ← X·Q (block by block, O(n·Σ|cols|²)), every penalty ← QᵀSQ with the null
// rows and columns of its block exactly zero and the rest exactly symmetric.
// Returns, per penalty, how many of its rows holding a non-zero entry in the
// design's basis hold none in this one (what a count of the coefficients a
// penalty touches, as the per-term edf makes it, must add back).
std::vector<Index> to_null_space_basis(const NullSpaceBasis& basis, Matrix& x, std::vector<Matrix>& penalties);

}  // namespace quarn
