#include "inner/ocat_newton_solve.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/fault.hpp"
#include "core/interrupt.hpp"

#include "core/linalg.hpp"
#include "core/weighted_gram.hpp"

namespace quarn {
namespace {

// One pass over the rows of X at an iterate, block by block while each block
// is in cache: η = X·b (when b is given), then at η every observation's
// unit deviance, Newton weight and working response (the exponentials and
// logarithms over the whole block), and H = S + XᵀWX with the right-hand
// side r = Xᵀu, uᵢ = −½·aᵢ·∂Dᵢ/∂ηᵢ (the negative gradient of ½Σaᵢ·Dᵢ in β).
// With `anchored`, uᵢ + wᵢ·ηᵢ instead: the right-hand side of the first step
// from a starting η that is not X·β (β = 0 there).  Each observation's
// category is found once per solve.
class OcatPass {
 public:
  OcatPass(const PirlsProblem<Ocat>& problem, const double* a)
      : x_(problem.x), a_(a), cuts_(ocat_cut_points(problem.family)) {
    const Index n = x_.rows();
    category_.resize(static_cast<std::size_t>(n));
    for (Index i = 0; i < n; ++i)
      category_[static_cast<std::size_t>(i)] = static_cast<Index>(ocat_category(problem.y[i], problem.family.n_cats));
    const Index block = gram_block_rows(x_.cols());
    lo_.resize(block);
    hi_.resize(block);
    dev_.resize(block);
    u_.resize(block);
    scratch_.resize(2 * block);
  }

  // Returns whether every ηᵢ and Dᵢ is finite; `deviance` = Σᵢ aᵢ·Dᵢ in
  // increasing i.  w and z receive the working values of every observation.
  bool run(const Vector* b, Vector& eta, Vector& w, Vector& z, double& deviance, const Matrix& s, Matrix& h,
           Vector& r, bool anchored = false) {
    const Index n = x_.rows();
    const Index block = gram_block_rows(x_.cols());
    weighted_system_begin(s, x_.cols(), gram_, h, &r);
    double dev = 0.0;
    bool finite = true;
    for (Index start = 0; start < n; start += block) {
      const Index m = std::min(block, n - start);
      if (b != nullptr) block_product(x_, start, m, *b, eta.data() + start);
      const double* ab = a_ != nullptr ? a_ + start : nullptr;
      for (Index i = 0; i < m; ++i) {
        const Index k = category_[static_cast<std::size_t>(start + i)];
        lo_[i] = cuts_[k - 1];
        hi_[i] = cuts_[k];
      }
      ocat_newton_points_n(lo_.data(), hi_.data(), eta.data() + start, ab, m, dev_.data(), w.data() + start,
                           z.data() + start, scratch_.data(), u_.data());
      for (Index i = 0; i < m; ++i) {
        const double d = dev_[i];
        finite = finite && std::isfinite(eta[start + i]) && std::isfinite(d);
        dev += (ab != nullptr ? ab[i] : 1.0) * d;
        if (anchored) u_[i] += w[start + i] * eta[start + i];
      }
      weighted_system_add_block(x_, start, m, w.data() + start, u_.data(), gram_, h, &r);
    }
    weighted_system_finish(gram_, h, &r);
    deviance = dev;
    return finite;
  }

 private:
  const Matrix& x_;
  const double* a_;
  Vector cuts_;                  // α₀ … α_R
  std::vector<Index> category_;  // each observation's category k (1 … R)
  Vector lo_, hi_;               // α_{k−1}, α_k over one block
  Vector dev_, u_, scratch_;
  GramWorkspace gram_;
};

}  // namespace

Result<Matrix> factor_with_relative_jitter(const Matrix& h) {
  Result<Matrix> plain = cholesky_factor(h);
  if (plain.ok()) return plain;
  // Each coefficient's own curvature sets its jitter; an entry that is not
  // positive (a column of zeros) takes the largest one.
  Vector scale = h.diagonal();
  double largest = 0.0;
  for (Index j = 0; j < scale.size(); ++j)
    if (scale[j] > largest) largest = scale[j];
  if (!(largest > 0.0)) return plain;
  for (Index j = 0; j < scale.size(); ++j)
    if (!(scale[j] > 0.0)) scale[j] = largest;
  for (double delta = 1e-13; delta < 1e-2; delta *= 100.0) {
    Matrix jittered = h;
    jittered.diagonal() += delta * scale;
    Result<Matrix> l = cholesky_factor(std::move(jittered));
    if (l.ok()) return l;
  }
  return plain;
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
  const Vector& y = problem.y;
  const Index n = x.rows();
  const Index p = x.cols();
  QUARN_CHECK(y.size() == n, "ocat_newton_solve: response length differs from the rows of X");
  QUARN_CHECK(!problem.prior_weights || problem.prior_weights->size() == n,
              "ocat_newton_solve: prior weights length differs from the rows of X");
  QUARN_CHECK(!problem.eta_start || problem.eta_start->size() == n,
              "ocat_newton_solve: eta_start length differs from the rows of X");

  // Start.
  const Matrix s = assemble_penalty(problem.penalties, rho, p);
  OcatPass pass(problem, problem.prior_weights ? problem.prior_weights->data() : nullptr);
  Vector eta = problem.eta_start ? *problem.eta_start : problem.family.initial_mu(y);
  Vector beta = Vector::Zero(p);
  // Each pass at an iterate forms its deviance, its working values and, in
  // the same visit of X, H = XᵀWX + S and the right-hand side r at it.  The
  // start's η is not X·β, so its step is the working-response solve
  // H·β_new = XᵀWz (r anchored at that η).
  Vector w(n), z(n);
  Matrix h(p, p);
  Vector r(p);
  double dev = 0.0;
  pass.run(nullptr, eta, w, z, dev, s, h, r, /*anchored=*/true);
  double pdev = dev + penalty_quadratic(s, beta);

  u64 iterations = 0;
  bool converged = false;
  Vector eta_new(n), w_new(n), z_new(n);
  Matrix h_new(p, p);
  Vector r_new(p);
  for (u64 k = 0; k < problem.max_iter; ++k) {
    if (check_interrupt()) return QuarnError::interrupted();
    // The Newton step H·Δ = r − Sβ on the penalised deviance itself: a jitter
    // that H may need to factor only damps the step, and the fixed point
    // (r = Sβ) is the exact stationary point whatever the units of X.
    QUARN_TRY(Matrix l, factor_with_relative_jitter(h));
    const Vector rhs = r - s * beta;
    Vector beta_new = beta + solve_upper_triangular(l, solve_lower_triangular(l, rhs));

    StepCheckContext ctx;
    ctx.first = (k == 0);
    ctx.pdev_old = pdev;
    ctx.div_thresh = ((std::abs(pdev) + 0.1) * 10.0) * 1.4901161193847656e-08;
    double dev_new = 0.0;
    double pdev_new = 0.0;
    auto rejects = [&](const Vector& b) {
      const bool finite = pass.run(&b, eta_new, w_new, z_new, dev_new, s, h_new, r_new);
      pdev_new = dev_new + penalty_quadratic(s, b);
      return inner_detail::trial_rejected(pdev_new, finite, ctx);
    };
    bool rejected = rejects(beta_new);
    for (int halvings = 0; rejected && halvings < 100; ++halvings) {
      beta_new = (beta_new + beta) * 0.5;
      rejected = rejects(beta_new);
    }
    iterations = k + 1;
    if (rejected) {
      // The iterate stays; its η, D and pdev are formed again from β (in the
      // first iteration this replaces the starting η by X·0).
      pass.run(&beta, eta, w, z, dev, s, h, r);
      pdev = dev + penalty_quadratic(s, beta);
      continue;
    }
    // Converged when the linear predictor has settled: η is in the units the
    // cut points fix, whatever the units of the columns of X.
    const double delta = max_abs_change(eta_new, eta);
    beta.swap(beta_new);
    eta.swap(eta_new);
    w.swap(w_new);
    z.swap(z_new);
    h.swap(h_new);
    r.swap(r_new);
    dev = dev_new;
    pdev = pdev_new;
    if (k >= 1 && delta < problem.tol) {
      converged = true;
      break;
    }
  }

  // After the loop, at the final η (h, w and z hold its values): the factor
  // of H = XᵀWX + S itself, the matrix whose log-determinant the criterion
  // takes.
  double pearson = 0.0;
  for (Index i = 0; i < n; ++i) {
    const double dz = z[i] - eta[i];
    pearson += w[i] * (dz * dz);
  }
  QUARN_TRY(Matrix l, factor_with_relative_jitter(h));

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
