// The leverages hᵢ = xᵢᵀ·zᵢ of a pass over X (zᵢ = A·xᵢ already formed) and
// c = Xᵀ(v ⊙ h), with the rows xᵢ taken from the design's local-span row
// structure (core/local_span.hpp) instead of the stored X.
//
// Per block b, the row's piece of x is Σ_c φ_{i,c}·T_{b,g}(c, ·): m small
// vectors of the row's group, formed in registers and dotted with the same
// piece of zᵢ, so the pass reads the rows' groups and weights (or offsets)
// instead of p stored entries per row.  c gathers per group the sums
// Σ_{i∈g} vᵢhᵢφᵢ (m multiply-adds per row and block) and is formed from them
// once: c = e₀·Σ vᵢhᵢ + Σ_b Σ_g T_{b,g}ᵀ·(those sums).  Both equal the
// products with the stored rows up to rounding.
#pragma once

#include <vector>

#include "core/local_span.hpp"
#include "core/types.hpp"

namespace quarn::envelope_detail {

class SpanLeverages {
 public:
  // The structure must outlive the object.
  explicit SpanLeverages(const LocalSpanDesign& span);
  ~SpanLeverages();
  // The blocks' views point into the object's own sums.
  SpanLeverages(const SpanLeverages&) = delete;
  SpanLeverages& operator=(const SpanLeverages&) = delete;

  struct BlockRef;  // one block's view for the row kernel

  // For rows first … first + count − 1: h[r] = x_{first+r}ᵀ·(zt + r·ld)[0 … p),
  // and with v (n entries, or null) the rows' terms of c.  Internal fault
  // unless the rows lie inside the design and ld ≥ p.
  void rows(Index first, Index count, const double* zt, Index ld, const double* v, double* h);

  // c = Xᵀ(v ⊙ h) over the rows given to `rows` so far (p entries).
  void finish(Vector& c) const;

 private:
  const LocalSpanDesign* span_;
  double intercept_sum_ = 0.0;
  std::vector<std::vector<double>> sums_;  // per block, groups × m: Σ_{i∈g} vᵢhᵢφᵢ
  std::vector<BlockRef> refs_;             // per block, built once
};

}  // namespace quarn::envelope_detail
