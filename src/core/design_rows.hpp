// A design matrix that is not stored: its rows are written on demand, block
// by block.
//
// A fit that reads its design only in a few streams of row blocks (the
// Gaussian closed form reads it twice) need not hold the n × p matrix: the
// design's builder hands it one of these instead, and every stream writes
// each block of rows into a small buffer just before it is used.
#pragma once

#include <functional>

#include "core/types.hpp"

namespace quarn {

// Receives one block of X·b: rows first … first + count − 1.
using RowProductVisitor = std::function<void(Index first, Index count, const double* values)>;

class DesignRows {
 public:
  virtual ~DesignRows() = default;
  virtual Index rows() const = 0;
  virtual Index cols() const = 0;
  // Writes rows first … first + count − 1 into out (count × cols(), row-major,
  // rows contiguous), bit for bit the rows the stored design holds; a row's
  // values do not depend on the block it is written in.  The caller
  // guarantees 0 ≤ first ≤ first + count ≤ rows() and the room in out.
  virtual void write(Index first, Index count, double* out) const = 0;
  // Visits X·b (b of length cols()) in consecutive blocks of at most `block`
  // rows (block ≥ 1), in order from row 0.  By default each block of rows is
  // written and multiplied (block_product); a design may instead sum the
  // products from its own structure, equal to those up to rounding.
  virtual void products(const Vector& b, Index block, const RowProductVisitor& visit) const;
};

}  // namespace quarn
