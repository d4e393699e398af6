// Row-block kernels of the weighted cross-product XᵀWX (and XᵀWz) and of
// X·b over a row-major design, written for the vector unit.
//
// One set of kernels is chosen per process by what the CPU supports
// (AVX-512: 8 lanes, AVX2 with FMA: 4 lanes, else SSE2: 2 lanes).  The
// vectors run along a row of X, so an entry (j, k) of XᵀWX is one running
// sum Σᵢ xᵢⱼ·(wᵢ·xᵢₖ) over the rows in increasing i, whatever the lane count
// and however the rows are split into blocks; the sums live in an
// accumulator array of p rows of `padded(p)` doubles, which the caller reads
// once all blocks are in.
//
// Arguments: `x` points at the block's first row, row i at x + i·p; the block
// has m rows and p columns; `avail` ≥ m·p doubles may be read from x (the
// kernels read whole vectors past a row's end where that stays inside X).
// `scratch` holds at least 8·padded(p) doubles (the last rows of X, padded).
#pragma once

#include <vector>

#include "core/types.hpp"

namespace quarn::gram_kernels {

// p rounded up to a multiple of the lane count: the row length of the
// accumulators and the scratch.
Index padded(Index p);

// The lane counts of the kernel sets this CPU can run, the chosen one first.
std::vector<Index> supported_lanes();

// For tests: the calls of this thread run the set of `lanes` lanes (one of
// supported_lanes(), an internal fault otherwise) while the value lives, so
// every set the CPU has can be checked on it.
class ScopedKernelSet {
 public:
  explicit ScopedKernelSet(Index lanes);
  ~ScopedKernelSet();
  ScopedKernelSet(const ScopedKernelSet&) = delete;
  ScopedKernelSet& operator=(const ScopedKernelSet&) = delete;

 private:
  const void* previous_;
};

// Widest design (columns) the kernels take.  Up to it they form XᵀWX
// faster than a BLAS rank update of a scaled copy of each block (at p = 191
// about 1.4× so: no copy, no packing, no separate XᵀWz); beyond it the rank
// update's packing cost is small beside its flops.
inline constexpr Index kMaxColumns = 256;

// acc[j·padded(p) + k] += Σᵢ xᵢⱼ·(wᵢ·xᵢₖ) for every j ≥ k (entries with
// j < k are scratch: they may be written and mean nothing); and, when v is
// given, racc[k] += Σᵢ vᵢ·xᵢₖ for k < p (racc holds padded(p) doubles).
// The `ahead_count` doubles at `ahead` (the memory the caller reads next,
// typically the next block of X; none when null) are prefetched into the
// cache while the block is worked on: a hint only, never read.
void accumulate(const double* x, Index m, Index p, Index avail, const double* w, const double* v, double* acc,
                double* racc, double* scratch, const double* ahead = nullptr, Index ahead_count = 0);

// out[i] = Σⱼ xᵢⱼ·bⱼ for the block's m rows (p ≤ kMaxColumns); a row's
// value depends only on the row and b, never on its place in the block.
void product(const double* x, Index m, Index p, const double* b, double* out);

}  // namespace quarn::gram_kernels
