// The fit entries fit, fit_additive, fit_gaulss and fit_shash: argument
// binding, conversion and copying of the caller's arrays.
#include <optional>
#include <string>
#include <string_view>

#include "core/types.hpp"
#include "python/args.hpp"
#include "python/functions.hpp"
#include "python/numpy_api.hpp"

namespace quarn::py {
namespace {

// The shape and quantile arguments shared by fit and fit_additive, in the
// order both parameter tables list them.
struct ShapeArgs {
  std::optional<double> theta;
  std::optional<double> nu;
  std::optional<double> sigma2;
  std::optional<double> tweedie_p;
  std::optional<double> tweedie_phi;
  std::optional<u64> r;
  std::optional<double> tau;
  std::optional<double> elf_sigma;
  std::optional<double> elf_lambda;
};

// `bound` points at the nine bound objects theta .. elf_lambda.
PyResult<ShapeArgs> convert_shape_args(PyObject* const* bound) {
  ShapeArgs out;
  QPY_TRY(out.theta, convert_optional("theta", bound[0], to_real));
  QPY_TRY(out.nu, convert_optional("nu", bound[1], to_real));
  QPY_TRY(out.sigma2, convert_optional("sigma2", bound[2], to_real));
  QPY_TRY(out.tweedie_p, convert_optional("tweedie_p", bound[3], to_real));
  QPY_TRY(out.tweedie_phi, convert_optional("tweedie_phi", bound[4], to_real));
  QPY_TRY(out.r, convert_optional("r", bound[5], to_unsigned));
  QPY_TRY(out.tau, convert_optional("tau", bound[6], to_real));
  QPY_TRY(out.elf_sigma, convert_optional("elf_sigma", bound[7], to_real));
  QPY_TRY(out.elf_lambda, convert_optional("elf_lambda", bound[8], to_real));
  return out;
}

PyResult<PyRef> not_implemented(const char* function) {
  return PyError::lazy(PyExc_NotImplementedError, std::string(function) + " is not implemented yet");
}

// ---- fit --------------------------------------------------------------------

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
  QPY_TRY(const std::optional<ArrayArg> weights, convert_optional("weights", bound[3], to_array_1d));
  QPY_TRY(const u64 k, convert_or("k", bound[4], u64{10}, to_unsigned));
  QPY_TRY(const std::string_view design, convert_or("design", bound[5], std::string_view("cr"), to_text));
  QPY_TRY(const ShapeArgs shape, convert_shape_args(&bound[6]));

  const Matrix x_owned = copy_matrix(x);
  const Vector y_owned = copy_vector(y);
  const std::optional<Vector> weights_owned =
      weights ? std::optional<Vector>(copy_vector(*weights)) : std::nullopt;
  (void)family_name;
  (void)k;
  (void)design;
  (void)shape;
  return not_implemented("fit");
}

// ---- fit_additive -------------------------------------------------------------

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
  QPY_TRY(const std::optional<ArrayArg> weights, convert_optional("weights", bound[4], to_array_1d));
  QPY_TRY(const ShapeArgs shape, convert_shape_args(&bound[5]));

  const Matrix x_owned = copy_matrix(x);
  const Vector y_owned = copy_vector(y);
  const std::optional<Vector> weights_owned =
      weights ? std::optional<Vector>(copy_vector(*weights)) : std::nullopt;
  (void)family_name;
  (void)terms;
  (void)shape;
  return not_implemented("fit_additive");
}

// ---- fit_gaulss ---------------------------------------------------------------

constexpr Signature<6> kFitGaulssSignature{
    "fit_gaulss()", {"x", "y", "mu_terms", "sigma_terms", "max_iter", "tol"}, 4};

PyResult<PyRef> fit_gaulss_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QPY_TRY(const auto bound, bind_arguments(kFitGaulssSignature, args, nargs, kwnames));
  QPY_TRY(const ArrayArg x, convert("x", bound[0], to_array_2d));
  QPY_TRY(const ArrayArg y, convert("y", bound[1], to_array_1d));
  QPY_TRY(PyObject* const mu_terms, convert("mu_terms", bound[2], to_list));
  QPY_TRY(PyObject* const sigma_terms, convert("sigma_terms", bound[3], to_list));
  QPY_TRY(const u64 max_iter, convert_or("max_iter", bound[4], u64{50}, to_unsigned));
  QPY_TRY(const double tol, convert_or("tol", bound[5], 1e-6, to_real));

  const Matrix x_owned = copy_matrix(x);
  const Vector y_owned = copy_vector(y);
  (void)mu_terms;
  (void)sigma_terms;
  (void)max_iter;
  (void)tol;
  return not_implemented("fit_gaulss");
}

// ---- fit_shash ----------------------------------------------------------------

constexpr Signature<7> kFitShashSignature{
    "fit_shash()", {"mu_terms", "tau_terms", "eps_terms", "phi_terms", "x", "y", "b"}, 6};

PyResult<PyRef> fit_shash_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QPY_TRY(const auto bound, bind_arguments(kFitShashSignature, args, nargs, kwnames));
  QPY_TRY(PyObject* const mu_terms, convert("mu_terms", bound[0], to_list));
  QPY_TRY(PyObject* const tau_terms, convert("tau_terms", bound[1], to_list));
  QPY_TRY(PyObject* const eps_terms, convert("eps_terms", bound[2], to_list));
  QPY_TRY(PyObject* const phi_terms, convert("phi_terms", bound[3], to_list));
  QPY_TRY(const ArrayArg x, convert("x", bound[4], to_array_2d));
  QPY_TRY(const ArrayArg y, convert("y", bound[5], to_array_1d));
  QPY_TRY(const std::optional<double> b, convert_optional("b", bound[6], to_real));

  const Matrix x_owned = copy_matrix(x);
  const Vector y_owned = copy_vector(y);
  (void)mu_terms;
  (void)tau_terms;
  (void)eps_terms;
  (void)phi_terms;
  (void)b;
  return not_implemented("fit_shash");
}

// ---- method records -------------------------------------------------------------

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
    "Designs: \"cr\" (cubic regression spline with `k` knots), \"re\" (random effect;\n"
    "ignores `k`) and \"cr_stable\" (reparameterised cubic regression spline with `k` knots)."};

PyMethodDef g_fit_additive_def = {
    "fit_additive", fastcall_method<fit_additive_impl>(), METH_FASTCALL | METH_KEYWORDS,
    "fit_additive(family_name, x, y, terms, weights=None, theta=None, nu=None, sigma2=None, "
    "tweedie_p=None, tweedie_phi=None, r=None, tau=None, elf_sigma=None, elf_lambda=None)\n--\n\n"
    "Fit an additive GAM with several smooth terms and return a FittedGam.\n\n"
    "`terms` is a list of term tuples (columns, basis name[, basis dimensions]), columns\n"
    "indexing `x`: (col, \"cr\", k), (col, \"cr_stable\", k), (col, \"re\"),\n"
    "(col, \"parametric\"), ((col_a, col_b), \"te\", (k_a, k_b)), (cols, \"te_multi\", ks),\n"
    "(cols, \"ti\", ks) and (cols, \"tp\", k); the dimensions may be left out.\n"
    "Family names and shape arguments are those of `fit`."};

PyMethodDef g_fit_gaulss_def = {
    "fit_gaulss", fastcall_method<fit_gaulss_impl>(), METH_FASTCALL | METH_KEYWORDS,
    "fit_gaulss(x, y, mu_terms, sigma_terms, max_iter=50, tol=1e-6)\n--\n\n"
    "Fit a Gaussian location-scale (`gaulss`) GAMLSS model with two linear predictors,\n"
    "mu through `mu_terms` and log sigma through `sigma_terms`, jointly by orthogonal\n"
    "alternating Fisher scoring.\n\n"
    "Returns the two block fits (mu and log sigma, each a FittedGam) plus\n"
    "`(n_iters, converged)`; the package's Python wrapper of the same name composes\n"
    "them into quantiles."};

PyMethodDef g_fit_shash_def = {
    "fit_shash", fastcall_method<fit_shash_impl>(), METH_FASTCALL | METH_KEYWORDS,
    "fit_shash(mu_terms, tau_terms, eps_terms, phi_terms, x, y, b=None)\n--\n\n"
    "Fit a sinh-arcsinh (`shash`) GAMLSS model end to end from four predictor term lists\n"
    "(mu, tau, eps, phi), a covariate matrix `x` (n x d) and a response `y`.\n\n"
    "Each term list uses the tuple form of `fit_additive` and is parsed by\n"
    "`build_term_specs`; an empty list is an intercept-only predictor. `b` is the bound\n"
    "of the tau link `logeb` (default 1e-2). Returns a ShashGamFit."};

}  // namespace

PyMethodDef* fit_method() { return &g_fit_def; }
PyMethodDef* fit_additive_method() { return &g_fit_additive_def; }
PyMethodDef* fit_gaulss_method() { return &g_fit_gaulss_def; }
PyMethodDef* fit_shash_method() { return &g_fit_shash_def; }

}  // namespace quarn::py
