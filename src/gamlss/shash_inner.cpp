#include "gamlss/shash_inner.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "core/linalg.hpp"
#include "gamlss/shash_shift.hpp"

namespace quarn {

namespace {

constexpr double kLogTwoPi = 1.8378770664093453;
// Relative resolution of a computed ℓ_p: a sum of n terms each rounded to
// a few ulps, with room for n up to about 10⁶.
constexpr double kValueResolution = 1e-11;

}  // namespace

Result<ShiftedFactor> shash_spd_repair(Matrix a) {
  if (auto f = shash::shifted_cholesky(a, 40)) return std::move(*f);
  return QuarnError::singular_system(
      "shash REML: \u2212Hess (Hp) could not be stabilised to SPD even with a large diagonal perturbation");
}

Result<ShashInnerFit> shash_inner_newton(const ShashProblem& problem, const Vector& rho, const Vector& start,
                                         const ShashFitOptions& options) {
  const ShashPenalties s_lambda = assemble_shash_penalty(problem, rho);
  const Index total = shash_total_size(problem);
  QUARN_CHECK(start.size() == total, "shash_inner_newton: start length differs from the blocks' total size");
  Vector beta = start;
  double f_cur = shash_penalized_loglik(problem, s_lambda, beta);
  bool converged = false;
  bool gradient_finite = true;

  for (u64 iter = 1; iter <= options.inner_max_iter; ++iter) {
    // The gradient alone decides convergence; the Hessian is formed only
    // when a step is to be taken.
    const Vector g = shash_gradient(problem, s_lambda, beta);
    gradient_finite = g.allFinite();
    if (gradient_finite && shash::max_abs(g) < options.inner_grad_tol) {
      converged = true;
      break;
    }
    Matrix neg_h = -shash_grad_hess(problem, s_lambda, beta).hessian;
    std::optional<ShiftedFactor> system = shash::shifted_cholesky(neg_h, 32);
    if (!system) return QuarnError::singular_system("shash inner Newton: Hessian could not be stabilised to SPD");
    const Vector d = solve_upper_triangular(system->factor, solve_lower_triangular(system->factor, g));

    // Near the optimum the gain of a Newton step, ½gᵀd, falls below what
    // the sum ℓ_p can resolve, and comparing values would reject a step that
    // the quadratic model says is right; such a full step is taken as long
    // as ℓ_p does not drop by more than that resolution.
    const double resolution = kValueResolution * std::max(1.0, std::fabs(f_cur));
    const bool gain_unresolvable = 0.5 * g.dot(d) <= resolution;
    bool accepted = false;
    double t = 1.0;
    Vector trial(total);
    double f_trial = 0.0;
    for (u64 k = 0; k <= options.inner_max_halvings; ++k, t *= 0.5) {
      trial = beta + t * d;
      f_trial = shash_penalized_loglik(problem, s_lambda, trial);
      if (f_trial > f_cur) {  // a NaN never qualifies
        accepted = true;
        break;
      }
      if (k == 0 && gain_unresolvable && f_trial >= f_cur - resolution) {
        accepted = true;
        break;
      }
    }
    if (!accepted) {
      // No length improves ℓ_p: the current point is as good as this method
      // gets, unless it is not even finite.
      converged = gradient_finite && std::isfinite(f_cur);
      break;
    }
    const double step = shash::max_abs(t * d);
    beta = std::move(trial);
    f_cur = f_trial;
    if (step < options.inner_step_tol) {
      converged = true;
      break;
    }
  }

  // Final quantities at β̂.
  const double value = shash_penalized_loglik(problem, s_lambda, beta);
  Matrix neg_h = -shash_grad_hess(problem, s_lambda, beta).hessian;
  QUARN_TRY(ShiftedFactor repaired, shash_spd_repair(std::move(neg_h)));

  ShashInnerFit fit;
  fit.log_det_hp = cholesky_logdet(repaired.factor);
  const double quad = shash_penalty_quadratic(s_lambda, beta);
  fit.log_lik = value + 0.5 * quad;
  u64 rank_total = 0;
  double rank_rho = 0.0;
  {
    Index j = 0;
    for (const auto& pen : problem.penalties) {
      if (!pen) continue;
      rank_total += pen->rank;
      rank_rho += static_cast<double>(pen->rank) * rho[j];
      ++j;
    }
  }
  const double null_dim = static_cast<double>(total) - static_cast<double>(rank_total);
  fit.laml = (fit.log_lik - 0.5 * quad) + 0.5 * rank_rho - 0.5 * fit.log_det_hp + 0.5 * null_dim * kLogTwoPi;

  Matrix s_full = Matrix::Zero(total, total);
  {
    Index at = 0;
    for (const Matrix& s : s_lambda) {
      s_full.block(at, at, s.rows(), s.cols()) = s;
      at += s.rows();
    }
  }
  fit.edf = static_cast<double>(total) - trace_inv_product(repaired.factor, s_full);
  fit.converged = converged && repaired.shift == 0.0 && std::isfinite(fit.laml) && beta.allFinite();
  fit.shift = repaired.shift;
  fit.factor = std::move(repaired.factor);
  fit.beta = std::move(beta);
  return fit;
}

}  // namespace quarn
