#include "inner/ocat_newton_solve.hpp"

#include <cmath>
#include <utility>

#include "core/fault.hpp"
#include "core/interrupt.hpp"

#include "core/linalg.hpp"
#include "core/weighted_gram.hpp"

namespace quarn {
namespace {

// The Ocat family with its cut points formed once, for the row passes of the
// solve: each observation then costs two exponentials and a logarithm.
struct OcatWithCuts : Ocat {
  Vector cuts;

  explicit OcatWithCuts(const Ocat& value) : Ocat(value), cuts(ocat_cut_points(value)) {}
  std::pair<double, double> ends(double y) const {
    const Index k = static_cast<Index>(ocat_category(y, n_cats));
    return {cuts[k - 1], cuts[k]};
  }
  double unit_deviance(double y, double eta) const {
    const auto [lo, hi] = ends(y);
    return ocat_unit_deviance(lo, hi, eta);
  }
  WorkingPoint custom_working_point(double y, double, double eta, double a) const {
    const auto [lo, hi] = ends(y);
    return ocat_newton_point(lo, hi, eta, a);
  }
  FusedPoint fused_point(double y, double eta, double a) const {
    const auto [lo, hi] = ends(y);
    const auto [d, wp] = ocat_deviance_and_newton_point(lo, hi, eta, a);
    return {eta, d, wp.w, wp.z};
  }
};

// H + ε·max(1, max diag D)·I, D the matrix whose diagonal scales the ridge.
Matrix ridged(const Matrix& h, const Matrix& scale_from, double eps) {
  Matrix out = h;
  out.diagonal().array() += eps * unit_floored_max_diagonal(scale_from);
  return out;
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
  using inner_detail::PriorWeights;
  using inner_detail::row_pass;
  using inner_detail::TrialValues;
  const Matrix& x = problem.x;
  const Vector& y = problem.y;
  const Index n = x.rows();
  const Index p = x.cols();
  QUARN_CHECK(y.size() == n, "ocat_newton_solve: response length differs from the rows of X");
  QUARN_CHECK(!problem.prior_weights || problem.prior_weights->size() == n,
              "ocat_newton_solve: prior weights length differs from the rows of X");
  QUARN_CHECK(!problem.eta_start || problem.eta_start->size() == n,
              "ocat_newton_solve: eta_start length differs from the rows of X");
  const double eps = ocat_ridge_factor(problem.penalties.size());
  const OcatWithCuts family(problem.family);

  // Start.
  const Matrix s = assemble_penalty(problem.penalties, rho, p);
  const PriorWeights a{problem.prior_weights ? problem.prior_weights->data() : nullptr};
  Vector eta = problem.eta_start ? *problem.eta_start : family.initial_mu(y);
  Vector mu(n);  // η itself (identity link); the row passes write it
  Vector beta = Vector::Zero(p);
  inner_detail::PirlsWorkspace ws;
  // Each pass at an iterate forms its deviance and, in the same visit of X,
  // H = XᵀWX + S and r = XᵀWz at it; XᵀWX's diagonal is H's minus S's.
  Matrix h(p, p);
  Vector r(p);
  TrialValues at{};
  row_pass(family, x, y, a, nullptr, eta, mu, &at, s, ws, &h, &r);
  double dev = at.deviance;
  double pdev = dev + penalty_quadratic(s, beta);
  auto gram_only = [&](const Matrix& hh) {
    Matrix g = hh;
    g.diagonal() -= s.diagonal();
    return g;
  };

  u64 iterations = 0;
  bool converged = false;
  Vector eta_new(n), mu_new(n);
  Matrix h_new(p, p);
  Vector r_new(p);
  for (u64 k = 0; k < problem.max_iter; ++k) {
    if (check_interrupt()) return QuarnError::interrupted();
    QUARN_TRY(Matrix l, cholesky_factor(ridged(h, gram_only(h), eps)));
    Vector beta_new = solve_upper_triangular(l, solve_lower_triangular(l, r));

    StepCheckContext ctx;
    ctx.first = (k == 0);
    ctx.pdev_old = pdev;
    ctx.div_thresh = ((std::abs(pdev) + 0.1) * 10.0) * 1.4901161193847656e-08;
    double dev_new = 0.0;
    double pdev_new = 0.0;
    auto rejects = [&](const Vector& b) {
      TrialValues t{};
      row_pass(family, x, y, a, &b, eta_new, mu_new, &t, s, ws, &h_new, &r_new);
      dev_new = t.deviance;
      pdev_new = t.deviance + penalty_quadratic(s, b);
      return inner_detail::trial_rejected(pdev_new, t.finite, ctx);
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
      row_pass(family, x, y, a, &beta, eta, mu, &at, s, ws, &h, &r);
      dev = at.deviance;
      pdev = dev + penalty_quadratic(s, beta);
      continue;
    }
    const double delta = max_abs_change(beta_new, beta);
    beta.swap(beta_new);
    eta.swap(eta_new);
    mu.swap(mu_new);
    h.swap(h_new);
    r.swap(r_new);
    dev = dev_new;
    pdev = pdev_new;
    if (k >= 1 && delta < problem.tol) {
      converged = true;
      break;
    }
  }

  // After the loop, at the final η (h holds its system): the ridge now scaled
  // by the diagonal of XᵀWX + S.
  Vector w(n), z(n);
  inner_detail::fill_working(family, y, eta, eta, a, w, z);
  double pearson = 0.0;
  for (Index i = 0; i < n; ++i) {
    const double dz = z[i] - eta[i];
    pearson += w[i] * (dz * dz);
  }
  QUARN_TRY(Matrix l, cholesky_factor(ridged(h, h, eps)));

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
