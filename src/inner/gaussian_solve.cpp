#include "inner/gaussian_solve.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/fault.hpp"
#include "core/interrupt.hpp"
#include "core/linalg.hpp"
#include "core/weighted_gram.hpp"

namespace quarn {

namespace {

// Calls visit(block, local_start, start, m) for the row blocks [start, start + m)
// of the design, m = gram_block_rows(p) but for the last one, in order: a
// stored design hands x itself (local_start = start), a streamed one a buffer
// holding just the block's rows (local_start = 0), of exactly m rows.  An
// interruption ends the pass early: the sums are then partial, and the fit
// stops at its next check without using them for a result.
template <class Visit>
void for_each_row_block(const Matrix& x, const DesignRows* streamed, Visit&& visit) {
  const Index n = streamed != nullptr ? streamed->rows() : x.rows();
  const Index p = streamed != nullptr ? streamed->cols() : x.cols();
  const Index block = gram_block_rows(p);
  if (streamed == nullptr) {
    for (Index start = 0; start < n; start += block) {
      if (check_interrupt()) return;
      visit(x, start, start, std::min(block, n - start));
    }
    return;
  }
  Matrix rows(std::min(block, n), p);
  for (Index start = 0; start < n; start += block) {
    if (check_interrupt()) return;
    const Index m = std::min(block, n - start);
    if (m != rows.rows()) rows.resize(m, p);
    streamed->write(start, m, rows.data());
    visit(rows, Index{0}, start, m);
  }
}

// xtwx, xtwy and ytwy of `problem` from one pass over the row blocks, as
// weighted_system forms them; the unit weights and w ⊙ y are formed a block
// at a time, not as n-vectors.
void form_cross_products(GaussianProblem& problem, const Matrix& x, const DesignRows* streamed) {
  const Index p = streamed != nullptr ? streamed->cols() : x.cols();
  const Index block = gram_block_rows(p);
  const Vector& y = problem.y;
  const std::optional<Vector>& w = problem.prior_weights;
  GramWorkspace ws;
  weighted_system_begin(Matrix::Zero(p, p), p, ws, problem.xtwx, &problem.xtwy);
  const Vector ones = Vector::Ones(block);
  Vector wy(block);
  for_each_row_block(x, streamed, [&](const Matrix& rows, Index local, Index start, Index m) {
    if (w) {
      for (Index i = 0; i < m; ++i) wy[i] = (*w)[start + i] * y[start + i];
      weighted_system_add_block(rows, local, m, w->data() + start, wy.data(), ws, problem.xtwx, &problem.xtwy);
    } else {
      // Unit weights: w ⊙ y is y itself (1·y = y exactly).
      weighted_system_add_block(rows, local, m, ones.data(), y.data() + start, ws, problem.xtwx, &problem.xtwy);
    }
  });
  weighted_system_finish(ws, problem.xtwx, &problem.xtwy);
  // Lazily: Σ (wᵢyᵢ)·yᵢ with no n-vector formed.
  problem.ytwy = w ? w->cwiseProduct(y).dot(y) : y.dot(y);
}

void check_problem_shapes(const std::vector<Matrix>& penalties, Index n, Index p, const Vector& y,
                          const std::optional<Vector>& prior_weights) {
  QUARN_CHECK(y.size() == n, "make_gaussian_problem: response length differs from the rows of X");
  QUARN_CHECK(!prior_weights || prior_weights->size() == n,
              "make_gaussian_problem: prior weights length differs from the rows of X");
  for (const Matrix& s : penalties)
    QUARN_CHECK(s.rows() == p && s.cols() == p, "make_gaussian_problem: penalty is not p x p");
}

}  // namespace

GaussianProblem make_gaussian_problem(std::vector<Matrix> penalties, Matrix x, Vector y,
                                      std::optional<Vector> prior_weights) {
  check_problem_shapes(penalties, x.rows(), x.cols(), y, prior_weights);
  GaussianProblem problem;
  problem.penalties = std::move(penalties);
  problem.x = std::move(x);
  problem.y = std::move(y);
  problem.prior_weights = std::move(prior_weights);
  form_cross_products(problem, problem.x, nullptr);
  return problem;
}

GaussianProblem make_gaussian_problem(std::vector<Matrix> penalties, std::shared_ptr<const DesignRows> rows, Vector y,
                                      std::optional<Vector> prior_weights) {
  QUARN_CHECK(rows != nullptr, "make_gaussian_problem: no design rows");
  check_problem_shapes(penalties, rows->rows(), rows->cols(), y, prior_weights);
  GaussianProblem problem;
  problem.penalties = std::move(penalties);
  problem.x = Matrix(0, rows->cols());
  problem.streamed = std::move(rows);
  problem.y = std::move(y);
  problem.prior_weights = std::move(prior_weights);
  form_cross_products(problem, problem.x, problem.streamed.get());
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
  QUARN_TRY(auto solved, factor_with_jitter(h, problem.xtwy, s));
  GaussianCoefficients out;
  out.factor = std::move(solved.first);
  out.beta = std::move(solved.second);
  const Vector xtwx_beta = problem.xtwx * out.beta;
  out.deviance = problem.ytwy - 2.0 * out.beta.dot(problem.xtwy) + out.beta.dot(xtwx_beta);
  out.penalty = penalty_quadratic(s, out.beta);
  return out;
}

namespace {

// Σᵢ wᵢ(yᵢ − ηᵢ)² for a block of η starting at row `start`, added to dev in increasing i.
void add_block_deviance(const GaussianProblem& problem, Index start, Index m, const double* eta, double& dev) {
  const Vector& y = problem.y;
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

// Σᵢ wᵢ(yᵢ − xᵢᵀβ)² over the rows in blocks, in increasing i, without an
// n-vector: η by block_product on the stored rows, or by the streamed
// design's own products.
constexpr Index kProductBlock = 2048;

double residual_deviance(const GaussianProblem& problem, const Vector& beta) {
  double dev = 0.0;
  if (problem.streamed) {
    problem.streamed->products(beta, kProductBlock, [&](Index start, Index m, const double* eta) {
      add_block_deviance(problem, start, m, eta, dev);
    });
    return dev;
  }
  const Index n = problem.x.rows();
  Vector eta(std::min(kProductBlock, n));
  for (Index start = 0; start < n; start += kProductBlock) {
    const Index m = std::min(kProductBlock, n - start);
    block_product(problem.x, start, m, beta, eta.data());
    add_block_deviance(problem, start, m, eta.data(), dev);
  }
  return dev;
}

// The p-space fit, its deviance from the cross-products when `p_space_ok` and
// their cancellation is mild, else from the rows.
Result<InnerFit> p_space_fit(const GaussianProblem& problem, const Vector& rho, bool p_space_ok) {
  const Index n = design_rows(problem);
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
  const Index n = design_rows(problem);
  const Index p = problem.x.cols();
  QUARN_CHECK(problem.y.size() == n, "closed_form_solve: response length differs from the rows of X");
  QUARN_CHECK(!problem.prior_weights || problem.prior_weights->size() == n,
              "closed_form_solve: prior weights length differs from the rows of X");
  QUARN_TRY(GaussianCoefficients coef, gaussian_coefficients(problem, rho));

  InnerFit fit;
  if (problem.streamed) {
    fit.eta.resize(n);
    problem.streamed->products(coef.beta, kProductBlock, [&](Index start, Index m, const double* eta) {
      std::copy(eta, eta + m, fit.eta.data() + start);
    });
  } else {
    fit.eta.noalias() = problem.x * coef.beta;
  }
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
