// The blocked weighted cross-product: both block forms (the vector kernels
// up to 256 columns, the rank update for wider designs) against the direct
// formula over several row blocks, negative and NaN weights, the piecewise
// form and the contract checks; the blocked X·b.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/fault.hpp"
#include "core/gram_kernels.hpp"
#include "core/linalg.hpp"
#include "core/weighted_gram.hpp"

namespace quarn {
namespace {

struct GramCase {
  Index n;
  Index p;
  friend void PrintTo(const GramCase& c, std::ostream* os) { *os << c.n << "x" << c.p; }
};

// Kernel designs (up to 256 columns) and wide (rank update) ones, each over
// more than one row block and with a partial last block; the kernel ones with
// rows of one vector, of whole vectors and of a partial last vector (the last
// rows of X then go through the padded copy), and designs of fewer rows
// than a vector has lanes; X·b by the vector kernel up to 64 columns and by
// BLAS beyond.
const GramCase kGramCases[] = {{2500, 5},  {1000 * 3 + 17, 20}, {700, 45}, {64 * 40 + 3, 45}, {333, 1},
                               {3, 1},     {5, 7},              {801, 8},  {801, 9},         {517, 64},
                               {300, 65},  {2, 70},             {32 * 3 + 5, 191}, {200, 256}, {300, 257},
                               {2, 260}};

class WeightedSystem : public ::testing::TestWithParam<GramCase> {
 protected:
  void SetUp() override {
    const GramCase& c = GetParam();
    std::mt19937_64 rng(static_cast<u64>(c.n * 31 + c.p));
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    x_.resize(c.n, c.p);
    for (Index i = 0; i < c.n; ++i)
      for (Index j = 0; j < c.p; ++j) x_(i, j) = u(rng);
    w_.resize(c.n);
    wz_.resize(c.n);
    for (Index i = 0; i < c.n; ++i) {
      // Mostly positive weights, some zero and some negative (Newton weights can be).
      w_[i] = i % 13 == 0 ? -0.5 * std::abs(u(rng)) : (i % 17 == 0 ? 0.0 : 1.0 + u(rng));
      wz_[i] = u(rng);
    }
    const Matrix b = Matrix::Random(c.p, c.p);
    s_ = b * b.transpose();
  }
  Matrix x_, s_;
  Vector w_, wz_;
};

TEST_P(WeightedSystem, MatchesTheDirectFormulaAndIsExactlySymmetric) {
  GramWorkspace ws;
  Matrix h;
  Vector r;
  weighted_system(x_, w_, &wz_, s_, ws, h, &r);
  const Matrix want = s_ + x_.transpose() * w_.asDiagonal() * x_;
  const Vector want_r = x_.transpose() * wz_;
  // Sums of n products of O(1) terms: rounding of a few ulps per term, and
  // the block order differs from the direct product's.
  EXPECT_LE((h - want).cwiseAbs().maxCoeff(), 1e-12 * want.cwiseAbs().maxCoeff());
  EXPECT_LE((r - want_r).cwiseAbs().maxCoeff(), 1e-12 * want_r.cwiseAbs().maxCoeff());
  EXPECT_EQ(h, Matrix(h.transpose()));

  // The workspace carries nothing from one call to the next; the system does
  // not depend on whether a right-hand side is asked for.
  Matrix h2;
  weighted_system(x_, w_, nullptr, s_, ws, h2, nullptr);
  EXPECT_EQ(h2, h);
  const Matrix g = weighted_crossprod(x_, w_);
  EXPECT_EQ(g, Matrix(g.transpose()));
  EXPECT_LE((g - (want - s_)).cwiseAbs().maxCoeff(), 1e-12 * want.cwiseAbs().maxCoeff());
}

TEST_P(WeightedSystem, BlocksAddedOneByOneGiveTheSameBits) {
  const Index n = x_.rows();
  const Index p = x_.cols();
  GramWorkspace ws;
  Matrix h, h_pieces;
  Vector r, r_pieces;
  weighted_system(x_, w_, &wz_, s_, ws, h, &r);
  GramWorkspace ws2;
  weighted_system_begin(s_, p, ws2, h_pieces, &r_pieces);
  const Index block = gram_block_rows(p);
  for (Index start = 0; start < n; start += block) {
    const Index m = std::min(block, n - start);
    weighted_system_add_block(x_, start, m, w_.data() + start, wz_.data() + start, ws2, h_pieces, &r_pieces);
  }
  weighted_system_finish(ws2, h_pieces, &r_pieces);
  EXPECT_EQ(h_pieces, h);
  EXPECT_EQ(r_pieces, r);
}

TEST_P(WeightedSystem, ANanWeightReachesTheSystem) {
  w_[x_.rows() / 2] = std::numeric_limits<double>::quiet_NaN();
  GramWorkspace ws;
  Matrix h;
  weighted_system(x_, w_, nullptr, s_, ws, h, nullptr);
  EXPECT_TRUE(h.array().isNaN().any());
}

// X·b by blocks: the direct product up to rounding, and (narrow designs)
// each row's value the same bits whatever block it is formed in.
TEST_P(WeightedSystem, BlockProductMatchesTheDirectProductAndIgnoresBlocking) {
  const Index n = x_.rows();
  const Vector b = Vector::LinSpaced(x_.cols(), -1.0, 1.5);
  const Vector want = x_ * b;
  Vector whole(n), pieces(n);
  block_product(x_, 0, n, b, whole.data());
  for (Index start = 0; start < n; start += 37)
    block_product(x_, start, std::min<Index>(37, n - start), b, pieces.data() + start);
  // Sums of p products: each side of a difference is within the rounding
  // bound p·u·Σⱼ|xᵢⱼbⱼ| (u = 2⁻⁵³) of the exact sum, and Σⱼ|xᵢⱼbⱼ| ≤ scale.
  const double scale = x_.cwiseAbs().maxCoeff() * b.cwiseAbs().sum();
  const double tol = 2.0 * static_cast<double>(x_.cols()) * 0x1p-53 * scale;
  EXPECT_LE((whole - want).cwiseAbs().maxCoeff(), tol);
  if (gram_by_kernels(x_.cols())) {
    EXPECT_EQ(whole, pieces);
  } else {
    EXPECT_LE((pieces - want).cwiseAbs().maxCoeff(), tol);
  }
}

// Every kernel set this CPU can run (AVX-512, AVX2, SSE2 where present), not
// only the one chosen for it, against the direct formulas.
TEST_P(WeightedSystem, EveryKernelSetOfThisCpuMatchesTheDirectFormulas) {
  const Matrix want = s_ + x_.transpose() * w_.asDiagonal() * x_;
  const Vector want_r = x_.transpose() * wz_;
  const Vector b = Vector::LinSpaced(x_.cols(), -1.0, 1.5);
  const Vector want_xb = x_ * b;
  for (Index lanes : gram_kernels::supported_lanes()) {
    gram_kernels::ScopedKernelSet use(lanes);
    GramWorkspace ws;
    Matrix h;
    Vector r, xb(x_.rows());
    weighted_system(x_, w_, &wz_, s_, ws, h, &r);
    block_product(x_, 0, x_.rows(), b, xb.data());
    EXPECT_LE((h - want).cwiseAbs().maxCoeff(), 1e-12 * want.cwiseAbs().maxCoeff()) << lanes;
    EXPECT_LE((r - want_r).cwiseAbs().maxCoeff(), 1e-12 * want_r.cwiseAbs().maxCoeff()) << lanes;
    EXPECT_LE((xb - want_xb).cwiseAbs().maxCoeff(),
              2.0 * static_cast<double>(x_.cols()) * 0x1p-53 * x_.cwiseAbs().maxCoeff() * b.cwiseAbs().sum())
        << lanes;
    EXPECT_EQ(h, Matrix(h.transpose())) << lanes;
  }
}

// The kernels prefetch the memory the caller reads next while they work on
// a block: a hint only, which leaves every sum unchanged (here the rest of X
// from an unaligned start, on every kernel set).
TEST_P(WeightedSystem, ThePrefetchHintLeavesTheSumsUnchanged) {
  const Index p = x_.cols();
  if (!system_by_kernels(p)) GTEST_SKIP() << "wide design: no kernels";
  const Index m = std::min(gram_block_rows(p), x_.rows());
  const Index rest = x_.size() - m * p - 3;
  for (Index lanes : gram_kernels::supported_lanes()) {
    gram_kernels::ScopedKernelSet use(lanes);
    const Index pp = gram_kernels::padded(p);
    Vector acc = Vector::Zero(p * pp), racc = Vector::Zero(pp), scratch(8 * pp);
    Vector acc_hint = acc, racc_hint = racc;
    gram_kernels::accumulate(x_.data(), m, p, x_.size(), w_.data(), wz_.data(), acc.data(), racc.data(),
                             scratch.data());
    gram_kernels::accumulate(x_.data(), m, p, x_.size(), w_.data(), wz_.data(), acc_hint.data(), racc_hint.data(),
                             scratch.data(), rest > 0 ? x_.data() + m * p + 3 : nullptr, rest > 0 ? rest : 0);
    for (Index j = 0; j < p; ++j)
      for (Index k = 0; k <= j; ++k) EXPECT_EQ(acc_hint[j * pp + k], acc[j * pp + k]) << lanes;
    EXPECT_EQ(racc_hint.head(p), racc.head(p)) << lanes;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, WeightedSystem, ::testing::ValuesIn(kGramCases));

TEST(WeightedSystemContract, MismatchedShapesAreInternalFaults) {
  const Matrix x = Matrix::Ones(10, 3);
  const Matrix s = Matrix::Zero(3, 3);
  const Vector w = Vector::Ones(10);
  const Vector short_w = Vector::Ones(9);
  GramWorkspace ws;
  Matrix h;
  Vector r;
  EXPECT_THROW(weighted_system(x, short_w, nullptr, s, ws, h, nullptr), InternalFault);
  EXPECT_THROW(weighted_system(x, w, &short_w, s, ws, h, &r), InternalFault);
  EXPECT_THROW(weighted_system(x, w, &w, s, ws, h, nullptr), InternalFault);
  EXPECT_THROW(weighted_system(x, w, nullptr, Matrix::Zero(2, 2), ws, h, nullptr), InternalFault);
  // A block outside X, or added before the system was begun.
  GramWorkspace fresh;
  EXPECT_THROW(weighted_system_add_block(x, 0, 10, w.data(), nullptr, fresh, h, nullptr), InternalFault);
  weighted_system_begin(s, 3, ws, h, nullptr);
  EXPECT_THROW(weighted_system_add_block(x, 5, 6, w.data(), nullptr, ws, h, nullptr), InternalFault);
  EXPECT_THROW(gram_kernels::ScopedKernelSet(3), InternalFault);
  Vector out(10);
  EXPECT_THROW(block_product(x, 8, 3, Vector::Ones(3), out.data()), InternalFault);
  EXPECT_THROW(block_product(x, 0, 3, Vector::Ones(2), out.data()), InternalFault);
}

}  // namespace
}  // namespace quarn
