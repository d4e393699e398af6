// The GAMLSS entries fit_gaulss and fit_shash: argument binding and
// conversion, one copy of the caller's arrays, the term lists, and the fit
// itself with the interpreter lock released.
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/format.hpp"
#include "core/types.hpp"
#include "gamlss/gaulss.hpp"
#include "gamlss/shash_fit.hpp"
#include "outer/options.hpp"
#include "outer/overrides.hpp"
#include "python/args.hpp"
#include "python/fitted_gam_type.hpp"
#include "python/functions.hpp"
#include "python/interruptible.hpp"
#include "python/numpy_api.hpp"
#include "python/shash_type.hpp"
#include "python/terms.hpp"

namespace quarn::py {
namespace {

// ---- fit_gaulss -------------------------------------------------------------------

// An empty list is named with what its predictor needs.
constexpr const char* kEmptyMuTerms =
    "fit_gaulss: mu_terms must be non-empty: the mean predictor needs at least one term, e.g. [(0, 'cr')]";
constexpr const char* kEmptySigmaTerms =
    "fit_gaulss: sigma_terms must be non-empty: the log-sigma predictor needs at least one term, e.g. [(0, 'cr')]";

constexpr Signature<6> kFitGaulssSignature{
    "fit_gaulss()", {"x", "y", "mu_terms", "sigma_terms", "max_iter", "tol"}, 4};

PyResult<PyRef> fit_gaulss_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QPY_TRY(const auto bound, bind_arguments(kFitGaulssSignature, args, nargs, kwnames));
  QPY_TRY(const ArrayArg x, convert("x", bound[0], to_array_2d));
  QPY_TRY(const ArrayArg y, convert("y", bound[1], to_array_1d));
  QPY_TRY(PyObject* const mu_terms, convert("mu_terms", bound[2], to_list));
  QPY_TRY(PyObject* const sigma_terms, convert("sigma_terms", bound[3], to_list));
  QPY_TRY(const u64 max_iter,
          convert_or("max_iter", bound[4], u64{50}, CountArg{"max_iter", "the largest number of passes"}));
  QPY_TRY(const double tol, convert_or("tol", bound[5], 1e-6, to_real));

  const Matrix x_owned = copy_matrix(x);
  const Vector y_owned = copy_vector(y);
  if (PyList_GET_SIZE(mu_terms) == 0) return PyError::lazy(PyExc_ValueError, kEmptyMuTerms);
  QPY_TRY(const std::vector<TermSpec> mu_specs, build_term_specs(mu_terms, {"fit_gaulss", "mu_terms"}));
  if (PyList_GET_SIZE(sigma_terms) == 0) return PyError::lazy(PyExc_ValueError, kEmptySigmaTerms);
  QPY_TRY(const std::vector<TermSpec> sigma_specs, build_term_specs(sigma_terms, {"fit_gaulss", "sigma_terms"}));
  // The passes stop once every change of eta_sigma is below tol; tol = 0 runs
  // all max_iter passes, and a negative, NaN or infinite tol means nothing.
  if (!(tol >= 0.0 && std::isfinite(tol))) {
    return PyError::lazy(PyExc_ValueError,
                         "fit_gaulss: tol must be finite and >= 0; got tol=" + format_real(tol));
  }
  // Its blocks are Gaussian fits, which refuse Fellner-Schall updates; said
  // here, in the words of this call, rather than from inside the first pass.
  if (outer_fellner_schall_requested()) {
    return PyError::lazy(PyExc_ValueError, fellner_schall_refusal_message("fit_gaulss"));
  }

  // Ctrl-C ends the fit with KeyboardInterrupt.
  QPY_TRY(Result<GaulssFit> fitted, without_interpreter_lock_interruptible([&] {
    return fit_gaulss_model(mu_specs, sigma_specs, x_owned, y_owned, max_iter, tol);
  }));
  // Every error of the fit reaches Python as ValueError with its display text.
  if (!fitted.ok()) return PyError::lazy(PyExc_ValueError, error_to_string(fitted.error()));
  GaulssFit result = std::move(fitted).value();
  QPY_TRY(PyRef mean, wrap_fitted_gam(std::move(result.mean)));
  QPY_TRY(PyRef log_sigma, wrap_fitted_gam(std::move(result.log_sigma)));
  PyRef passes = PyRef::steal(PyLong_FromUnsignedLongLong(result.passes));
  if (!passes) return PyError::fetch();
  PyObject* tuple = PyTuple_Pack(4, mean.get(), log_sigma.get(), passes.get(), result.converged ? Py_True : Py_False);
  if (tuple == nullptr) return PyError::fetch();
  return PyRef::steal(tuple);
}

// ---- fit_shash --------------------------------------------------------------------

constexpr Signature<7> kFitShashSignature{
    "fit_shash()", {"mu_terms", "tau_terms", "eps_terms", "phi_terms", "x", "y", "b"}, 6};
constexpr Signature<8> kShashLamlAtSignature{
    "_test_shash_laml_at()", {"mu_terms", "tau_terms", "eps_terms", "phi_terms", "x", "y", "b", "rho"}, 8};

// The model arguments of fit_shash, bound and converted: the first seven
// entries of `bound`, owned copies of the arrays and the parsed term lists.
struct ShashArguments {
  ShashTermLists terms;
  Matrix x;
  Vector y;
  std::optional<double> b;
};

PyResult<ShashArguments> convert_shash_arguments(PyObject* const* bound) {
  constexpr const char* kNames[kShashBlockCount] = {"mu_terms", "tau_terms", "eps_terms", "phi_terms"};
  std::array<PyObject*, kShashBlockCount> lists{};
  for (int k = 0; k < kShashBlockCount; ++k) {
    QPY_TRY(lists[k], convert(kNames[k], bound[k], to_list));
  }
  QPY_TRY(const ArrayArg x, convert("x", bound[4], to_array_2d));
  QPY_TRY(const ArrayArg y, convert("y", bound[5], to_array_1d));
  ShashArguments out;
  QPY_TRY(out.b, convert_optional("b", bound[6], to_real));
  out.x = copy_matrix(x);
  out.y = copy_vector(y);
  // An empty list is an intercept-only block; others are parsed in block order.
  for (int k = 0; k < kShashBlockCount; ++k) {
    if (PyList_GET_SIZE(lists[k]) == 0) continue;
    QPY_TRY(out.terms[k], build_term_specs(lists[k], {"fit_shash", kNames[k]}));
  }
  return out;
}

PyResult<PyRef> fit_shash_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QPY_TRY(const auto bound, bind_arguments(kFitShashSignature, args, nargs, kwnames));
  QPY_TRY(const ShashArguments a, convert_shash_arguments(bound.data()));
  // Ctrl-C ends the fit with KeyboardInterrupt.
  QPY_TRY(Result<ShashGamFit> fitted,
          without_interpreter_lock_interruptible([&] { return fit_shash_model(a.terms, a.x, a.y, a.b); }));
  if (!fitted.ok()) return error_to_python_exception(fitted.error());
  return wrap_shash_gam_fit(std::move(fitted).value());
}

// The same model evaluated at given ρ (shash_laml_at), for the test suite.
PyResult<PyRef> shash_laml_at_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QPY_TRY(const auto bound, bind_arguments(kShashLamlAtSignature, args, nargs, kwnames));
  QPY_TRY(const ShashArguments a, convert_shash_arguments(bound.data()));
  QPY_TRY(const ArrayArg rho, convert("rho", bound[7], to_array_1d));
  const Vector rho_owned = copy_vector(rho);
  QPY_TRY(Result<ShashGamFit> fitted, without_interpreter_lock_interruptible([&] {
            return shash_laml_at(a.terms, a.x, a.y, a.b, rho_owned);
          }));
  if (!fitted.ok()) return error_to_python_exception(fitted.error());
  return wrap_shash_gam_fit(std::move(fitted).value());
}

// ---- method records -----------------------------------------------------------------

PyMethodDef g_fit_gaulss_def = {
    "fit_gaulss", fastcall_method<fit_gaulss_impl>(), METH_FASTCALL | METH_KEYWORDS,
    "fit_gaulss(x, y, mu_terms, sigma_terms, max_iter=50, tol=1e-6)\n--\n\n"
    "Fit a Gaussian location-scale (`gaulss`) GAMLSS model with two linear predictors,\n"
    "mu through `mu_terms` and log sigma through `sigma_terms`, jointly by orthogonal\n"
    "alternating Fisher scoring.\n\n"
    "Each pass fits the mean block to y with weights exp(-2 eta_sigma), then the\n"
    "log-sigma block to a working response from the squared residuals; the passes stop\n"
    "when eta_sigma changes by less than `tol` at every row, or after `max_iter`\n"
    "passes (`tol` finite and >= 0; 0 runs all `max_iter` passes).\n\n"
    "Returns a tuple (mu_fit, log_sigma_fit, n_iters, converged): the two block fits\n"
    "(each a FittedGam, predicting mu and log sigma on its link scale), the number of\n"
    "passes made and whether the passes and both final fits converged. Quantiles are\n"
    "not composed here: the q-quantile at new rows x is\n"
    "mu_fit.predict(x) + z_q * exp(log_sigma_fit.predict(x)), z_q the standard normal\n"
    "quantile."};

PyMethodDef g_fit_shash_def = {
    "fit_shash", fastcall_method<fit_shash_impl>(), METH_FASTCALL | METH_KEYWORDS,
    "fit_shash(mu_terms, tau_terms, eps_terms, phi_terms, x, y, b=None)\n--\n\n"
    "Fit a sinh-arcsinh (`shash`) GAMLSS model end to end from four predictor term lists\n"
    "(mu, tau, eps, phi), a covariate matrix `x` (n x d) and a response `y`.\n\n"
    "Each term list uses the term tuples of `fit_additive` (column indices refer to\n"
    "columns of `x`), with at most one smooth per list (a `te` term counts as two); an\n"
    "empty list is an intercept-only predictor. `b` is the bound of the tau link\n"
    "`logeb`, sigma = exp(eta_tau) + b, in the units of `y` (default 1e-2 times the\n"
    "standard deviation of `y`).\n"
    "Returns a ShashGamFit (which cannot be saved or pickled)."};

PyMethodDef g_test_shash_laml_at_def = {
    "_test_shash_laml_at", fastcall_method<shash_laml_at_impl>(), METH_FASTCALL | METH_KEYWORDS,
    "_test_shash_laml_at(mu_terms, tau_terms, eps_terms, phi_terms, x, y, b, rho)\n--\n\n"
    "Exists for the test suite: the fit_shash model's inner solve and LAML at given rho."};

}  // namespace

PyMethodDef* test_shash_laml_at_method() { return &g_test_shash_laml_at_def; }
PyMethodDef* fit_gaulss_method() { return &g_fit_gaulss_def; }
PyMethodDef* fit_shash_method() { return &g_fit_shash_def; }

}  // namespace quarn::py
