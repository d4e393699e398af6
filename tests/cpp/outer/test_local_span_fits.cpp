// Inner solves and whole fits with a design's row structure against the
// same fits on the stored matrix alone: the structure is only a faster way
// to the same products, so the results agree up to rounding amplified by
// the conditioning of the systems solved.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <type_traits>

#include "design/additive.hpp"
#include "outer/overrides.hpp"
#include "outer/plain_instances.hpp"
#include "test_instances_support.hpp"

namespace quarn {
namespace {

using test::FamilyKind;

constexpr double kEps = std::numeric_limits<double>::epsilon();

// 2-norm condition number of H = L·Lᵀ.
double condition_of(const Matrix& factor) {
  const Matrix h = factor * factor.transpose();
  const Eigen::SelfAdjointEigenSolver<Matrix> eig(h);
  return eig.eigenvalues().maxCoeff() / eig.eigenvalues().minCoeff();
}

struct SpanFitCase {
  std::string name;
  FamilyKind family;
  bool additive;
  bool prior_weights;
};

Design case_design(const SpanFitCase& c, const Matrix& x) {
  if (!c.additive) return test::cr_design(x, 12);
  return build_additive_design({term::Cr{0, 20}, term::CrStable{1, 18}, term::Cr{2, 14}}, x).value();
}

struct CaseData {
  Matrix x;
  Vector y;
  std::optional<Vector> w;
};

CaseData case_data(const SpanFitCase& c) {
  std::mt19937_64 rng(31);
  CaseData d;
  d.x = test::uniform_covariate(1500, rng);
  d.x.conservativeResize(Eigen::NoChange, 3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (Index i = 0; i < d.x.rows(); ++i) {
    d.x(i, 1) = u(rng);
    d.x(i, 2) = u(rng);
  }
  d.y = test::draw_response(c.family, d.x, rng);
  if (c.prior_weights) {
    d.w = Vector(d.x.rows());
    for (Index i = 0; i < d.x.rows(); ++i) (*d.w)[i] = 0.2 + 2.0 * u(rng);
  }
  return d;
}

class LocalSpanFitTest : public ::testing::TestWithParam<SpanFitCase> {};

// One inner solve at a fixed S_λ, run to a tight deviance tolerance so that
// both solves end at the fixed point.  Their systems differ by rounding,
// within about n·ε of the sums' sizes; the coefficients then differ by at
// most that times the condition number of H (a factor 10 for the sizes of
// the sums against H's own entries).
TEST_P(LocalSpanFitTest, InnerSolveAgreesWithTheStoredMatrix) {
  const SpanFitCase& c = GetParam();
  const CaseData data = case_data(c);
  test::with_plain_family(c.family, [&](const auto& family) {
    using F = std::decay_t<decltype(family)>;
    {
      Design design = case_design(c, data.x);
      ASSERT_TRUE(design.local_span);
      PirlsProblem<F> with = make_plain_problem(family, design, data.y, data.w);
      with.tol = 1e-12;
      PirlsProblem<F> without = with;
      without.local_span.reset();
      Matrix s = Matrix::Zero(with.x.cols(), with.x.cols());
      for (std::size_t j = 0; j < with.penalties.size(); ++j) s += std::exp(1.0 + static_cast<double>(j)) * with.penalties[j];
      const InnerFit a = std::move(pirls_fit(with, s)).expect("fit with the structure");
      const InnerFit b = std::move(pirls_fit(without, s)).expect("fit on the stored matrix");
      const double bound = 10.0 * condition_of(b.factor) * static_cast<double>(data.x.rows()) * kEps;
      EXPECT_LE((a.beta - b.beta).cwiseAbs().maxCoeff(), bound * b.beta.cwiseAbs().maxCoeff());
      EXPECT_LE(std::abs(a.deviance - b.deviance), bound * std::abs(b.deviance));
      EXPECT_LE((a.eta - b.eta).cwiseAbs().maxCoeff(), bound * b.eta.cwiseAbs().maxCoeff());
      EXPECT_EQ(a.converged, b.converged);
    }
  });
}

// The whole fit path, by the Newton search and by the Fellner-Schall
// iteration.  Either takes the same steps with or without the structure and
// stops by the same rules; the chosen ρ, the criterion's value and the edf
// agree within the fit's documented accuracy, 1e-8 relative, and so do the
// counters exactly.
TEST_P(LocalSpanFitTest, FitPathAgreesWithTheStoredMatrix) {
  const SpanFitCase& c = GetParam();
  const CaseData data = case_data(c);
  const test::OverridesReset reset;
  const u64 n = static_cast<u64>(data.x.rows());
  auto run = [&](bool keep_span) {
    Design design = case_design(c, data.x);
    if (!keep_span) design.local_span.reset();
    return test::with_plain_family(c.family, [&](const auto& family) {
      return std::move(fit_plain_path(family, std::move(design), n, data.y, data.w)).expect("fit");
    });
  };
  for (const OuterAlgorithm algorithm : {OuterAlgorithm::Newton, OuterAlgorithm::FellnerSchall}) {
    SCOPED_TRACE(algorithm == OuterAlgorithm::Newton ? "Newton" : "Fellner-Schall");
    set_outer_algorithm(algorithm);
    const FittedGam a = run(true);
    const FittedGam b = run(false);
    EXPECT_EQ(a.converged, b.converged);
    EXPECT_EQ(a.stats.outer_iterations, b.stats.outer_iterations);
    EXPECT_EQ(a.stats.inner_pirls_iterations_total, b.stats.inner_pirls_iterations_total);
    EXPECT_NEAR(a.edf_total, b.edf_total, 1e-8 * b.edf_total);
    EXPECT_NEAR(a.reml_value, b.reml_value, 1e-8 * std::abs(b.reml_value));
    EXPECT_LE((a.rho - b.rho).cwiseAbs().maxCoeff(), 1e-8 * std::max(1.0, b.rho.cwiseAbs().maxCoeff()));
    EXPECT_LE((a.beta - b.beta).cwiseAbs().maxCoeff(), 1e-8 * b.beta.cwiseAbs().maxCoeff());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Families, LocalSpanFitTest,
    ::testing::Values(SpanFitCase{"poisson_cr", FamilyKind::Poisson, false, false},
                      SpanFitCase{"poisson_cr_weighted", FamilyKind::Poisson, false, true},
                      SpanFitCase{"bernoulli_cr", FamilyKind::Bernoulli, false, false},
                      SpanFitCase{"quasibinomial_cr_weighted", FamilyKind::QuasiBinomial, false, true},
                      SpanFitCase{"gamma_log_cr_weighted", FamilyKind::GammaLog, false, true},
                      SpanFitCase{"inverse_gaussian_cr", FamilyKind::InverseGaussian, false, false},
                      SpanFitCase{"poisson_additive", FamilyKind::Poisson, true, false},
                      SpanFitCase{"bernoulli_additive_weighted", FamilyKind::Bernoulli, true, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quarn
