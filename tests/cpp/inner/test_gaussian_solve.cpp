// The Gaussian closed form against a direct solve of the penalised normal
// equations, the p-space re-solve, and its failure without a PIRLS context.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include <Eigen/Dense>

#include "core/error.hpp"
#include "core/linalg.hpp"
#include "inner/gaussian_solve.hpp"
#include "inner_test_support.hpp"

namespace quarn {
namespace {

using test::close;

struct Data {
  Matrix x;
  Vector y;
  Vector w;
  std::vector<Matrix> penalties;
};

Data make_data(Index n, Index p, u64 seed) {
  std::mt19937_64 rng(seed);
  Data d;
  d.x = test::make_design(n, p, rng);
  std::normal_distribution<double> nd(0.0, 0.5);
  std::uniform_real_distribution<double> u(0.5, 2.0);
  d.y.resize(n);
  d.w.resize(n);
  for (Index i = 0; i < n; ++i) {
    d.y[i] = 3.0 + std::sin(2.0 * d.x(i, 1)) + d.x(i, 2) + nd(rng);
    d.w[i] = u(rng);
  }
  d.penalties = {test::make_penalty(p, 1.0, rng), test::make_penalty(p, 0.3, rng)};
  return d;
}

// β from (XᵀWX + S)β = XᵀWy by a QR-free LDLT of the explicitly formed
// system; the closed form's refined solve agrees to rounding.
Vector direct_beta(const Data& d, bool weighted, const Vector& rho) {
  const Vector w = weighted ? d.w : Vector::Ones(d.x.rows());
  const Eigen::MatrixXd h = d.x.transpose() * w.asDiagonal() * d.x +
                            std::exp(rho[0]) * d.penalties[0] + std::exp(rho[1]) * d.penalties[1];
  return h.ldlt().solve(Vector(d.x.transpose() * w.cwiseProduct(d.y)));
}

TEST(GaussianSolve, MatchesTheDirectPenalisedSolve) {
  const Data d = make_data(200, 6, 1);
  for (bool weighted : {false, true}) {
    SCOPED_TRACE(weighted);
    const GaussianProblem pb =
        make_gaussian_problem(d.penalties, d.x, d.y, weighted ? std::optional<Vector>(d.w) : std::nullopt);
    for (const Vector& rho : {Vector{{-2.0, 1.0}}, Vector{{3.0, -4.0}}}) {
      const Result<InnerFit> r = closed_form_solve(pb, rho);
      ASSERT_TRUE(r.ok());
      const InnerFit& fit = r.value();
      const Vector ref = direct_beta(d, weighted, rho);
      for (Index j = 0; j < 6; ++j) EXPECT_TRUE(close(fit.beta[j], ref[j], 1e-9, 1e-12));
      EXPECT_TRUE(test::matches_product(fit.eta, d.x, fit.beta));
      EXPECT_EQ(fit.mu, fit.eta);
      EXPECT_EQ(fit.working_response, d.y);
      EXPECT_EQ(fit.working_weights, weighted ? d.w : Vector::Ones(200));
      const Vector w = weighted ? d.w : Vector::Ones(200);
      const double rss = w.dot((d.y - fit.eta).cwiseAbs2());
      EXPECT_NEAR(fit.deviance, rss, 1e-12 * rss);
      EXPECT_EQ(fit.pearson, fit.deviance);
      EXPECT_EQ(fit.iterations, 1u);
      EXPECT_TRUE(fit.converged);
      EXPECT_FALSE(fit.dw_deta.has_value());
      EXPECT_FALSE(fit.x.has_value());
      // The factor is that of H without jitter.
      const Matrix h = d.x.transpose() * w.asDiagonal() * d.x + assemble_penalty(d.penalties, rho, 6);
      EXPECT_TRUE((fit.factor * fit.factor.transpose()).isApprox(h, 1e-13));
    }
  }
}

// The cached cross-products and the p-space re-solve: same β and factor as
// the full solve, deviance from the cross-products within the cancellation
// bound (about p·ε·yᵀWy here, with yᵀWy/D ≈ 40).
TEST(GaussianSolve, CrossProductsAndPSpaceResolve) {
  const Data d = make_data(300, 5, 2);
  const GaussianProblem pb = make_gaussian_problem(d.penalties, d.x, d.y, d.w);
  EXPECT_TRUE(pb.xtwx.isApprox(d.x.transpose() * d.w.asDiagonal() * d.x, 1e-14));
  EXPECT_EQ(pb.xtwx, pb.xtwx.transpose());
  EXPECT_TRUE(pb.xtwy.isApprox(d.x.transpose() * d.w.cwiseProduct(d.y), 1e-14));
  EXPECT_NEAR(pb.ytwy, d.w.dot(d.y.cwiseAbs2()), 1e-13 * pb.ytwy);
  for (const Vector& rho : {Vector{{0.0, 0.0}}, Vector{{5.0, -1.0}}, Vector{{-6.0, 2.0}}}) {
    const GaussianCoefficients c = gaussian_coefficients(pb, rho).value();
    const InnerFit fit = closed_form_solve(pb, rho).value();
    EXPECT_EQ(c.beta, fit.beta);
    EXPECT_EQ(c.factor, fit.factor);
    EXPECT_NEAR(c.deviance, fit.deviance, 1e-13 * pb.ytwy * 5);
    const Matrix s = assemble_penalty(d.penalties, rho, 5);
    EXPECT_NEAR(c.penalty, c.beta.dot(s * c.beta), 1e-14 * (1.0 + c.penalty));
  }
}

// How far two row sums of the residual deviance D = Σᵢ wᵢrᵢ², rᵢ = yᵢ − xᵢᵀβ,
// may differ when each forms xᵢᵀβ in its own order (BLAS kernels differ per
// CPU): each product is off by at most p·ε·(|X||β|)ᵢ (yᵢ − xᵢᵀβ is then exact
// when the two are within a factor 2), which moves D by 2Σᵢ wᵢ|rᵢ|·p·ε·(|X||β|)ᵢ
// to first order; two sums differ by at most twice that, plus the summation's
// own n·ε·D.  With y shifted far from zero this is the cancellation the
// residuals carry: ~1e-10·D at y ≈ 1e5 with residuals ≈ 0.5.
double residual_sum_bound(const Data& d, const Vector& y, bool weighted, const Vector& beta) {
  constexpr double eps = std::numeric_limits<double>::epsilon();
  const Index n = d.x.rows();
  const double p = static_cast<double>(d.x.cols());
  const Vector row_size = d.x.cwiseAbs() * beta.cwiseAbs();
  const Vector r = y - d.x * beta;
  double first_order = 0.0;
  double deviance = 0.0;
  for (Index i = 0; i < n; ++i) {
    const double w = weighted ? d.w[i] : 1.0;
    first_order += w * std::abs(r[i]) * row_size[i];
    deviance += w * r[i] * r[i];
  }
  return 2.0 * (2.0 * p * eps * first_order) + static_cast<double>(n) * eps * deviance;
}

// The criterion's fit: β and factor of the p-space solve, no per-row arrays,
// and the deviance from the cached cross-products only while they give it to
// about 1e-12.  With y near 3 and noise 0.5 their terms are ~100 times the
// deviance (p-space, error ~1e-13); shifted by 1e5 they are ~1e11 times it,
// the p-space value is off by ~1e-6 relative and the row sum is taken, which
// agrees with the full solve's row sum within their rounding bound.
TEST(GaussianSolve, CriterionFitTakesThePSpaceDevianceOnlyWhenItIsAccurate) {
  const Data d = make_data(5000, 5, 6);  // several row blocks
  for (const bool weighted : {false, true}) {
    for (const double shift : {0.0, 1e5}) {
      SCOPED_TRACE(testing::Message() << "weighted " << weighted << " shift " << shift);
      const Vector y = d.y.array() + shift;
      const GaussianProblem pb =
          make_gaussian_problem(d.penalties, d.x, y, weighted ? std::optional<Vector>(d.w) : std::nullopt);
      const Vector rho{{1.0, -2.0}};
      const InnerFit crit = gaussian_criterion_fit(pb, rho).value();
      const InnerFit full = closed_form_solve(pb, rho).value();
      const GaussianCoefficients coef = gaussian_coefficients(pb, rho).value();
      EXPECT_EQ(crit.beta, full.beta);
      EXPECT_EQ(crit.factor, full.factor);
      EXPECT_EQ(crit.iterations, 1u);
      EXPECT_TRUE(crit.converged);
      EXPECT_EQ(crit.n, 5000u);
      EXPECT_EQ(crit.p, 5u);
      EXPECT_EQ(crit.eta.size(), 0);
      EXPECT_EQ(crit.mu.size(), 0);
      EXPECT_EQ(crit.working_weights.size(), 0);
      EXPECT_EQ(crit.pearson, crit.deviance);
      const double row_bound = residual_sum_bound(d, y, weighted, full.beta);
      EXPECT_LT(row_bound, 1e-8 * full.deviance);  // far below the p-space error at the shift (~1e-6)
      EXPECT_TRUE(close(crit.deviance, full.deviance, 1e-12, row_bound)) << crit.deviance << " vs " << full.deviance;
      // The final fit sums the rows whatever the cancellation, as closed_form_solve does.
      const InnerFit last = gaussian_final_fit(pb, rho).value();
      EXPECT_EQ(last.beta, full.beta);
      EXPECT_EQ(last.factor, full.factor);
      EXPECT_EQ(last.eta.size(), 0);
      EXPECT_NEAR(last.deviance, full.deviance, row_bound);
      if (shift == 0.0) {
        EXPECT_EQ(crit.deviance, coef.deviance);
      } else {
        EXPECT_FALSE(close(coef.deviance, full.deviance, 1e-10));  // what p-space would have given
        EXPECT_NEAR(crit.deviance, full.deviance, row_bound);
      }
    }
  }
}

// Without penalties and weights, x = (1, 1)ᵀ, y = (1, 3): β = 4/(2 + 2e-12).
TEST(GaussianSolve, UnpenalisedTwoPointExample) {
  Matrix x(2, 1);
  x << 1.0, 1.0;
  const GaussianProblem pb = make_gaussian_problem({}, x, Vector{{1.0, 3.0}}, std::nullopt);
  const InnerFit fit = closed_form_solve(pb, Vector(0)).value();
  // The refined solve gives the mean itself, not the jittered 4/(2 + 2e-12).
  EXPECT_NEAR(fit.beta[0], 2.0, 4.5e-16);
  EXPECT_NEAR(fit.deviance, 2.0, 1e-14);
  const GaussianProblem weighted = make_gaussian_problem({}, x, Vector{{1.0, 3.0}}, Vector::Ones(2));
  const InnerFit fw = closed_form_solve(weighted, Vector(0)).value();
  EXPECT_EQ(fw.beta, fit.beta);
  EXPECT_EQ(fw.deviance, fit.deviance);
}

// A large smoothing parameter leaves only the unpenalised intercept: β₀
// tends to the weighted mean of y.  At λ = e¹⁶ ≈ 8.9e6 the penalised
// coefficients are O(|XᵀWr|/λ) ≈ 1e-5, and through them β₀ lies within
// about that of the mean.
TEST(GaussianSolve, HeavyPenaltyLeavesTheWeightedMean) {
  const Data d = make_data(150, 4, 3);
  Matrix ridge = Matrix::Identity(4, 4);
  ridge(0, 0) = 0.0;
  const GaussianProblem pb = make_gaussian_problem({ridge}, d.x, d.y, d.w);
  const InnerFit fit = closed_form_solve(pb, Vector{{16.0}}).value();
  EXPECT_NEAR(fit.beta[0], d.w.dot(d.y) / d.w.sum(), 1e-5);
  EXPECT_LT(fit.beta.tail(3).cwiseAbs().maxCoeff(), 1e-4);
}

// Exactly equal unpenalised columns (integer entries make XᵀX exact, so the
// Cholesky pivot of the copy is exactly 0): the factorisation's own error,
// with no PIRLS context.
TEST(GaussianSolve, CollinearColumnsFailWithoutContext) {
  Matrix x(4, 3);
  x << 1, 1, 1, 1, -1, -1, 1, 1, 1, 1, -1, -1;
  const GaussianProblem pb = make_gaussian_problem({}, x, Vector{{1.0, 2.0, 0.5, 4.0}}, std::nullopt);
  const Result<InnerFit> r = closed_form_solve(pb, Vector(0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuarnError::Kind::SingularSystem);
  EXPECT_EQ(error_to_string(r.error()),
            "singular system: Cholesky failed: Computational failure in LAPACK subroutine: return_code = 3");
  EXPECT_FALSE(gaussian_coefficients(pb, Vector(0)).ok());
}

TEST(GaussianSolve, ShapeMismatchesAreInternalFaults) {
  const Data d = make_data(20, 3, 4);
  EXPECT_THROW(make_gaussian_problem({}, d.x, Vector(d.y.head(19)), std::nullopt), InternalFault);
  EXPECT_THROW(make_gaussian_problem({}, d.x, d.y, Vector::Ones(21)), InternalFault);
  EXPECT_THROW(make_gaussian_problem({Matrix::Zero(2, 2)}, d.x, d.y, std::nullopt), InternalFault);
  const GaussianProblem pb = make_gaussian_problem(d.penalties, d.x, d.y, std::nullopt);
  EXPECT_THROW((void)closed_form_solve(pb, Vector{{0.0}}), InternalFault);  // ρ shorter than the penalties
}

// A stored matrix served as a streamed design, counting the rows it writes.
class MatrixRows final : public DesignRows {
 public:
  explicit MatrixRows(Matrix x) : x_(std::move(x)) {}
  Index rows() const override { return x_.rows(); }
  Index cols() const override { return x_.cols(); }
  void write(Index first, Index count, double* out) const override {
    EXPECT_TRUE(first >= 0 && count > 0 && first + count <= x_.rows());
    Eigen::Map<Matrix>(out, count, x_.cols()) = x_.middleRows(first, count);
    written += count;
  }
  mutable Index written = 0;

 private:
  Matrix x_;
};

// The streamed design gives the stored one's cross-products and fits: every
// row read once per pass, none twice or skipped, whether n is a multiple of
// the row block or not, for the narrow kernels and the wide (BLAS) blocks
// (p = 70), with and without prior weights.  Both add the same rows in the
// same order, so they agree to far below the 1e-13 asked here.
struct StreamedCase {
  Index n;
  Index p;
  bool weighted;
};

class GaussianSolveStreamed : public ::testing::TestWithParam<StreamedCase> {};

TEST_P(GaussianSolveStreamed, SameCrossProductsAndFitsAsTheStoredDesign) {
  const StreamedCase c = GetParam();
  const Data d = make_data(c.n, c.p, 7);
  const std::optional<Vector> w = c.weighted ? std::optional<Vector>(d.w) : std::nullopt;
  const GaussianProblem stored = make_gaussian_problem(d.penalties, d.x, d.y, w);
  auto rows = std::make_shared<MatrixRows>(d.x);
  const GaussianProblem streamed = make_gaussian_problem(d.penalties, rows, d.y, w);
  EXPECT_EQ(rows->written, c.n);
  EXPECT_EQ(streamed.x.rows(), 0);
  EXPECT_EQ(streamed.x.cols(), c.p);
  EXPECT_EQ(design_rows(streamed), c.n);
  const double size = stored.xtwx.cwiseAbs().maxCoeff();
  EXPECT_LE((streamed.xtwx - stored.xtwx).cwiseAbs().maxCoeff(), 1e-13 * size);
  EXPECT_EQ(streamed.xtwx, streamed.xtwx.transpose());
  EXPECT_LE((streamed.xtwy - stored.xtwy).cwiseAbs().maxCoeff(), 1e-13 * stored.xtwy.cwiseAbs().maxCoeff());
  EXPECT_NEAR(streamed.ytwy, stored.ytwy, 1e-13 * stored.ytwy);

  const Vector rho{{0.5, -1.0}};
  const InnerFit a = closed_form_solve(stored, rho).value();
  const InnerFit b = closed_form_solve(streamed, rho).value();
  EXPECT_LE((a.beta - b.beta).cwiseAbs().maxCoeff(), 1e-10 * a.beta.cwiseAbs().maxCoeff());
  ASSERT_EQ(b.eta.size(), c.n);
  EXPECT_LE((a.eta - b.eta).cwiseAbs().maxCoeff(), 1e-10 * a.eta.cwiseAbs().maxCoeff());
  EXPECT_NEAR(b.deviance, a.deviance, 1e-10 * a.deviance);
  const InnerFit fa = gaussian_final_fit(stored, rho).value();
  const InnerFit fb = gaussian_final_fit(streamed, rho).value();
  EXPECT_NEAR(fb.deviance, fa.deviance, 1e-10 * fa.deviance);
  EXPECT_EQ(fb.n, static_cast<u64>(c.n));
  EXPECT_NEAR(gaussian_criterion_fit(streamed, rho).value().deviance, fa.deviance, 1e-9 * fa.deviance);
}

INSTANTIATE_TEST_SUITE_P(Cases, GaussianSolveStreamed,
                         ::testing::Values(StreamedCase{1000, 5, false}, StreamedCase{1024, 5, true},
                                           StreamedCase{13, 3, true}, StreamedCase{2500, 70, false},
                                           StreamedCase{2500, 70, true}));

TEST(GaussianSolveStreamed, MissingRowsAreAnInternalFault) {
  const Data d = make_data(20, 3, 4);
  EXPECT_THROW(make_gaussian_problem({}, std::shared_ptr<const DesignRows>(), d.y, std::nullopt), InternalFault);
  EXPECT_THROW(make_gaussian_problem({}, std::make_shared<MatrixRows>(d.x), Vector(d.y.head(19)), std::nullopt),
               InternalFault);
}

}  // namespace
}  // namespace quarn
