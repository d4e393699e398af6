/*
 * Turns a fitted model and new covariate rows into linear predictors, then distribution
 * parameters, then quantiles. Each function calls the one before it, and QUARN_TRY passes an error
 * from a lower step straight to the caller. The model is only read, and columns 0 to 3 keep the
 * block order throughout.
 */
#include "gamlss/shash_model.hpp"

#include <cmath>
#include <string>

#include "core/format.hpp"
#include "design/rows.hpp"
#include "fit/normal_quantile.hpp"

namespace quarn {

namespace {

constexpr const char* kBlockNames[kShashBlockCount] = {"mu", "tau", "eps", "phi"};

}  // namespace

Result<Matrix> shash_eta_matrix(const ShashGamFit& model, const Matrix& x) {
  const Index rows = x.rows();
  Matrix eta = Matrix::Zero(rows, kShashBlockCount);
  for (int k = 0; k < kShashBlockCount; ++k) {
    const ShashBlock& block = model.blocks[k];
    if (!block.predictor) {
      QUARN_CHECK(block.beta.size() == 1, "ShashGamFit: an intercept-only block must have one coefficient");
      eta.col(k).setConstant(block.beta[0]);
      continue;
    }
    QUARN_TRY(const Matrix design, predictor_design_rows(*block.predictor, x));
    // The widths are compared before the product, which requires them to agree.
    if (design.cols() != block.beta.size()) {
      return QuarnError::invalid_parameter(std::string("ShashGamFit: the ") + kBlockNames[k] +
                                           " predictor builds " + std::to_string(design.cols()) +
                                           " design columns but the block has " +
                                           std::to_string(block.beta.size()) + " coefficients");
    }
    eta.col(k).noalias() = design * block.beta;
  }
  return eta;
}

Result<ShashParams> shash_predict_params(const ShashGamFit& model, const Matrix& x) {
  QUARN_TRY(const Matrix eta, shash_eta_matrix(model, x));
  const Index rows = eta.rows();
  ShashParams out{Vector(rows), Vector(rows), Vector(rows), Vector(rows)};
  for (Index i = 0; i < rows; ++i) {
    out.mu[i] = eta(i, 0);
    // Apart from rounding, this equals exp(η_τ) + b. For η_τ = -800 the inner exponential
    // underflows to 0 and σ comes out at about b.
    out.sigma[i] = std::exp(std::log(std::exp(eta(i, 1)) + model.b));
    out.eps[i] = eta(i, 2);
    out.delta[i] = std::exp(eta(i, 3));
  }
  return out;
}

Result<Vector> shash_predict_quantile(const ShashGamFit& model, const Matrix& x, double p) {
  // Written as a negated range test so that a NaN p is rejected too.
  if (!(p > 0.0 && p < 1.0)) {
    return QuarnError::invalid_parameter("shash quantile p must be in (0, 1); got " + format_real(p));
  }
  QUARN_TRY(const ShashParams params, shash_predict_params(model, x));
  // This depends on p alone, so it is computed once for all rows.
  const double a = std::asinh(normal_quantile(p));
  const Index rows = params.mu.size();
  Vector q(rows);
  for (Index i = 0; i < rows; ++i) {
    const double delta = params.delta[i];
    // With μ = 3, σ = 2, δ = 1, ε = 1 and p = 0.5, a is 0 and the quantile is 3 + 2·sinh(1), about
    // 5.35.
    q[i] = params.mu[i] + (params.sigma[i] * delta) * std::sinh(params.eps[i] / delta + a / delta);
  }
  return q;
}

}  // namespace quarn
