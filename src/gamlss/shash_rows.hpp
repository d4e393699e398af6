// Row-block traversal of the sinh-arcsinh designs: every pass over the
// observations (value, gradient, Hessian, criterion gradient) walks the rows
// in blocks small enough to stay in cache, with the block's four linear
// predictors formed once per block and no n-length temporaries.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>

#include "core/fault.hpp"
#include "core/types.hpp"
#include "family/vector_math.hpp"
#include "gamlss/shash_kernel.hpp"
#include "gamlss/shash_likelihood.hpp"

namespace quarn::shash {

// Rows per block: large enough for level-3 products, small enough that the
// block of every design stays in cache.
inline constexpr Index kRowBlock = 1024;

class RowBlocks {
 public:
  // β is the joint coefficient vector (P entries; internal fault otherwise).
  RowBlocks(const ShashProblem& problem, const Vector& beta)
      : problem_(problem), beta_(beta), n_(problem.designs[0].rows()) {
    Index at = 0;
    for (int k = 0; k < kShashBlockCount; ++k) {
      QUARN_CHECK(problem.designs[k].rows() == n_, "shash: the block designs differ in their number of rows");
      offsets_[k] = at;
      at += problem.designs[k].cols();
    }
    QUARN_CHECK(beta.size() == at, "shash: coefficient vector length differs from the blocks' total size");
    QUARN_CHECK(problem.y.size() == n_, "shash: response length differs from the designs' rows");
    eta_.resize(std::min(kRowBlock, n_), kShashBlockCount);
    const Index cap = capacity();
    work_.resize(cap, 4);
    e_.resize(cap);
    delta_.resize(cap);
    big_a_.resize(cap);
    e2s_.resize(cap);
    log_term_.resize(cap);
  }

  Index capacity() const noexcept { return std::max<Index>(eta_.rows(), 1); }

  // Moves to the next block and forms its linear predictors; false at the end.
  bool next() {
    start_ += rows_;
    if (start_ >= n_) return false;
    rows_ = std::min(kRowBlock, n_ - start_);
    for (int k = 0; k < kShashBlockCount; ++k) {
      const Matrix& x = problem_.designs[k];
      eta_.col(k).head(rows_).noalias() = x.middleRows(start_, rows_).lazyProduct(beta_.segment(offsets_[k], x.cols()));
    }
    return true;
  }

  // Forms the block's transcendental values (e, δ, asinh r, e^{2s}) over
  // arrays, on the vector math library: exp and log several rows at a time.
  // asinh r = log1p(|r| + r²/(1 + q)) with r's sign, the log1p of
  // x = |r| + r²/(1 + q) as log u − ((u − 1) − x)/u with u = 1 + x (the
  // correction restores what rounding u lost of x).  The arithmetic between
  // the calls is that of obs_core.
  // With `value`, also the log((1 + e^{−2|s|})/(2σq)) of obs_value.
  void form_transcendentals(double b, bool value = false) {
    const Index m = rows_;
    double* tmp = work_.col(0).data();
    double* x = work_.col(1).data();
    double* u = work_.col(2).data();
    double* r = work_.col(3).data();
    for (Index i = 0; i < m; ++i) tmp[i] = eta_(i, 1);
    exp_n(tmp, e_.data(), m);
    for (Index i = 0; i < m; ++i) tmp[i] = eta_(i, 3);
    exp_n(tmp, delta_.data(), m);
    for (Index i = 0; i < m; ++i) {
      const double sigma = e_[i] + b;
      const double inv_sd = 1.0 / (sigma * delta_[i]);
      const double ri = (problem_.y[start_ + i] - eta_(i, 0)) * inv_sd;
      const double q = std::sqrt(1.0 + ri * ri);
      r[i] = ri;
      x[i] = std::fabs(ri) + ri * ri / (1.0 + q);
      u[i] = 1.0 + x[i];
    }
    log_n(u, big_a_.data(), m);
    for (Index i = 0; i < m; ++i) {
      const double log1p_x = big_a_[i] - ((u[i] - 1.0) - x[i]) / u[i];
      big_a_[i] = std::copysign(log1p_x, r[i]);
      tmp[i] = 2.0 * (delta_[i] * big_a_[i] - eta_(i, 2));
    }
    exp_n(tmp, e2s_.data(), m);
    if (!value) return;
    for (Index i = 0; i < m; ++i) {
      const double s = 0.5 * tmp[i];
      const double e_neg = s >= 0.0 ? 1.0 / e2s_[i] : e2s_[i];
      const double q = std::sqrt(1.0 + r[i] * r[i]);
      u[i] = (1.0 + e_neg) / (2.0 * (e_[i] + b) * q);
    }
    log_n(u, log_term_.data(), m);
  }
  // Row i's log((1 + e^{−2|s|})/(2σq)) (after form_transcendentals with `value`).
  double value_log(Index i) const { return log_term_[i]; }
  // Row i's transcendental values (after form_transcendentals).
  ObsTranscendentals transcendentals(Index i) const { return {e_[i], delta_[i], big_a_[i], e2s_[i]}; }

  Index start() const noexcept { return start_; }
  Index rows() const noexcept { return rows_; }
  double y(Index i) const { return problem_.y[start_ + i]; }
  // The four linear predictors of row i of the block, contiguous.
  const double* eta_row(Index i) const { return eta_.data() + i * kShashBlockCount; }
  auto design(int k) const { return problem_.designs[k].middleRows(start_, rows_); }

 private:
  const ShashProblem& problem_;
  const Vector& beta_;
  Index n_;
  std::array<Index, kShashBlockCount> offsets_{};
  Index start_ = 0;
  Index rows_ = 0;
  Eigen::Matrix<double, Eigen::Dynamic, kShashBlockCount, Eigen::RowMajor> eta_;
  Eigen::Matrix<double, Eigen::Dynamic, 4> work_;  // column-major: contiguous scratch arrays
  Vector e_, delta_, big_a_, e2s_, log_term_;
};

}  // namespace quarn::shash
