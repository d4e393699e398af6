#include "inner/ocat_newton_solve.hpp"

#include <cmath>
#include <utility>

#include "core/linalg.hpp"
#include "core/weighted_gram.hpp"

namespace quarn {
namespace {

// Newton weights and working responses at η, into w and z.
void newton_working(const PirlsProblem<Ocat>& problem, const Vector& eta, const Vector& a, Vector& w, Vector& z) {
  const OcatNewtonDerivatives d = ocat_newton_derivatives(problem, eta);
  for (Index i = 0; i < eta.size(); ++i) {
    w[i] = fl((d.d2[i] * 0.5) * a[i], 1e-12);
    z[i] = eta[i] - d.d1[i] / fl(d.d2[i], 1e-12);
  }
}

// XᵀWX (no penalty) and XᵀWz in one blocked pass.
void weighted_gram(const Matrix& x, const Vector& w, const Vector& z, const Matrix& zero, GramWorkspace& ws,
                   Matrix& g, Vector& r) {
  const Vector wz = w.cwiseProduct(z);
  weighted_system(x, w, &wz, zero, ws, g, &r);
}

}  // namespace

double ocat_ridge_factor(std::size_t n_penalties) {
  return (std::sqrt(static_cast<double>(n_penalties)) + 1.0) * 1e-5;
}

double ocat_deviance(const PirlsProblem<Ocat>& problem, const Eigen::Ref<const Vector>& eta,
                     const Eigen::Ref<const Vector>& a) {
  return ocat_deviance(problem.family, problem.y, eta, a);
}

OcatNewtonDerivatives ocat_newton_derivatives(const PirlsProblem<Ocat>& problem, const Eigen::Ref<const Vector>& eta) {
  return ocat_newton_derivatives(problem.family, problem.y, eta);
}

Result<InnerFit> ocat_newton_solve(const PirlsProblem<Ocat>& problem, const Vector& rho) {
  const Matrix& x = problem.x;
  const Index n = x.rows();
  const Index p = x.cols();
  QUARN_CHECK(problem.y.size() == n, "ocat_newton_solve: response length differs from the rows of X");
  QUARN_CHECK(!problem.prior_weights || problem.prior_weights->size() == n,
              "ocat_newton_solve: prior weights length differs from the rows of X");
  QUARN_CHECK(!problem.eta_start || problem.eta_start->size() == n,
              "ocat_newton_solve: eta_start length differs from the rows of X");
  const double eps = ocat_ridge_factor(problem.penalties.size());

  // Start.
  const Matrix s = assemble_penalty(problem.penalties, rho, p);
  const Matrix zero = Matrix::Zero(p, p);
  const Vector a = problem.prior_weights ? *problem.prior_weights : Vector::Ones(n);
  Vector eta = problem.eta_start ? *problem.eta_start : problem.family.initial_mu(problem.y);
  Vector beta = Vector::Zero(p);
  double dev = ocat_deviance(problem, eta, a);
  double pdev = dev + penalty_quadratic(s, beta);

  Vector w(n), z(n), r(p);
  Matrix g;
  GramWorkspace ws;
  u64 iterations = 0;
  bool converged = false;
  for (u64 k = 0; k < problem.max_iter; ++k) {
    newton_working(problem, eta, a, w, z);
    weighted_gram(x, w, z, zero, ws, g, r);
    const double c = unit_floored_max_diagonal(g);
    Matrix h = g + s;
    h.diagonal().array() += c * eps;
    QUARN_TRY(Matrix l, cholesky_factor(std::move(h)));
    Vector beta_new = solve_upper_triangular(l, solve_lower_triangular(l, r));

    const double pdev_old = pdev;
    const double div_thresh = ((std::abs(pdev_old) + 0.1) * 10.0) * 1.4901161193847656e-08;
    Vector eta_new;
    double dev_new = 0.0;
    double pdev_new = 0.0;
    auto rejects = [&](const Vector& b) {
      eta_new = x * b;
      dev_new = ocat_deviance(problem, eta_new, a);
      pdev_new = dev_new + penalty_quadratic(s, b);
      if (!std::isfinite(pdev_new) || !eta_new.allFinite()) return true;
      return k >= 1 && pdev_new - pdev_old > div_thresh;
    };
    bool rejected = rejects(beta_new);
    for (int h_count = 0; rejected && h_count < 100; ++h_count) {
      beta_new = (beta_new + beta) * 0.5;
      rejected = rejects(beta_new);
    }
    iterations = k + 1;
    if (rejected) {
      // The iterate stays; its η, D and pdev are formed again from β (in the
      // first iteration this replaces the starting η by X·0).
      eta = x * beta;
      dev = ocat_deviance(problem, eta, a);
      pdev = dev + penalty_quadratic(s, beta);
      continue;
    }
    const double delta = max_abs_change(beta_new, beta);
    beta.swap(beta_new);
    eta.swap(eta_new);
    dev = dev_new;
    pdev = pdev_new;
    if (k >= 1 && delta < problem.tol) {
      converged = true;
      break;
    }
  }

  // After the loop, at the final η.
  newton_working(problem, eta, a, w, z);
  double pearson = 0.0;
  for (Index i = 0; i < n; ++i) {
    const double dz = z[i] - eta[i];
    pearson += w[i] * (dz * dz);
  }
  weighted_gram(x, w, z, zero, ws, g, r);
  Matrix h = g + s;
  h.diagonal().array() += eps * unit_floored_max_diagonal(h);
  QUARN_TRY(Matrix l, cholesky_factor(std::move(h)));

  InnerFit fit;
  fit.beta = std::move(beta);
  fit.mu = eta;
  fit.eta = std::move(eta);
  fit.working_weights = std::move(w);
  fit.working_response = std::move(z);
  fit.factor = std::move(l);
  fit.deviance = dev;
  fit.pearson = pearson;
  fit.n = static_cast<u64>(n);
  fit.p = static_cast<u64>(p);
  fit.iterations = iterations;
  fit.converged = converged;
  return fit;
}

}  // namespace quarn
