// The search's working Hessian: the exact Hessian with its product trace
// ½tr(H⁻¹HⱼH⁻¹Hₖ), Hⱼ = λⱼSⱼ + Gⱼ, taken through the penalties alone
// (½λⱼλₖtr(H⁻¹SⱼH⁻¹Sₖ)), formed without the per-penalty cross-products Gⱼ
// and without products of the rows with H⁻¹; the exact one wherever it is
// cheap.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>


#include "design/additive.hpp"
#include "score/envelope/criterion_numerics.hpp"
#include "score/envelope/envelope_score.hpp"
#include "score_test_support.hpp"

namespace quarn {
namespace {

using test::Fam;

// Four cr terms (M = 4) on four covariates; the response follows the first two.
struct FourTerms {
  Design design;
  Matrix x;
};

FourTerms four_terms(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix x(400, 4);
  for (Index i = 0; i < x.rows(); ++i)
    for (Index j = 0; j < 4; ++j) x(i, j) = u(rng);
  Design d = std::move(build_additive_design({term::Cr{0, 7}, term::Cr{1, 6}, term::Cr{2, 5}, term::Cr{3, 5}}, x))
                 .expect("four-term design");
  return {std::move(d), std::move(x)};
}

// The terms the working Hessian leaves out, from the exact evaluation's
// cross-products Gⱼ: ½tr(H⁻¹GⱼH⁻¹Gₖ) + ½λⱼtr(H⁻¹SⱼH⁻¹Gₖ) + ½λₖtr(H⁻¹SₖH⁻¹Gⱼ),
// each trace formed from full p x p products.
template <class P>
Matrix left_out_terms(const P& problem, const Vector& rho) {
  const InnerFit fit = std::move(criterion_inner_fit(problem, rho)).expect("fit");
  const envelope_detail::Evaluation ev = envelope_detail::evaluate(problem, rho, fit, envelope_detail::Depth::Full);
  const Index m = rho.size();
  Matrix term = Matrix::Zero(m, m);
  if (ev.grams.empty()) return term;
  const Matrix& h_inv = ev.score_h_inv();
  const Index p = h_inv.rows();
  std::vector<Matrix> bg, bs;
  for (Index j = 0; j < m; ++j) {
    bg.push_back(h_inv * ev.grams[j]);
    bs.push_back(std::exp(rho[j]) * (h_inv * problem.penalties[j].topLeftCorner(p, p)));
  }
  using envelope_detail::trace_of_product;
  for (Index j = 0; j < m; ++j)
    for (Index k = 0; k < m; ++k)
      term(j, k) = 0.5 * (trace_of_product(bg[j], bg[k]) + trace_of_product(bs[j], bg[k]) +
                          trace_of_product(bs[k], bg[j]));
  return term;
}

template <class P>
void expect_working_is_exact_without_the_terms(const P& problem, const Vector& rho, bool weights) {
  P for_exact = problem;
  P for_search = problem;
  const ScoreGradHess exact = std::move(envelope_score_grad_hess(for_exact, rho)).expect("exact");
  const ScoreGradHess search =
      std::move(envelope_score_grad_hess(for_search, rho, HessianForm::Search)).expect("search");
  // Score and gradient come from the same computation.
  EXPECT_EQ(search.score, exact.score);
  EXPECT_EQ(search.gradient, exact.gradient);
  EXPECT_EQ(for_search.stats, for_exact.stats);
  EXPECT_EQ(search.hessian, Matrix(search.hessian.transpose()));
  const Matrix diff = search.hessian - exact.hessian;
  if (!weights) {
    EXPECT_EQ(diff, Matrix::Zero(rho.size(), rho.size()));
    return;
  }
  const Matrix term = left_out_terms(problem, rho);
  // Traces of p x p products (p = 20) formed two ways: rounding of order
  // 1e-14 of the largest entries; a missing, doubled or misplaced trace is O(1).
  const double scale = exact.hessian.cwiseAbs().maxCoeff() + term.cwiseAbs().maxCoeff();
  EXPECT_LE((diff - term).cwiseAbs().maxCoeff(), 1e-9 * scale) << "diff\n" << diff << "\nterm\n" << term;
  // The terms are not negligible here.
  EXPECT_GT(diff.cwiseAbs().maxCoeff(), 1e-6 * exact.hessian.diagonal().cwiseAbs().maxCoeff());
}

struct WorkingCase {
  Fam fam;
  bool weights;  // the family's working weights depend on η
};

class WorkingHessian : public ::testing::TestWithParam<WorkingCase> {};

TEST_P(WorkingHessian, IsTheExactHessianWithTheProductTraceThroughThePenalties) {
  const WorkingCase c = GetParam();
  std::mt19937_64 rng(90 + static_cast<int>(c.fam));
  const FourTerms ft = four_terms(rng);
  const Vector y = test::make_response(c.fam, ft.x, rng);
  for (const Vector& rho : {Vector{{0.5, 1.5, -1.0, 3.0}}, Vector{{4.0, -2.0, 2.0, 0.0}}}) {
    SCOPED_TRACE(rho.transpose());
    switch (c.fam) {
      case Fam::Gaussian:
        expect_working_is_exact_without_the_terms(test::make_gauss_problem(ft.design, y, std::nullopt), rho, c.weights);
        break;
      case Fam::Poisson:
        expect_working_is_exact_without_the_terms(test::make_pirls_problem<Poisson>(ft.design, y, std::nullopt), rho,
                                                 c.weights);
        break;
      case Fam::Bernoulli:
        expect_working_is_exact_without_the_terms(test::make_pirls_problem<Bernoulli>(ft.design, y, std::nullopt), rho,
                                                 c.weights);
        break;
      case Fam::QuasiPoisson:
        expect_working_is_exact_without_the_terms(test::make_pirls_problem<QuasiPoisson>(ft.design, y, std::nullopt),
                                                 rho, c.weights);
        break;
      case Fam::GammaInverse:
        expect_working_is_exact_without_the_terms(test::make_pirls_problem<GammaInverse>(ft.design, y, std::nullopt),
                                                 rho, c.weights);
        break;
      case Fam::GammaLog:
        expect_working_is_exact_without_the_terms(test::make_pirls_problem<GammaLog>(ft.design, y, std::nullopt), rho,
                                                 c.weights);
        break;
      default:
        expect_working_is_exact_without_the_terms(test::make_pirls_problem<InverseGaussian>(ft.design, y, std::nullopt),
                                                 rho, c.weights);
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, WorkingHessian,
                         ::testing::Values(WorkingCase{Fam::Gaussian, false}, WorkingCase{Fam::Poisson, true},
                                           WorkingCase{Fam::Bernoulli, true}, WorkingCase{Fam::QuasiPoisson, true},
                                           WorkingCase{Fam::GammaInverse, true}, WorkingCase{Fam::GammaLog, false},
                                           WorkingCase{Fam::InverseGaussian, true}),
                         [](const auto& info) { return std::string(test::fam_name(info.param.fam)); });

// With few penalties the search's Hessian is the exact one.
TEST(WorkingHessian, IsExactUpToTwoPenalties) {
  std::mt19937_64 rng(5);
  const Matrix x = test::make_covariates(300, rng);
  const Vector y = test::make_response(Fam::Poisson, x, rng);
  for (const test::Des des : {test::Des::Cr, test::Des::Additive}) {
    const Design d = test::make_test_design(des, x);
    const auto problem = test::make_pirls_problem<Poisson>(d, y, std::nullopt);
    ASSERT_LE(static_cast<Index>(problem.penalties.size()), kExactSearchHessianPenalties);
    const Vector rho = Vector::Constant(static_cast<Index>(problem.penalties.size()), 1.0);
    auto a = problem;
    auto b = problem;
    EXPECT_EQ(std::move(envelope_score_grad_hess(a, rho, HessianForm::Search)).expect("search").hessian,
              std::move(envelope_score_grad_hess(b, rho)).expect("exact").hessian);
  }
}

}  // namespace
}  // namespace quarn
