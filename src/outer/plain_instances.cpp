/*
 * Runs a complete fit for each plain family through one shared template. The public overloads only
 * forward to it, and the family type selects the tolerances, dispersion rule and link at compile
 * time. The design's matrix and penalties move into a problem record that the search, the final
 * fit and the summaries all use. The search yields ρ, a fresh inner fit at that ρ yields the
 * coefficients, and the tail gathers what the assembled result needs.
 */
#include "outer/plain_instances.hpp"

#include <utility>

#include "core/fault.hpp"
#include "core/linalg.hpp"
#include "outer/assemble.hpp"
#include "outer/fellner_schall.hpp"
#include "outer/second_look.hpp"
#include "outer/summaries.hpp"

namespace quarn {

namespace {

// What distinguishes the seven paths besides their family type.
struct PlainPathConstants {
  // Read only when damped Newton runs; resolve_outer_plan returns before using them once
  // Fellner-Schall is selected.
  OuterToleranceDefaults tolerances;
  std::optional<PearsonScaleInput> pearson;  // absent: the scale is known to be 1
  // Only handed on to the result's tail; run_plain_path computes nothing from it.
  LinkKind link;
};

constexpr OuterToleranceDefaults kLooseTolerances{5e-5, 1e-5};
constexpr OuterToleranceDefaults kTightTolerances{5e-7, 1e-7};

PlainPathConstants constants_of(const InverseGaussian&) {
  return {kLooseTolerances, PearsonScaleInput{PearsonVariance::Cube, 1e-300}, LinkKind::Log};
}
PlainPathConstants constants_of(const GammaInverse&) {
  return {kLooseTolerances, PearsonScaleInput{PearsonVariance::Square, 1e-300}, LinkKind::Inverse};
}
// Differs from the GammaInverse constants in the link alone: both use the squared-mean variance
// and the loose tolerances.
PlainPathConstants constants_of(const GammaLog&) {
  return {kLooseTolerances, PearsonScaleInput{PearsonVariance::Square, 1e-300}, LinkKind::Log};
}
PlainPathConstants constants_of(const QuasiPoisson&) {
  return {kTightTolerances, PearsonScaleInput{PearsonVariance::Linear, 1e-300}, LinkKind::Log};
}
PlainPathConstants constants_of(const QuasiBinomial&) {
  return {kTightTolerances, PearsonScaleInput{PearsonVariance::Binomial, 1e-15}, LinkKind::Logit};
}
// With no Pearson input, run_plain_path sets the scale to exactly 1.0 and skips the dispersion
// estimate, so its NaN test cannot fail for these two families.
PlainPathConstants constants_of(const Poisson&) { return {kTightTolerances, std::nullopt, LinkKind::Log}; }
PlainPathConstants constants_of(const Bernoulli&) { return {kTightTolerances, std::nullopt, LinkKind::Logit}; }

// Bounds each coordinate of ρ in the Newton search; the Fellner-Schall call is given no bounds
// from here.
constexpr double kPlainRhoBound = 30.0;

template <class F>
Result<FittedGam> run_plain_path(const F& family, Design design, u64 n, Vector y, std::optional<Vector> prior_weights) {
  const PlainPathConstants constants = constants_of(family);
  const Index rows = static_cast<Index>(n);
  // These checks must come before make_plain_problem, which moves the matrix, penalties, ranks and
  // log-determinants out of design; from then on they are read through problem.
  QUARN_CHECK(design.x.rows() == rows, "plain fit path: n differs from the rows of the design");
  QUARN_CHECK(y.size() == rows, "plain fit path: response length differs from n");
  QUARN_CHECK(!prior_weights || prior_weights->size() == rows, "plain fit path: prior weights length differs from n");
  QUARN_CHECK(design.penalty_ranks.size() == design.penalties.size() &&
                  design.penalty_log_dets.size() == design.penalties.size(),
              "plain fit path: penalty ranks or log-determinants do not match the penalties");

  PirlsProblem<F> problem = make_plain_problem(family, design, std::move(y), std::move(prior_weights));
  // One smoothing parameter per penalty, so m is the length of ρ; a design without penalties gives
  // an empty ρ and an empty set of bounds.
  const Index m = static_cast<Index>(problem.penalties.size());
  const Index p = problem.x.cols();

  // The true says that this path offers Fellner-Schall, so the refusal branch is not reached from
  // here.
  QUARN_TRY(OuterPlan plan, resolve_outer_plan(constants.tolerances, true, family.label()));
  OuterResult search;
  // Stays an empty fit on the Fellner-Schall branch; the Newton branch fills it with a used one
  // whose memory the final fit can reuse.
  InnerFit spare;
  if (plan.fellner_schall) {
    QUARN_TRY(OuterResult fs, fellner_schall(problem));
    search = std::move(fs);
  } else {
    // The policy keeps a reference to problem, not a copy, so problem must stay in place while the
    // search runs, and the counters it raises land in problem.stats.
    PlainPolicy<F> policy(problem, plan.options, uniform_bounds(m, -kPlainRhoBound, kPlainRhoBound));
    QUARN_TRY(OuterResult newton, outer_search(policy, Vector::Zero(m), m));
    search = std::move(newton);
    // Taken after the search, when no further trial needs it, and before the policy goes out of
    // scope with its fits.
    spare = policy.take_spare();
  }

  // Final fit: cold, at the chosen ρ, counted nowhere (on the memory of the
  // search's spare fit, which does not change it).
  const Vector rho = search.x.head(m);
  QUARN_TRY(InnerFit fit, criterion_inner_fit(problem, rho, std::nullopt, &spare));

  FitTail tail;
  // The order matters: the scale needs edf_total and the covariance needs the scale. With 100 rows
  // of positive weight and an edf_total of 12.5, the Pearson sum is divided by 87.5.
  tail.edf_total = compute_edf_total(problem.x, fit.working_weights, fit, problem.local_span.get());
  tail.scale = constants.pearson ? pearson_scale(*constants.pearson, problem.y, problem.prior_weights, fit.mu, n,
                                                 tail.edf_total, problem.null_space_dim)
                                 : 1.0;
  tail.vcov = compute_vcov(fit, tail.scale);
  tail.edf_per_term = compute_edf_per_term(problem.penalties, static_cast<u64>(m), rho, static_cast<u64>(p), fit);
  // An estimated dispersion that cannot be formed (no residual degrees of
  // freedom) leaves the fit unconverged, and so does a final fit whose
  // iterate the solve's jitter holds short of the optimum (fitted means far
  // below one: no search over λ moves it).
  tail.converged = search.converged && fit.converged && !fit.held_by_jitter && !std::isnan(tail.scale);
  tail.smoothing_count = static_cast<u64>(m);
  tail.link = constants.link;
  tail.stats = problem.stats;
  tail.n = n;
  // Moved only now, because the summaries and the convergence verdict above still read both fit
  // and search.
  tail.final_fit = std::move(fit);
  tail.search = std::move(search);
  // The predictor is the part of design that make_plain_problem left behind for this call.
  return assemble_fitted_gam(std::move(design.predictor), std::move(tail));
}

}  // namespace

// Design, response and weights are taken by value and moved along, so a caller that moves them in
// pays for no copy; the family is copied into the problem record.
Result<FittedGam> fit_plain_path(const InverseGaussian& family, Design design, u64 n, Vector y,
                                 std::optional<Vector> prior_weights) {
  return run_plain_path(family, std::move(design), n, std::move(y), std::move(prior_weights));
}
Result<FittedGam> fit_plain_path(const GammaInverse& family, Design design, u64 n, Vector y,
                                 std::optional<Vector> prior_weights) {
  return run_plain_path(family, std::move(design), n, std::move(y), std::move(prior_weights));
}
Result<FittedGam> fit_plain_path(const GammaLog& family, Design design, u64 n, Vector y,
                                 std::optional<Vector> prior_weights) {
  return run_plain_path(family, std::move(design), n, std::move(y), std::move(prior_weights));
}
// Shares the tight tolerances and log link of Poisson, but its scale is estimated, so too few
// residual degrees of freedom leave this fit unconverged.
Result<FittedGam> fit_plain_path(const QuasiPoisson& family, Design design, u64 n, Vector y,
                                 std::optional<Vector> prior_weights) {
  return run_plain_path(family, std::move(design), n, std::move(y), std::move(prior_weights));
}
Result<FittedGam> fit_plain_path(const QuasiBinomial& family, Design design, u64 n, Vector y,
                                 std::optional<Vector> prior_weights) {
  return run_plain_path(family, std::move(design), n, std::move(y), std::move(prior_weights));
}
Result<FittedGam> fit_plain_path(const Poisson& family, Design design, u64 n, Vector y,
                                 std::optional<Vector> prior_weights) {
  return run_plain_path(family, std::move(design), n, std::move(y), std::move(prior_weights));
}
// Same route as the other overloads; the known scale of 1 means the covariance is not widened by
// an estimated dispersion.
Result<FittedGam> fit_plain_path(const Bernoulli& family, Design design, u64 n, Vector y,
                                 std::optional<Vector> prior_weights) {
  return run_plain_path(family, std::move(design), n, std::move(y), std::move(prior_weights));
}

}  // namespace quarn
