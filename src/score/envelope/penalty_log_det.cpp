#include "score/envelope/penalty_log_det.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/fault.hpp"
#include "core/lapack.hpp"
#include "core/linalg.hpp"
#include "design/constraints.hpp"

namespace quarn {
namespace {

// A penalty whose scaled size is at least this fraction of the largest one
// shares a level with it.  Summing two penalties of size ratio r loses about
// ε/r of the smaller one's relative precision, so this keeps that below 1e-12.
constexpr double kDominance = 1e-3;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Matrix symmetrised(const Matrix& a) { return (a + a.transpose()) * 0.5; }

double trace_of_product(const Matrix& a, const Matrix& b) { return (a.array() * b.transpose().array()).sum(); }

struct BlockResult {
  double value = kNaN;
  Vector gradient;
  Matrix hessian;
};

// Log-determinant (with derivatives over the block's own ρ's) of Σⱼ λⱼ·Tⱼ on
// a space where that sum is positive definite, from the transformed terms
// `f` (already zeroed outside their levels).  Nothing when the sum cannot be
// factorised.
bool factor_and_differentiate(const std::vector<Matrix>& f, const Vector& lambda, BlockResult& out) {
  const std::size_t m = f.size();
  const Index r = f.empty() ? 0 : f[0].rows();
  Matrix total = Matrix::Zero(r, r);
  for (std::size_t j = 0; j < m; ++j) total.noalias() += lambda[static_cast<Index>(j)] * f[j];
  auto factored = cholesky_factor(symmetrised(total));
  if (!factored.ok()) return false;
  const Matrix l = std::move(factored).value();
  double value = 0.0;
  for (Index i = 0; i < r; ++i) value += std::log(l(i, i));
  const Matrix inv = cholesky_inverse(l);
  std::vector<Matrix> scaled(m);
  out.gradient.resize(static_cast<Index>(m));
  for (std::size_t j = 0; j < m; ++j) {
    scaled[j].noalias() = lambda[static_cast<Index>(j)] * (inv * f[j]);
    out.gradient[static_cast<Index>(j)] = scaled[j].trace();
  }
  out.hessian.resize(static_cast<Index>(m), static_cast<Index>(m));
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t k = j; k < m; ++k) {
      double h = -trace_of_product(scaled[j], scaled[k]);
      if (j == k) h += out.gradient[static_cast<Index>(j)];
      out.hessian(static_cast<Index>(j), static_cast<Index>(k)) = h;
      out.hessian(static_cast<Index>(k), static_cast<Index>(j)) = h;
    }
  }
  out.value = 2.0 * value;
  return true;
}

// One block of several penalties sb (q x q each, on the block's columns), with
// their own ranks and the block rank (−1: find it by the design's threshold).
BlockResult block_log_det(const std::vector<Matrix>& sb, const Vector& lambda, const std::vector<u64>& own_rank,
                          Index block_rank) {
  const std::size_t m = sb.size();
  const Index q = sb[0].rows();
  BlockResult failed;
  failed.gradient = Vector::Constant(static_cast<Index>(m), kNaN);
  failed.hessian = Matrix::Constant(static_cast<Index>(m), static_cast<Index>(m), kNaN);
  for (Index j = 0; j < lambda.size(); ++j)
    if (!(std::isfinite(lambda[j]) && lambda[j] > 0.0)) return failed;

  // Range of the block sum, from the sum of the unit-norm penalties (so the
  // basis does not depend on how each penalty is scaled).
  Matrix unit_sum = Matrix::Zero(q, q);
  for (const Matrix& s : sb) {
    const double f = s.norm();
    if (f > 0.0 && std::isfinite(f)) unit_sum.noalias() += s / f;
  }
  auto eig = lapack::syev(unit_sum);
  if (!eig.ok()) return failed;
  const Vector& ev = eig.value().values;
  Index r = block_rank;
  if (r < 1 || r > q) {
    const double tol = penalty_rank_tolerance(ev);
    r = 0;
    for (Index i = 0; i < q; ++i) r += ev[i] > tol ? 1 : 0;
  }
  if (r == 0) {
    BlockResult empty;
    empty.value = 0.0;
    empty.gradient = Vector::Zero(static_cast<Index>(m));
    empty.hessian = Matrix::Zero(static_cast<Index>(m), static_cast<Index>(m));
    return empty;
  }
  const Matrix u = eig.value().vectors.rightCols(r);
  std::vector<Matrix> t(m);
  std::vector<double> full_norm(m);
  for (std::size_t j = 0; j < m; ++j) {
    t[j] = symmetrised(u.transpose() * sb[j] * u);
    full_norm[j] = lambda[static_cast<Index>(j)] * t[j].norm();
  }

  // Levels: the dominant remaining penalties take the range of their sum on
  // the remaining coordinates; the others continue on its complement.
  Matrix qmat = Matrix::Identity(r, r);
  std::vector<Index> level_end(m, r);
  std::vector<bool> placed(m, false);
  Index offset = 0;
  bool first_level = true;
  for (;;) {
    std::size_t remaining = 0;
    for (std::size_t j = 0; j < m; ++j) remaining += placed[j] ? 0 : 1;
    if (remaining < 2 || offset >= r) break;
    const Index d = r - offset;
    const Matrix qs = qmat.rightCols(d);
    std::vector<Matrix> sub(m);
    std::vector<double> norm(m, 0.0);
    double largest = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      if (placed[j]) continue;
      sub[j] = symmetrised(qs.transpose() * t[j] * qs);
      norm[j] = lambda[static_cast<Index>(j)] * sub[j].norm();
      largest = std::max(largest, norm[j]);
    }
    if (!(largest > 0.0) || !std::isfinite(largest)) break;
    std::vector<std::size_t> dominant;
    for (std::size_t j = 0; j < m; ++j)
      if (!placed[j] && norm[j] >= kDominance * largest) dominant.push_back(j);
    if (dominant.size() == remaining) break;

    Matrix s_dom = Matrix::Zero(d, d);
    double noise_scale = 0.0;
    for (std::size_t j : dominant) {
      s_dom.noalias() += (lambda[static_cast<Index>(j)] / largest) * sub[j];
      noise_scale = std::max(noise_scale, full_norm[j] / largest);
    }
    auto dom_eig = lapack::syev(s_dom);
    if (!dom_eig.ok()) break;
    const Vector& dv = dom_eig.value().values;
    Index rank_dom = 0;
    if (first_level && dominant.size() == 1) {
      // On the block's range a single penalty keeps its own rank.
      rank_dom = std::min<Index>(static_cast<Index>(own_rank[dominant[0]]), d);
    } else {
      // Rounding of the projection is relative to the penalties' full size,
      // not to their (possibly much smaller) remainder on these coordinates.
      const double tol = 1e-10 * noise_scale;
      for (Index i = 0; i < d; ++i) rank_dom += dv[i] > tol ? 1 : 0;
    }
    if (rank_dom == 0 || rank_dom >= d) break;
    const Matrix& dvec = dom_eig.value().vectors;
    Matrix w(d, d);
    w.leftCols(rank_dom) = dvec.rightCols(rank_dom);
    w.rightCols(d - rank_dom) = dvec.leftCols(d - rank_dom);
    const Matrix rotated = qs * w;
    qmat.rightCols(d) = rotated;
    for (std::size_t j : dominant) {
      level_end[j] = offset + rank_dom;
      placed[j] = true;
    }
    offset += rank_dom;
    first_level = false;
  }

  // Each penalty in the final basis, exactly zero beyond its level: there it
  // vanishes in exact arithmetic, and its rounding would swamp the smaller
  // penalties that own those coordinates.
  std::vector<Matrix> f(m);
  for (std::size_t j = 0; j < m; ++j) {
    f[j] = symmetrised(qmat.transpose() * t[j] * qmat);
    const Index e = level_end[j];
    if (e < r) {
      f[j].bottomRows(r - e).setZero();
      f[j].rightCols(r - e).setZero();
    }
  }
  BlockResult out;
  if (factor_and_differentiate(f, lambda, out)) return out;
  // The split misjudged a rank: the untransformed sum is the fallback.
  if (factor_and_differentiate(t, lambda, out)) return out;
  return failed;
}

}  // namespace

PenaltyLogDet penalty_log_det(const std::vector<Matrix>& penalties, const std::vector<u64>& ranks,
                              const std::vector<double>& log_dets, u64 null_space_dim, const Vector& rho,
                              Index p) {
  for (const Matrix& s : penalties)
    QUARN_CHECK(s.rows() >= p && s.cols() >= p, "penalty_log_det: penalty smaller than p x p");
  return penalty_log_det(penalty_overlap_blocks(penalties, p), penalties, ranks, log_dets, null_space_dim, rho, p);
}

PenaltyLogDet penalty_log_det(const std::vector<PenaltyBlock>& blocks, const std::vector<Matrix>& penalties,
                              const std::vector<u64>& ranks, const std::vector<double>& log_dets,
                              u64 null_space_dim, const Vector& rho, Index p) {
  const std::size_t m = penalties.size();
  QUARN_CHECK(ranks.size() >= m && log_dets.size() >= m,
              "penalty_log_det: fewer ranks or log-determinants than penalties");
  QUARN_CHECK(rho.size() >= static_cast<Index>(m), "penalty_log_det: fewer log smoothing parameters than penalties");
  for (std::size_t j = 0; j < m; ++j)
    QUARN_CHECK(penalties[j].rows() >= p && penalties[j].cols() >= p, "penalty_log_det: penalty smaller than p x p");
  for (const PenaltyBlock& b : blocks) {
    QUARN_CHECK(!b.members.empty(), "penalty_log_det: a block without penalties");
    for (const std::size_t j : b.members) QUARN_CHECK(j < m, "penalty_log_det: a block names a penalty not given");
    for (const Index c : b.cols) QUARN_CHECK(c >= 0 && c < p, "penalty_log_det: a block's column outside p");
  }

  PenaltyLogDet out;
  out.gradient = Vector::Zero(static_cast<Index>(m));
  out.hessian = Matrix::Zero(static_cast<Index>(m), static_cast<Index>(m));

  // The design's total penalty rank fixes the rank of a lone multi-penalty block.
  const Index block_rank = static_cast<Index>(lone_block_rank(blocks, ranks, p, null_space_dim));

  for (const PenaltyBlock& b : blocks) {
    if (b.members.size() == 1) {
      const std::size_t j = b.members[0];
      const double r = static_cast<double>(ranks[j]);
      out.value += r * rho[static_cast<Index>(j)] + log_dets[j];
      out.gradient[static_cast<Index>(j)] = r;
      continue;
    }
    std::vector<Matrix> sb;
    std::vector<u64> own;
    Vector lambda(static_cast<Index>(b.members.size()));
    for (std::size_t a = 0; a < b.members.size(); ++a) {
      const std::size_t j = b.members[a];
      sb.push_back(penalty_submatrix(penalties[j], b.cols));
      own.push_back(ranks[j]);
      lambda[static_cast<Index>(a)] = std::exp(rho[static_cast<Index>(j)]);
    }
    const BlockResult br = block_log_det(sb, lambda, own, block_rank);
    out.value += br.value;
    for (std::size_t a = 0; a < b.members.size(); ++a) {
      const Index ja = static_cast<Index>(b.members[a]);
      out.gradient[ja] = br.gradient[static_cast<Index>(a)];
      for (std::size_t c = 0; c < b.members.size(); ++c)
        out.hessian(ja, static_cast<Index>(b.members[c])) = br.hessian(static_cast<Index>(a), static_cast<Index>(c));
    }
  }
  return out;
}

}  // namespace quarn
