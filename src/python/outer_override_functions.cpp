// set_outer_algorithm and set_outer_tuning_override: the per-thread switches
// of the outer smoothing-parameter search.
#include <optional>
#include <string>
#include <string_view>

#include "core/format.hpp"
#include "outer/overrides.hpp"
#include "python/args.hpp"
#include "python/functions.hpp"

namespace quarn::py {
namespace {

// Turns two Python calls into settings kept by the outer search code. Both functions take the same
// path: bind the arguments to the signature, convert the optional value or values, then call the
// core setter and return None. Any failure before the setter returns early, so the setting stays
// as it was. The accessors at the end give out pointers to the static method definitions, which
// must live as long as the function objects made from them.
constexpr Signature<2> kSetOuterTuningOverrideSignature{
    "set_outer_tuning_override()", {"grad_tol", "reml_tol"}, 0};

// A tolerance is a bound on a size: a negative or NaN one would make the
// search's stopping test never (or always) pass whatever the fit, and the
// fit would still report what that test said.
PyStatus check_tolerance(const char* name, const std::optional<double>& value, const char* fallback) {
  // The test is written as >= 0.0 so that NaN, for which every comparison is false, falls through
  // to the error along with negatives. Zero and infinity pass, and an absent value (None) passes
  // without being compared.
  if (!value || *value >= 0.0) return Unit{};
  return PyError::lazy(PyExc_ValueError, std::string(name) + "=" + format_real(*value) +
                                             " is not a tolerance: it must be a number >= 0, or None for the "
                                             "default " + fallback);
}

PyResult<PyRef> set_outer_tuning_override_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
  QPY_TRY(const auto bound, bind_arguments(kSetOuterTuningOverrideSignature, args, nargs, kwnames));
  QPY_TRY(const std::optional<double> grad_tol, convert_optional("grad_tol", bound[0], to_real));
  QPY_TRY(const std::optional<double> reml_tol, convert_optional("reml_tol", bound[1], to_real));
  // Both tolerances are checked before either is stored: with grad_tol=1e-6 and reml_tol=-1 the
  // call raises and the 1e-6 is not kept. The last argument is only text for the message, so it
  // has to be kept in step with the real default and with the docstring below.
  QPY_TRY_STATUS(check_tolerance("grad_tol", grad_tol, "5e-7"));
  QPY_TRY_STATUS(check_tolerance("reml_tol", reml_tol, "1e-7"));
  quarn::set_outer_tuning_override(grad_tol, reml_tol);
  // None is returned as an owned reference, hence borrow, which adds one; steal would take a
  // reference this function does not own.
  return PyRef::borrow(Py_None);
}

constexpr Signature<1> kSetOuterAlgorithmSignature{"set_outer_algorithm()", {"algorithm"}, 0};

PyResult<PyRef> set_outer_algorithm_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QPY_TRY(const auto bound, bind_arguments(kSetOuterAlgorithmSignature, args, nargs, kwnames));
  QPY_TRY(const std::optional<std::string_view> algorithm, convert_optional("algorithm", bound[0], to_text));
  // The name is not tested here: the core setter judges it, and its failed Status becomes the
  // Python exception. None arrives there as an empty optional.
  const Status stored = quarn::set_outer_algorithm_by_name(algorithm);
  if (!stored.ok()) return error_to_python_exception(stored.error());
  return PyRef::borrow(Py_None);
}

PyMethodDef g_set_outer_tuning_override_def = {
    "set_outer_tuning_override", fastcall_method<set_outer_tuning_override_impl>(),
    METH_FASTCALL | METH_KEYWORDS,
    "set_outer_tuning_override(grad_tol=None, reml_tol=None)\n--\n\n"
    "Diagnostic override of the outer Newton search's tolerances for every later fit\n"
    "on the calling thread. A tolerance left out takes its default (grad_tol 5e-7,\n"
    "reml_tol 1e-7); calling with both None clears the override. A tolerance is a\n"
    "number >= 0 (a negative or NaN one is refused with ValueError)."};

PyMethodDef g_set_outer_algorithm_def = {
    "set_outer_algorithm", fastcall_method<set_outer_algorithm_impl>(), METH_FASTCALL | METH_KEYWORDS,
    "set_outer_algorithm(algorithm=None)\n--\n\n"
    "Choose the outer smoothing-parameter algorithm for the later fits on the calling\n"
    "thread: \"REML\" for damped Newton on the REML score, \"fREML\" for Fellner-Schall\n"
    "updates; None clears the choice. Fellner-Schall is offered by the binomial,\n"
    "poisson, quasipoisson, quasibinomial, gamma, Gamma and inverse_gaussian fits; with\n"
    "\"fREML\" chosen, every other fit (gaussian, negbin, scat, tweedie, ocat, elf and\n"
    "fit_gaulss) raises ValueError."};

}  // namespace

PyMethodDef* set_outer_tuning_override_method() { return &g_set_outer_tuning_override_def; }
PyMethodDef* set_outer_algorithm_method() { return &g_set_outer_algorithm_def; }

}  // namespace quarn::py
