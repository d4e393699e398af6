// The sinh-arcsinh (shash) location-scale-shape model: its fit input, the
// penalised log-likelihood over the joint coefficient vector with its exact
// gradient and Hessian, and the scaled block penalties.
//
// Four linear predictors ("blocks"), always in this order:
//   0 mu  (location μ, identity link)
//   1 tau (scale σ = exp(η_τ) + b, the `logeb` link with a fixed bound b)
//   2 eps (skewness ε, identity link)
//   3 phi (tail weight δ = exp(η_φ))
// Block k has its own n × p_k design X_k (intercept in column 0) and at most
// one quadratic penalty.  The joint coefficient vector concatenates the
// blocks' coefficients in block order; block k occupies [o_k, o_k + p_k).
//
// The per-observation log-likelihood (shash_kernel.hpp) is
//   l_i = −½ log 2π − log σ + log cosh s − ½ log1p r² − ½ sinh² s − 0.001 η_φ²,
// the last term a fixed ridge that pulls δ towards 1 (part of the likelihood,
// not of the smoothing penalty).  The penalised value is
//   ℓ_p(β) = Σ_i l_i − ½ Σ_k β_kᵀ S_λ,k β_k.
//
// None of these operations validates its inputs beyond the internal
// invariants stated with each; non-finite data or overflowing predictors
// propagate into the values, and the callers' comparisons reject them.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "core/types.hpp"

namespace quarn {

inline constexpr int kShashBlockCount = 4;

// One block's penalty: p_k × p_k, symmetric, unscaled, with its rank.
struct BlockPenalty {
  Matrix matrix;
  u64 rank = 0;
};

// The fit input, built once per fit and read-only afterwards.
struct ShashProblem {
  std::array<Matrix, kShashBlockCount> designs;  // n × p_k each; n is that of designs[0]
  Vector y;                                      // n
  std::array<std::optional<BlockPenalty>, kShashBlockCount> penalties;  // absent: unpenalised block
  double b = 0.01;                               // bound of the tau link
};

// Sizes p_k and offsets o_k of the four blocks, and P = Σ p_k.
std::array<Index, kShashBlockCount> shash_block_sizes(const ShashProblem& problem);
std::array<Index, kShashBlockCount> shash_block_offsets(const ShashProblem& problem);
Index shash_total_size(const ShashProblem& problem);

// Number of blocks whose penalty is present (0 to 4).
u64 count_penalised_blocks(const ShashProblem& problem);

// The block index of each penalised block, in order.
std::vector<int> penalised_blocks(const ShashProblem& problem);

// The scaled penalties S_λ: exp(ρ_j)·S_k for the j-th penalised block, a zero
// p_k × p_k matrix for an unpenalised one.  ρ must have one entry per
// penalised block (internal fault "rho length {} must equal the number of
// penalised blocks {}" otherwise).
using ShashPenalties = std::array<Matrix, kShashBlockCount>;
ShashPenalties assemble_shash_penalty(const ShashProblem& problem, const Vector& rho);

// The n × 4 matrix whose column k is X_k β_k.
Matrix shash_linear_predictors(const std::array<Matrix, kShashBlockCount>& designs, const Vector& beta);

// Σ_k β_kᵀ S_λ,k β_k.
double shash_penalty_quadratic(const ShashPenalties& s_lambda, const Vector& beta);

// ℓ_p(β); one pass over the observations.  β has P entries (internal fault
// otherwise); n = 0 gives −½ Σ β_kᵀ S_λ,k β_k.
double shash_penalized_loglik(const ShashProblem& problem, const ShashPenalties& s_lambda, const Vector& beta);

// The gradient of ℓ_p (P entries) alone: one pass, no Hessian work.
Vector shash_gradient(const ShashProblem& problem, const ShashPenalties& s_lambda, const Vector& beta);

// Gradient and Hessian of ℓ_p itself (negative definite near a maximum; both
// triangles filled), and ℓ_p when `with_value` is set.  One pass over the observations in row blocks: the
// per-observation 4 × 4 weights are formed once and each of the ten distinct
// block pairs is added by one level-3 product per row block.
struct ShashGradHess {
  Vector gradient;     // P
  Matrix hessian;      // P × P
  double value = 0.0;  // ℓ_p, bit for bit what shash_penalized_loglik gives (when asked for)
};
ShashGradHess shash_grad_hess(const ShashProblem& problem, const ShashPenalties& s_lambda, const Vector& beta,
                              bool with_value = false);

}  // namespace quarn
