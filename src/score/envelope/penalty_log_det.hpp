// log|S(ρ)|₊, the log pseudo-determinant of the total penalty
// S(ρ) = Σⱼ exp(ρⱼ)·Sⱼ, with its gradient and Hessian over ρ.
//
// The penalties fall into blocks of shared columns.  A block of one penalty
// contributes rⱼ·ρⱼ + log_detⱼ (the penalty's own rank and log
// pseudo-determinant from the design), so for penalties on disjoint columns
// the result is Σⱼ (rⱼρⱼ + log_detⱼ).  A block of several penalties on the
// same columns (the margins of a tensor-product term) is computed directly:
// its penalties are projected on the range of their sum, then an orthogonal
// similarity transform splits off the range of the dominant penalties first,
// level by level, so that each level's coordinates carry only penalties of
// that level's size or smaller; the Cholesky factor of the transformed sum is
// then accurate even when the λⱼ differ by many orders of magnitude.  The
// range of a block sum does not depend on ρ, so the derivatives are those of
// a log-determinant on that fixed space: ∂/∂ρⱼ = λⱼ·tr(S⁺Sⱼ) and
// ∂²/∂ρⱼ∂ρₖ = δⱼₖ·λⱼ·tr(S⁺Sⱼ) − λⱼλₖ·tr(S⁺SⱼS⁺Sₖ).
//
// The rank of a block sum comes from the design's null-space dimension
// (p − rank of the summed penalty) when the design has one block of several
// penalties, and from the design's eigenvalue threshold otherwise.
#pragma once

#include <vector>

#include "core/types.hpp"
#include "design/constraints.hpp"

namespace quarn {

struct PenaltyLogDet {
  double value = 0.0;  // log|S(ρ)|₊; NaN when a block could not be factorised
  Vector gradient;     // M
  Matrix hessian;      // M x M, exactly symmetric
};

// Preconditions (internal faults otherwise): every penalty at least p x p (the
// leading p x p blocks are read), ranks and log_dets with at least M entries,
// ρ with at least M entries (extra entries are ignored).  Penalties are
// symmetric positive semi-definite.
PenaltyLogDet penalty_log_det(const std::vector<Matrix>& penalties, const std::vector<u64>& ranks,
                              const std::vector<double>& log_dets, u64 null_space_dim, const Vector& rho,
                              Index p);

// The same from the penalties' overlap blocks, penalty_overlap_blocks(penalties,
// p), formed once by a caller that evaluates many ρ on one set of penalties
// (the blocks depend on the penalties alone).  Blocks that name a penalty or
// column outside the penalties or p are an internal fault.
PenaltyLogDet penalty_log_det(const std::vector<PenaltyBlock>& blocks, const std::vector<Matrix>& penalties,
                              const std::vector<u64>& ranks, const std::vector<double>& log_dets,
                              u64 null_space_dim, const Vector& rho, Index p);

}  // namespace quarn
