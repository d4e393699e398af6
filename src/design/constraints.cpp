/*
 * Turns a basis's column sums into the matrix that removes the constant, and reduces penalties to
 * ranks and log pseudo-determinants. centring_constraint feeds column_sums into
 * constraint_null_space. Eigenvalues are counted against penalty_rank_tolerance, so the rank of
 * one penalty and that of a sum are judged alike. null_space_dimension groups the penalties by
 * penalty_overlap_blocks and decomposes only the groups with several members, while
 * lone_block_rank works back from its result to the rank of such a group. The functions share no
 * state.
 */
#include "design/constraints.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/lapack.hpp"

namespace quarn {
namespace {

constexpr double kNullNormFloor = 2.220446049250313e-16;  // 2⁻⁵²
constexpr double kRankRelTol = 1e-10;

QuarnError eigen_failure(const QuarnError& e) {
  return e.rewrap(QuarnError::Kind::Linalg, "penalty eigendecomposition failed");
}

}  // namespace

Vector column_sums(const Matrix& x) {
  Vector out = Vector::Zero(x.cols());
  for (Index i = 0; i < x.rows(); ++i) out += x.row(i).transpose();
  return out;
}

Vector column_sums(const Matrix& x, const Vector& weights) {
  QUARN_CHECK(weights.size() == x.rows(), "column_sums: the weights are not one per row");
  Vector out = Vector::Zero(x.cols());
  for (Index i = 0; i < x.rows(); ++i) out += weights[i] * x.row(i).transpose();
  return out;
}

Matrix constraint_null_space(ColumnRef c) {
  const Index k = c.size();
  QUARN_CHECK(k >= 1, "constraint_null_space of an empty constraint vector");
  double e = -0.0;
  for (Index i = 0; i < k; ++i) e += c[i] * c[i];
  const double norm = std::sqrt(e);
  Matrix z = Matrix::Zero(k, k - 1);
  // Below the floor c gives no usable direction and h could be zero, so dividing by it is avoided;
  // a NaN norm compares false and goes on to the reflection.
  if (norm < kNullNormFloor) {
    for (Index i = 0; i + 1 < k; ++i) z(i, i) = 1.0;
    return z;
  }
  // Householder vector of the reflection taking c to a multiple of e₁; the
  // sign is chosen so that c₀ and ‖c‖ add without cancellation.
  Vector u = c;
  u[0] = c[0] >= 0.0 ? c[0] + norm : c[0] - norm;
  // uᵀu summed in index order, like the norm above (a vectorised reduction
  // would reorder the sum and move Z by an ulp).
  double h = 0.0;
  for (Index i = 0; i < k; ++i) h += u[i] * u[i];
  const double two_over_h = 2.0 / h;
  for (Index i = 0; i < k; ++i) {
    for (Index j = 0; j + 1 < k; ++j) {
      // Entry (i, j+1) of I − 2uuᵀ/h; column 0 is skipped because it is the one parallel to c. For
      // c = (3, 4) the norm is 5, u = (8, 4) and h = 80, so Z = (−0.8, 0.6) and cᵀZ = −2.4 + 2.4 =
      // 0.
      z(i, j) = (i == j + 1 ? 1.0 : 0.0) - (u[i] * two_over_h) * u[j + 1];
    }
  }
  return z;
}

CentredBasis centring_constraint(CrBasis basis, const Matrix& x, const Vector* weights) {
  QUARN_CHECK(static_cast<u64>(x.cols()) == basis.k(),
              "centring block has " + std::to_string(x.cols()) + " columns for a basis of " +
                  std::to_string(basis.k()) + " functions");
  // Weights enter through c alone: the columns of X·Z then have a weighted sum of zero, while X
  // itself is not scaled.
  const Vector c = weights != nullptr ? column_sums(x, *weights) : column_sums(x);
  Matrix z = constraint_null_space(c);
  return CentredBasis{std::move(basis), std::move(z)};
}

double penalty_rank_tolerance(const Vector& ascending_eigenvalues) {
  double largest = 0.0;
  for (Index i = 0; i < ascending_eigenvalues.size(); ++i) {
    const double v = ascending_eigenvalues[i];
    if (v > largest) largest = v;  // NaN compares false and is passed over
  }
  // The floor of 1 makes the threshold absolute for small penalties: a largest eigenvalue of 0.01
  // gives 1e-10, one of 1e4 gives 1e-6.
  return kRankRelTol * std::max(1.0, largest);
}

Result<PenaltySummary> penalty_rank_logdet(const Matrix& s) {
  auto eig = lapack::syev(s);
  if (!eig.ok()) return eigen_failure(eig.error());
  const Vector& values = eig.value().values;
  const double tol = penalty_rank_tolerance(values);
  PenaltySummary out;
  for (Index i = 0; i < values.size(); ++i) {
    // Eigenvalues 0, 2 and 8 give a threshold of 8e-10, hence rank 2 and log 2 + log 8; the zero
    // must be left out or its log would be −∞.
    if (values[i] > tol) {
      out.rank += 1;
      out.log_det += std::log(values[i]);
    }
  }
  return out;
}

PenaltySummary identity_penalty_summary(u64 w) { return PenaltySummary{w, 0.0}; }

Matrix embed_penalty(const Matrix& s, Index first, Index p) {
  QUARN_CHECK(s.rows() == s.cols(), "embedded penalty is not square");
  QUARN_CHECK(first >= 0 && first + s.rows() <= p,
              "penalty of order " + std::to_string(s.rows()) + " at column " + std::to_string(first) +
                  " does not fit a design of " + std::to_string(p) + " columns");
  Matrix out = Matrix::Zero(p, p);
  out.block(first, first, s.rows(), s.cols()) = s;
  return out;
}

std::vector<PenaltyBlock> penalty_overlap_blocks(const std::vector<Matrix>& penalties, Index p) {
  const std::size_t m = penalties.size();
  std::vector<std::size_t> parent(m);
  for (std::size_t j = 0; j < m; ++j) parent[j] = j;
  // Union-find root lookup that shortens the path as it climbs, pointing each visited node at its
  // grandparent; a root is its own parent.
  auto find = [&](std::size_t a) {
    while (parent[a] != a) a = parent[a] = parent[parent[a]];
    return a;
  };
  std::vector<std::vector<Index>> supports(m);
  // The first penalty to touch each column, −1 while unclaimed. One owner per column is enough, as
  // every later penalty on that column is joined to the owner's group.
  std::vector<std::ptrdiff_t> owner(static_cast<std::size_t>(p), -1);
  std::vector<char> touched(static_cast<std::size_t>(p));
  for (std::size_t j = 0; j < m; ++j) {
    const Matrix& s = penalties[j];
    QUARN_CHECK(s.rows() >= p && s.cols() >= p, "penalty smaller than p x p");
    // Column c is in the support when row c or column c holds a nonzero (or
    // NaN) entry: one branch-free sweep over the rows in storage order, each
    // row's entries or-ed into the columns' marks and into its own.
    std::fill(touched.begin(), touched.end(), 0);
    for (Index r = 0; r < p; ++r) {
      // The stride is the full column count, so a penalty wider than p is still read correctly
      // over its first p columns.
      const double* row = s.data() + r * s.cols();
      char any = 0;
      for (Index c = 0; c < p; ++c) {
        const char nonzero = static_cast<char>(row[c] != 0.0);
        touched[static_cast<std::size_t>(c)] |= nonzero;
        any |= nonzero;
      }
      touched[static_cast<std::size_t>(r)] |= any;
    }
    for (Index c = 0; c < p; ++c) {
      if (!touched[static_cast<std::size_t>(c)]) continue;
      supports[j].push_back(c);
      auto& o = owner[static_cast<std::size_t>(c)];
      if (o < 0) {
        o = static_cast<std::ptrdiff_t>(j);
      } else {
        parent[find(j)] = find(static_cast<std::size_t>(o));
      }
    }
  }
  std::vector<PenaltyBlock> blocks;
  std::vector<std::ptrdiff_t> block_of_root(m, -1);
  for (std::size_t j = 0; j < m; ++j) {
    // Which member ended up as root does not matter: walking j upwards opens each block at its
    // smallest member and keeps members increasing. A penalty with no nonzero entry forms a block
    // of its own with no columns.
    const std::size_t r = find(j);
    if (block_of_root[r] < 0) {
      block_of_root[r] = static_cast<std::ptrdiff_t>(blocks.size());
      blocks.emplace_back();
    }
    blocks[static_cast<std::size_t>(block_of_root[r])].members.push_back(j);
  }
  for (PenaltyBlock& b : blocks) {
    for (std::size_t j : b.members) b.cols.insert(b.cols.end(), supports[j].begin(), supports[j].end());
    std::sort(b.cols.begin(), b.cols.end());
    b.cols.erase(std::unique(b.cols.begin(), b.cols.end()), b.cols.end());
  }
  return blocks;
}

Result<u64> null_space_dimension(const std::vector<Matrix>& penalties, const std::vector<u64>& ranks,
                                 Index p) {
  QUARN_CHECK(p >= 0, "negative design width");
  QUARN_CHECK(penalties.size() == ranks.size(), "penalty and rank lists differ in length");
  for (const Matrix& s : penalties) QUARN_CHECK(s.rows() == p && s.cols() == p, "penalty is not p x p");
  const u64 width = static_cast<u64>(p);
  u64 rank = 0;
  for (const PenaltyBlock& block : penalty_overlap_blocks(penalties, p)) {
    // A lone penalty shares no column with the others, so its known rank adds directly and no
    // decomposition is needed.
    if (block.members.size() == 1) {
      rank += ranks[block.members[0]];
      continue;
    }
    const Index q = static_cast<Index>(block.cols.size());
    Matrix total = Matrix::Zero(q, q);
    for (std::size_t j : block.members) {
      // Members are zero outside the block's columns, so this q x q part holds all their nonzero
      // eigenvalues at a smaller cost than p x p.
      Matrix sub(q, q);
      for (Index a = 0; a < q; ++a)
        for (Index b = 0; b < q; ++b)
          sub(a, b) = penalties[j](block.cols[static_cast<std::size_t>(a)], block.cols[static_cast<std::size_t>(b)]);
      auto own = lapack::syev(sub);
      if (!own.ok()) return eigen_failure(own.error());
      const double largest = own.value().values.size() > 0 ? own.value().values.maxCoeff() : 0.0;
      // Scaling brings each member's largest eigenvalue to 1. Unscaled, a member of size 1e12
      // would raise the threshold to 100 and hide a partner of size 1. A member without a positive
      // finite largest eigenvalue adds nothing.
      if (largest > 0.0 && std::isfinite(largest)) total += sub / largest;
    }
    auto eig = lapack::syev(total);
    if (!eig.ok()) return eigen_failure(eig.error());
    const Vector& values = eig.value().values;
    const double tol = penalty_rank_tolerance(values);
    for (Index i = 0; i < values.size(); ++i) rank += values[i] > tol ? 1 : 0;
  }
  // The subtraction is unsigned, so ranks adding up to p or more must give 0 here instead of
  // wrapping round.
  return rank >= width ? u64{0} : width - rank;
}

Matrix penalty_submatrix(const Matrix& s, const std::vector<Index>& cols) {
  const Index q = static_cast<Index>(cols.size());
  // Indices are checked before the copy; repeated or unsorted ones are accepted and are repeated
  // or reordered in the result.
  for (Index c : cols)
    QUARN_CHECK(c >= 0 && c < s.rows() && c < s.cols(), "penalty_submatrix: column outside the penalty");
  Matrix out(q, q);
  for (Index a = 0; a < q; ++a)
    for (Index b = 0; b < q; ++b) out(a, b) = s(cols[static_cast<std::size_t>(a)], cols[static_cast<std::size_t>(b)]);
  return out;
}

long long lone_block_rank(const std::vector<PenaltyBlock>& blocks, const std::vector<u64>& ranks, Index p,
                          u64 null_space_dim) {
  std::size_t multi = 0;
  long long single_rank = 0;
  for (const PenaltyBlock& b : blocks) {
    if (b.members.size() > 1) {
      ++multi;
      continue;
    }
    QUARN_CHECK(!b.members.empty() && b.members[0] < ranks.size(), "lone_block_rank: a block's penalty has no rank");
    single_rank += static_cast<long long>(ranks[b.members[0]]);
  }
  if (multi != 1) return -1;
  // With p = 12, a null space of 3 and lone penalties of total rank 4, the shared block has rank
  // 12 − 3 − 4 = 5. The terms are made signed before subtracting, as the −1 above also needs a
  // signed result.
  return static_cast<long long>(p) - static_cast<long long>(null_space_dim) - single_rank;
}

}  // namespace quarn
