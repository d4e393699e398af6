// A sum over the rows of a data set whose rounding does not grow with the
// number of rows.
//
// A plain running sum of n terms of size about 1 carries a rounding error of
// about √n·ulp(n) (7e-8 at n = 1e6, 1.4e-6 at n = 1e7), as large as the
// changes of a deviance that a search over smoothing parameters must still
// see near its optimum.  RowSum adds the terms in increasing order into
// chunks of kChunk terms and adds each finished chunk to a compensated total
// (Neumaier's form of Kahan summation), so the error stays near ulp(total)
// whatever n is, for little more than the work of the plain sum (one
// compensated addition per chunk).
//
// The result depends only on the sequence of terms, not on how a caller splits
// it into calls: a pass over the rows in blocks gives exactly the sum of a
// single loop over all rows.
#pragma once

#include <cmath>

#include "core/types.hpp"

namespace quarn {

class RowSum {
 public:
  static constexpr int kChunk = 16;

  void add(double term) noexcept {
    chunk_ += term;
    if (++count_ == kChunk) flush();
  }

  // The sum of every term added so far.
  double value() const noexcept {
    RowSum copy = *this;
    copy.flush();
    return copy.total_ + copy.compensation_;
  }

 private:
  void flush() noexcept {
    const double t = total_ + chunk_;
    if (!std::isfinite(t)) {
      // An infinite or NaN sum stays what the plain sum would be.
      total_ = t;
      compensation_ = 0.0;
      chunk_ = 0.0;
      count_ = 0;
      return;
    }
    // The low-order part lost by the addition, from whichever operand is larger.
    if (std::abs(total_) >= std::abs(chunk_)) {
      compensation_ += (total_ - t) + chunk_;
    } else {
      compensation_ += (chunk_ - t) + total_;
    }
    total_ = t;
    chunk_ = 0.0;
    count_ = 0;
  }

  double total_ = 0.0;
  double compensation_ = 0.0;
  double chunk_ = 0.0;
  int count_ = 0;
};

}  // namespace quarn
