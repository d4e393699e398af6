/*
 * Finds the square block holding a penalty's nonzeros and stores it as a diagonal, as a factor D,
 * or as a mark that products must use the matrix itself. penalty_roots builds these forms once and
 * hands back the cached vector; penalty_products then multiplies through the stored form. For
 * Kind::Direct it reads the penalty again, so it needs the matrix the root came from.
 */
#include "core/penalty_root.hpp"

#include <algorithm>
#include <cmath>

#include "core/fault.hpp"
#include "core/lapack.hpp"

namespace quarn {

PenaltyRoot penalty_root(const Matrix& s, Index p, std::uint64_t rank) {
  QUARN_CHECK(s.rows() >= p && s.cols() >= p, "penalty_root: penalty smaller than p x p");
  // The block from the first to the last row holding a nonzero (or NaN)
  // entry, and whether it is diagonal.
  Index first = p;
  // These starting values leave last < first when no nonzero is found, which returns the default
  // Zero root.
  Index last = -1;
  bool diagonal = true;
  for (Index i = 0; i < p; ++i) {
    for (Index j = 0; j < p; ++j) {
      if (s(i, j) != 0.0) {
        // Only row indices set the bounds, so the block covers the nonzero columns too only
        // because a penalty is symmetric. Nonzeros in rows 2 to 5 give start 2, width 4.
        first = std::min(first, i);
        last = i;
        if (j != i) diagonal = false;
      }
    }
  }
  PenaltyRoot root;
  if (last < first) return root;
  root.start = first;
  root.width = last - first + 1;
  const Index w = root.width;
  if (diagonal) {
    root.kind = PenaltyRoot::Kind::Diagonal;
    root.diagonal = s.diagonal().segment(first, w);
    return root;
  }
  root.kind = PenaltyRoot::Kind::Direct;
  // The minimum is taken unsigned, before the cast, so a huge rank cannot turn negative.
  const Index r = static_cast<Index>(std::min<std::uint64_t>(rank, static_cast<std::uint64_t>(w)));
  if (r <= 0 || w > kPenaltyRootMaxOrder) return root;
  const Matrix block = s.block(first, first, w, w);
  if (!block.allFinite()) return root;
  Result<lapack::SymmetricEigen> eig = lapack::syev(block);
  if (!eig.ok()) return root;
  const lapack::SymmetricEigen& e = eig.value();
  root.kind = PenaltyRoot::Kind::Root;
  // Eigenvalues are read as ascending, so the last r columns belong to the largest: with w = 5 and
  // r = 3, row 0 of D takes value 2.
  root.d = e.vectors.rightCols(r).transpose();
  for (Index k = 0; k < r; ++k) root.d.row(k) *= std::sqrt(std::max(e.values[w - r + k], 0.0));
  return root;
}

double penalty_products(const PenaltyRoot& root, const Matrix& s, const Vector& beta, Vector& s_beta) {
  const Index p = beta.size();
  QUARN_CHECK(root.start + root.width <= p, "penalty_products: the penalty's block lies beyond β");
  // Clears the entries outside the block; s_beta must not be beta itself, which is still read
  // below.
  s_beta = Vector::Zero(p);
  const auto b = beta.segment(root.start, root.width);
  auto out = s_beta.segment(root.start, root.width);
  switch (root.kind) {
    case PenaltyRoot::Kind::Zero:
      return 0.0;
    case PenaltyRoot::Kind::Diagonal:
      out = root.diagonal.cwiseProduct(b);
      return b.dot(out);
    case PenaltyRoot::Kind::Root: {
      const Vector t = root.d * b;
      out.noalias() = root.d.transpose() * t;
      return t.squaredNorm();
    }
    case PenaltyRoot::Kind::Direct:
      break;
  }
  QUARN_CHECK(s.rows() >= root.start + root.width && s.cols() >= root.start + root.width,
              "penalty_products: the penalty is smaller than its block");
  out.noalias() = s.block(root.start, root.start, root.width, root.width) * b;
  return b.dot(out);
}

const std::vector<PenaltyRoot>& penalty_roots(PenaltyRootCache& cache, const std::vector<Matrix>& penalties,
                                              const std::vector<std::uint64_t>& ranks, Index p) {
  QUARN_CHECK(ranks.size() >= penalties.size(), "penalty_roots: fewer ranks than penalties");
  std::vector<const double*> sources(penalties.size());
  for (std::size_t j = 0; j < penalties.size(); ++j) sources[j] = penalties[j].data();
  // The key is p and the storage addresses; contents and ranks are not compared, so both must stay
  // fixed while the cache is in use.
  if (cache.p == p && cache.sources == sources) return cache.roots;
  cache.roots.clear();
  cache.roots.reserve(penalties.size());
  for (std::size_t j = 0; j < penalties.size(); ++j) cache.roots.push_back(penalty_root(penalties[j], p, ranks[j]));
  cache.p = p;
  cache.sources = std::move(sources);
  return cache.roots;
}

}  // namespace quarn
