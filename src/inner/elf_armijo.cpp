#include "inner/elf_armijo.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "core/format.hpp"
#include "core/lapack.hpp"
#include "core/linalg.hpp"
#include "core/weighted_gram.hpp"

namespace quarn {
namespace {

// H + 1e-7·max(1, max|Hᵢᵢ|)·I (NaN diagonal entries skipped).
Matrix jittered(Matrix h) {
  h.diagonal().array() += 1e-7 * unit_floored_max_diagonal(h);
  return h;
}

}  // namespace

double elf_loss_sum(const ElfProblem& problem, const Matrix& s, const Vector& beta) {
  const Elf family = problem.family();
  const Vector eta = problem.x * beta;
  const Index n = problem.x.rows();
  double total = 0.0;
  for (Index i = 0; i < n; ++i) {
    const double li = family.unit_deviance(problem.y[i], eta[i]);
    if (!std::isfinite(li)) return std::numeric_limits<double>::infinity();
    total += li;
  }
  const Vector sb = s * beta;
  for (Index k = 0; k < beta.size(); ++k) total += beta[k] * sb[k];
  return total;
}

Result<InnerFit> elf_armijo_solve(const ElfProblem& problem, const Vector& rho) {
  const Matrix& x = problem.x;
  const Index n = x.rows();
  const Index p = x.cols();
  QUARN_CHECK(problem.y.size() == n, "elf_armijo_solve: response length differs from the rows of X");
  QUARN_CHECK(!problem.beta_start || problem.beta_start->size() == p,
              "elf_armijo_solve: beta_start length differs from the columns of X");
  const Matrix s = assemble_penalty(problem.penalties, rho, p);
  const double tau = problem.tau;
  const double sigma = problem.sigma;
  const double lambda = problem.lambda;
  if (!(tau > 0.0 && tau < 1.0)) {
    return QuarnError::invalid_parameter("ELF τ must be in (0, 1); got " + format_real(tau));
  }
  if (!(sigma > 0.0 && lambda > 0.0)) {
    return QuarnError::invalid_parameter("ELF σ and λ must be > 0; got σ=" + format_real(sigma) +
                                         " λ=" + format_real(lambda));
  }
  const Elf family = problem.family();

  Vector beta = problem.beta_start ? *problem.beta_start : Vector::Zero(p);
  double loss = elf_loss_sum(problem, s, beta);
  u64 iterations = 0;
  bool converged = false;
  std::optional<Matrix> kept_hessian;
  GramWorkspace ws;
  Vector w1(n), v(n), eta(n);
  Matrix h;
  Vector b(p);
  for (u64 it = 0; it < problem.max_iter; ++it) {
    eta.noalias() = x * beta;
    for (Index i = 0; i < n; ++i) {
      const double si = elf_logistic((problem.y[i] - eta[i]) / lambda);
      w1[i] = ((1.0 - si) * si) / (sigma * lambda);
      v[i] = w1[i] * eta[i] + ((tau - 1.0) + si) / sigma;
    }
    weighted_system(x, w1, &v, s, ws, h, &b);
    Matrix l = jittered(h);
    if (auto st = lapack::potrf_lower(l); !st.ok()) {
      return st.error().rewrap(QuarnError::Kind::SingularSystem, "ELF Cholesky");
    }
    l.triangularView<Eigen::StrictlyUpper>().setZero();
    const Vector direction = solve_upper_triangular(l, solve_lower_triangular(l, b)) - beta;
    ++iterations;

    const double limit = loss + 1e-10;
    double t = 1.0;
    bool accepted = false;
    Vector trial;
    double trial_loss = 0.0;
    for (u64 k = 0; k < problem.max_halvings; ++k) {
      trial = direction * t + beta;
      trial_loss = elf_loss_sum(problem, s, trial);
      if (std::isfinite(trial_loss) && trial_loss <= limit) {
        accepted = true;
        break;
      }
      t *= 0.5;
    }
    if (!accepted) {
      // No step length lowers the loss: the solve ends here, converged only
      // when the point is stationary to the solve's own tolerance.
      converged = direction.allFinite() && (p == 0 || direction.cwiseAbs().maxCoeff() < problem.tol);
      break;
    }
    const double delta = max_abs_change(trial, beta);
    beta = std::move(trial);
    loss = trial_loss;
    kept_hessian = h;
    if (delta < problem.tol) {
      converged = true;
      break;
    }
  }

  // Final quantities at β.
  eta.noalias() = x * beta;
  Vector w(n), z(n), dw(n);
  double deviance = 0.0;
  for (Index i = 0; i < n; ++i) {
    const WorkingPoint wp = family.custom_working_point(problem.y[i], eta[i], eta[i], 1.0);
    w[i] = wp.w;
    z[i] = wp.z;
    deviance += family.unit_deviance(problem.y[i], eta[i]);
    dw[i] = (family.working_weight(problem.y[i], eta[i] + 1e-5) - family.working_weight(problem.y[i], eta[i] - 1e-5)) /
            2e-05;
  }
  Matrix h_final;
  if (kept_hessian) {
    h_final = std::move(*kept_hessian);
  } else {
    weighted_system(x, w, nullptr, s, ws, h_final, nullptr);
  }
  QUARN_TRY(Matrix factor, cholesky_factor(jittered(std::move(h_final))));

  InnerFit fit;
  fit.beta = std::move(beta);
  fit.mu = eta;
  fit.eta = std::move(eta);
  fit.working_weights = std::move(w);
  fit.working_response = std::move(z);
  fit.factor = std::move(factor);
  fit.deviance = deviance;
  fit.pearson = deviance;
  fit.n = static_cast<u64>(n);
  fit.p = static_cast<u64>(p);
  fit.iterations = iterations;
  fit.dw_deta = std::move(dw);
  fit.x = x;
  fit.converged = converged;
  return fit;
}

}  // namespace quarn
