// The fitted sinh-arcsinh model and its predictions on new covariates.
#pragma once

#include <array>
#include <optional>

#include "core/error.hpp"
#include "core/types.hpp"
#include "design/predictor.hpp"
#include "gamlss/shash_likelihood.hpp"

namespace quarn {

// One fitted block: its stored predictor (absent for an intercept-only
// block) and its coefficients, which multiply the rows that the predictor
// rebuilds (intercept column first); an intercept-only block has p_k = 1.
struct ShashBlock {
  std::optional<Predictor> predictor;
  Vector beta;
};

// Built once by the fit and never changed afterwards.  Invariants:
// blocks[k].beta has block_p[k] entries; a block without predictor has
// p_k = 1; rho has one entry per penalised block, in block order.
struct ShashGamFit {
  std::array<ShashBlock, kShashBlockCount> blocks;  // mu, tau, eps, phi
  Vector rho;
  std::array<u64, kShashBlockCount> block_p{};
  double edf = 0.0;
  double laml = 0.0;
  double b = 0.01;  // σ = exp(η_τ) + b
  bool converged = false;
  bool inner_converged = false;
};

// The m × 4 matrix of linear predictors (η_μ, η_τ, η_ε, η_φ) at the rows of
// x: an intercept-only block fills its column with its coefficient without
// reading x; otherwise the block's design rows times its coefficients.  The
// first block whose rows cannot be built ends the call with that error; a
// stored predictor whose width differs from the block's coefficients is
// InvalidParameter "ShashGamFit: the {block} predictor builds {} design
// columns but the block has {} coefficients".
Result<Matrix> shash_eta_matrix(const ShashGamFit& model, const Matrix& x);

// (μ, σ, ε, δ) at the rows of x: μ = η_μ, σ = exp(log(exp(η_τ) + b)),
// ε = η_ε, δ = exp(η_φ).
struct ShashParams {
  Vector mu;
  Vector sigma;
  Vector eps;
  Vector delta;
};
Result<ShashParams> shash_predict_params(const ShashGamFit& model, const Matrix& x);

// The p-quantile of each row's fitted distribution,
//   μ + σδ·sinh((asinh(z_p) + ε)/δ),  z_p = Φ⁻¹(p).
// Unless 0 < p < 1: InvalidParameter "shash quantile p must be in (0, 1);
// got {p}", tested before any row is built.
Result<Vector> shash_predict_quantile(const ShashGamFit& model, const Matrix& x, double p);

}  // namespace quarn
