#include "inner/elf_armijo.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "core/lapack.hpp"
#include "core/linalg.hpp"
#include "core/weighted_gram.hpp"

namespace quarn {
namespace {

// The lower Cholesky factor of H + c·R (strict upper triangle zeroed), with
// the Cholesky failure rewrapped under `context`.  R = XᵀX/(4σλ) is the
// largest XᵀW₁X can be (every weight at its maximum 1/(4σλ)): a jitter in
// R's own form changes with any change of variables of the columns (other
// units, an offset) exactly as H does, so the same data in any units or
// parameterisation get the same fit; it stays negligible beside the data's
// curvature in every direction, also those that a heavy penalty leaves
// unpenalised and those along which offset columns nearly coincide; and
// where every residual lies far outside the softening width (XᵀW₁X ≈ 0) it
// keeps the Newton step bounded in units of λ.  Only when that factor fails
// (a penalty so heavy that its rounding exceeds the jitter, or columns that
// coincide) is it retried with c·max(Rⱼⱼ, |Hⱼⱼ|) on the diagonal (NaN
// entries skipped; where both are 0, the largest such value, or 1):
// relative to the penalty too, which then slows the steps along the
// unpenalised directions but always factors.
Result<Matrix> factor_jittered(const Matrix& h, const Matrix& reference, double c, std::string_view context) {
  const Index p = h.rows();
  if (reference.allFinite()) {
    Matrix l = h + c * reference;
    if (lapack::potrf_lower(l).ok()) {
      l.triangularView<Eigen::StrictlyUpper>().setZero();
      return l;
    }
  }
  Vector bound(p);
  double largest = 0.0;
  for (Index j = 0; j < p; ++j) {
    double m = std::isfinite(reference(j, j)) ? std::abs(reference(j, j)) : 0.0;
    const double d = std::abs(h(j, j));
    if (d > m) m = d;  // NaN never compares greater, so it is skipped
    bound[j] = m;
    if (m > largest) largest = m;
  }
  const double fill = largest > 0.0 ? largest : 1.0;
  Matrix l = h;
  for (Index j = 0; j < p; ++j) l(j, j) += c * (bound[j] > 0.0 ? bound[j] : fill);
  if (Status st = lapack::potrf_lower(l); !st.ok()) {
    return st.error().rewrap(QuarnError::Kind::SingularSystem, context);
  }
  l.triangularView<Eigen::StrictlyUpper>().setZero();
  return l;
}

// The Newton system's jitter, relative to R; the returned factor's, as
// small as factor_with_jitter's, so that the criterion sees H itself
// wherever H is not singular.
constexpr double kStepJitter = 1e-7;
constexpr double kFactorJitter = 1e-12;

// One pass over the rows of X at coefficients b, in the blocks of
// weighted_system: η = X·b, the summed loss Σᵢ Lᵢ (+∞ when some Lᵢ is not
// finite) and, while each block is in cache, H = XᵀW₁X + S and r = Xᵀw₂ at η,
// with w₁ᵢ = s(1 − s)/(σλ) and w₂ᵢ = (τ − 1 + s)/σ.  One visit of X serves a
// line-search trial and, when the trial is accepted, the next iteration.
struct ElfPassBuffers {
  GramWorkspace gram;
  Vector w1;
  Vector w2;
};

double elf_pass(const ElfProblem& problem, const Elf& family, const Vector& b, const Matrix& s, Vector& eta,
                ElfPassBuffers& buf, Matrix& h, Vector& r) {
  const Matrix& x = problem.x;
  const Index n = x.rows();
  const Index block = gram_block_rows(x.cols());
  weighted_system_begin(s, x.cols(), buf.gram, h, &r);
  if (buf.w1.size() != block) buf.w1.resize(block);
  if (buf.w2.size() != block) buf.w2.resize(block);
  const double sl = family.sigma * family.lambda;
  const double constant = family.loss_constant();
  double total = 0.0;
  bool finite = true;
  for (Index start = 0; start < n; start += block) {
    const Index m = std::min(block, n - start);
    block_product(x, start, m, b, eta.data() + start);
    for (Index i = start; i < start + m; ++i) {
      const ElfPoint pt = family.point(problem.y[i], eta[i], constant);
      finite = finite && std::isfinite(pt.loss);
      total += pt.loss;
      buf.w1[i - start] = ((1.0 - pt.s) * pt.s) / sl;
      buf.w2[i - start] = ((family.tau - 1.0) + pt.s) / family.sigma;
    }
    weighted_system_add_block(x, start, m, buf.w1.data(), buf.w2.data(), buf.gram, h, &r);
  }
  weighted_system_finish(buf.gram, h, &r);
  return finite ? total : std::numeric_limits<double>::infinity();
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
  QUARN_CHECK(!problem.gram || (problem.gram->rows() == p && problem.gram->cols() == p),
              "elf_armijo_solve: gram is not p x p");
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

  const Matrix reference = (problem.gram ? *problem.gram : Matrix(x.transpose() * x)) / (4.0 * sigma * lambda);
  Vector beta = problem.beta_start ? *problem.beta_start : Vector::Zero(p);
  // The current iterate's η, loss and system come from the pass that produced it.
  ElfPassBuffers buf;
  Vector eta(n), eta_trial(n);
  Matrix h, h_trial;
  Vector r(p), r_trial(p);
  double loss = elf_pass(problem, family, beta, s, eta, buf, h, r);
  if (std::isfinite(loss)) loss += penalty_quadratic(s, beta);
  u64 iterations = 0;
  bool converged = false;
  std::optional<Matrix> kept_hessian;
  for (u64 it = 0; it < problem.max_iter; ++it) {
    if (check_interrupt()) return QuarnError::interrupted();
    // H = XᵀW₁X + S and b = Xᵀw₂ − Sβ, half the negative gradient of F.
    const Vector b = r - s * beta;
    QUARN_TRY(const Matrix l, factor_jittered(h, reference, kStepJitter, "ELF Cholesky"));
    // The Newton direction itself is solved for (not the new coefficients),
    // so the jitter leaves the fixed point at ∇F = 0; refined against H, it
    // is H's own Newton step wherever H is well conditioned.
    const Vector direction = refined_solve(h, l, b);
    ++iterations;

    const double limit = loss + 1e-10;
    double t = 1.0;
    bool accepted = false;
    Vector trial;
    double trial_loss = 0.0;
    for (u64 k = 0; k < problem.max_halvings; ++k) {
      trial = direction * t + beta;
      trial_loss = elf_pass(problem, family, trial, s, eta_trial, buf, h_trial, r_trial);
      if (std::isfinite(trial_loss)) trial_loss += penalty_quadratic(s, trial);
      if (std::isfinite(trial_loss) && trial_loss <= limit) {
        accepted = true;
        break;
      }
      t *= 0.5;
    }
    if (!accepted) {
      // No step length lowers the loss: the solve ends here, converged only
      // when the point is stationary to the solve's own tolerance.
      converged = direction.allFinite() && (n == 0 || p == 0 || (x * direction).cwiseAbs().maxCoeff() < problem.tol);
      break;
    }
    // The step's change of the fitted values, not of the coefficients: the
    // same for a column in any units or with any offset.
    const double delta = max_abs_change(eta_trial, eta);
    beta = std::move(trial);
    loss = trial_loss;
    kept_hessian = h;
    eta.swap(eta_trial);
    h.swap(h_trial);
    r.swap(r_trial);
    if (delta < problem.tol) {
      converged = true;
      break;
    }
  }

  // Final quantities at β (η from the pass that produced it).
  Vector w(n), z(n), dw(n);
  // The difference step of dw/dη in units of the width, over which w varies.
  const double step = 1e-5 * lambda;
  double deviance = 0.0;
  for (Index i = 0; i < n; ++i) {
    const WorkingPoint wp = family.custom_working_point(problem.y[i], eta[i], eta[i], 1.0);
    w[i] = wp.w;
    z[i] = wp.z;
    deviance += family.unit_deviance(problem.y[i], eta[i]);
    dw[i] = (family.working_weight(problem.y[i], eta[i] + step) - family.working_weight(problem.y[i], eta[i] - step)) /
            (2.0 * step);
  }
  Matrix h_final;
  if (kept_hessian) {
    h_final = std::move(*kept_hessian);
  } else {
    weighted_system(x, w, nullptr, s, buf.gram, h_final, nullptr);
  }
  QUARN_TRY(Matrix factor, factor_jittered(h_final, reference, kFactorJitter, "Cholesky failed"));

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
