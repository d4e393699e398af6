/*
 * Builds the second derivatives, in ρ = log λ, of half a log-determinant plus a penalised deviance
 * over 2φ, with the working weights held fixed and A acting as the inverse penalised Hessian.
 * Quantities belonging to one penalty are formed first, then combined for each pair of penalties.
 * A separate helper gives the gradient in b of the weighted squares Σ w(z − Xb)².
 */
#include "score/hess_ift/ift_hessian.hpp"

#include "core/fault.hpp"

namespace quarn {

Matrix ift_hessian(const std::vector<Matrix>& penalties, const Vector& lambda, const Vector& b, const Matrix& a,
                   const Matrix& g_mat, const Vector& g, double phi) {
  const Index m = lambda.size();
  const Index p = a.rows();
  QUARN_CHECK(static_cast<Index>(penalties.size()) >= m, "ift_hessian: fewer penalties than smoothing parameters");
  QUARN_CHECK(a.cols() == p && g_mat.rows() >= p && g_mat.cols() >= p && b.size() >= p && g.size() >= p,
              "ift_hessian: A, G, b or g smaller than p");
  // Returns a view into the caller's penalty, not a copy, so the penalties must stay alive and
  // unchanged throughout.
  auto pen = [&](Index j) {
    const Matrix& s = penalties[static_cast<std::size_t>(j)];
    QUARN_CHECK(s.rows() >= p && s.cols() >= p, "ift_hessian: penalty smaller than p x p");
    return s.topLeftCorner(p, p);
  };
  const auto bp = b.head(p);
  const auto gv = g.head(p);
  const auto gm = g_mat.topLeftCorner(p, p);

  Matrix s(p, m), d(p, m), c(p, m);
  Vector sb = Vector::Zero(p);
  std::vector<Matrix> pj(static_cast<std::size_t>(m));
  Vector tau(m);
  for (Index j = 0; j < m; ++j) {
    s.col(j).noalias() = pen(j) * bp;
    d.col(j).noalias() = a * s.col(j);
    d.col(j) *= -lambda[j];
  }
  for (Index j = 0; j < m; ++j) sb += lambda[j] * s.col(j);
  for (Index j = 0; j < m; ++j) {
    pj[static_cast<std::size_t>(j)].noalias() = a * pen(j);
    tau[j] = pj[static_cast<std::size_t>(j)].diagonal().sum();
  }
  for (Index j = 0; j < m; ++j) c.col(j).noalias() = 2.0 * (gm * d.col(j));

  Matrix h(m, m);
  for (Index j = 0; j < m; ++j) {
    for (Index k = j; k < m; ++k) {
      const double q1 = d.col(k).dot(c.col(j));
      // Differentiating −λₖASₖb once more gives both cross terms, since A also depends on λⱼ. On
      // the diagonal λⱼ is its own derivative in ρⱼ, which adds the extra term; e is then the
      // second derivative of the coefficients.
      Vector r = -(lambda[k] * (pen(k) * d.col(j)) + lambda[j] * (pen(j) * d.col(k)));
      if (j == k) r -= lambda[j] * s.col(j);
      const Vector e = a * r;
      const double q2 = gv.dot(e);
      const double q3 = j == k ? lambda[j] * bp.dot(s.col(j)) : 0.0;
      const double q4 = 2.0 * lambda[j] * s.col(j).dot(d.col(k));
      const double q5 = 2.0 * lambda[k] * s.col(k).dot(d.col(j));
      const double q6 = -lambda[j] * s.col(j).dot(d.col(k)) - d.col(k).dot(gm * d.col(j));
      const double q7 = 2.0 * sb.dot(e);
      const double n = q1 + q2 + q3 + q4 + q5 + 2.0 * q6 + q7;
      // Equals the trace of A·Sⱼ·A·Sₖ without forming that p x p product.
      const double t = (pj[static_cast<std::size_t>(j)].array() *
                        pj[static_cast<std::size_t>(k)].transpose().array()).sum();
      if (j == k) {
        // For p = 1 with A = 0.5, S = 1 and λ = 1, the determinant part is (0.5 − 0.25)·0.5 =
        // 0.125. The tau term exists only on the diagonal.
        h(j, j) = (tau[j] * lambda[j] - lambda[j] * lambda[j] * t) * 0.5 + n / (2.0 * phi);
      } else {
        const double v = -0.5 * lambda[k] * lambda[j] * t + n / (2.0 * phi);
        h(j, k) = v;
        h(k, j) = v;
      }
    }
  }
  return h;
}

Vector ift_hessian_term(const Matrix& x, const Vector& w, const Vector& z, const Vector& b) {
  const Index n = x.rows();
  QUARN_CHECK(w.size() >= n && z.size() >= n, "ift_hessian_term: weights or working response shorter than n");
  const Vector eta = x * b;
  Vector u(n);
  // With w = 2, z = 3 and eta = 1, u is 2·(−4) = −8.
  for (Index i = 0; i < n; ++i) u[i] = (z[i] - eta[i]) * (w[i] * -2.0);
  return x.transpose() * u;
}

}  // namespace quarn
