// The fit entries fit and fit_additive: argument
// binding and conversion, one copy of the caller's arrays, the family and
// design names, and the fit itself with the interpreter lock released.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types.hpp"
#include "design/additive.hpp"
#include "design/basis_rows.hpp"
#include "design/single_smooth.hpp"
#include "fit/entries.hpp"
#include "fit/input_checks.hpp"
#include "fit/shape_entries.hpp"
#include "fit/standard_columns.hpp"
#include "python/args.hpp"
#include "python/family_names.hpp"
#include "python/fitted_gam_type.hpp"
#include "python/functions.hpp"
#include "python/interruptible.hpp"
#include "python/numpy_api.hpp"
#include "python/terms.hpp"

namespace quarn::py {
namespace {

PlainFamilyValue plain_family_value(FamilyKind kind) {
  switch (kind) {
    case FamilyKind::Gaussian: return gaussian_identity();
    case FamilyKind::Bernoulli: return bernoulli_logit();
    case FamilyKind::Poisson: return poisson_log();
    case FamilyKind::QuasiPoisson: return quasipoisson_log();
    case FamilyKind::QuasiBinomial: return quasibinomial_logit();
    case FamilyKind::GammaInverse: return gamma_inverse();
    case FamilyKind::GammaLog: return gamma_log();
    case FamilyKind::InverseGaussian: return inverse_gaussian_log();
    default: break;
  }
  internal_fault("plain_family_value: not a plain family");
}

// The owned copies a fit works on.  The caller's arrays are read exactly
// once, here, with the lock held.
struct FitData {
  Matrix x;
  Vector y;
  std::optional<Vector> weights;
};

FitData copy_fit_data(const ArrayArg& x, const ArrayArg& y, const std::optional<ArrayArg>& weights) {
  FitData data;
  data.x = copy_matrix(x);
  data.y = copy_vector(y);
  if (weights) data.weights = copy_vector(*weights);
  return data;
}

// The family's fit entry, bound statically per family value.
Result<FittedGam> run_family_entry_on(const FamilyChoice& family, Design design, u64 n, Vector y,
                                   std::optional<Vector> weights) {
  switch (family.kind) {
    case FamilyKind::NegBin:
      return fit_family(negbin_log(family.theta), std::move(design), n, std::move(y), std::move(weights));
    case FamilyKind::ScaledT:
      return fit_family(tdist_identity(family.nu, family.sigma2.value_or(1.0)), std::move(design), n, std::move(y),
                        std::move(weights), family.sigma2 ? TDistScaleStart::Given : TDistScaleStart::OfData);
    case FamilyKind::Tweedie:
      return fit_family(tweedie_log(family.tweedie_p, family.tweedie_phi, family.estimate_p), std::move(design), n,
                        std::move(y), std::move(weights));
    case FamilyKind::Ocat: {
      // All-zero thresholds ask the entry for data-driven starting cut points;
      // an r whose R − 2 thresholds cannot be allocated is refused, not cast.
      QUARN_TRY(Matrix zeros, allocate_matrix(family.n_categories - 2, 1, "ocat thresholds"));
      zeros.setZero();
      return fit_family(ocat_with_thresholds(zeros.col(0), family.n_categories), std::move(design), n, std::move(y),
                        std::move(weights));
    }
    case FamilyKind::Elf:
      return fit_family(elf_identity(family.tau, family.elf_sigma, family.elf_lambda), std::move(design), n,
                        std::move(y), std::move(weights));
    default:
      return fit_family(plain_family_value(family.kind), std::move(design), n, std::move(y), std::move(weights));
  }
}

// The family's fit entry on the design with its parametric columns in
// standard units, the model moved back to the caller's columns.
Result<FittedGam> run_family_entry(const FamilyChoice& family, Design design, u64 n, Vector y,
                                   std::optional<Vector> weights) {
  return fit_in_standard_columns(std::move(design), [&](Design d) {
    return run_family_entry_on(family, std::move(d), n, std::move(y), std::move(weights));
  });
}

// Runs `build_design` (Matrix&, const BasisRows* -> Result<Design>; it may
// take the matrix over; the second argument, when not null, holds the rows
// and weights that shape the bases) and the family's fit
// entry with the interpreter lock released (Ctrl-C ends it with
// KeyboardInterrupt), then wraps the fitted model.  The copy of x is freed
// as soon as the design is built, before the fit allocates its own work
// arrays.
template <class BuildDesign>
PyResult<PyRef> run_fit(const FamilyChoice& family, FitData data, BuildDesign build_design) {
  const u64 n = static_cast<u64>(data.x.rows());
  QPY_TRY(Result<FittedGam> fitted, without_interpreter_lock_interruptible([&]() -> Result<FittedGam> {
    Result<Design> design = [&]() -> Result<Design> {
      QUARN_TRY(const std::optional<BasisRows> shaping, basis_rows(data.x, data.weights));
      return build_design(data.x, shaping ? &*shaping : nullptr);
    }();
    data.x = Matrix();
    if (!design.ok()) return std::move(design).error();
    return run_family_entry(family, std::move(design).value(), n, std::move(data.y), std::move(data.weights));
  }));
  if (!fitted.ok()) return error_to_python_exception(fitted.error());
  return wrap_fitted_gam(std::move(fitted).value());
}

// ---- fit --------------------------------------------------------------------

enum class SingleDesign { Cr, Re, CrStable };

PyResult<SingleDesign> resolve_design(std::string_view name) {
  if (name == "cr") return SingleDesign::Cr;
  if (name == "re") return SingleDesign::Re;
  if (name == "cr_stable") return SingleDesign::CrStable;
  return PyError::lazy(PyExc_ValueError, "design must be 'cr', 're', or 'cr_stable'; got " + std::string(name));
}

constexpr Signature<15> kFitSignature{
    "fit()",
    {"family_name", "x", "y", "weights", "k", "design", "theta", "nu", "sigma2", "tweedie_p", "tweedie_phi",
     "r", "tau", "elf_sigma", "elf_lambda"},
    3};

PyResult<PyRef> fit_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QPY_TRY(const auto bound, bind_arguments(kFitSignature, args, nargs, kwnames));
  // Every argument is converted, in parameter order, before any other work.
  QPY_TRY(const std::string_view family_name, convert("family_name", bound[0], to_text));
  QPY_TRY(const ArrayArg x, convert("x", bound[1], to_array_2d));
  QPY_TRY(const ArrayArg y, convert("y", bound[2], to_array_1d));
  QPY_TRY(std::optional<ArrayArg> weights, convert_optional("weights", bound[3], to_array_1d));
  QPY_TRY(const u64 k, convert_or("k", bound[4], u64{10}, CountArg{"k", "the basis dimension"}));
  QPY_TRY(const std::string_view design_name, convert_or("design", bound[5], std::string_view("cr"), to_text));
  QPY_TRY(const ShapeArgs shape, convert_shape_args(&bound[6]));

  FitData data = copy_fit_data(x, y, weights);
  weights.reset();  // the weights are not read again
  QPY_TRY(const FamilyChoice family, resolve_family(family_name, shape));
  QPY_TRY(const SingleDesign design, resolve_design(design_name));

  // The Gaussian closed form reads its design in two streams of row blocks,
  // so its design is written on demand instead of stored.
  const bool streamed = family.kind == FamilyKind::Gaussian;
  return run_fit(family, std::move(data), [design, k, streamed](Matrix& x_owned, const BasisRows* shaping) -> Result<Design> {
    switch (design) {
      case SingleDesign::Cr:
        return streamed ? build_streamed_design_cr(std::move(x_owned), k, shaping) : build_design_cr(x_owned, k, shaping);
      case SingleDesign::Re: return streamed ? build_streamed_design_re(std::move(x_owned)) : build_design_re(x_owned);
      case SingleDesign::CrStable:
        return streamed ? build_streamed_design_cr_stable(std::move(x_owned), k, shaping)
                        : build_design_cr_stable(x_owned, k, shaping);
    }
    internal_fault("fit: unknown design kind");
  });
}

// ---- fit_additive -------------------------------------------------------------

// Run on an additive design's sizes before the design decomposes its
// penalties: the working memory of a fit of those sizes with no shape
// parameter (every family's entry asks at least as much of its own check),
// so that a fit refused for its memory is refused before minutes of that
// work rather than after.
Status fit_memory_before_design(const DesignSize& size) {
  // The design is not built yet, so its matrix and penalties count beside
  // the least any family's fit of it allocates (the Gaussian closed form's).
  using LD = long double;
  const LD p = static_cast<LD>(size.cols);
  const LD design_bytes =
      (static_cast<LD>(size.rows) * p + static_cast<LD>(size.penalties) * p * p) * static_cast<LD>(sizeof(double));
  return check_fit_memory(kBeforeDesignCheck, FitWork::GaussianStored,
                          {.n = size.rows, .p = size.cols, .penalties = size.penalties, .unbuilt_bytes = design_bytes});
}

constexpr Signature<14> kFitAdditiveSignature{
    "fit_additive()",
    {"family_name", "x", "y", "terms", "weights", "theta", "nu", "sigma2", "tweedie_p", "tweedie_phi", "r",
     "tau", "elf_sigma", "elf_lambda"},
    4};

PyResult<PyRef> fit_additive_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QPY_TRY(const auto bound, bind_arguments(kFitAdditiveSignature, args, nargs, kwnames));
  QPY_TRY(const std::string_view family_name, convert("family_name", bound[0], to_text));
  QPY_TRY(const ArrayArg x, convert("x", bound[1], to_array_2d));
  QPY_TRY(const ArrayArg y, convert("y", bound[2], to_array_1d));
  QPY_TRY(PyObject* const terms, convert("terms", bound[3], to_list));
  QPY_TRY(std::optional<ArrayArg> weights, convert_optional("weights", bound[4], to_array_1d));
  QPY_TRY(const ShapeArgs shape, convert_shape_args(&bound[5]));

  FitData data = copy_fit_data(x, y, weights);
  weights.reset();
  // A bad term list is reported before a bad family name.
  QPY_TRY(std::vector<TermSpec> specs, build_term_specs(terms));
  QPY_TRY(const FamilyChoice family, resolve_family(family_name, shape));

  return run_fit(family, std::move(data), [&specs](Matrix& x_owned, const BasisRows* shaping) -> Result<Design> {
    return build_additive_design(specs, x_owned, "fit_additive", fit_memory_before_design, shaping);
  });
}

// ---- method records -------------------------------------------------------------

// What the shape and quantile arguments of fit and fit_additive do.
#define QUARN_SHAPE_ARGUMENTS_DOC                                                                 \
  "Shape arguments. `theta` (negbin), `nu` and `sigma2` (tdist) and `tweedie_phi`\n"             \
  "(tweedie) are starting values: the fit estimates theta, nu, sigma^2 and phi itself\n"         \
  "and returns the estimates (in `scale` and `shape_params`), so that for instance\n"            \
  "theta=5 does not fit at theta = 5 but starts the search there. Their defaults are\n"         \
  "theta 2, nu 5, sigma2 the variance of y (1 when that is below 1) and tweedie_phi 1.\n"       \
  "A tdist search from a given nu or sigma2 that ends without converging is followed\n"        \
  "by one from the defaults, and the converged (else the lower) end is returned.\n"            \
  "`tweedie_p` fixes the Tweedie power p in (1, 2); without it p is estimated too,\n"         \
  "starting at 1.5. `r` is the number of ordered categories (ocat; y an integer in\n"           \
  "1..r), `tau` the quantile (elf, default 0.5); `elf_sigma` and `elf_lambda` fix the\n"        \
  "quantile loss's scale sigma and softening width lambda (units of y), chosen from\n"          \
  "the data when omitted or 0. An argument the chosen family does not read is ignored."

// What a random-effect column holds.
#define QUARN_RE_DOC                                                                              \
  "A random effect's column holds group ids: every distinct value is one level with\n"          \
  "its own coefficient, so a continuous column becomes one level per distinct value\n"          \
  "(code the groups as integers)."

// What the prior weights mean, by family.
#define QUARN_WEIGHTS_DOC                                                                         \
  "Prior weights of poisson, binomial, ocat, negbin, tdist and tweedie are frequency\n"         \
  "weights: 2 is the row twice, 0 the row removed. Those of the families that\n"                \
  "estimate a dispersion (gaussian, the quasi families, both gammas, inverse_gaussian)\n"       \
  "are relative: multiplying them all by c leaves the fitted values, edf and intervals\n"       \
  "as they are (scale and lambda move by c, reml_value by (n/2) log c, n the rows of\n"         \
  "positive weight). Binomial data with several trials per row: y is the proportion\n"         \
  "of successes (successes / trials) and `weights` the number of trials. In every\n"          \
  "family the smooths' knots come from the rows of positive weight, and their\n"              \
  "centring counts each row with its weight. The quantile family takes no weights."

PyMethodDef g_fit_def = {
    "fit", fastcall_method<fit_impl>(), METH_FASTCALL | METH_KEYWORDS,
    "fit(family_name, x, y, weights=None, k=10, design=\"cr\", theta=None, nu=None, sigma2=None, "
    "tweedie_p=None, tweedie_phi=None, r=None, tau=None, elf_sigma=None, elf_lambda=None)\n--\n\n"
    "Fit a GAM with one smooth of the first column of `x` and return a FittedGam.\n\n"
    "`x` is a 2-D float64 array (n, d), `y` and the optional prior `weights` 1-D float64\n"
    "arrays of length n; the smoothing parameter is chosen by REML/LAML.\n\n"
    "Family names and the family each selects:\n"
    "  \"gaussian\"                              gaussian_identity\n"
    "  \"bernoulli\", \"binomial\"                 bernoulli_logit\n"
    "  \"poisson\"                               poisson_log\n"
    "  \"quasipoisson\"                          quasipoisson_log\n"
    "  \"quasibinomial\"                         quasibinomial_logit\n"
    "  \"Gamma\"                                 gamma_inverse (inverse link)\n"
    "  \"gamma\"                                 gamma_log (log link)\n"
    "  \"inverse_gaussian\", \"inverse.gaussian\"  inverse_gaussian_log\n"
    "  \"negbin\", \"nb\"                          negbin_log (theta)\n"
    "  \"tdist\", \"scat\"                         tdist_identity (nu, sigma2)\n"
    "  \"tweedie\", \"tw\"                         tweedie_log (tweedie_p, tweedie_phi)\n"
    "  \"ocat\"                                  ocat_identity (r categories)\n"
    "  \"elf\", \"quantile\"                       elf_identity (tau, elf_sigma, elf_lambda)\n\n"
    "Designs: \"cr\" (cubic regression spline with `k` knots, default 10: k - 1 columns\n"
    "after the intercept, the term being centred), \"re\" (random effect; ignores `k`) and\n"
    "\"cr_stable\" (reparameterised cubic regression spline with `k` knots).\n"
    QUARN_RE_DOC "\n\n" QUARN_WEIGHTS_DOC "\n\n" QUARN_SHAPE_ARGUMENTS_DOC};

PyMethodDef g_fit_additive_def = {
    "fit_additive", fastcall_method<fit_additive_impl>(), METH_FASTCALL | METH_KEYWORDS,
    "fit_additive(family_name, x, y, terms, weights=None, theta=None, nu=None, sigma2=None, "
    "tweedie_p=None, tweedie_phi=None, r=None, tau=None, elf_sigma=None, elf_lambda=None)\n--\n\n"
    "Fit an additive GAM with several smooth terms and return a FittedGam.\n\n"
    "`terms` is a list of term tuples (columns, basis name[, basis dimensions]), columns\n"
    "indexing `x`: (col, \"cr\", k), (col, \"cr_stable\", k), (col, \"re\"),\n"
    "(col, \"parametric\") or its alias (col, \"linear\"), ((col_a, col_b), \"te\", (k_a, k_b)),\n"
    "(cols, \"te_multi\", ks), (cols, \"ti\", ks) and (cols, \"tp\", k); the dimensions may\n"
    "be left out.\n"
    "Default dimensions: cr and cr_stable 10 (9 columns); te (10, 10), 99 columns\n"
    "whatever the number of rows; te_multi and ti 5 per column (te_multi 5^m - 1\n"
    "columns, ti 4^m, for m columns); tp 10 per column (20 for two columns, 30 for\n"
    "three), one column per knot. A tensor term's size is the product of its margins':\n"
    "with few rows give smaller dimensions, e.g. ((0, 1), \"te\", (5, 5)).\n"
    QUARN_RE_DOC "\n"
    "Family names are those of `fit`.\n\n" QUARN_WEIGHTS_DOC "\n\n" QUARN_SHAPE_ARGUMENTS_DOC};

}  // namespace

PyMethodDef* fit_method() { return &g_fit_def; }
PyMethodDef* fit_additive_method() { return &g_fit_additive_def; }

}  // namespace quarn::py
