// Penalties as squares: S = DᵀD on the square block of rows and columns a
// penalty touches.  The criteria form S·β and βᵀSβ through D, as Dᵀ(Dβ) and
// ‖Dβ‖².  Under a large λ a smooth's coefficients are nearly in S's null
// space: their part in S's range is tiny beside the rest, and the direct
// products lose it, leaving a rounding of some ε·|S|·|β| in every direction,
// which λ then multiplies (the criterion drifts and its gradient on the
// plateau of a straight-line smooth is noise).  Through D, βᵀSβ is a sum of
// squares, and the rounding of S·β stays in S's range, where H ≥ λS damps it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/types.hpp"

namespace quarn {

// Blocks above this order are not factored (an O(w³) eigendecomposition
// once per fit, beside solves of O(p³)): their products are formed directly.
inline constexpr Index kPenaltyRootMaxOrder = 500;

struct PenaltyRoot {
  enum class Kind {
    Zero,      // the penalty is all zero: both products are zero
    Diagonal,  // a diagonal block (e.g. a random effect's identity): its diagonal, in `diagonal`
    Root,      // D in `d`, rank x width, with DᵀD equal to the block up to rounding
    Direct,    // no factor (too large, not finite, rank 0, or the eigensolver failed): S itself
  };
  Kind kind = Kind::Zero;
  Index start = 0;  // first row and column of the block
  Index width = 0;  // its order
  Matrix d;
  Vector diagonal;
};

// The root of the p x p leading part of `s` with the given rank: the
// eigenvectors of the block's `rank` largest eigenvalues, scaled by their
// square roots (negative rounding clamped to 0).  Diagonal blocks need no
// root (their products have no cancellation); see Kind for the rest.
PenaltyRoot penalty_root(const Matrix& s, Index p, std::uint64_t rank);

// S·β into `s_beta` (resized to p = beta.size()) and βᵀSβ as the result;
// `s` is the penalty the root was formed from (read for Kind::Direct).
double penalty_products(const PenaltyRoot& root, const Matrix& s, const Vector& beta, Vector& s_beta);

// The roots of a fit's penalties, formed on first use and kept with the
// problem record that owns the penalties (they do not change during a fit).
struct PenaltyRootCache {
  std::vector<PenaltyRoot> roots;
  Index p = -1;                        // the order they were formed for; -1 before the first use
  std::vector<const double*> sources;  // the penalties' storage they were formed from
};

// The cached roots, formed when the cache is empty or was formed for another
// p or other penalty storage.  ranks must have an entry per penalty (internal
// fault otherwise); each penalty must be at least p x p.
const std::vector<PenaltyRoot>& penalty_roots(PenaltyRootCache& cache, const std::vector<Matrix>& penalties,
                                              const std::vector<std::uint64_t>& ranks, Index p);

}  // namespace quarn
