#include "design/null_space_basis.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/fault.hpp"
#include "core/lapack.hpp"
#include "design/constraints.hpp"

namespace quarn {
namespace {

// Rows r < p holding an entry (column < p) that is non-zero or NaN.
Index touched_rows(const Matrix& s, Index p) {
  Index touched = 0;
  for (Index r = 0; r < p; ++r)
    for (Index c = 0; c < p; ++c)
      if (s(r, c) != 0.0) {
        ++touched;
        break;
      }
  return touched;
}

}  // namespace

Vector NullSpaceBasis::to_design(const Vector& beta) const {
  QUARN_CHECK(beta.size() == p, "NullSpaceBasis::to_design: coefficients not of length p");
  Vector out = beta;
  for (const NullSpaceBlock& b : blocks) {
    const Index q = static_cast<Index>(b.cols.size());
    Vector part(q);
    for (Index a = 0; a < q; ++a) part[a] = beta[b.cols[static_cast<std::size_t>(a)]];
    const Vector mapped = b.q * part;
    for (Index a = 0; a < q; ++a) out[b.cols[static_cast<std::size_t>(a)]] = mapped[a];
  }
  return out;
}

Matrix NullSpaceBasis::to_design(const Matrix& v) const {
  QUARN_CHECK(v.rows() == p && v.cols() == p, "NullSpaceBasis::to_design: matrix not p x p");
  // Q·V·Qᵀ with Q block diagonal: the rows of each block, then its columns.
  Matrix out = v;
  for (const NullSpaceBlock& b : blocks) {
    const Index q = static_cast<Index>(b.cols.size());
    Matrix rows(q, p);
    for (Index a = 0; a < q; ++a) rows.row(a) = out.row(b.cols[static_cast<std::size_t>(a)]);
    rows = b.q * rows;
    for (Index a = 0; a < q; ++a) out.row(b.cols[static_cast<std::size_t>(a)]) = rows.row(a);
  }
  for (const NullSpaceBlock& b : blocks) {
    const Index q = static_cast<Index>(b.cols.size());
    Matrix cols(p, q);
    for (Index a = 0; a < q; ++a) cols.col(a) = out.col(b.cols[static_cast<std::size_t>(a)]);
    cols = cols * b.q.transpose();
    for (Index a = 0; a < q; ++a) out.col(b.cols[static_cast<std::size_t>(a)]) = cols.col(a);
  }
  // The two sweeps round differently on either side of the diagonal.
  if (!blocks.empty()) out = ((out + out.transpose()) * 0.5).eval();
  return out;
}

Result<NullSpaceBasis> null_space_basis(const std::vector<Matrix>& penalties, const std::vector<u64>& ranks,
                                        u64 null_space_dim, Index p) {
  QUARN_CHECK(ranks.size() >= penalties.size(), "null_space_basis: fewer ranks than penalties");
  const std::vector<PenaltyBlock> groups = penalty_overlap_blocks(penalties, p);
  // The rank of a lone block of several penalties is what the design's total
  // leaves after the single ones (as the criterion's log-determinant counts it).
  const long long lone_rank = lone_block_rank(groups, ranks, p, null_space_dim);

  NullSpaceBasis basis;
  basis.p = p;
  for (const PenaltyBlock& g : groups) {
    const Index q = static_cast<Index>(g.cols.size());
    if (q == 0) continue;
    // The eigenvectors of the sum of the unit-norm penalties, ascending: the
    // null directions first, whatever the size of each penalty.
    Matrix unit_sum = Matrix::Zero(q, q);
    for (std::size_t j : g.members) {
      const Matrix s = penalty_submatrix(penalties[j], g.cols);
      const double f = s.norm();
      if (f > 0.0 && std::isfinite(f)) unit_sum.noalias() += s / f;
    }
    auto eig = lapack::syev(unit_sum);
    if (!eig.ok()) return QuarnError::linalg("penalty eigendecomposition failed: " + eig.error().message());
    long long rank = 0;
    if (g.members.size() == 1) {
      rank = static_cast<long long>(ranks[g.members[0]]);
    } else if (lone_rank >= 1 && lone_rank <= q) {
      rank = lone_rank;
    } else {
      const Vector& ev = eig.value().values;
      const double tol = penalty_rank_tolerance(ev);
      for (Index i = 0; i < q; ++i) rank += ev[i] > tol ? 1 : 0;
    }
    const Index null_dim = static_cast<Index>(std::clamp<long long>(static_cast<long long>(q) - rank, 0, q));
    // A block without null directions stays as it is (a random effect's
    // identity, say): nothing to split off, and no n x q work.
    if (null_dim == 0) continue;
    basis.blocks.push_back(NullSpaceBlock{g.cols, std::move(eig).value().vectors, null_dim});
  }
  return basis;
}

std::vector<Index> to_null_space_basis(const NullSpaceBasis& basis, Matrix& x, std::vector<Matrix>& penalties) {
  const Index p = basis.p;
  QUARN_CHECK(x.cols() == p, "to_null_space_basis: design not of p columns");
  // Rows in chunks, so that the working copies stay small beside X.
  constexpr Index kChunk = 2048;
  for (const NullSpaceBlock& b : basis.blocks) {
    const Index q = static_cast<Index>(b.cols.size());
    Matrix part(std::min(kChunk, x.rows()), q);
    Matrix rotated(part.rows(), q);
    for (Index start = 0; start < x.rows(); start += kChunk) {
      const Index rows = std::min(kChunk, x.rows() - start);
      for (Index a = 0; a < q; ++a) part.col(a).head(rows) = x.col(b.cols[static_cast<std::size_t>(a)]).segment(start, rows);
      rotated.topRows(rows).noalias() = part.topRows(rows) * b.q;
      for (Index a = 0; a < q; ++a) x.col(b.cols[static_cast<std::size_t>(a)]).segment(start, rows) = rotated.col(a).head(rows);
    }
  }
  std::vector<Index> lost;
  lost.reserve(penalties.size());
  for (Matrix& s : penalties) {
    QUARN_CHECK(s.rows() >= p && s.cols() >= p, "to_null_space_basis: penalty smaller than p x p");
    const Index before = touched_rows(s, p);
    for (const NullSpaceBlock& b : basis.blocks) {
      const Index q = static_cast<Index>(b.cols.size());
      const Matrix block = penalty_submatrix(s, b.cols);
      if (block.isZero(0.0)) continue;
      Matrix rotated = b.q.transpose() * block * b.q;
      rotated = ((rotated + rotated.transpose()) * 0.5).eval();
      rotated.topRows(b.null_dim).setZero();
      rotated.leftCols(b.null_dim).setZero();
      for (Index a = 0; a < q; ++a)
        for (Index c = 0; c < q; ++c)
          s(b.cols[static_cast<std::size_t>(a)], b.cols[static_cast<std::size_t>(c)]) = rotated(a, c);
    }
    lost.push_back(before - touched_rows(s, p));
  }
  return lost;
}

}  // namespace quarn
