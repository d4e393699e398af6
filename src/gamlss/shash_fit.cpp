#include "gamlss/shash_fit.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "core/format.hpp"
#include "design/additive.hpp"
#include "design/standard_columns.hpp"
#include "fit/input_checks.hpp"
#include "gamlss/data_checks.hpp"
#include "gamlss/shash_outer.hpp"
#include "gamlss/shash_start.hpp"

namespace quarn {

namespace {

constexpr const char* kBlockNames[kShashBlockCount] = {"mu", "tau", "eps", "phi"};
constexpr double kDefaultRelativeBound = 0.01;

// Centres and scales, in place, every column j ≥ 1 of `design` whose row and
// column of the penalty are zero (design/standard_columns.hpp).  A column in
// years, incomes, units of 1e-8 or far from zero against its spread is then
// the same column as in unit scale, and so are the Hessian of ℓ_p, the shifts
// that repair it and the inner stopping tests, which read coefficients and
// gradients.  The change is affine in the unpenalised coefficients alone, so
// ℓ_p, the penalty and the fitted values are those of the original columns;
// only the coefficients are mapped back.
StandardColumns standardise_unpenalised_columns(Matrix& design, const std::optional<BlockPenalty>& penalty) {
  std::vector<Index> candidates;
  for (Index j = 1; j < design.cols(); ++j) {
    if (penalty && !(penalty->matrix.row(j).array() == 0.0).all()) continue;
    if (penalty && !(penalty->matrix.col(j).array() == 0.0).all()) continue;
    candidates.push_back(j);
  }
  return standardise_columns(design, candidates);
}

Status check_data(const Matrix& x, const Vector& y, std::optional<double> b) {
  const Index n = y.size();
  if (n == 0) return QuarnError::invalid_parameter("fit_shash: empty response");
  if (x.rows() != n) {
    return QuarnError::invalid_parameter("fit_shash: x has " + std::to_string(x.rows()) + " rows but y has " +
                                         std::to_string(n) + " entries");
  }
  QUARN_TRY_STATUS(check_finite_data("fit_shash", x, y));
  if (b && !(std::isfinite(*b) && *b >= 0.0)) {
    return QuarnError::invalid_parameter("fit_shash: b must be finite and \u2265 0; got b=" + format_real(*b));
  }
  return ok_status();
}

}  // namespace

Result<ShashBlockDesign> build_shash_designs(const std::vector<TermSpec>& terms, const Matrix& x,
                                             std::string_view name) {
  ShashBlockDesign out;
  if (terms.empty()) {
    out.x = Matrix::Ones(x.rows(), 1);
    return out;
  }
  QUARN_TRY(Design design, build_additive_design(terms, x, "fit_shash (" + std::string(name) + " terms)"));
  const std::size_t smooths = design.penalties.size();
  if (smooths > 1) {
    // Each predictor carries one smoothing parameter, so its terms may hold
    // one penalty between them.
    return QuarnError::invalid_parameter(
        "fit_shash: " + std::string(name) + "_terms gives the " + std::string(name) + " predictor " +
        std::to_string(smooths) +
        " smoothing penalties; each predictor takes at most one, that is one cr, cr_stable, re or tp term beside "
        "any parametric terms. A te, te_multi or ti term has one penalty per column, so a te term of two columns "
        "counts as two; a tp term smooths several columns with one penalty");
  }
  if (smooths == 1) out.penalty = BlockPenalty{std::move(design.penalties[0]), design.penalty_ranks[0]};
  out.x = std::move(design.x);
  out.predictor = std::move(design.predictor);
  return out;
}

namespace {

// The fit, or with `evaluate_at` the inner solve at those ρ (fit units) alone.
Result<ShashGamFit> shash_model(const ShashTermLists& terms, const Matrix& x, const Vector& y,
                                std::optional<double> b, const ShashFitOptions& search_options,
                                const std::optional<Vector>& evaluate_at) {
  QUARN_TRY_STATUS(check_data(x, y, b));
  const Index n = y.size();

  // Standardised response: every tolerance and start of the search then
  // means the same thing whatever the units of y.
  const bool constant = y.maxCoeff() == y.minCoeff();
  // A constant y is centred on its value exactly (its mean may round away).
  const double centre = constant ? y[0] : y.mean();
  double spread = std::sqrt((y.array() - centre).square().sum() / static_cast<double>(n));
  if (!(spread > 0.0 && std::isfinite(spread))) spread = 1.0;
  double log_spread = std::log(spread);
  const double bound = b ? *b : kDefaultRelativeBound * spread;
  // All of y equal with no floor on σ: the likelihood grows without bound as
  // σ → 0 (every residual is zero), so there is no maximum to find.
  if (constant && bound == 0.0) {
    return QuarnError::invalid_parameter(
        "fit_shash: y is constant, so there is no spread to fit with \u03c3 = exp(\u03b7_\u03c4) + b and b = 0; "
        "give b > 0");
  }
  // All of y equal with a floor b > 0: the likelihood grows as σ falls to b,
  // so b is the only scale the data leave.  The fit runs in units where b is
  // the default share of the unit, whatever b is: in units of 1 a b of
  // 1e-300 drives exp(η_τ) below the smallest double and 1/σ² past the
  // largest, and the fit ends in NaN.  With the default b the unit stays 1.
  if (constant) {
    double unit = bound / kDefaultRelativeBound;
    if (!std::isfinite(unit)) unit = bound;  // a b near the largest double: b itself is the unit
    if (unit > 0.0 && std::isfinite(unit)) {
      spread = unit;
      log_spread = std::log(spread);
    }
  }

  std::array<std::optional<Predictor>, kShashBlockCount> predictors;
  std::array<StandardColumns, kShashBlockCount> standardised;
  ShashProblem problem;
  for (int k = 0; k < kShashBlockCount; ++k) {
    QUARN_TRY(ShashBlockDesign design, build_shash_designs(terms[k], x, kBlockNames[k]));
    standardised[k] = standardise_unpenalised_columns(design.x, design.penalty);
    problem.designs[k] = std::move(design.x);
    problem.penalties[k] = std::move(design.penalty);
    predictors[k] = std::move(design.predictor);
  }
  // The location and scale blocks start from unpenalised least-squares fits
  // (gamlss/shash_start.hpp), singular with more coefficients than rows.
  QUARN_TRY_STATUS(check_block_rows("fit_shash", kBlockNames[0], problem.designs[0].cols(), n));
  QUARN_TRY_STATUS(check_block_rows("fit_shash", kBlockNames[1], problem.designs[1].cols(), n));
  QUARN_TRY_STATUS(check_fit_memory("fit_shash", FitWork::Shash,
                                    {static_cast<u64>(n), static_cast<u64>(shash_total_size(problem)),
                                     count_penalised_blocks(problem)}));
  problem.y = (y.array() - centre) / spread;
  problem.b = bound / spread;

  const auto sizes = shash_block_sizes(problem);
  const auto offsets = shash_block_offsets(problem);
  QUARN_TRY(ShashStart start, shash_initial_coefficients(problem.designs[0], problem.designs[1], sizes[2], sizes[3],
                                                         problem.y));
  Vector beta0 = Vector::Zero(shash_total_size(problem));
  beta0.segment(offsets[0], sizes[0]) = start.beta_mu;
  beta0.segment(offsets[1], sizes[1]) = start.beta_tau;
  beta0.segment(offsets[2], sizes[2]) = start.beta_eps;
  beta0.segment(offsets[3], sizes[3]) = start.beta_phi;
  const Index m = static_cast<Index>(count_penalised_blocks(problem));
  Vector rho0 = Vector::Zero(m);
  ShashFitOptions options = search_options;
  if (evaluate_at) {
    if (evaluate_at->size() != m) {
      return QuarnError::invalid_parameter("shash_laml_at: rho has " + std::to_string(evaluate_at->size()) +
                                           " entries but the model has " + std::to_string(m) +
                                           " penalised blocks");
    }
    rho0 = *evaluate_at;
    if (problem.penalties[0]) rho0[0] += 2.0 * log_spread;
    options.outer_max_iter = 0;
  }

  QUARN_TRY(ShashFitResult result, shash_reml_fit(problem, rho0, beta0, options));

  // Back to the original columns, then to the units of y: μ = s·μ' + ȳ, σ = s·σ' (log σ moves by log s in
  // the tau intercept, the bound is already in y's units), ε and δ unchanged.
  Vector beta = std::move(result.beta);
  // The standardised columns' coefficients are β̃_j = s_j β_j, a Jacobian of
  // Π s_j between the two integrals of the LAML.
  double column_scales = 0.0;
  for (int k = 0; k < kShashBlockCount; ++k) {
    map_back_coefficients(standardised[k], beta.segment(offsets[k], sizes[k]));
    column_scales += log_column_scales(standardised[k]);
  }
  beta.segment(offsets[0], sizes[0]) *= spread;
  beta[offsets[0]] += centre;
  beta[offsets[1]] += log_spread;
  Vector rho = std::move(result.rho);
  double rank_mu = 0.0;
  if (problem.penalties[0]) {
    rho[0] -= 2.0 * log_spread;  // λ S on coefficients scaled by s
    rank_mu = static_cast<double>(problem.penalties[0]->rank);
  }
  // V' + log|Jacobian|: the response density and the mu block's unpenalised
  // directions each contribute a log s.
  const double laml = result.laml - column_scales - static_cast<double>(n) * log_spread +
                      (static_cast<double>(sizes[0]) - rank_mu) * log_spread;

  ShashGamFit fit;
  for (int k = 0; k < kShashBlockCount; ++k) {
    fit.blocks[k] = ShashBlock{std::move(predictors[k]), beta.segment(offsets[k], sizes[k])};
    fit.block_p[k] = static_cast<u64>(sizes[k]);
  }
  fit.rho = std::move(rho);
  fit.edf = result.edf;
  fit.laml = laml;
  fit.b = bound;
  // Evaluated at given ρ, the flag tells whether the solve there is a
  // regular, firm maximum, a point the search could end at.
  fit.converged = evaluate_at ? result.firm : result.converged;
  fit.inner_converged = result.inner_converged;
  return fit;
}

}  // namespace

Result<ShashGamFit> fit_shash_model(const ShashTermLists& terms, const Matrix& x, const Vector& y,
                                    std::optional<double> b, const ShashFitOptions& options) {
  return shash_model(terms, x, y, b, options, std::nullopt);
}

Result<ShashGamFit> shash_laml_at(const ShashTermLists& terms, const Matrix& x, const Vector& y,
                                  std::optional<double> b, const Vector& rho) {
  return shash_model(terms, x, y, b, ShashFitOptions{}, rho);
}

}  // namespace quarn
