// Shared pieces of the inner-layer tests: central differences, seeded data
// generators and an independent textbook IRLS.
#pragma once

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include <Eigen/Dense>

#include "core/types.hpp"

namespace quarn::test {

// Central difference (f(x + h) − f(x − h)) / 2h with h = step·max(|x|, scale).
// Truncation error is O(h²·f‴), rounding error O(ε·|f|/h); with step 1e-5
// both sit near 1e-10 relative for the smooth functions tested here.
inline double central_diff(const std::function<double(double)>& f, double x, double step = 1e-5,
                           double scale = 0.01) {
  const double h = step * std::max(std::abs(x), scale);
  return (f(x + h) - f(x - h)) / (2.0 * h);
}

// Whether η matches X·β as two computations of the product in different
// orders can: each row of either is within p·ε·(|X||β|)ᵢ of the exact value
// (ε the unit roundoff doubled for safety), so they differ by at most twice
// that per row, however much the row's terms cancel.
inline bool matches_product(const Vector& eta, const Matrix& x, const Vector& beta) {
  if (eta.size() != x.rows() || beta.size() != x.cols()) return false;
  const Vector exact = x * beta;
  const Vector size = x.cwiseAbs() * beta.cwiseAbs();
  const double bound = 2.0 * static_cast<double>(x.cols() + 1) * std::numeric_limits<double>::epsilon();
  for (Index i = 0; i < eta.size(); ++i)
    if (!(std::abs(eta[i] - exact[i]) <= bound * size[i])) return false;
  return true;
}

// |a − b| ≤ rel·max(|a|, |b|) + abs.
// The families' array operations (on the vector exp and log) over a whole
// vector: what the inner solve forms, for comparisons bit for bit.
template <class F>
Vector array_linkinv(const F& f, const Vector& eta) {
  Vector mu(eta.size());
  f.linkinv_n(eta.data(), mu.data(), eta.size());
  return mu;
}
template <class F>
Vector array_link(const F& f, const Vector& mu) {
  Vector eta(mu.size());
  f.link_n(mu.data(), eta.data(), mu.size());
  return eta;
}

inline bool close(double a, double b, double rel, double abs = 0.0) {
  return std::abs(a - b) <= rel * std::max(std::abs(a), std::abs(b)) + abs;
}

// n × p design: intercept column, then columns uniform on (−1, 1).
inline Matrix make_design(Index n, Index p, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Matrix x(n, p);
  for (Index i = 0; i < n; ++i) {
    x(i, 0) = 1.0;
    for (Index j = 1; j < p; ++j) x(i, j) = u(rng);
  }
  return x;
}

// A random symmetric positive semi-definite p × p matrix of rank p − 1 that
// leaves column 0 (the intercept) unpenalised, scaled by `scale`.
inline Matrix make_penalty(Index p, double scale, std::mt19937_64& rng) {
  std::normal_distribution<double> nd(0.0, 1.0);
  Matrix b = Matrix::Zero(p, p);
  for (Index i = 1; i < p; ++i)
    for (Index j = 1; j < p; ++j) b(i, j) = nd(rng);
  Matrix s = b * b.transpose();
  return scale * s;
}

// Inverse Gaussian draw with mean mu and shape lambda (Michael, Schucany and Haas).
inline double draw_inverse_gaussian(double mu, double lambda, std::mt19937_64& rng) {
  std::normal_distribution<double> nd(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double v = nd(rng);
  const double yy = v * v;
  const double x = mu + (mu * mu * yy) / (2.0 * lambda) -
                   (mu / (2.0 * lambda)) * std::sqrt(4.0 * mu * lambda * yy + mu * mu * yy * yy);
  return u(rng) <= mu / (mu + x) ? x : mu * mu / x;
}

// The link pieces a textbook IRLS needs, written independently of the families.
struct OracleLink {
  std::function<double(double)> linkinv;  // μ(η)
  std::function<double(double)> mu_eta;   // dμ/dη
  std::function<double(double)> variance; // V(μ)
  std::function<double(double)> link;     // η(μ)
};

// Penalised Fisher scoring, the textbook way: from η = link(μ₀), repeat
// β = (XᵀWX + S)⁻¹ XᵀWz with w = (dμ/dη)²/V, z = η + (y − μ)/(dμ/dη), solved by
// LDLT, until the coefficients stop moving.  No floors, no step control.
inline Vector textbook_irls(const Matrix& x, const Vector& y, const Vector& prior, const Matrix& s,
                            const Vector& mu0, const OracleLink& lk, int max_iter = 200) {
  const Index n = x.rows();
  Vector eta(n);
  for (Index i = 0; i < n; ++i) eta[i] = lk.link(mu0[i]);
  Vector beta = Vector::Zero(x.cols());
  for (int it = 0; it < max_iter; ++it) {
    Vector w(n), z(n);
    for (Index i = 0; i < n; ++i) {
      const double mu = lk.linkinv(eta[i]);
      const double d = lk.mu_eta(eta[i]);
      w[i] = prior[i] * d * d / lk.variance(mu);
      z[i] = eta[i] + (y[i] - mu) / d;
    }
    const Eigen::MatrixXd xtwx = x.transpose() * w.asDiagonal() * x;
    const Eigen::MatrixXd h = xtwx + Eigen::MatrixXd(s);
    const Vector rhs = x.transpose() * w.cwiseProduct(z);
    const Vector next = h.ldlt().solve(rhs);
    const double change = (next - beta).lpNorm<Eigen::Infinity>();
    beta = next;
    eta = x * beta;
    if (change < 1e-14 * (1.0 + beta.lpNorm<Eigen::Infinity>())) break;
  }
  return beta;
}

}  // namespace quarn::test
