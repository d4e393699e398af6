#include "outer/shape_instances.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/fault.hpp"
#include "core/linalg.hpp"
#include "outer/assemble.hpp"
#include "outer/search.hpp"

namespace quarn {

ShapeSearchGeometry shape_search_geometry(ShapeSearchPath path, Index m, Index k) {
  constexpr double kRhoCap = 5.0;
  constexpr double kRhoBound = 50.0;
  QUARN_CHECK(m >= 0, "shape_search_geometry: negative number of smoothing parameters");
  // Each path's (cap, bound) per shape entry.
  std::vector<std::pair<double, Bound>> shape;
  switch (path) {
    case ShapeSearchPath::ScaledT:
      QUARN_CHECK(k == 2, "shape_search_geometry: the scaled-t path has two shape entries");
      shape = {{1.0, Bound{-50.0, 50.0}}, {1.0, Bound{-10.0, 10.0}}};
      break;
    case ShapeSearchPath::Tweedie:
      QUARN_CHECK(k == 1, "shape_search_geometry: the fixed-power Tweedie path has one shape entry");
      shape = {{1.0, Bound{-10.0, 10.0}}};
      break;
    case ShapeSearchPath::TweedieProfileP: {
      QUARN_CHECK(k == 2, "shape_search_geometry: the Tweedie path with the power estimated has two shape entries");
      const TweedieTransformRange range = tweedie_p_transform_range();
      shape = {{1.0, Bound{-10.0, 10.0}}, {2.0, Bound{range.lower, range.upper}}};
      break;
    }
    case ShapeSearchPath::Ocat:
      QUARN_CHECK(k >= 1, "shape_search_geometry: the ocat path has at least one cut-point parameter");
      shape.assign(static_cast<std::size_t>(k), {0.5, Bound{-3.0, 3.0}});
      break;
  }
  ShapeSearchGeometry g;
  // Every ρ and the shapes with a limit of the model at their bound (ν → ∞,
  // the power at 1.05 or 1.95) may be held there; the dispersions may not.
  switch (path) {
    case ShapeSearchPath::ScaledT:
      g.holdable.assign(static_cast<std::size_t>(m + k), true);
      g.holdable[static_cast<std::size_t>(m)] = false;  // ln σ²
      break;
    case ShapeSearchPath::Tweedie:
    case ShapeSearchPath::TweedieProfileP:
      g.holdable.assign(static_cast<std::size_t>(m + k), true);
      g.holdable[static_cast<std::size_t>(m)] = false;  // ln φ
      break;
    case ShapeSearchPath::Ocat:
      break;
  }
  g.smoothing = m;
  if (path == ShapeSearchPath::TweedieProfileP) g.power = m + 1;
  g.bounds = uniform_bounds(m, -kRhoBound, kRhoBound);
  g.caps = Vector::Constant(m + k, kRhoCap);
  Index i = m;
  for (const auto& [cap, bound] : shape) {
    g.caps[i++] = cap;
    g.bounds.push_back(bound);
  }
  return g;
}

void hold_pinned_coordinates(const Vector& theta, std::span<const Bound> bounds, const std::vector<bool>& holdable,
                             ScoreGradHess& e) {
  const Index n = theta.size();
  QUARN_CHECK(static_cast<Index>(bounds.size()) == n && static_cast<Index>(holdable.size()) == n &&
                  e.gradient.size() == n && e.hessian.rows() == n && e.hessian.cols() == n,
              "hold_pinned_coordinates: point, bounds, holdable, gradient and Hessian differ in length");
  for (Index i = 0; i < n; ++i) {
    if (!holdable[static_cast<std::size_t>(i)]) continue;
    const Bound& b = bounds[static_cast<std::size_t>(i)];
    const double u = 1e-9 * std::max(std::abs(theta[i]), 1.0);
    const double g = e.gradient[i];
    const bool pinned = (std::abs(b.upper - theta[i]) <= u && g < 0.0) || (std::abs(theta[i] - b.lower) <= u && g > 0.0);
    if (!pinned) continue;
    const double diagonal = e.hessian(i, i);
    e.gradient[i] = 0.0;
    e.hessian.row(i).setZero();
    e.hessian.col(i).setZero();
    e.hessian(i, i) = diagonal;
  }
}

namespace {

// The final fit's problem: the search record's arrays moved over, the family
// at the decoded shape, tolerance 1e-9, cold start.
template <Family F>
PirlsProblem<F> final_problem(ShapeAwareProblem<F>& search_problem, const F& family) {
  PirlsProblem<F> problem;
  problem.penalties = std::move(search_problem.penalties);
  problem.x = std::move(search_problem.x);
  problem.y = std::move(search_problem.y);
  problem.prior_weights = std::move(search_problem.prior_weights);
  problem.family = family;
  problem.max_iter = std::is_same_v<F, TDist> ? TDist::kInnerIterations : 50;
  problem.tol = 1e-9;
  return problem;
}

// The shape entries a model reports: those of the family value its final fit
// used.  The Tweedie decoding floors φ at 1e-6 and clamps p to [1.05, 1.95];
// where the floor or the clamp binds, the searched entry decodes to a value
// that no fit used (a p transform of 3.2 reads as p = 1.9608 while every fit
// and criterion ran at 1.95), so the entry is replaced by that of the value
// used: ln φ, and the end of tweedie_p_transform_range on that side, which
// decodes to exactly the clamped p.  (The search keeps the transform within
// that range, so only a hand-built start could need it.)
// Elsewhere the searched entries stand as they are.
Vector reported_shape(const TDist&, Vector shape) { return shape; }
Vector reported_shape(const Tweedie& used, Vector shape) {
  QUARN_CHECK(shape.size() >= (used.profile_p ? 2 : 1), "reported_shape: the Tweedie shape vector is too short");
  if (!(std::exp(shape[0]) >= 1e-6)) shape[0] = std::log(used.phi);
  if (used.profile_p && used.p_clamped && !std::isnan(shape[1])) {
    const TweedieTransformRange range = tweedie_p_transform_range();
    shape[1] = shape[1] > range.upper ? range.upper : range.lower;
  }
  return shape;
}

double scale_of(const TDist& f) { return f.sigma2; }
double scale_of(const Tweedie& f) { return f.phi; }
// The factor by which H⁻¹ becomes the covariance: the scaled-t weights carry
// 1/σ² already, so H⁻¹ is in the units of y as it stands.
double vcov_scale_of(const TDist&) { return 1.0; }
double vcov_scale_of(const Tweedie& f) { return f.phi; }

// The criterion of a path whose first full evaluation, the one at the start,
// refuses a start where the inner fit does not converge or its working system
// has no factor (weights some 1e20 apart when σ² is that far below the
// residuals): the message names the start (`start`, in the caller's units)
// and what went wrong.
template <Family F>
class StartCheckedCriterion {
 public:
  StartCheckedCriterion(ShapeAwareProblem<F>& problem, std::string start, bool advise_defaults)
      : criterion_(problem), label_(problem.family.label()), start_(std::move(start)),
        advise_defaults_(advise_defaults) {}

  Result<ScoreGradHess> evaluate(const Vector& theta) {
    Result<ScoreGradHess> r = criterion_.evaluate(theta);
    const bool at_start = std::exchange(first_, false);
    if (!at_start || start_.empty() || r.ok()) return r;
    // The inner fit's own error carries no gradient norm (NaN): say what it did.
    std::string what;
    if (r.error().kind() == QuarnError::Kind::NotConverged) {
      what = "no convergence after " + std::to_string(r.error().iters()) + " iterations";
    } else if (r.error().kind() == QuarnError::Kind::SingularSystem) {
      what = "its working system has no Cholesky factor";
    } else {
      return r;
    }
    return QuarnError::invalid_parameter(std::string(label_) + ": the inner fit does not converge at the " + start_ +
                                         " (" + what + ")" +
                                         (advise_defaults_ ? "; start nearer the data, e.g. at the defaults" : ""));
  }
  Result<double> trial_score(const Vector& theta) { return criterion_.trial_score(theta); }
  std::optional<Vector> save_trial_state() { return criterion_.save_trial_state(); }
  void restore_trial_state(const std::optional<Vector>& eta) { criterion_.restore_trial_state(eta); }
  FitStatsSnapshot& stats() { return criterion_.stats(); }
  void begin_probes(const Vector& theta, double score)
    requires requires(ShapeCriterion<F>& c, const Vector& v) { c.begin_probes(v, 0.0); }
  {
    criterion_.begin_probes(theta, score);
  }
  std::optional<ProbeEstimate> estimate_probe(const Vector& theta)
    requires requires(ShapeCriterion<F>& c, const Vector& v) { c.estimate_probe(v); }
  {
    return criterion_.estimate_probe(theta);
  }

 private:
  ShapeCriterion<F> criterion_;
  std::string_view label_;
  std::string start_;
  bool advise_defaults_ = true;
  bool first_ = true;
};

template <Family F, class FinalFit>
Result<FittedGam> run_shape_path(Design design, u64 n, Vector y, std::optional<Vector> prior_weights,
                                 const F& family, Vector theta0, double search_tol, ShapeSearchGeometry geom,
                                 LinkKind link, FinalFit&& final_fit_of, std::string start = {},
                                 bool advise_defaults = true, std::optional<Vector> fallback_theta0 = std::nullopt) {
  const Index m = static_cast<Index>(design.penalties.size());
  QUARN_CHECK(theta0.size() == static_cast<Index>(geom.bounds.size()),
              "shape fit path: the start vector does not have M + k entries");
  QUARN_CHECK(!fallback_theta0 || fallback_theta0->size() == theta0.size(),
              "shape fit path: the fallback start does not have M + k entries");
  ShapeAwareProblem<F> problem = shape_problem(design, std::move(y), std::move(prior_weights), family, search_tol);
  if constexpr (std::is_same_v<F, TDist>) problem.max_iter = TDist::kInnerIterations;
  // The Fellner-Schall refusal names the family as fit names it.
  constexpr const char* kFamilyName = std::is_same_v<F, TDist> ? "scat" : "tweedie";
  QUARN_TRY(OuterPlan plan, resolve_outer_plan(OuterToleranceDefaults{5e-7, 1e-7}, false, kFamilyName));
  // The criterion's kept inner fits and probe screen go with it when the
  // search ends, before the final fit.
  Result<OuterResult> searched = [&] {
    StartCheckedCriterion<F> criterion{problem, std::move(start), advise_defaults};
    return shape_search(criterion, plan.options, geom, std::move(theta0), m);
  }();
  QUARN_TRY(OuterResult search, std::move(searched));
  if (!search.converged && fallback_theta0) {
    // The search from the caller's start ended without converging; the one
    // from the fallback start runs from a cold inner fit, and the better end
    // is kept (a converged end first, then the lower score).
    std::optional<Vector> first_eta = problem.cached_eta.read();
    problem.cached_eta.value.reset();
    Result<OuterResult> again = [&] {
      ShapeCriterion<F> criterion{problem};
      return shape_search(criterion, plan.options, geom, std::move(*fallback_theta0), m);
    }();
    if (again.ok() && (again.value().converged || again.value().score < search.score)) {
      search = std::move(again).value();
    } else if (first_eta) {
      // The final fit starts from the linear predictor of the end kept.
      problem.cached_eta.write(std::move(*first_eta));
    } else {
      problem.cached_eta.value.reset();
    }
  }

  const Vector rho = search.x.head(m);
  const Vector shape = search.x.tail(search.x.size() - m);
  F decoded = family;
  decoded.set_shape_params(shape);
  FitStatsSnapshot stats = problem.stats;
  PirlsProblem<F> last = final_problem(problem, decoded);
  if constexpr (std::is_same_v<F, TDist>) {
    // The t likelihood can have several local optima in β: the final fit
    // starts where the search's last inner fit ended, so that it refines the
    // optimum the criterion was evaluated at instead of looking for one anew
    // (and is not left to the slow Fisher steps of a cold start for its
    // outlying observations).
    std::optional<Vector> search_eta = problem.cached_eta.read();
    if (search_eta && search_eta->size() == last.y.size()) last.eta_start = std::move(search_eta);
  }
  Result<InnerFit> final_fit = final_fit_of(last, rho);
  if (!(final_fit.ok() && final_fit.value().converged) && !last.eta_start) {
    // A cold final fit that fails where the search's warm fits converged
    // starts again from the linear predictor of the search's last fit.
    std::optional<Vector> search_eta = problem.cached_eta.read();
    if (search_eta && search_eta->size() == last.y.size()) {
      last.eta_start = std::move(search_eta);
      Result<InnerFit> warm = final_fit_of(last, rho);
      if (warm.ok() && (warm.value().converged || !final_fit.ok())) final_fit = std::move(warm);
    }
  }
  QUARN_TRY(InnerFit fit, std::move(final_fit));

  const double scale = scale_of(decoded);
  search.x.tail(shape.size()) = reported_shape(decoded, shape);
  ShapeTailInputs in{&last.x, &last.penalties, static_cast<u64>(m), scale, vcov_scale_of(decoded), link, stats, n,
                     true};
  return assemble_shape_fit(std::move(design.predictor), std::move(search), std::move(fit), in);
}

}  // namespace

Result<FittedGam> fit_tdist_path(Design design, u64 n, Vector y, std::optional<Vector> prior_weights,
                                 const TDist& family, Vector theta0, std::string start, bool advise_defaults,
                                 std::optional<Vector> fallback_theta0) {
  const Index m = static_cast<Index>(design.penalties.size());
  ShapeSearchGeometry geom = shape_search_geometry(ShapeSearchPath::ScaledT, m, 2);
  return run_shape_path(std::move(design), n, std::move(y), std::move(prior_weights), family, std::move(theta0), 1e-8,
                        std::move(geom), LinkKind::Identity,
                        [](PirlsProblem<TDist>& problem, const Vector& rho) -> Result<InnerFit> {
                          QUARN_TRY(InnerFit fit,
                                    pirls_fit(problem, assemble_penalty(problem.penalties, rho, problem.x.cols())));
                          // The summaries take the H of the criterion.
                          auto sys = tdist_score_system(problem.x, problem.penalties, rho, problem.y, fit.eta,
                                                           problem.prior_weights, problem.family);
                          if (sys) {
                            fit.factor = std::move(sys->factor);
                            fit.working_weights = std::move(sys->w);
                          }
                          return fit;
                        },
                        std::move(start), advise_defaults, std::move(fallback_theta0));
}

Result<FittedGam> fit_tweedie_path(Design design, u64 n, Vector y, std::optional<Vector> prior_weights,
                                   const Tweedie& family, Vector theta0) {
  const Index m = static_cast<Index>(design.penalties.size());
  ShapeSearchGeometry geom = family.profile_p ? shape_search_geometry(ShapeSearchPath::TweedieProfileP, m, 2)
                                              : shape_search_geometry(ShapeSearchPath::Tweedie, m, 1);
  if (family.profile_p) {
    // The lattice of the responses: their smallest positive value of positive
    // weight (the criterion sees y in these units).
    double spacing = std::numeric_limits<double>::infinity();
    for (Index i = 0; i < y.size(); ++i) {
      const bool counted = !prior_weights || (*prior_weights)[i] > 0.0;
      if (counted && y[i] > 0.0) spacing = std::min(spacing, y[i]);
    }
    // Only responses that are whole multiples of it lie on a lattice; on
    // continuous responses that basin does not exist, and the spike it would
    // be probed at (φ of the smallest response) costs long series to score.
    bool lattice = std::isfinite(spacing);
    for (Index i = 0; lattice && i < y.size(); ++i) {
      const bool counted = !prior_weights || (*prior_weights)[i] > 0.0;
      if (!counted || !(y[i] > 0.0)) continue;
      const double r = y[i] / spacing;
      lattice = std::abs(r - std::round(r)) <= 1e-9 * r;
    }
    if (lattice) geom.lattice_log_dispersion = (2.0 - 1.05) * std::log(spacing);
  }
  return run_shape_path(std::move(design), n, std::move(y), std::move(prior_weights), family, std::move(theta0), 1e-9,
                        std::move(geom), LinkKind::Log,
                        [](PirlsProblem<Tweedie>& problem, const Vector& rho) { return pirls_fit(problem, rho); });
}

Result<OuterResult> ocat_outer_newton(const OuterOptions& options, ShapeAwareProblem<Ocat>& problem, Vector x0) {
  const Index m = static_cast<Index>(problem.penalties.size());
  const u64 r = problem.family.n_cats;
  QUARN_CHECK(r >= 3, "ocat_outer_newton: fewer than 3 categories");
  const Index k = static_cast<Index>(r - 2);
  QUARN_CHECK(x0.size() == m + k, "ocat_outer_newton: the start vector does not have M + R - 2 entries");
  ShapeCriterion<Ocat> criterion{problem};
  return shape_search(criterion, options, shape_search_geometry(ShapeSearchPath::Ocat, m, k), std::move(x0), m);
}

}  // namespace quarn
