// Dense array types shared by the numeric core.
//
// Matrices are row-major doubles (the layout NumPy hands us and hands back);
// vectors are plain column vectors.  Counts and indices that cross the core's
// interfaces are unsigned 64-bit.
#pragma once

#include <Eigen/Core>
#include <cstdint>

namespace quarn {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vector = Eigen::VectorXd;
using Index = Eigen::Index;
using u64 = std::uint64_t;

}  // namespace quarn
