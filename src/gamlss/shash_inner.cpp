#include "gamlss/shash_inner.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "core/constants.hpp"
#include "core/interrupt.hpp"
#include "core/linalg.hpp"
#include "gamlss/shash_shift.hpp"

namespace quarn {

namespace {

// Newton-decrement stop, relative to |ℓ_p|: a sum of n terms each rounded to
// an ulp or so is not resolved more finely than this.
constexpr double kDecrementTolerance = 1e-15;
// The screen of a line-search trial (see shash_inner_newton).
constexpr double kScreenGainFactor = 4.0;
constexpr double kScreenSlack = 1.0;

}  // namespace

Result<ShiftedFactor> shash_spd_repair(Matrix a) {
  if (auto f = shash::shifted_cholesky(a, 40)) return std::move(*f);
  return QuarnError::singular_system(
      "shash REML: \u2212Hess (Hp) could not be stabilised to SPD even with a large diagonal perturbation");
}

Result<ShashInnerFit> shash_inner_newton(const ShashProblem& problem, const Vector& rho, const Vector& start,
                                         const ShashFitOptions& options, std::optional<double> screen_below) {
  const ShashPenalties s_lambda = assemble_shash_penalty(problem, rho);
  const Index total = shash_total_size(problem);
  QUARN_CHECK(start.size() == total, "shash_inner_newton: start length differs from the blocks' total size");
  Vector beta = start;
  // ℓ_p at β; the first pass of the loop gives it with the derivatives.
  double f_cur = 0.0;
  // −H at the current β once formed; it serves the final quantities when the
  // loop ends without moving β again.
  std::optional<Matrix> neg_h;
  if (options.inner_max_iter == 0) {  // no iteration: ℓ_p and −H at the start in one pass
    ShashGradHess gh = shash_grad_hess(problem, s_lambda, beta, true);
    f_cur = gh.value;
    neg_h = -gh.hessian;
  }
  bool converged = false;
  u64 iterations = 0;
  // V − ℓ_p + ½ log |Hp|: the part of V that depends on ρ alone.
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
  const double rho_part = 0.5 * rank_rho + 0.5 * null_dim * kLog2Pi;

  // The derivatives at β when the full-length trial that moved there formed
  // them already.
  std::optional<ShashGradHess> ahead;

  for (u64 iter = 1; iter <= options.inner_max_iter; ++iter) {
    if (check_interrupt()) return QuarnError::interrupted();
    iterations = iter;
    ShashGradHess gh = ahead ? std::move(*ahead) : shash_grad_hess(problem, s_lambda, beta, iter == 1);
    ahead.reset();
    if (iter == 1) f_cur = gh.value;
    const Vector& g = gh.gradient;
    neg_h = -gh.hessian;
    const bool gradient_finite = g.allFinite();
    if (gradient_finite && shash::max_abs(g) < options.inner_grad_tol) {
      converged = true;
      break;
    }
    std::optional<ShiftedFactor> system = shash::shifted_cholesky(*neg_h, 32);
    if (!system) return QuarnError::singular_system("shash inner Newton: Hessian could not be stabilised to SPD");
    const Vector d = solve_upper_triangular(system->factor, solve_lower_triangular(system->factor, g));

    // Newton decrement: with Hp positive definite, ½gᵀHp⁻¹g is the gain the
    // quadratic model promises.  Once it is below what a sum of n terms can
    // resolve, β̂ is as exact as ℓ_p can tell, even where the absolute
    // gradient test cannot be met (large n, or rounding in λ S β at large λ).
    if (gradient_finite && system->shift == 0.0 &&
        0.5 * g.dot(d) <= kDecrementTolerance * std::max(1.0, std::fabs(f_cur))) {
      converged = true;
      break;
    }
    if (screen_below && gradient_finite && system->shift == 0.0) {
      const double v_k = f_cur + rho_part - 0.5 * cholesky_logdet(system->factor);
      if (v_k + kScreenGainFactor * (0.5 * g.dot(d)) + kScreenSlack < *screen_below) {
        ShashInnerFit out;
        out.beta = std::move(beta);
        out.laml = v_k;
        out.iterations = iterations;
        out.screened_out = true;
        return out;
      }
    }

    bool accepted = false;
    double t = 1.0;
    Vector trial(total);
    double f_trial = 0.0;
    for (u64 k = 0; k <= options.inner_max_halvings; ++k, t *= 0.5) {
      trial = beta + t * d;
      if (k == 0) {
        // The full step is the one taken nearly always: its pass over the
        // rows forms the next iteration's derivatives along with the value
        // (the same value, bit for bit, as the value-only pass).
        ShashGradHess at_trial = shash_grad_hess(problem, s_lambda, trial, true);
        f_trial = at_trial.value;
        if (f_trial > f_cur) ahead = std::move(at_trial);
      } else {
        f_trial = shash_penalized_loglik(problem, s_lambda, trial);
      }
      if (f_trial > f_cur) {  // a NaN never qualifies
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
    neg_h.reset();
    if (step < options.inner_step_tol) {
      converged = true;
      break;
    }
  }

  // Final quantities at β̂ (f_cur is ℓ_p there).
  const double value = f_cur;
  if (!neg_h) neg_h = ahead ? Matrix(-ahead->hessian) : Matrix(-shash_grad_hess(problem, s_lambda, beta).hessian);
  bool firm = false;
  {
    Matrix half_off = *neg_h;
    Index at = 0;
    for (const Matrix& s : s_lambda) {
      half_off.block(at, at, s.rows(), s.cols()) -= 0.5 * s;
      at += s.rows();
    }
    firm = cholesky_factor(std::move(half_off)).ok();
  }
  QUARN_TRY(ShiftedFactor repaired, shash_spd_repair(std::move(*neg_h)));

  ShashInnerFit fit;
  fit.log_det_hp = cholesky_logdet(repaired.factor);
  const double quad = shash_penalty_quadratic(s_lambda, beta);
  fit.log_lik = value + 0.5 * quad;
  fit.laml = (fit.log_lik - 0.5 * quad) + 0.5 * rank_rho - 0.5 * fit.log_det_hp + 0.5 * null_dim * kLog2Pi;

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
  fit.firm = firm;
  fit.iterations = iterations;
  fit.factor = std::move(repaired.factor);
  fit.beta = std::move(beta);
  return fit;
}

}  // namespace quarn
