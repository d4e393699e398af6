#include "inner/gaussian_solve.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/fault.hpp"
#include "core/linalg.hpp"
#include "core/weighted_gram.hpp"

namespace quarn {

GaussianProblem make_gaussian_problem(std::vector<Matrix> penalties, Matrix x, Vector y,
                                      std::optional<Vector> prior_weights) {
  const Index n = x.rows();
  const Index p = x.cols();
  QUARN_CHECK(y.size() == n, "make_gaussian_problem: response length differs from the rows of X");
  QUARN_CHECK(!prior_weights || prior_weights->size() == n,
              "make_gaussian_problem: prior weights length differs from the rows of X");
  for (const Matrix& s : penalties)
    QUARN_CHECK(s.rows() == p && s.cols() == p, "make_gaussian_problem: penalty is not p x p");

  GaussianProblem problem;
  GramWorkspace ws;
  const Matrix zero = Matrix::Zero(p, p);
  if (prior_weights) {
    const Vector wy = prior_weights->cwiseProduct(y);
    weighted_system(x, *prior_weights, &wy, zero, ws, problem.xtwx, &problem.xtwy);
    problem.ytwy = wy.dot(y);
  } else {
    // Unit weights: w ⊙ y is y itself (1·y = y exactly), so it is not formed.
    weighted_system(x, Vector::Ones(n), &y, zero, ws, problem.xtwx, &problem.xtwy);
    problem.ytwy = y.dot(y);
  }
  problem.penalties = std::move(penalties);
  problem.x = std::move(x);
  problem.y = std::move(y);
  problem.prior_weights = std::move(prior_weights);
  return problem;
}

Result<GaussianCoefficients> gaussian_coefficients(const GaussianProblem& problem, const Vector& rho) {
  const Index p = problem.x.cols();
  QUARN_CHECK(problem.xtwx.rows() == p && problem.xtwx.cols() == p, "gaussian_coefficients: xtwx is not p x p");
  QUARN_CHECK(problem.xtwy.size() == p, "gaussian_coefficients: xtwy length differs from p");
  const Matrix s = assemble_penalty(problem.penalties, rho, p);
  Matrix h = problem.xtwx;
  for (Index r = 0; r < p; ++r)
    for (Index c = 0; c < p; ++c) h(r, c) = s(r, c) + h(r, c);
  QUARN_TRY(auto solved, factor_with_jitter(h, problem.xtwy));
  GaussianCoefficients out;
  out.factor = std::move(solved.first);
  out.beta = std::move(solved.second);
  const Vector xtwx_beta = problem.xtwx * out.beta;
  out.deviance = problem.ytwy - 2.0 * out.beta.dot(problem.xtwy) + out.beta.dot(xtwx_beta);
  out.penalty = penalty_quadratic(s, out.beta);
  return out;
}

namespace {

// Σᵢ wᵢ(yᵢ − xᵢᵀβ)² over the rows in blocks, in increasing i, without an n-vector.
double residual_deviance(const GaussianProblem& problem, const Vector& beta) {
  const Matrix& x = problem.x;
  const Vector& y = problem.y;
  const Index n = x.rows();
  constexpr Index kBlock = 2048;
  Vector eta(std::min(kBlock, n));
  double dev = 0.0;
  for (Index start = 0; start < n; start += kBlock) {
    const Index m = std::min(kBlock, n - start);
    block_product(x, start, m, beta, eta.data());
    if (problem.prior_weights) {
      const Vector& w = *problem.prior_weights;
      for (Index i = 0; i < m; ++i) {
        const double r = y[start + i] - eta[i];
        dev += (w[start + i] * r) * r;
      }
    } else {
      for (Index i = 0; i < m; ++i) {
        const double r = y[start + i] - eta[i];
        dev += r * r;
      }
    }
  }
  return dev;
}

// The p-space fit, its deviance from the cross-products when `p_space_ok` and
// their cancellation is mild, else from the rows.
Result<InnerFit> p_space_fit(const GaussianProblem& problem, const Vector& rho, bool p_space_ok) {
  const Index n = problem.x.rows();
  const Index p = problem.x.cols();
  QUARN_CHECK(problem.y.size() == n, "gaussian_criterion_fit: response length differs from the rows of X");
  QUARN_CHECK(!problem.prior_weights || problem.prior_weights->size() == n,
              "gaussian_criterion_fit: prior weights length differs from the rows of X");
  QUARN_TRY(GaussianCoefficients coef, gaussian_coefficients(problem, rho));
  const Vector abs_beta = coef.beta.cwiseAbs();
  const double terms = std::abs(problem.ytwy) + 2.0 * abs_beta.dot(problem.xtwy.cwiseAbs()) +
                       abs_beta.dot(problem.xtwx.cwiseAbs() * abs_beta);
  // A NaN anywhere fails the test and takes the row sum, which propagates it.
  const bool p_space = p_space_ok && terms <= 1e3 * coef.deviance;
  InnerFit fit;
  fit.deviance = p_space ? coef.deviance : residual_deviance(problem, coef.beta);
  fit.pearson = fit.deviance;
  fit.beta = std::move(coef.beta);
  fit.factor = std::move(coef.factor);
  fit.n = static_cast<u64>(n);
  fit.p = static_cast<u64>(p);
  fit.iterations = 1;
  fit.converged = true;
  return fit;
}

}  // namespace

Result<InnerFit> gaussian_criterion_fit(const GaussianProblem& problem, const Vector& rho) {
  return p_space_fit(problem, rho, true);
}

Result<InnerFit> gaussian_final_fit(const GaussianProblem& problem, const Vector& rho) {
  return p_space_fit(problem, rho, false);
}

Result<InnerFit> closed_form_solve(const GaussianProblem& problem, const Vector& rho) {
  const Index n = problem.x.rows();
  const Index p = problem.x.cols();
  QUARN_CHECK(problem.y.size() == n, "closed_form_solve: response length differs from the rows of X");
  QUARN_CHECK(!problem.prior_weights || problem.prior_weights->size() == n,
              "closed_form_solve: prior weights length differs from the rows of X");
  QUARN_TRY(GaussianCoefficients coef, gaussian_coefficients(problem, rho));

  InnerFit fit;
  fit.eta.noalias() = problem.x * coef.beta;
  const Vector& y = problem.y;
  double dev = 0.0;
  if (problem.prior_weights) {
    const Vector& w = *problem.prior_weights;
    for (Index i = 0; i < n; ++i) {
      const double r = y[i] - fit.eta[i];
      dev += (w[i] * r) * r;
    }
    fit.working_weights = w;
  } else {
    const Vector resid = y - fit.eta;
    for (Index i = 0; i < n; ++i) dev += resid[i] * resid[i];
    fit.working_weights = Vector::Ones(n);
  }
  fit.beta = std::move(coef.beta);
  fit.mu = fit.eta;
  fit.working_response = y;
  fit.factor = std::move(coef.factor);
  fit.deviance = dev;
  fit.pearson = dev;
  fit.n = static_cast<u64>(n);
  fit.p = static_cast<u64>(p);
  fit.iterations = 1;
  fit.converged = true;
  return fit;
}

}  // namespace quarn
