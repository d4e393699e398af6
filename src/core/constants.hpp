// Mathematical constants of the likelihoods and criteria, written once.
#pragma once

namespace quarn {

inline constexpr double kTwoPi = 6.283185307179586;      // 2π
inline constexpr double kLog2Pi = 1.8378770664093453;    // log 2π

}  // namespace quarn
