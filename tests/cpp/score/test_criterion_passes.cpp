// The criterion's one pass over X against the direct formulas, its stop at an
// interruption, the full evaluation from a fit handed over by the caller
// against the one that runs its own inner fit, and the saturated-part memo.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "core/fault.hpp"
#include "core/gram_kernels.hpp"
#include "core/interrupt.hpp"
#include "core/weighted_gram.hpp"
#include "design/additive.hpp"
#include "score/envelope/criterion_numerics.hpp"
#include "score/envelope/envelope_score.hpp"
#include "score_test_support.hpp"

namespace quarn {
namespace {

using envelope_detail::leverage_pass;
using envelope_detail::LeveragePass;
using envelope_detail::pair_column;

// A design X (n x p) and weights v with entries uniform on (−1, 1), and a
// symmetric positive semi-definite A.
struct PassInputs {
  Matrix x;
  Matrix a;
  Vector v;
};

PassInputs pass_inputs(Index n, Index p, u64 seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  PassInputs in{Matrix(n, p), Matrix(), Vector(n)};
  for (Index i = 0; i < n; ++i)
    for (Index j = 0; j < p; ++j) in.x(i, j) = u(rng);
  const Matrix r = Matrix::Random(p, p);
  in.a = r * r.transpose();
  for (Index i = 0; i < n; ++i) in.v[i] = u(rng);
  return in;
}

// Every output of the pass, over several row blocks, for K = 1 and 3, on
// designs narrow enough for the weighted cross-product kernels (p = 20: two
// of their row pieces in each block of the pass; every kernel set the CPU
// has) and on one wider than their 64 columns.
class LeveragePassByWidth : public ::testing::TestWithParam<Index> {};

TEST_P(LeveragePassByWidth, MatchesTheDirectFormulas) {
  const Index n = 2 * envelope_detail::kRowBlock + 77;
  const Index p = GetParam();
  const PassInputs in = pass_inputs(n, p, 3);
  const Matrix& x = in.x;
  const Matrix& a = in.a;
  const Vector& v = in.v;
  for (const Index lanes : gram_kernels::supported_lanes()) {
    gram_kernels::ScopedKernelSet use(lanes);
    for (const Index k : {Index{1}, Index{3}}) {
      SCOPED_TRACE(::testing::Message() << "lanes " << lanes << ", K = " << k);
      const Matrix b = Matrix::Random(p, k);
      const LeveragePass plain = leverage_pass(x, a, b, nullptr);
      const LeveragePass with_c = leverage_pass(x, a, b, &v);
      const LeveragePass full = leverage_pass(x, a, b, &v, /*grams=*/true);
      const Matrix xb = x * b;
      Vector h(n);
      for (Index i = 0; i < n; ++i) h[i] = x.row(i).dot(a * x.row(i).transpose());
      // Dot products of length p and sums over n rows of O(1) terms.
      EXPECT_LE((plain.h - h).cwiseAbs().maxCoeff(), 1e-13 * h.cwiseAbs().maxCoeff());
      EXPECT_LE((plain.xb - xb).cwiseAbs().maxCoeff(), 1e-13 * xb.cwiseAbs().maxCoeff());
      EXPECT_EQ(plain.c.size(), 0);
      EXPECT_TRUE(plain.grams.empty());
      EXPECT_EQ(full.h, plain.h);
      EXPECT_EQ(full.xb, plain.xb);
      const Vector c = x.transpose() * v.cwiseProduct(h);
      EXPECT_LE((full.c - c).cwiseAbs().maxCoeff(), 1e-12 * c.cwiseAbs().maxCoeff());
      EXPECT_EQ(with_c.h, plain.h);
      EXPECT_EQ(with_c.c, full.c);
      EXPECT_TRUE(with_c.grams.empty());
      EXPECT_EQ(with_c.pairs.size(), 0);
      ASSERT_EQ(static_cast<Index>(full.grams.size()), k);
      ASSERT_EQ(full.pairs.cols(), k * (k + 1) / 2);
      for (Index j = 0; j < k; ++j) {
        const Matrix g = x.transpose() * v.cwiseProduct(xb.col(j)).asDiagonal() * x;
        EXPECT_LE((full.grams[j] - g).cwiseAbs().maxCoeff(), 1e-12 * g.cwiseAbs().maxCoeff());
        EXPECT_EQ(full.grams[j], Matrix(full.grams[j].transpose()));
        for (Index l = j; l < k; ++l) {
          const Vector q = x.transpose() * v.cwiseProduct(xb.col(j)).cwiseProduct(xb.col(l));
          EXPECT_LE((full.pairs.col(pair_column(j, l, k)) - q).cwiseAbs().maxCoeff(), 1e-12 * q.cwiseAbs().maxCoeff());
        }
      }
    }
  }
  const Vector short_v = Vector::Ones(n - 1);
  EXPECT_THROW((void)leverage_pass(x, Matrix::Identity(p - 1, p - 1), Matrix::Zero(p, 1), nullptr), InternalFault);
  EXPECT_THROW((void)leverage_pass(x, a, Matrix::Zero(p, 1), &short_v), InternalFault);
}

INSTANTIATE_TEST_SUITE_P(NarrowAndWide, LeveragePassByWidth,
                         ::testing::Values(Index{7}, Index{16}, Index{20}, Index{70}));

// The weight-derivative products Xᵀdiag(vₖ)X by the general product and by
// the symmetric kernels, against the direct sum, on weights of both signs
// (the rank-update path subtracts the negative ones), over a last row block
// that is not full, for designs on the kernels (every kernel set the CPU
// has) and one wider than they take.
class WeightedGramsByWidth : public ::testing::TestWithParam<Index> {};

TEST_P(WeightedGramsByWidth, BothFormsAreTheDirectSumExactlySymmetric) {
  const Index p = GetParam();
  const Index n = 3 * gram_block_rows(p) + 5;
  const PassInputs in = pass_inputs(n, p, 11);
  Matrix v(n, 3);
  v.col(0) = in.v;
  v.col(1) = in.v.cwiseAbs();
  v.col(2) = -1e3 * in.v.cwiseProduct(in.v);
  for (const Index lanes : gram_kernels::supported_lanes()) {
    gram_kernels::ScopedKernelSet use(lanes);
    SCOPED_TRACE(::testing::Message() << "lanes " << lanes);
    const std::vector<Matrix> general = envelope_detail::weighted_grams(in.x, v);
    const std::vector<Matrix> kernels = envelope_detail::weighted_grams_by_kernels(in.x, v);
    ASSERT_EQ(general.size(), 3u);
    ASSERT_EQ(kernels.size(), 3u);
    for (Index c = 0; c < 3; ++c) {
      Matrix direct = Matrix::Zero(p, p);
      for (Index i = 0; i < n; ++i) direct.noalias() += v(i, c) * in.x.row(i).transpose() * in.x.row(i);
      // Sums of n terms of size |v|·1 each: rounding of order n·ε relative
      // to Σ|vᵢ|, which bounds every entry.
      const double bound = 1e-13 * v.col(c).cwiseAbs().sum();
      for (const Matrix* g : {&general[c], &kernels[c]}) {
        EXPECT_LE((*g - direct).cwiseAbs().maxCoeff(), bound) << "weights " << c;
        EXPECT_EQ(*g, Matrix(g->transpose()));
      }
    }
  }
  EXPECT_THROW((void)envelope_detail::weighted_grams_by_kernels(in.x, v.topRows(n - 1)), InternalFault);
}

INSTANTIATE_TEST_SUITE_P(NarrowWideAndRankUpdate, WeightedGramsByWidth,
                         ::testing::Values(Index{7}, Index{20}, Index{70}, Index{260}));

// A pass handed the storage of an earlier one (with other K, with and without
// the cross-products, on fewer rows) gives exactly the outputs of a fresh
// pass, and leaves the storage empty.
TEST(LeveragePass, StorageOfAnEarlierPassChangesNothing) {
  const Index n = 2 * envelope_detail::kPassRows + 9;
  const Index p = 12;
  const PassInputs in = pass_inputs(n, p, 21);
  const Matrix b1 = Matrix::Random(p, 1);
  const Matrix b3 = Matrix::Random(p, 3);
  const Vector v_short = in.v.head(n - 50);
  LeveragePass storage = leverage_pass(in.x.topRows(n - 50), in.a, b3, &v_short, /*grams=*/true);
  for (const bool grams : {false, true, true, false}) {
    SCOPED_TRACE(grams);
    const Matrix& b = grams ? b3 : b1;
    const LeveragePass fresh = leverage_pass(in.x, in.a, b, &in.v, grams);
    LeveragePass reused = leverage_pass(in.x, in.a, b, &in.v, grams, &storage);
    EXPECT_EQ(storage.h.size() + storage.xb.size(), 0);
    EXPECT_EQ(reused.h, fresh.h);
    EXPECT_EQ(reused.xb, fresh.xb);
    EXPECT_EQ(reused.c, fresh.c);
    EXPECT_EQ(reused.pairs, fresh.pairs);
    ASSERT_EQ(reused.grams.size(), fresh.grams.size());
    for (std::size_t j = 0; j < fresh.grams.size(); ++j) EXPECT_EQ(reused.grams[j], fresh.grams[j]);
    storage = std::move(reused);
  }
}

// The smallest square block holding a penalty's nonzero entries.
TEST(PenaltyBlock, IsTheSmallestSquareHoldingTheNonzeros) {
  const Index p = 9;
  auto embedded = [p](Index start, Index size) {
    Matrix s = Matrix::Zero(p, p);
    s.block(start, start, size, size) = Matrix::Ones(size, size);
    return s;
  };
  Matrix corner = Matrix::Zero(p, p);
  corner(2, 6) = corner(6, 2) = 1.5;  // an off-diagonal pair spans the block 2..6
  Matrix with_nan = Matrix::Zero(p, p);
  with_nan(4, 4) = std::numeric_limits<double>::quiet_NaN();
  struct Expected {
    Matrix s;
    Index start, size;
  };
  const std::vector<Expected> cases = {
      {embedded(1, 3), 1, 3}, {embedded(0, p), 0, p}, {corner, 2, 5}, {with_nan, 4, 1}, {Matrix::Zero(p, p), 0, 0}};
  for (const Expected& c : cases) {
    const envelope_detail::PenaltyBlock b = envelope_detail::penalty_block(c.s);
    EXPECT_EQ(b.block.rows(), c.size);
    EXPECT_EQ(b.block.cols(), c.size);
    if (c.size == 0) continue;
    EXPECT_EQ(b.start, c.start);
    EXPECT_TRUE(b.block.cwiseEqual(c.s.block(c.start, c.start, c.size, c.size)).count() +
                    b.block.array().isNaN().count() ==
                c.size * c.size);
  }
}

// An interruption between row blocks ends the pass at once, flagged; a poll
// that answers no changes nothing.
TEST(LeveragePass, StopsAtAnInterruption) {
  const Index n = 3 * envelope_detail::kPassRows + 5;
  const Index p = 6;
  const PassInputs in = pass_inputs(n, p, 12);
  const Matrix b = Matrix::Random(p, 2);
  const LeveragePass plain = leverage_pass(in.x, in.a, b, &in.v);
  EXPECT_FALSE(plain.interrupted);
  {
    int polls = 0;
    InterruptScope scope([&] { return ++polls, false; }, InterruptScope::Clock::duration::zero());
    const LeveragePass polled = leverage_pass(in.x, in.a, b, &in.v);
    EXPECT_EQ(polls, 4);  // once before each row block
    EXPECT_FALSE(polled.interrupted);
    EXPECT_EQ(polled.h, plain.h);
    EXPECT_EQ(polled.c, plain.c);
  }
  int polls = 0;
  InterruptScope scope([&] { return ++polls >= 2; }, InterruptScope::Clock::duration::zero());
  const LeveragePass stopped = leverage_pass(in.x, in.a, b, &in.v);
  EXPECT_TRUE(stopped.interrupted);
  EXPECT_EQ(polls, 2);
}

// An interruption inside a full or gradient evaluation (in its pass over X)
// ends it with QuarnError::Interrupted and leaves the warm-start cache alone;
// the score alone makes no pass over X and is not stopped.
TEST(EvaluationFromFit, EndsWithInterruptedInsideItsPass) {
  // Three penalties, so that the search's form is the working Hessian.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix x(3 * envelope_detail::kRowBlock, 3);
  for (Index i = 0; i < x.rows(); ++i)
    for (Index j = 0; j < 3; ++j) x(i, j) = u(rng);
  const Design d =
      std::move(build_additive_design({term::Cr{0, 6}, term::Cr{1, 5}, term::Cr{2, 5}}, x)).expect("design");
  auto problem = test::make_pirls_problem<Poisson>(d, test::make_response(test::Fam::Poisson, x, rng), std::nullopt);
  const Vector rho{{0.5, 1.0, 2.0}};
  const InnerFit fit = std::move(criterion_inner_fit(problem, rho)).expect("fit");
  for (const HessianForm form : {HessianForm::Exact, HessianForm::Search}) {
    InterruptScope scope([] { return true; }, InterruptScope::Clock::duration::zero());
    const Result<ScoreGradHess> full = envelope_score_grad_hess_from_fit(problem, rho, fit, form);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().kind(), QuarnError::Kind::Interrupted);
    EXPECT_FALSE(problem.warm_start.entry.has_value());
  }
  InterruptScope scope([] { return true; }, InterruptScope::Clock::duration::zero());
  const Result<EnvelopeScore> gradient = envelope_score(problem, rho, fit);
  ASSERT_FALSE(gradient.ok());
  EXPECT_EQ(gradient.error().kind(), QuarnError::Kind::Interrupted);
  EXPECT_TRUE(envelope_score_value(problem, rho, fit).ok());
}

// The evaluation from a handed-over fit is the evaluation: score, gradient,
// Hessian, counters and the warm-start cache, bit for bit, when the fit is
// the one the criterion would run at that point (here after a first
// evaluation has filled the cache, so the warm-start families start warm).
template <class P>
void expect_same_evaluation(P a, P b, const Vector& rho0, const Vector& rho1) {
  (void)std::move(envelope_score_grad_hess(a, rho0)).expect("first evaluation");
  (void)std::move(envelope_score_grad_hess(b, rho0)).expect("first evaluation");
  const InnerFit fit = std::move(criterion_inner_fit(a, rho1, criterion_start(a, rho1))).expect("fit");
  const ScoreGradHess handed = std::move(envelope_score_grad_hess_from_fit(a, rho1, fit)).expect("from fit");
  const ScoreGradHess own = std::move(envelope_score_grad_hess(b, rho1)).expect("own fit");
  EXPECT_EQ(handed.score, own.score);
  EXPECT_EQ(handed.gradient, own.gradient);
  EXPECT_EQ(handed.hessian, own.hessian);
  EXPECT_EQ(a.stats, b.stats);
  if constexpr (criterion_uses_warm_start<P>) {
    ASSERT_TRUE(a.warm_start.entry && b.warm_start.entry);
    EXPECT_EQ(a.warm_start.entry->lambda, b.warm_start.entry->lambda);
    EXPECT_EQ(a.warm_start.entry->beta, b.warm_start.entry->beta);
    EXPECT_EQ(a.warm_start.entry->dbeta_drho, b.warm_start.entry->dbeta_drho);
  }
}

// An evaluation handed the spare of earlier ones (of the other Hessian form
// and at another point, so its vectors were shaped otherwise) is the same
// evaluation bit for bit, and gives the spare its n-row vectors back.
TEST(EvaluationFromFit, ASpareChangesNothing) {
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix x(400, 3);
  for (Index i = 0; i < x.rows(); ++i)
    for (Index j = 0; j < 3; ++j) x(i, j) = u(rng);
  const Design d =
      std::move(build_additive_design({term::Cr{0, 6}, term::Cr{1, 5}, term::Cr{2, 5}}, x)).expect("design");
  const auto problem =
      test::make_pirls_problem<Poisson>(d, test::make_response(test::Fam::Poisson, x, rng), std::nullopt);
  CriterionSpare spare;
  const Vector rho0{{0.5, 1.0, 2.0}};
  const Vector rho1{{-1.0, 0.0, 1.5}};
  for (const HessianForm form : {HessianForm::Search, HessianForm::Exact, HessianForm::Search}) {
    for (const Vector& rho : {rho0, rho1}) {
      auto a = problem;
      auto b = problem;
      const ScoreGradHess plain = std::move(envelope_score_grad_hess(a, rho, form)).expect("without a spare");
      const ScoreGradHess lent = std::move(envelope_score_grad_hess(b, rho, form, &spare)).expect("with a spare");
      EXPECT_EQ(lent.score, plain.score);
      EXPECT_EQ(lent.gradient, plain.gradient);
      EXPECT_EQ(lent.hessian, plain.hessian);
      EXPECT_EQ(spare.lev.size(), x.rows());
      EXPECT_EQ(spare.xe.size(), form == HessianForm::Search ? x.rows() : 0);
    }
  }
}

TEST(EvaluationFromFit, IsTheEvaluationThatRunsItsOwnFit) {
  std::mt19937_64 rng(41);
  const Matrix x = test::make_covariates(600, rng);
  const Design d = test::make_test_design(test::Des::Additive, x);
  const Vector rho0{{0.0, 0.0}};
  const Vector rho1{{1.5, -0.5}};
  for (const test::Fam f : {test::Fam::Gaussian, test::Fam::Poisson, test::Fam::Bernoulli, test::Fam::GammaLog,
                            test::Fam::QuasiPoisson, test::Fam::InverseGaussian}) {
    SCOPED_TRACE(test::fam_name(f));
    const Vector y = test::make_response(f, x, rng);
    if (f == test::Fam::Gaussian) {
      const GaussianProblem pr = test::make_gauss_problem(d, y, std::nullopt);
      expect_same_evaluation(pr, pr, rho0, rho1);
    } else {
      test::with_pirls_problem(f, d, y, std::nullopt,
                               [&](const auto& pr) { expect_same_evaluation(pr, pr, rho0, rho1); });
    }
  }
}

// The saturated-part memo: an evaluation handed it is the evaluation without
// it, bit for bit (score alone and full, with and without prior weights, some
// of them zero), and a memo of another record, or of the record before its
// prior weights were replaced, is an internal fault.
template <class P>
void expect_memo_changes_nothing(const P& problem, const Vector& rho) {
  const SaturatedMemo memo = saturated_memo(problem);
  const InnerFit fit = std::move(criterion_inner_fit(problem, rho)).expect("fit");
  EXPECT_EQ(std::move(envelope_score_value(problem, rho, fit, &memo)).expect("score with the memo"),
            std::move(envelope_score_value(problem, rho, fit)).expect("score without"));
  auto a = problem;
  auto b = problem;
  const SaturatedMemo memo_a = saturated_memo(a);
  const ScoreGradHess with =
      std::move(envelope_score_grad_hess_from_fit(a, rho, fit, HessianForm::Search, nullptr, &memo_a)).expect("with");
  const ScoreGradHess without =
      std::move(envelope_score_grad_hess_from_fit(b, rho, fit, HessianForm::Search)).expect("without");
  EXPECT_EQ(with.score, without.score);
  EXPECT_EQ(with.gradient, without.gradient);
  EXPECT_EQ(with.hessian, without.hessian);
  // `b` is a copy: its vectors are not the ones the memo was summed from.
  EXPECT_THROW((void)envelope_score_value(b, rho, fit, &memo_a), InternalFault);
  b.prior_weights = problem.prior_weights ? std::optional<Vector>() : std::optional<Vector>(Vector::Ones(b.y.size()));
  const SaturatedMemo memo_b = saturated_memo(b);
  b.prior_weights = problem.prior_weights;
  EXPECT_THROW((void)envelope_score_value(b, rho, fit, &memo_b), InternalFault);
}

TEST(SaturatedMemo, EvaluationWithItEqualsOneWithout) {
  std::mt19937_64 rng(23);
  const Matrix x = test::make_covariates(300, rng);
  const Design d = test::make_test_design(test::Des::Additive, x);
  Vector weights(x.rows());
  std::uniform_real_distribution<double> u(0.5, 2.0);
  for (Index i = 0; i < weights.size(); ++i) weights[i] = i % 7 == 3 ? 0.0 : u(rng);
  const Vector rho{{0.5, -1.0}};
  for (const bool weighted : {false, true}) {
    const std::optional<Vector> prior = weighted ? std::optional<Vector>(weights) : std::nullopt;
    for (const test::Fam f : {test::Fam::Poisson, test::Fam::Bernoulli, test::Fam::GammaLog,
                              test::Fam::QuasiPoisson, test::Fam::InverseGaussian}) {
      SCOPED_TRACE(::testing::Message() << test::fam_name(f) << (weighted ? ", prior weights" : ""));
      const Vector y = test::make_response(f, x, rng);
      test::with_pirls_problem(f, d, y, prior, [&](const auto& pr) { expect_memo_changes_nothing(pr, rho); });
    }
  }
}

}  // namespace
}  // namespace quarn
