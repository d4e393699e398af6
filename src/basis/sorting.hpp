// Sorting of covariate columns for knot placement and random-effect levels.
#pragma once

#include "basis/cr_basis.hpp"

namespace quarn {

// An ascending copy of x, with -0.0 read as +0.0.  Every value must be finite
// (the callers check first); equal values are indistinguishable after the
// sign of zero is dropped, so the order is fully determined.  Radix sort on
// the order-preserving integer image of the doubles for long columns.
Vector sorted_copy(ColumnRef x);

}  // namespace quarn
