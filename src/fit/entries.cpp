/*
 * Wraps the data checks, the change of units and the error reporting around each family's fit. The
 * overloads for single families lead into checked_fit, which owns the design, response and
 * weights, refuses bad data, rescales them, moves them into a path callable and turns its model
 * back to the caller's units. The Gaussian entry supplies fit_gaussian_path, the other seven
 * supply fit_plain_path through plain_entry, and the variant overload only dispatches to one of
 * these. The order inside checked_fit matters: later checks lean on earlier ones, and nothing may
 * read the data once the path has taken it.
 */
#include "fit/entries.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/fault.hpp"
#include "design/identifiability.hpp"
#include "fit/input_checks.hpp"
#include "fit/units.hpp"
#include "outer/assemble.hpp"
#include "outer/gaussian_instance.hpp"
#include "outer/overrides.hpp"
#include "outer/plain_instances.hpp"
#include "outer/search.hpp"
#include "score/envelope/criterion_family.hpp"

namespace quarn {

namespace {

// Only the argument's type matters, so the rule is settled at compile time; a family without an
// overload here fails to compile instead of running under a default rule.
ResponseRule rule_of(const Gaussian&) { return ResponseRule::Any; }
ResponseRule rule_of(const Bernoulli&) { return ResponseRule::UnitInterval; }
ResponseRule rule_of(const QuasiBinomial&) { return ResponseRule::UnitInterval; }
ResponseRule rule_of(const Poisson&) { return ResponseRule::NonNegative; }
ResponseRule rule_of(const QuasiPoisson&) { return ResponseRule::NonNegative; }
ResponseRule rule_of(const GammaInverse&) { return ResponseRule::Positive; }
ResponseRule rule_of(const GammaLog&) { return ResponseRule::Positive; }
ResponseRule rule_of(const InverseGaussian&) { return ResponseRule::Positive; }

// Whether constant prior weights leave the family's model unchanged (its
// dispersion is estimated); false for a family the plain criterion does not know.
template <class F>
constexpr bool dispersion_estimated() {
  // The requires expression turns a missing scale member into false, where naming it directly
  // would stop the build.
  if constexpr (requires { CriterionFamilyTraits<F>::scale; }) {
    return CriterionFamilyTraits<F>::scale != ScaleRule::Known;
  } else {
    return false;
  }
}

// `path` must accept (Design, Vector, std::optional<Vector>) and return a Result<FittedGam>. It is
// called at most once, and only after every check on the data has passed.
template <class F, class Path>
Result<FittedGam> checked_fit(const F& family, Design design, u64 n, Vector y, std::optional<Vector> prior_weights,
                              Path&& path) {
  QUARN_CHECK(static_cast<u64>(design_row_count(design)) == n, "fit_family: n differs from the rows of the design");
  // Only the Gaussian closed form reads its design in streams of row blocks.
  QUARN_CHECK((!design.streamed || std::is_same_v<F, Gaussian>), "fit_family: this family's fit needs a stored design");
  // Lengths come first because later steps index the weights by the rows of y, as outlying_count
  // does.
  QUARN_TRY_STATUS(check_lengths(n, y, prior_weights));
  // From here on y and the weights are finite, there is at least one row, and some weight is
  // positive if weights were given.
  QUARN_TRY_STATUS(check_values(family.label(), rule_of(family), y, prior_weights));
  // The families of known scale (Poisson, Bernoulli) fit their weights as
  // given; the others' are normalised by their mean (fit/units.hpp).
  if constexpr (!dispersion_estimated<F>()) QUARN_TRY_STATUS(check_prior_weight_size(family.label(), prior_weights));
  // The kind of work picks the memory formula. A streamed Gaussian design is charged for at most
  // 2048 rows at a time: with p = 50 and n = 1,000,000 that is 102,400 doubles, not 50 million.
  const FitWork work = !std::is_same_v<F, Gaussian> ? FitWork::Pirls
                       : design.streamed            ? FitWork::GaussianStreamed
                                                    : FitWork::GaussianStored;
  FitSize size{n, static_cast<u64>(design.x.cols()), design.penalties.size()};
  // Counts pairs of groups from different blocks: blocks of 3, 4 and 5 groups give 3·4 + 7·5 = 47
  // pairs, each charged 128 doubles in the PIRLS estimate.
  if (design.local_span) size.span_pairs = span_group_pairs(*design.local_span);
  QUARN_TRY_STATUS(check_fit_memory(std::string(family.label()) + " fit", work, size));
  // Rows of weight 0 do not count: weights {1, 0, 2, 0} give 2 rows, too few for a null space of
  // dimension 3.
  QUARN_TRY_STATUS(check_rows_cover_null_space(family.label(), design.null_space_dim, y, prior_weights));
  if constexpr (dispersion_estimated<F>()) {
    QUARN_TRY_STATUS(check_re_beside_estimated_scale(design, prior_weights, family.label()));
  }
  // The count families weight each row by its mean: a count far above the
  // rest is refused by name rather than left to fail in the factorisation.
  std::optional<OutlyingCount> top_count;
  if constexpr (std::is_same_v<F, Poisson> || std::is_same_v<F, QuasiPoisson>) {
    // Taken while y is still here and in the caller's units, and kept for the error path below.
    // For counts {1, 3, 2^53} of equal weight the others average 2, so the ratio is 2^52 and the
    // fit is refused at once.
    top_count = outlying_count(y, prior_weights);
    QUARN_TRY_STATUS(check_outlying_count(family.label(), top_count));
  }
  // The fit runs in units where the weights and the response are of unit
  // size (fit/units.hpp); the model is moved back to the caller's units.
  const FitUnits units =
      normalise_units(y, prior_weights, dispersion_estimated<F>(), response_scaling(family), design.null_space_dim);
  const bool fellner_schall = outer_fellner_schall_requested();
  // The design, y and weights are moved from after this call; what later steps need of them is
  // already held in `units` and `top_count`.
  Result<FittedGam> fitted = path(std::move(design), std::move(y), std::move(prior_weights));
  // Only a singular system with a ratio of at least 2^26 is reworded to name the count; other
  // errors pass through, as do all errors of the families that leave top_count empty.
  if (!fitted.ok()) return explain_count_failure(family.label(), top_count, std::move(fitted).error());
  FittedGam model = std::move(fitted).value();
  // The scale and the finiteness of vcov are saved before restore_units changes the model, so that
  // check_restored_scale can compare the state before and after.
  const double fitted_scale = model.scale;
  const bool fitted_vcov_finite = model.vcov.allFinite();
  restore_units(model, units, fellner_schall, kInfeasibleScore);
  QUARN_TRY_STATUS(check_restored_scale(family.label(), units, fitted_scale, fitted_vcov_finite, model));
  // Reached only by a model whose restored scale was accepted.
  settle_convergence(model);
  return model;
}

// The lambda holds `family` and `n` by reference, which is sound because checked_fit calls it
// before returning and does not store it.
template <class F>
Result<FittedGam> plain_entry(const F& family, Design design, u64 n, Vector y, std::optional<Vector> prior_weights) {
  return checked_fit(family, std::move(design), n, std::move(y), std::move(prior_weights),
                     [&](Design d, Vector yy, std::optional<Vector> w) {
                       return fit_plain_path(family, std::move(d), n, std::move(yy), std::move(w));
                     });
}

}  // namespace

// The one entry that accepts a streamed design; its path needs no family value.
Result<FittedGam> fit_family(const Gaussian& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights) {
  return checked_fit(family, std::move(design), n, std::move(y), std::move(prior_weights),
                     [&](Design d, Vector yy, std::optional<Vector> w) {
                       return fit_gaussian_path(std::move(d), n, std::move(yy), std::move(w));
                     });
}
Result<FittedGam> fit_family(const Bernoulli& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights) {
  return plain_entry(family, std::move(design), n, std::move(y), std::move(prior_weights));
}
Result<FittedGam> fit_family(const Poisson& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights) {
  return plain_entry(family, std::move(design), n, std::move(y), std::move(prior_weights));
}
Result<FittedGam> fit_family(const QuasiPoisson& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights) {
  return plain_entry(family, std::move(design), n, std::move(y), std::move(prior_weights));
}
Result<FittedGam> fit_family(const QuasiBinomial& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights) {
  return plain_entry(family, std::move(design), n, std::move(y), std::move(prior_weights));
}
Result<FittedGam> fit_family(const GammaInverse& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights) {
  return plain_entry(family, std::move(design), n, std::move(y), std::move(prior_weights));
}
Result<FittedGam> fit_family(const GammaLog& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights) {
  return plain_entry(family, std::move(design), n, std::move(y), std::move(prior_weights));
}
Result<FittedGam> fit_family(const InverseGaussian& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights) {
  return plain_entry(family, std::move(design), n, std::move(y), std::move(prior_weights));
}

Result<FittedGam> fit_family(const PlainFamilyValue& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights) {
  // std::visit calls the lambda once, so moving the captured arguments inside it is sound. `f` is
  // the concrete family, so overload resolution picks that family's own entry and does not
  // recurse.
  return std::visit(
      [&](const auto& f) { return fit_family(f, std::move(design), n, std::move(y), std::move(prior_weights)); },
      family);
}

}  // namespace quarn
