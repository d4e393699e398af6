// log|S(ρ)|₊ with its derivatives: the sum of the single-penalty terms for
// penalties on disjoint columns, and for tensor-product penalties (Kronecker
// sums, whose eigenvalues Σⱼ λⱼ·eⱼ are known from the margins) the exact value
// even when the λ's are many orders of magnitude apart.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <Eigen/Dense>

#include "core/fault.hpp"
#include "core/lapack.hpp"
#include "design/additive.hpp"
#include "score/envelope/penalty_log_det.hpp"
#include "score_test_support.hpp"

namespace quarn {
namespace {

// Second-difference penalty D₂ᵀD₂ (q x q), integer entries, null space {1, i}.
Matrix second_difference_penalty(Index q) {
  Matrix d = Matrix::Zero(q - 2, q);
  for (Index i = 0; i + 2 < q; ++i) {
    d(i, i) = 1.0;
    d(i, i + 1) = -2.0;
    d(i, i + 2) = 1.0;
  }
  return d.transpose() * d;
}

Matrix kron(const Matrix& a, const Matrix& b) {
  Matrix out(a.rows() * b.rows(), a.cols() * b.cols());
  for (Index i = 0; i < a.rows(); ++i)
    for (Index j = 0; j < a.cols(); ++j) out.block(i * b.rows(), j * b.cols(), b.rows(), b.cols()) = a(i, j) * b;
  return out;
}

// A tensor-product penalty set over margins of the given sizes (each margin
// penalty a scaled second-difference penalty), rotated by a random orthogonal
// matrix and embedded after an unpenalised intercept column, with the exact
// margin eigenvalues (zeros exact) for the closed form.
struct KronCase {
  std::vector<Matrix> penalties;
  std::vector<u64> ranks;
  std::vector<double> log_dets;
  u64 null_dim = 0;
  Index p = 0;
  std::vector<Vector> margin_eig;
};

KronCase make_kron_case(const std::vector<Index>& sizes, std::mt19937_64& rng) {
  KronCase kc;
  const std::size_t k = sizes.size();
  Index q = 1;
  for (Index s : sizes) q *= s;
  kc.p = q + 1;
  std::normal_distribution<double> nd(0.0, 1.0);
  Matrix g(q, q);
  for (Index i = 0; i < q; ++i)
    for (Index j = 0; j < q; ++j) g(i, j) = nd(rng);
  const Matrix rot = Eigen::HouseholderQR<Matrix>(g).householderQ();
  Index null_block = 1;
  for (std::size_t j = 0; j < k; ++j) {
    const Matrix pm = second_difference_penalty(sizes[j]) * (0.5 + static_cast<double>(j));
    Vector e = std::move(lapack::syev(pm)).expect("margin eigenvalues").values;
    for (Index i = 0; i < e.size(); ++i)
      if (std::abs(e[i]) < 1e-9 * e.maxCoeff()) e[i] = 0.0;
    kc.margin_eig.push_back(e);
    Matrix s = Matrix::Identity(1, 1);
    for (std::size_t t = 0; t < k; ++t) s = kron(s, t == j ? pm : Matrix(Matrix::Identity(sizes[t], sizes[t])));
    Matrix full = Matrix::Zero(kc.p, kc.p);
    full.bottomRightCorner(q, q) = rot * s * rot.transpose();
    full = (full + full.transpose()).eval() * 0.5;
    kc.penalties.push_back(full);
    const Index other = q / sizes[j];
    kc.ranks.push_back(static_cast<u64>((sizes[j] - 2) * other));
    double ld = 0.0;
    for (Index i = 0; i < e.size(); ++i)
      if (e[i] > 0.0) ld += std::log(e[i]);
    kc.log_dets.push_back(ld * static_cast<double>(other));
    null_block *= 2;
  }
  kc.null_dim = static_cast<u64>(1 + null_block);
  return kc;
}

// Closed form over all eigenvalue tuples: s = Σⱼ λⱼ·eⱼ (a sum of non-negative
// terms, so accurate to rounding), tuples with s = 0 excluded.
PenaltyLogDet closed_form(const KronCase& kc, const Vector& rho) {
  const std::size_t k = kc.margin_eig.size();
  PenaltyLogDet out;
  out.gradient = Vector::Zero(static_cast<Index>(k));
  out.hessian = Matrix::Zero(static_cast<Index>(k), static_cast<Index>(k));
  std::vector<Index> idx(k, 0);
  for (;;) {
    Vector terms(static_cast<Index>(k));
    for (std::size_t j = 0; j < k; ++j) terms[static_cast<Index>(j)] = std::exp(rho[static_cast<Index>(j)]) * kc.margin_eig[j][idx[j]];
    const double s = terms.sum();
    if (s > 0.0) {
      out.value += std::log(s);
      for (Index a = 0; a < static_cast<Index>(k); ++a) {
        out.gradient[a] += terms[a] / s;
        for (Index b = 0; b < static_cast<Index>(k); ++b) out.hessian(a, b) += (a == b ? terms[a] / s : 0.0) - terms[a] * terms[b] / (s * s);
      }
    }
    std::size_t t = 0;
    while (t < k && ++idx[t] == kc.margin_eig[t].size()) idx[t++] = 0;
    if (t == k) break;
  }
  return out;
}

struct KronParam {
  std::vector<Index> sizes;
  std::vector<double> rho;
};

class PenaltyLogDetKronecker : public ::testing::TestWithParam<KronParam> {};

TEST_P(PenaltyLogDetKronecker, MatchesMarginEigenvalues) {
  const KronParam& kp = GetParam();
  std::mt19937_64 rng(7);
  const KronCase kc = make_kron_case(kp.sizes, rng);
  const Vector rho = Eigen::Map<const Vector>(kp.rho.data(), static_cast<Index>(kp.rho.size()));
  const PenaltyLogDet got = penalty_log_det(kc.penalties, kc.ranks, kc.log_dets, kc.null_dim, rho, kc.p);
  const PenaltyLogDet want = closed_form(kc, rho);
  // Each eigenvalue carries rounding of order ε·(its own size) through the
  // rotation and the level split; summed over up to 60 logarithms that is well
  // below 1e-10 absolute, while a direct factorisation of the sum misses the
  // small levels entirely once the λ's are more than 1e12 apart.
  EXPECT_NEAR(got.value, want.value, 1e-10 * (1.0 + std::abs(want.value)));
  for (Index j = 0; j < want.gradient.size(); ++j) {
    EXPECT_NEAR(got.gradient[j], want.gradient[j], 1e-9 * (1.0 + std::abs(want.gradient[j]))) << "j = " << j;
    for (Index k = 0; k < want.gradient.size(); ++k) {
      EXPECT_NEAR(got.hessian(j, k), want.hessian(j, k), 1e-9 * (1.0 + std::abs(want.hessian(j, k))))
          << "j = " << j << ", k = " << k;
      EXPECT_EQ(got.hessian(j, k), got.hessian(k, j));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PenaltyLogDetKronecker,
    ::testing::Values(KronParam{{5, 4}, {0.0, 0.0}}, KronParam{{5, 4}, {3.0, -2.0}},
                      KronParam{{5, 4}, {-12.0, 15.0}}, KronParam{{5, 4}, {20.0, -20.0}},
                      KronParam{{6, 6}, {-25.0, 25.0}}, KronParam{{4, 3, 5}, {1.0, -1.0, 0.5}},
                      KronParam{{4, 3, 5}, {18.0, 0.0, -18.0}}, KronParam{{4, 3, 5}, {-10.0, 12.0, 11.0}}));

// Penalties on disjoint columns give Σⱼ (rⱼρⱼ + log_detⱼ) exactly, with
// gradient rⱼ and a zero Hessian; the design's own log-determinants are used
// as given.
TEST(PenaltyLogDet, DisjointPenaltiesAreTheSumOfTheirTerms) {
  std::mt19937_64 rng(3);
  const Matrix cov = test::make_covariates(120, rng);
  const Design d = std::move(build_additive_design({term::Cr{0, 7}, term::Cr{1, 5}}, cov)).expect("design");
  Vector rho(2);
  rho << 1.7, -4.2;
  const PenaltyLogDet got = penalty_log_det(d.penalties, d.penalty_ranks, d.penalty_log_dets, d.null_space_dim,
                                            rho, d.x.cols());
  double want = 0.0;
  for (int j = 0; j < 2; ++j) want += static_cast<double>(d.penalty_ranks[j]) * rho[j] + d.penalty_log_dets[j];
  EXPECT_EQ(got.value, want);
  EXPECT_EQ(got.gradient[0], static_cast<double>(d.penalty_ranks[0]));
  EXPECT_EQ(got.gradient[1], static_cast<double>(d.penalty_ranks[1]));
  EXPECT_TRUE(got.hessian.isZero(0.0));
  // M = 0: nothing at all.
  const PenaltyLogDet none = penalty_log_det({}, {}, {}, 3, Vector(0), 3);
  EXPECT_EQ(none.value, 0.0);
  EXPECT_EQ(none.gradient.size(), 0);
  EXPECT_EQ(none.hessian.size(), 0);
}

// A design with a tensor term beside a smooth: the tensor pair forms one block
// (checked against differences of the value, the single smooth against its
// formula), and rescaling a penalty with the matching shift of ρ changes nothing.
TEST(PenaltyLogDet, MixedBlocksDerivativesAndScaling) {
  std::mt19937_64 rng(11);
  Matrix cov = test::make_covariates(150, rng);
  Matrix cov3(cov.rows(), 3);
  cov3.leftCols(2) = cov;
  for (Index i = 0; i < cov.rows(); ++i) cov3(i, 2) = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  const Design d = std::move(build_additive_design({term::Tensor{0, 1, 4, 4}, term::Cr{2, 6}}, cov3)).expect("design");
  ASSERT_EQ(d.penalties.size(), 3u);
  auto value_of = [&](const Vector& r) {
    return Vector::Constant(1, penalty_log_det(d.penalties, d.penalty_ranks, d.penalty_log_dets, d.null_space_dim,
                                               r, d.x.cols())
                                   .value);
  };
  auto grad_of = [&](const Vector& r) {
    return penalty_log_det(d.penalties, d.penalty_ranks, d.penalty_log_dets, d.null_space_dim, r, d.x.cols()).gradient;
  };
  const std::vector<PenaltyBlock> blocks = penalty_overlap_blocks(d.penalties, d.x.cols());
  ASSERT_EQ(blocks.size(), 2u);
  // Blocks of other penalties are an internal fault.
  std::vector<PenaltyBlock> foreign = blocks;
  foreign[1].members = {3};
  EXPECT_THROW((void)penalty_log_det(foreign, d.penalties, d.penalty_ranks, d.penalty_log_dets, d.null_space_dim,
                                     Vector::Zero(3), d.x.cols()),
               InternalFault);
  foreign = blocks;
  foreign[0].cols.push_back(d.x.cols());
  EXPECT_THROW((void)penalty_log_det(foreign, d.penalties, d.penalty_ranks, d.penalty_log_dets, d.null_space_dim,
                                     Vector::Zero(3), d.x.cols()),
               InternalFault);
  for (const Vector& rho : {Vector(Vector::Zero(3)), Vector((Vector(3) << 4.0, -3.0, 2.0).finished()),
                            Vector((Vector(3) << -9.0, 9.0, 0.0).finished())}) {
    const PenaltyLogDet got =
        penalty_log_det(d.penalties, d.penalty_ranks, d.penalty_log_dets, d.null_space_dim, rho, d.x.cols());
    EXPECT_EQ(got.gradient[2], static_cast<double>(d.penalty_ranks[2]));
    // The overlap blocks formed once serve every ρ: the same computation as
    // forming them at each call.
    const PenaltyLogDet from_blocks =
        penalty_log_det(blocks, d.penalties, d.penalty_ranks, d.penalty_log_dets, d.null_space_dim, rho, d.x.cols());
    EXPECT_EQ(from_blocks.value, got.value);
    EXPECT_EQ(from_blocks.gradient, got.gradient);
    EXPECT_EQ(from_blocks.hessian, got.hessian);
    for (Index k = 0; k < 3; ++k) {
      const Vector dv = test::richardson_diff(value_of, rho, k);
      const Vector dg = test::richardson_diff(grad_of, rho, k);
      EXPECT_NEAR(got.gradient[k], dv[0], 1e-8 * (1.0 + std::abs(dv[0])));
      for (Index j = 0; j < 3; ++j) EXPECT_NEAR(got.hessian(j, k), dg[j], 1e-8 * (1.0 + std::abs(dg[j])));
    }
    // Rescale every penalty, shift ρ back.
    std::vector<Matrix> sp = d.penalties;
    std::vector<double> ld = d.penalty_log_dets;
    Vector shifted = rho;
    const double c[3] = {1e4, 1e-3, 7.0};
    for (int j = 0; j < 3; ++j) {
      sp[j] *= c[j];
      ld[j] += static_cast<double>(d.penalty_ranks[j]) * std::log(c[j]);
      shifted[j] -= std::log(c[j]);
    }
    const PenaltyLogDet sc = penalty_log_det(sp, d.penalty_ranks, ld, d.null_space_dim, shifted, d.x.cols());
    EXPECT_NEAR(sc.value, got.value, 1e-10 * (1.0 + std::abs(got.value)));
    for (Index j = 0; j < 3; ++j) {
      EXPECT_NEAR(sc.gradient[j], got.gradient[j], 1e-10 * (1.0 + std::abs(got.gradient[j])));
      for (Index k = 0; k < 3; ++k) EXPECT_NEAR(sc.hessian(j, k), got.hessian(j, k), 1e-10);
    }
  }
}

}  // namespace
}  // namespace quarn
