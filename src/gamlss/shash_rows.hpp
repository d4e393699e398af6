// Row-block traversal of the sinh-arcsinh designs: every pass over the
// observations (value, gradient, Hessian, criterion gradient) walks the rows
// in blocks small enough to stay in cache, with the block's four linear
// predictors formed once per block and no n-length temporaries.
#pragma once

#include <algorithm>
#include <array>

#include "core/fault.hpp"
#include "core/types.hpp"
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
};

}  // namespace quarn::shash
