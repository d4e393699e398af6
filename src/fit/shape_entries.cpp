// The fit entries of the scaled-t, Tweedie, ordered-categorical and quantile
// families (the negative binomial's is in negbin_path.cpp).
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/format.hpp"
#include "core/linalg.hpp"
#include "design/constraints.hpp"
#include "design/identifiability.hpp"
#include "design/null_space_basis.hpp"
#include "fit/initial_rho.hpp"
#include "fit/input_checks.hpp"
#include "fit/quantile_path.hpp"
#include "fit/shape_entries.hpp"
#include "fit/shape_starts.hpp"
#include "outer/assemble.hpp"
#include "outer/overrides.hpp"
#include "outer/shape_instances.hpp"

namespace quarn {
namespace {

void check_design_rows(const Design& design, u64 n) {
  QUARN_CHECK(static_cast<u64>(design.x.rows()) == n, "fit_family: n differs from the rows of the design");
}

// Moves a Tweedie model fitted to y/c back to the units of y: with k = 2 − p̂,
// φ and λ by c^k (ρ and log φ by k·log c), the intercept by log c (log link;
// the coefficients of the other columns and the covariance stay), and the
// criterion by n₊·log c (n₊ the positive responses, each counted with its
// prior weight: the saturated density of each moves by −log c, and the
// criterion counts it aᵢ times; the log-determinant and log φ shifts cancel).
void restore_tweedie_units(FittedGam& model, double c, double p_hat, double positives) {
  const double log_c = std::log(c);
  const double shift = (2.0 - p_hat) * log_c;
  for (Index j = 0; j < model.rho.size(); ++j) {
    model.rho[j] += shift;
    model.lambda[j] = std::exp(model.rho[j]);
  }
  model.scale *= std::exp(shift);
  if (model.shape_params.size() > 0) model.shape_params[0] += shift;
  if (model.beta.size() > 0) model.beta[0] += log_c;
  model.reml_value += positives * log_c;
}

// Moves a scaled-t model fitted to (y − c)/s back to the units of y.  The t
// deviance is free of units when σ moves with y, so β, the covariance and σ²
// move by s and s², and the penalty λ·βᵀSβ keeps its value only with λ
// moving by 1/s² (ρ by −2 log s).  The criterion moves as the Gaussian's
// does: the normalising term of each observation by log s times its prior
// weight (the weights count observations), ½·log|H| by −p·log s and
// −½·log|S_λ|₊ by (p − Mp)·log s, together (Σaᵢ − Mp)·log s.  The location
// c moves the unpenalised intercept alone; residuals, the criterion and the
// covariance keep their values.
void restore_tdist_units(FittedGam& model, double c, double s, double total_weight, u64 null_space_dim) {
  const double log_s = std::log(s);
  model.beta *= s;
  if (model.beta.size() > 0) model.beta[0] += c;
  model.vcov *= s * s;
  model.scale *= s * s;
  if (model.shape_params.size() > 0) model.shape_params[0] += 2.0 * log_s;
  for (Index j = 0; j < model.rho.size(); ++j) {
    model.rho[j] -= 2.0 * log_s;
    model.lambda[j] = std::exp(model.rho[j]);
  }
  model.reml_value += (total_weight - static_cast<double>(null_space_dim)) * log_s;
}

// The scaled-t scale σ² and the covariance of the coefficients move with the
// square of y's units: where the square of y's standard deviation
// (tdist_response_spread, formed without overflow) leaves the double range,
// the model cannot be written in the caller's units: InvalidParameter
// "scat/TDist fit: the squares of y overflow the double range: y's spread is
// {sd}, and the scale σ² and the covariance of the coefficients move with its
// square, beyond the largest double; rescale y (divide it by a power of ten)"
// ({sd} in exponent form, three decimals).  A y with a non-finite value is
// left to check_values.
Status check_tdist_spread(const Vector& y) {
  if (!y.allFinite()) return ok_status();
  const double spread = tdist_response_spread(y);
  if (spread * spread <= std::numeric_limits<double>::max()) return ok_status();
  return QuarnError::invalid_parameter(
      "scat/TDist fit: the squares of y overflow the double range: y's spread is " + format_exp3(spread) +
      ", and the scale σ² and the covariance of the coefficients move with its square, beyond the largest "
      "double; rescale y (divide it by a power of ten)");
}

// The other end of that range: a fit whose scale σ² is a normal double in
// the standardised units (`fitted_scale`) and not once moved to the caller's
// (`restored_scale`, by the square of the standardising unit) has a scale and
// a covariance below the smallest normal double, zero or all but zero: the
// same words with "underflow" and "below the smallest normal double; rescale
// y (multiply it by a power of ten)", as the Gaussian fit refuses it.
Status check_restored_tdist_scale(double spread, double fitted_scale, double restored_scale) {
  if (!std::isnormal(fitted_scale) || std::isnormal(restored_scale)) return ok_status();
  return QuarnError::invalid_parameter(
      "scat/TDist fit: the squares of y underflow the double range: y's spread is " + format_exp3(spread) +
      ", and the scale σ² and the covariance of the coefficients move with its square, below the smallest "
      "normal double; rescale y (multiply it by a power of ten)");
}

}  // namespace

Result<FittedGam> fit_family(const TDist& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights, TDistScaleStart scale_start) {
  check_design_rows(design, n);
  QUARN_TRY_STATUS(check_lengths(n, y, prior_weights));
  QUARN_TRY_STATUS(check_tdist_spread(y));
  const double spread = y.allFinite() ? tdist_response_spread(y) : 0.0;
  const double init_nu = family.nu;
  const bool sigma2_of_data = scale_start == TDistScaleStart::OfData;
  const double init_sigma2 = family.sigma2;
  if (!(init_nu > 3.0 && init_nu != HUGE_VAL)) {
    return QuarnError::invalid_parameter("scat/TDist degrees-of-freedom init_nu must be > 3 (min.df); got init_nu=" +
                                         format_real(init_nu));
  }
  if (!sigma2_of_data && !(init_sigma2 > 0.0 && std::isfinite(init_sigma2))) {
    return QuarnError::invalid_parameter(
        "scat/TDist scale init_sigma2 must be a positive finite scalar; got init_sigma2=" + format_real(init_sigma2));
  }
  QUARN_TRY_STATUS(check_values("scat/TDist", ResponseRule::Any, y, prior_weights));
  QUARN_TRY_STATUS(check_prior_weight_size("scat/TDist", prior_weights));
  QUARN_TRY_STATUS(check_fit_memory("scat/TDist fit", FitWork::ShapeLaml,
                                    {n, static_cast<u64>(design.x.cols()), design.penalties.size(), 2}));
  QUARN_TRY_STATUS(check_rows_cover_null_space("scat/TDist", design.null_space_dim, y, prior_weights));
  QUARN_TRY_STATUS(check_re_beside_estimated_scale(design, prior_weights, "scat/TDist"));

  // Fit y' = (y − c)/s and map the model back: the design's column 0 is the
  // unpenalised intercept, so the model of y' is that of y moved exactly, and
  // the search, its bounds and the inner solves see a response of one size
  // and position whatever the units and the offset of y.
  const TDistResponseUnits units = tdist_response_units(y, prior_weights);
  const double c = units.location;
  const double s = units.scale;
  y.array() -= c;
  y /= s;
  const double total_weight = prior_weights ? prior_weights->sum() : static_cast<double>(y.size());
  const u64 null_space_dim = design.null_space_dim;
  const Index m = static_cast<Index>(design.penalties.size());
  Vector theta0(m + 2);
  theta0.head(m) = initial_rho(y, design.x, design.penalties);
  // ln σ² in the standardised units, without forming s² (which may leave
  // the range where σ²/s² does not).  The search clamps it into its bounds;
  // the family value starts there too.
  theta0[m] = sigma2_of_data ? 0.0 : std::log(init_sigma2) - 2.0 * std::log(s);
  theta0[m + 1] = std::log(init_nu - 3.0);
  const double sigma2_start = std::exp(std::clamp(theta0[m], -50.0, 50.0));
  const double sigma2_shown = sigma2_of_data ? s * s : init_sigma2;
  const bool at_defaults = sigma2_of_data && init_nu == kTDistDefaultNu;
  const std::string start = std::string(at_defaults ? "default start " : "start ") + "nu=" +
                            format_short(init_nu) + ", sigma2=" + format_short(sigma2_shown);
  // A start far from the data can leave the inner fits in a poor optimum of
  // the t likelihood in β (with σ² far below the residuals every row is an
  // outlier that pulls the fit to itself), from which the search cannot
  // move; a search from there that ends without converging is followed by
  // one from the default start.
  std::optional<Vector> fallback;
  if (!at_defaults) {
    fallback = theta0;
    (*fallback)[m] = 0.0;
    (*fallback)[m + 1] = std::log(kTDistDefaultNu - 3.0);
  }
  QUARN_TRY(FittedGam model, fit_tdist_path(std::move(design), n, std::move(y), std::move(prior_weights),
                                            tdist_identity(init_nu, sigma2_start), std::move(theta0), start,
                                            !at_defaults, std::move(fallback)));
  const double fitted_scale = model.scale;
  restore_tdist_units(model, c, s, total_weight, null_space_dim);
  QUARN_TRY_STATUS(check_restored_tdist_scale(spread, fitted_scale, model.scale));
  settle_convergence(model);
  return model;
}

Result<FittedGam> fit_family(const Tweedie& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights) {
  check_design_rows(design, n);
  QUARN_TRY_STATUS(check_lengths(n, y, prior_weights));
  const double init_p = family.p;
  const double init_phi = family.phi;
  if (!(init_p > 1.0 && init_p < 2.0)) {
    return QuarnError::invalid_parameter(
        "Tweedie variance power must be in (1, 2) — strict interior (p=1 → Poisson, p=2 → Gamma — use those "
        "families directly); got init_p=" +
        format_real(init_p));
  }
  if (!(init_phi > 0.0 && std::isfinite(init_phi))) {
    return QuarnError::invalid_parameter("Tweedie dispersion init_phi must be a positive finite scalar; got init_phi=" +
                                         format_real(init_phi));
  }
  QUARN_TRY_STATUS(check_values("Tweedie", ResponseRule::NonNegative, y, prior_weights));
  QUARN_TRY_STATUS(check_some_positive_response("Tweedie", "its dispersion", y, prior_weights));
  QUARN_TRY_STATUS(check_prior_weight_size("Tweedie", prior_weights));
  QUARN_TRY_STATUS(check_fit_memory("Tweedie fit", FitWork::ShapeLaml,
                                    {n, static_cast<u64>(design.x.cols()), design.penalties.size(),
                                     family.profile_p ? 2u : 1u}));
  QUARN_TRY_STATUS(check_rows_cover_null_space("Tweedie", design.null_space_dim, y, prior_weights));
  QUARN_TRY_STATUS(check_re_beside_estimated_scale(design, prior_weights, "Tweedie"));

  // Fit y/c (c the mean response) and map the model back; the start φ moves
  // to those units by the start power.
  const double c = tweedie_response_scale(y);
  const double positives = prior_weights ? (y.array() > 0.0).select(prior_weights->array(), 0.0).sum()
                                         : static_cast<double>((y.array() > 0.0).count());
  if (c != 1.0) y /= c;
  const Index m = static_cast<Index>(design.penalties.size());
  Vector theta0(m + (family.profile_p ? 2 : 1));
  theta0.head(m) = initial_rho(y, design.x, design.penalties);
  theta0[m] = std::log(init_phi) - (2.0 - init_p) * std::log(c);
  if (family.profile_p) theta0[m + 1] = tweedie_p_transform(init_p);
  const bool profile_p = family.profile_p;
  QUARN_TRY(FittedGam model, fit_tweedie_path(std::move(design), n, std::move(y), std::move(prior_weights),
                                              tweedie_log(init_p, init_phi / std::pow(c, 2.0 - init_p), profile_p),
                                              std::move(theta0)));
  if (c != 1.0) {
    const double p_hat =
        profile_p && model.shape_params.size() > 1 ? tweedie_decode_p(model.shape_params[1]) : init_p;
    restore_tweedie_units(model, c, p_hat, positives);
    settle_convergence(model);
  }
  return model;
}

namespace {

// The start of each ρ (initial_rho) with the penalty weighed against the
// columns of its own block of penalties: a column no penalty touches (an
// intercept, a parametric column in whatever units) takes no part.
Vector ocat_start_rho(const Vector& y, const Matrix& x, const std::vector<Matrix>& penalties) {
  Vector rho0(static_cast<Index>(penalties.size()));
  for (const PenaltyBlock& b : penalty_overlap_blocks(penalties, x.cols())) {
    Matrix xb(x.rows(), static_cast<Index>(b.cols.size()));
    for (std::size_t a = 0; a < b.cols.size(); ++a) xb.col(static_cast<Index>(a)) = x.col(b.cols[a]);
    std::vector<Matrix> members;
    for (std::size_t j : b.members) members.push_back(penalties[j]);
    const Vector start = initial_rho(y, xb, members);
    for (std::size_t a = 0; a < b.members.size(); ++a) rho0[static_cast<Index>(b.members[a])] = start[static_cast<Index>(a)];
  }
  return rho0;
}

}  // namespace

Result<FittedGam> fit_family(const Ocat& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights) {
  check_design_rows(design, n);
  QUARN_TRY_STATUS(check_lengths(n, y, prior_weights));
  const u64 r = family.n_cats;
  if (r < 3) {
    return QuarnError::invalid_parameter(
        "Ocat requires n_cats ≥ 3 (≤ 2 levels collapses to Bernoulli — use bernoulli_logit instead); got n_cats=" +
        std::to_string(r));
  }
  QUARN_TRY_STATUS(check_ocat_response(y, r));
  // The category scan has refused non-finite responses; the weights still need checking.
  QUARN_TRY_STATUS(check_values("Ocat", ResponseRule::Any, y, prior_weights));
  QUARN_TRY_STATUS(check_ocat_categories_present(y, prior_weights));
  // The criterion holds per-observation arrays over pairs of the R − 2 cut
  // points: a large r is refused before the first of them is allocated.
  QUARN_TRY_STATUS(check_fit_memory("Ocat fit with r=" + std::to_string(r), FitWork::ShapeLaml,
                                    {n, static_cast<u64>(design.x.cols()), design.penalties.size(), r - 2}));

  bool all_zero = true;
  for (Index i = 0; i < family.thresholds.size(); ++i)
    if (!(family.thresholds[i] == 0.0)) all_zero = false;
  Vector theta = all_zero ? ocat_start_theta(y, r) : family.thresholds;
  if (static_cast<u64>(theta.size()) != r - 2) {
    return QuarnError::invalid_parameter("Ocat init_theta length must equal n_cats - 2 = " + std::to_string(r - 2) +
                                         " (log-gap thresholds between adjacent categories above the first); got " +
                                         std::to_string(theta.size()));
  }

  const Index m = static_cast<Index>(design.penalties.size());
  ShapeAwareProblem<Ocat> problem =
      shape_problem(design, std::move(y), std::move(prior_weights), ocat_with_thresholds(theta, r), 1e-8);
  Vector x0(m + theta.size());
  x0.head(m) = ocat_start_rho(problem.y, problem.x, problem.penalties);
  x0.tail(theta.size()) = theta;
  // The search and the final fit run with the penalties' null space split
  // off (design/null_space_basis.hpp): a smooth that the data make straight
  // needs λ far beyond where the design's own basis holds its linear part.
  QUARN_TRY(NullSpaceBasis basis, null_space_basis(problem.penalties, problem.penalty_ranks, problem.null_space_dim,
                                                   problem.x.cols()));
  const std::vector<Index> lost_rows = to_null_space_basis(basis, problem.x, problem.penalties);

  QUARN_TRY(OuterPlan plan, resolve_outer_plan(OuterToleranceDefaults{5e-7, 1e-7}, false, "ocat"));
  QUARN_TRY(OuterResult search, ocat_outer_newton(plan.options, problem, std::move(x0)));

  const Vector rho = search.x.head(m);
  PirlsProblem<Ocat> last;
  last.penalties = std::move(problem.penalties);
  last.x = std::move(problem.x);
  last.y = std::move(problem.y);
  last.prior_weights = std::move(problem.prior_weights);
  last.family = ocat_with_thresholds(search.x.tail(search.x.size() - m), r);
  last.max_iter = 50;
  last.tol = 1e-9;
  QUARN_TRY(InnerFit fit, ocat_newton_solve(last, rho));

  ShapeTailInputs in{&last.x, &last.penalties, static_cast<u64>(m), 1.0, 1.0, LinkKind::Identity, problem.stats, n,
                     true};
  FittedGam model = assemble_shape_fit(std::move(design.predictor), std::move(search), std::move(fit), in);
  // Back to the design's coefficients; each term's edf counts the
  // coefficients its penalty touches in the design's basis.
  model.beta = basis.to_design(model.beta);
  model.vcov = basis.to_design(model.vcov);
  for (Index j = 0; j < m; ++j) model.edf_per_term[j] += static_cast<double>(lost_rows[static_cast<std::size_t>(j)]);
  settle_convergence(model);
  return model;
}

Result<FittedGam> fit_family(const Elf& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights) {
  check_design_rows(design, n);
  QUARN_TRY_STATUS(check_lengths(n, y, prior_weights));
  return fit_quantile(std::move(design), n, std::move(y), std::move(prior_weights), family.tau, family.sigma,
                      family.lambda);
}

}  // namespace quarn
