// The body of pirls_fit (included by inner/pirls.hpp; not a public header).
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "core/linalg.hpp"
#include "inner/pirls.hpp"

namespace quarn::inner_detail {

// μ = linkinv(η) entrywise into `mu`.
template <class F>
void apply_linkinv(const F& family, const Vector& eta, Vector& mu) {
  const Index n = eta.size();
  for (Index i = 0; i < n; ++i) mu[i] = family.linkinv(eta[i]);
}

struct TrialValues {
  double deviance;  // Σᵢ aᵢ·d(yᵢ, μᵢ), summed in increasing i
  bool finite;      // every ηᵢ, μᵢ and unweighted d(yᵢ, μᵢ) is finite
};

// One pass over a trial point: μ = linkinv(η) into `mu`, the total deviance
// and the finiteness scan of `halving_check`, with one unit deviance per
// observation instead of two.
template <class F>
TrialValues evaluate_trial(const F& family, const Vector& y, const Vector& a, const Vector& eta, Vector& mu) {
  const Index n = eta.size();
  double dev = 0.0;
  bool finite = true;
  for (Index i = 0; i < n; ++i) {
    const double m = family.linkinv(eta[i]);
    mu[i] = m;
    const double d = family.unit_deviance(y[i], m);
    finite = finite && std::isfinite(eta[i]) && std::isfinite(m) && std::isfinite(d);
    dev += a[i] * d;
  }
  return {dev, finite};
}

// Working weights and working response at (μ, η) into w and z.
template <class F>
void fill_working(const F& family, const Vector& y, const Vector& mu, const Vector& eta, const Vector& a,
                  Vector& w, Vector& z) {
  const Index n = y.size();
  for (Index i = 0; i < n; ++i) {
    const WorkingPoint wp = working_point(family, y[i], mu[i], eta[i], a[i]);
    w[i] = wp.w;
    z[i] = wp.z;
  }
}

template <PirlsFamily F>
Result<InnerFit> pirls_solve(const PirlsProblem<F>& problem, Matrix s_lambda, const Vector* beta_start) {
  const F& family = problem.family;
  const Matrix& x = problem.x;
  const Vector& y = problem.y;
  const Index n = x.rows();
  const Index p = x.cols();
  QUARN_CHECK(y.size() == n, "pirls_fit: response length differs from the rows of X");
  QUARN_CHECK(!problem.prior_weights || problem.prior_weights->size() == n,
              "pirls_fit: prior weights length differs from the rows of X");
  QUARN_CHECK(!problem.eta_start || problem.eta_start->size() == n,
              "pirls_fit: eta_start length differs from the rows of X");
  QUARN_CHECK(s_lambda.rows() == p && s_lambda.cols() == p, "pirls_fit: S_lambda is not p x p");
  QUARN_CHECK(beta_start == nullptr || beta_start->size() == p, "pirls_fit: beta_start length differs from p");

  // Start.
  const Vector a = problem.prior_weights ? *problem.prior_weights : Vector::Ones(n);
  Vector eta(n);
  if (beta_start != nullptr) {
    eta.noalias() = x * *beta_start;
  } else {
    const Vector mu0 = family.initial_mu(y);
    for (Index i = 0; i < n; ++i) eta[i] = family.link(mu0[i]);
  }
  if (problem.eta_start) eta = *problem.eta_start;
  Vector mu(n);
  apply_linkinv(family, eta, mu);
  double dev = family.total_deviance(y, mu, a);
  Vector beta = Vector::Zero(p);
  double pdev = dev + penalty_quadratic(s_lambda, beta);

  std::optional<Matrix> factor;
  u64 iterations = 0;
  bool converged = false;
  GramWorkspace gram;  // row-block buffers, reused by every cross-product below
  Vector w(n), z(n);

  if (problem.max_iter > 0) {
    Vector wz(n), eta_new(n), mu_new(n);
    Matrix h(p, p);
    Vector r(p);
    for (u64 k = 0; k < problem.max_iter; ++k) {
      fill_working(family, y, mu, eta, a, w, z);
      wz = w.cwiseProduct(z);
      weighted_system(x, w, &wz, s_lambda, gram, h, &r);

      auto solved = factor_with_jitter(h, r);
      if (!solved.ok()) return std::move(solved).error().with_context("PIRLS factor");
      auto [l_new, beta_new] = std::move(solved).value();

      StepCheckContext ctx;
      ctx.first = (k == 0);
      ctx.pdev_old = pdev;
      ctx.div_thresh = ((std::abs(pdev) + 0.1) * 10.0) * 1.4901161193847656e-08;

      double dev_new = 0.0;
      double pdev_new = 0.0;
      // Trial point at b: η_new, μ_new, its deviances; true when the step check rejects it.
      auto rejects = [&](const Vector& b) {
        eta_new.noalias() = x * b;
        const TrialValues t = evaluate_trial(family, y, a, eta_new, mu_new);
        dev_new = t.deviance;
        pdev_new = t.deviance + penalty_quadratic(s_lambda, b);
        return trial_rejected(pdev_new, t.finite, ctx);
      };
      bool rejected = rejects(beta_new);
      for (int halvings = 0; rejected && halvings < 100; ++halvings) {
        beta_new = (beta_new + beta) * 0.5;
        rejected = rejects(beta_new);
      }
      if (rejected) {
        // The current iterate stays the result, with the factor it came with.
        iterations = k + 1;
        converged = false;
        break;
      }

      const double dev_old = dev;
      beta.swap(beta_new);
      eta.swap(eta_new);
      mu.swap(mu_new);
      dev = dev_new;
      pdev = pdev_new;
      factor = std::move(l_new);

      if (k >= 1 && std::abs(dev_old - dev) / (std::abs(dev_old) + 1e-30) < problem.tol) {
        iterations = k + 1;
        converged = true;
        break;
      }
      if (k + 1 == problem.max_iter) {
        iterations = problem.max_iter;
        converged = false;
      }
    }
  }

  InnerFit fit;
  if (factor) {
    fit.factor = std::move(*factor);
  } else {
    // No step was accepted: factor the prior-weight system, slightly jittered.
    Matrix h0;
    weighted_system(x, a, nullptr, s_lambda, gram, h0, nullptr);
    double t = 1.0;
    for (Index i = 0; i < p; ++i) {
      const double d = std::abs(h0(i, i));
      if (d > t) t = d;  // NaN never compares greater, so it is skipped
    }
    h0.diagonal().array() += 1e-12 * t;
    QUARN_TRY(Matrix l0, cholesky_factor(std::move(h0)));
    fit.factor = std::move(l0);
  }

  fill_working(family, y, mu, eta, a, w, z);
  double pearson = 0.0;
  for (Index i = 0; i < n; ++i) {
    const double dz = z[i] - eta[i];
    pearson += w[i] * dz * dz;
  }
  Vector dw_deta(n);
  for (Index i = 0; i < n; ++i) dw_deta[i] = a[i] * family.working_weight_deriv(mu[i]);

  fit.beta = std::move(beta);
  fit.eta = std::move(eta);
  fit.mu = std::move(mu);
  fit.working_weights = std::move(w);
  fit.working_response = std::move(z);
  fit.deviance = dev;
  fit.pearson = pearson;
  fit.n = static_cast<u64>(n);
  fit.p = static_cast<u64>(p);
  fit.iterations = iterations;
  fit.dw_deta = std::move(dw_deta);
  fit.converged = converged;
  return fit;
}

}  // namespace quarn::inner_detail
