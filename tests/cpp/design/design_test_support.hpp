// Data shared by the design tests.
#pragma once

#include <algorithm>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "core/local_span.hpp"
#include "core/types.hpp"
#include "design/design.hpp"

namespace quarn::test {

// n x d values drawn uniformly from [lo, hi) by a seeded generator.
inline Matrix random_matrix(Index n, Index d, unsigned seed, double lo = 0.0, double hi = 1.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  Matrix x(n, d);
  for (Index i = 0; i < n; ++i)
    for (Index j = 0; j < d; ++j) x(i, j) = u(rng);
  return x;
}

// |rows| of a row structure: row i holds Σ_c |φ(i, c)|·|T(g, c, ·)|, which
// bounds the size of every term a described entry is summed from (the
// powers of |s| are the powers of s in magnitude).
inline Matrix magnitude_rows(const LocalSpanDesign& d) {
  LocalSpanDesign abs = d;
  for (LocalSpanBlock& b : abs.blocks) {
    b.tables = b.tables.cwiseAbs();
    b.weights = b.weights.cwiseAbs();
    b.offsets = b.offsets.cwiseAbs();
  }
  Matrix out(d.n, d.p);
  abs.write(0, d.n, out.data());
  return out;
}

// A design of the blocks alone, without the intercept column: the
// additive design's structure and matrix with column 0 dropped.
inline Design without_intercept(Design d) {
  auto span = std::make_shared<LocalSpanDesign>(*d.local_span);
  span->intercept = false;
  span->p -= 1;
  for (LocalSpanBlock& b : span->blocks) b.offset -= 1;
  check_local_span(*span);
  d.local_span = span;
  d.x = Matrix(d.x.rightCols(span->p));
  for (Matrix& s : d.penalties) s = Matrix(s.bottomRightCorner(span->p, span->p));
  return d;
}

// A block's weights stored (n × m) instead of formed from its offsets: the
// kernels' other form, holding the same values.
inline void store_weights(LocalSpanBlock& b, Index n) {
  if (!b.has_powers()) return;
  Matrix weights(n, b.span);
  double powers[4];
  for (Index i = 0; i < n; ++i) {
    const double* f = row_weights(b, i, powers);
    for (Index c = 0; c < b.span; ++c) weights(i, c) = f[c];
  }
  b.weights = std::move(weights);
  b.offsets.resize(0);
}

// The weights of the given blocks (all when none are given) read instead of
// formed from the offsets; with some blocks, the kernels' mixed form.
inline Design weights_read(Design d, const std::vector<std::size_t>& blocks = {}) {
  auto span = std::make_shared<LocalSpanDesign>(*d.local_span);
  for (std::size_t b = 0; b < span->blocks.size(); ++b)
    if (blocks.empty() || std::find(blocks.begin(), blocks.end(), b) != blocks.end())
      store_weights(span->blocks[b], span->n);
  check_local_span(*span);
  d.local_span = span;
  return d;
}

}  // namespace quarn::test
