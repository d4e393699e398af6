/*
 * Turns the family name and shape arguments of a Python call into a checked FamilyChoice.
 * convert_shape_args first converts the bound objects by position; resolve_family then looks the
 * name up in a table and fills in and checks the values that family reads. Failures travel back as
 * PyError values through the QPY_TRY macros, so the first failing step decides which error the
 * caller sees.
 */
#include "python/family_names.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "core/format.hpp"
#include "fit/shape_starts.hpp"
#include "python/args.hpp"

namespace quarn::py {
namespace {

PyError value_error(std::string text) { return PyError::lazy(PyExc_ValueError, std::move(text)); }

struct NamedFamily {
  std::string_view name;
  FamilyKind kind;
};

// Several names may share a kind, but "Gamma" and "gamma" select different ones, so the lookup has
// to stay case-sensitive. The list in the unknown-family message is written by hand and leaves out
// aliases such as "nb".
constexpr NamedFamily kFamilyNames[] = {
    {"gaussian", FamilyKind::Gaussian},
    {"bernoulli", FamilyKind::Bernoulli},
    {"binomial", FamilyKind::Bernoulli},
    {"poisson", FamilyKind::Poisson},
    {"quasipoisson", FamilyKind::QuasiPoisson},
    {"quasibinomial", FamilyKind::QuasiBinomial},
    {"Gamma", FamilyKind::GammaInverse},
    {"gamma", FamilyKind::GammaLog},
    {"inverse_gaussian", FamilyKind::InverseGaussian},
    {"inverse.gaussian", FamilyKind::InverseGaussian},
    {"negbin", FamilyKind::NegBin},
    {"nb", FamilyKind::NegBin},
    {"tdist", FamilyKind::ScaledT},
    {"scat", FamilyKind::ScaledT},
    {"tweedie", FamilyKind::Tweedie},
    {"tw", FamilyKind::Tweedie},
    {"ocat", FamilyKind::Ocat},
    {"elf", FamilyKind::Elf},
    {"quantile", FamilyKind::Elf},
};

// A starting value that must be a finite number above `floor`, refused in the
// caller's words: "{family} {name}, {meaning}, must be finite and > {floor};
// got {name}={value}".
PyStatus check_start(std::string_view family, const char* name, const char* meaning, double value,
                     double floor, const char* floor_text) {
  // NaN fails the first comparison and infinity the second. The floor itself is refused: nu = 3
  // with floor 3 is an error. floor_text is not derived from floor, so callers must keep the two
  // in step.
  if (value > floor && std::isfinite(value)) return Unit{};
  return value_error(std::string(family) + " " + name + ", " + meaning + ", must be finite and > " + floor_text +
                     "; got " + name + "=" + format_real(value));
}

// elf_sigma and elf_lambda: 0 (or omitted) lets the fit choose the value from
// the data; otherwise a finite length in the units of y.
PyStatus check_elf_length(const char* name, const char* meaning, double value) {
  // Unlike check_start this admits 0, which stands for a value chosen from the data; negative
  // numbers, NaN and infinity are refused.
  if (value >= 0.0 && std::isfinite(value)) return Unit{};
  return value_error(std::string("elf ") + name + ", " + meaning +
                     " in the units of y, must be finite and > 0, or 0 to choose it from the data; got " + name + "=" +
                     format_real(value));
}

}  // namespace

// Reads bound[0] to bound[8] with no length check, so the caller must pass the address of theta in
// its own table: index 6 for fit, index 5 for fit_additive.
PyResult<ShapeArgs> convert_shape_args(PyObject* const* bound) {
  ShapeArgs out;
  // The macro puts its first argument before an equals sign, so here it assigns to an existing
  // member instead of declaring a variable.
  QPY_TRY(out.theta, convert_optional("theta", bound[0], to_real));
  QPY_TRY(out.nu, convert_optional("nu", bound[1], to_real));
  QPY_TRY(out.sigma2, convert_optional("sigma2", bound[2], to_real));
  QPY_TRY(out.tweedie_p, convert_optional("tweedie_p", bound[3], to_real));
  QPY_TRY(out.tweedie_phi, convert_optional("tweedie_phi", bound[4], to_real));
  QPY_TRY(out.r, convert_optional("r", bound[5], CountArg{"r", "the number of ordered categories"}));
  QPY_TRY(out.tau, convert_optional("tau", bound[6], to_real));
  QPY_TRY(out.elf_sigma, convert_optional("elf_sigma", bound[7], to_real));
  QPY_TRY(out.elf_lambda, convert_optional("elf_lambda", bound[8], to_real));
  return out;
}

PyResult<FamilyChoice> resolve_family(std::string_view name, const ShapeArgs& shape) {
  FamilyChoice choice;
  bool known = false;
  for (const NamedFamily& entry : kFamilyNames) {
    if (entry.name == name) {
      choice.kind = entry.kind;
      known = true;
      break;
    }
  }
  // The flag is needed because a fresh FamilyChoice already says Gaussian, so a failed lookup
  // could not be told from that family.
  if (!known) {
    return value_error("unknown family " + std::string(name) +
                       "; supported: gaussian, bernoulli, poisson, quasipoisson, quasibinomial, gamma, Gamma, "
                       "inverse_gaussian, negbin, tdist, tweedie, ocat, elf");
  }

  // Arguments the chosen family does not use are not looked at: theta = -1 passes with "gaussian"
  // but fails with "negbin".
  switch (choice.kind) {
    case FamilyKind::NegBin:
      choice.theta = shape.theta.value_or(2.0);
      // Zero and negative values get this shorter message. NaN and infinity slip past the
      // comparison and are refused by check_start next.
      if (choice.theta <= 0.0) return value_error("negbin theta must be > 0; got theta=" + format_real(choice.theta));
      QPY_TRY_STATUS(check_start("negbin", "theta", "the starting overdispersion", choice.theta, 0.0, "0"));
      break;
    case FamilyKind::ScaledT:
      choice.nu = shape.nu.value_or(kTDistDefaultNu);
      // Kept optional, without a default, because run_family_entry_on uses its absence to ask for
      // a starting scale taken from the data.
      choice.sigma2 = shape.sigma2;
      // The fit searches log(nu - 3), so the start must lie above 3.
      QPY_TRY_STATUS(check_start("scat", "nu", "the starting degrees of freedom", choice.nu, 3.0, "3"));
      if (choice.sigma2) {
        QPY_TRY_STATUS(check_start("scat", "sigma2", "the starting squared scale", *choice.sigma2, 0.0, "0"));
      }
      break;
    case FamilyKind::Tweedie:
      choice.tweedie_phi = shape.tweedie_phi.value_or(1.0);
      QPY_TRY_STATUS(
          check_start("tweedie", "tweedie_phi", "the starting dispersion", choice.tweedie_phi, 0.0, "0"));
      if (shape.tweedie_p) {
        const double p = *shape.tweedie_p;
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // along with the end points 1 and 2.
        if (!(p > 1.0 && p < 2.0)) {
          return value_error("tweedie fixed p must be in (1, 2); got tweedie_p=" + format_real(p));
        }
        choice.tweedie_p = p;
        choice.estimate_p = false;
      } else {
        choice.tweedie_p = 1.5;
        choice.estimate_p = true;
      }
      break;
    case FamilyKind::Ocat:
      if (!shape.r) return value_error("family='ocat' requires r=K (number of ordered categories, K >= 3)");
      // The fit later allocates n_categories - 2 thresholds in unsigned arithmetic: r = 3 gives
      // one, while r = 1 would wrap round to a huge count.
      if (*shape.r < 3) return value_error("ocat requires r >= 3, got r=" + std::to_string(*shape.r));
      choice.n_categories = *shape.r;
      break;
    case FamilyKind::Elf:
      choice.tau = shape.tau.value_or(0.5);
      if (!(choice.tau > 0.0 && choice.tau < 1.0)) {
        return value_error("elf/quantile tau must be in (0, 1); got tau=" + format_real(choice.tau));
      }
      // An omitted length and an explicit 0 become the same value here, so later code cannot tell
      // them apart.
      choice.elf_sigma = shape.elf_sigma.value_or(0.0);
      choice.elf_lambda = shape.elf_lambda.value_or(0.0);
      QPY_TRY_STATUS(check_elf_length("elf_sigma", "the scale of the quantile loss", choice.elf_sigma));
      QPY_TRY_STATUS(check_elf_length("elf_lambda", "the softening width of the loss", choice.elf_lambda));
      break;
    // The remaining families have no shape values to fill in. A new kind that does have some needs
    // its own case, or its arguments would be ignored without an error.
    default:
      break;
  }
  return choice;
}

}  // namespace quarn::py
