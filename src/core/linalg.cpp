#include "core/linalg.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/interrupt.hpp"
#include "core/lapack.hpp"
#include "core/weighted_gram.hpp"

namespace quarn {
namespace {

// Below this order an inverse takes milliseconds and never polls.
constexpr Index kInterruptibleOrder = 256;

// factor_with_jitter's jitter, relative to each diagonal entry (or to the
// data's part of it): about 1e4 times the rounding of a Cholesky factor,
// and refined away where A is well conditioned.
constexpr double kRelativeJitter = 1e-12;
// refined_solve: the most refinement steps, and the energy of a correction,
// relative to xᵀb = xᵀAx, below which the solution has settled.
constexpr int kMaxRefinements = 8;
constexpr double kRefinedEnergy = 1e-30;

}  // namespace

Result<Matrix> cholesky_factor(Matrix a) {
  if (auto st = lapack::potrf_lower(a); !st.ok()) {
    return st.error().rewrap(QuarnError::Kind::SingularSystem, "Cholesky failed");
  }
  a.triangularView<Eigen::StrictlyUpper>().setZero();
  return a;
}

namespace {

// factor_with_jitter with the jitter δ·baseᵢ on diagonal entry i (a
// non-finite base entry adds none).
Result<std::pair<Matrix, Vector>> factor_with_jitter_on(const Matrix& a, const Vector& b, const Vector& base) {
  QUARN_TRY(Matrix l, cholesky_factor(a));
  Matrix jittered = a;
  for (Index i = 0; i < a.rows(); ++i)
    if (std::isfinite(base[i])) jittered(i, i) += kRelativeJitter * base[i];
  QUARN_TRY(Matrix lj, cholesky_factor(std::move(jittered)));
  Vector x = refined_solve(a, lj, b);
  return std::make_pair(std::move(l), std::move(x));
}

}  // namespace

Result<std::pair<Matrix, Vector>> factor_with_jitter(const Matrix& a, const Vector& b) {
  // Each diagonal entry is jittered by δ of itself: diagonal scaling (other
  // units) commutes with it, so a small column is not drowned by the
  // jitter a large one sets.
  const Index n = std::min(a.rows(), a.cols());
  Vector base(n);
  for (Index i = 0; i < n; ++i) base[i] = std::abs(a(i, i));
  return factor_with_jitter_on(a, b, base);
}

Result<std::pair<Matrix, Vector>> factor_with_jitter(const Matrix& a, const Vector& b, const Matrix& s) {
  const Index n = std::min(a.rows(), a.cols());
  QUARN_CHECK(s.rows() >= n && s.cols() >= n, "factor_with_jitter: penalty smaller than the system");
  Vector base(n);
  for (Index i = 0; i < n; ++i) base[i] = std::abs(a(i, i) - s(i, i));
  return factor_with_jitter_on(a, b, base);
}

Vector refined_solve(const Matrix& a, const Matrix& lj, const Vector& b) {
  const Index n = a.rows();
  QUARN_CHECK(a.cols() == n && lj.rows() == n && b.size() == n, "refined_solve: sizes differ");
  Vector x = solve_upper_triangular(lj, solve_lower_triangular(lj, b));
  double last = std::numeric_limits<double>::infinity();
  for (int step = 0; step < kMaxRefinements; ++step) {
    const Vector residual = b - a.selfadjointView<Eigen::Lower>() * x;
    const Vector c = solve_upper_triangular(lj, solve_lower_triangular(lj, residual));
    // cᵀr = rᵀ(A + J)⁻¹r ≥ 0: the size of the correction in A's own metric.
    const double energy = c.dot(residual);
    if (!std::isfinite(energy) || !(energy < 0.25 * last)) break;
    x += c;
    if (energy <= kRefinedEnergy * std::abs(x.dot(b))) break;
    last = energy;
  }
  return x;
}

Vector solve_lower_triangular(const Matrix& l, const Vector& b) {
  const Index n = l.rows();
  QUARN_CHECK(l.cols() >= n, "solve_lower_triangular: factor has fewer columns than rows");
  QUARN_CHECK(b.size() >= n, "solve_lower_triangular: right-hand side shorter than the factor");
  Vector y(n);
  for (Index i = 0; i < n; ++i) {
    double s = b[i];
    for (Index j = 0; j < i; ++j) s -= l(i, j) * y[j];
    y[i] = s / l(i, i);
  }
  return y;
}

Vector solve_upper_triangular(const Matrix& l, const Vector& y) {
  const Index n = l.rows();
  QUARN_CHECK(l.cols() >= n, "solve_upper_triangular: factor has fewer columns than rows");
  QUARN_CHECK(y.size() >= n, "solve_upper_triangular: right-hand side shorter than the factor");
  Vector x(n);
  for (Index k = n; k-- > 0;) {
    double s = y[k];
    for (Index j = k + 1; j < n; ++j) s -= l(j, k) * x[j];
    x[k] = s / l(k, k);
  }
  return x;
}

Matrix cholesky_inverse(const Matrix& l) {
  const Index n = l.rows();
  QUARN_CHECK(l.cols() >= n, "cholesky_inverse: factor has fewer columns than rows");
  // Both passes take O(n³): at the orders of a large random effect that is
  // minutes, so they look for an interruption between rows.  An interrupted
  // inverse is all NaN; the interruption stays set, so the fit that asked for
  // it ends at its next check and nothing reads the NaN as a result.
  const bool polls = n >= kInterruptibleOrder;
  const auto interrupted = [&] { return polls && check_interrupt(); };
  const auto abandoned = [n] { return Matrix::Constant(n, n, std::numeric_limits<double>::quiet_NaN()); };
  // U = L⁻ᵀ, upper triangular, built row by row.
  Matrix u = Matrix::Zero(n, n);
  for (Index i = 0; i < n; ++i) {
    if (interrupted()) return abandoned();
    u(i, i) = 1.0 / l(i, i);
    for (Index j = i + 1; j < n; ++j) {
      double s = 0.0;
      for (Index k = i; k < j; ++k) s += l(j, k) * u(i, k);
      u(i, j) = -s / l(j, j);
    }
  }
  Matrix inv(n, n);
  for (Index i = 0; i < n; ++i) {
    if (interrupted()) return abandoned();
    for (Index j = i; j < n; ++j) {
      double s = 0.0;
      for (Index k = j; k < n; ++k) s += u(i, k) * u(j, k);
      inv(i, j) = s;
      inv(j, i) = s;
    }
  }
  return inv;
}

double trace_inv_product(const Matrix& l, const Matrix& b) {
  const Index n = l.rows();
  QUARN_CHECK(b.rows() >= n && b.cols() >= n, "trace_inv_product: B is smaller than the factor");
  const Matrix inv = cholesky_inverse(l);
  double s = 0.0;
  for (Index i = 0; i < n; ++i)
    for (Index j = 0; j < n; ++j) s += inv(i, j) * b(j, i);
  return s;
}

double cholesky_logdet(const Matrix& l) {
  QUARN_CHECK(l.cols() >= l.rows(), "cholesky_logdet: factor has fewer columns than rows");
  double s = 0.0;
  for (Index i = 0; i < l.rows(); ++i) s += std::log(l(i, i));
  return 2.0 * s;
}

Matrix assemble_penalty(const std::vector<Matrix>& penalties, const Vector& rho, Index p) {
  QUARN_CHECK(rho.size() >= static_cast<Index>(penalties.size()),
              "assemble_penalty: fewer log smoothing parameters than penalties");
  Matrix s = Matrix::Zero(p, p);
  for (std::size_t j = 0; j < penalties.size(); ++j) {
    const Matrix& sj = penalties[j];
    QUARN_CHECK(sj.rows() >= p && sj.cols() >= p, "assemble_penalty: penalty smaller than p x p");
    s.noalias() += std::exp(rho[static_cast<Index>(j)]) * sj.topLeftCorner(p, p);
  }
  return s;
}

Matrix weighted_transpose(const Matrix& x, const Vector& w) {
  QUARN_CHECK(w.size() >= x.rows(), "weighted_transpose: weight vector shorter than n");
  Matrix r(x.cols(), x.rows());
  for (Index i = 0; i < x.rows(); ++i)
    for (Index j = 0; j < x.cols(); ++j) r(j, i) = x(i, j) * w[i];
  return r;
}

Matrix weighted_crossprod(const Matrix& x, const Vector& v) {
  QUARN_CHECK(v.size() >= x.rows(), "weighted_crossprod: weight vector shorter than n");
  GramWorkspace workspace;
  Matrix out;
  weighted_system(x, v.head(x.rows()), nullptr, Matrix::Zero(x.cols(), x.cols()), workspace, out, nullptr);
  return out;
}

}  // namespace quarn
