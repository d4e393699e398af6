// Private module attributes that exist for the test suite only.  They are not
// in __all__ and are not part of the package's API.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "python/args.hpp"
#include "python/functions.hpp"
#include "python/numpy_api.hpp"

namespace quarn::py {
namespace {

constexpr Signature<1> kInternalFaultSignature{"_test_internal_fault()", {"kind"}, 0};

// kind None: an internal fault with a fixed text; "foreign": a C++ exception
// that is not one of quarn's own faults; "window": an internal fault inside
// an interpreter-release window, which must be closed before NativePanic is
// raised.
PyResult<PyRef> test_internal_fault_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QPY_TRY(const auto bound, bind_arguments(kInternalFaultSignature, args, nargs, kwnames));
  QPY_TRY(const std::optional<std::string_view> kind, convert_optional("kind", bound[0], to_text));
  if (kind && *kind == "foreign") throw std::runtime_error("foreign exception raised for the test suite");
  if (kind && *kind == "window") {
    without_interpreter_lock([]() -> int {
      QUARN_CHECK(interpreter_holds() == 0, "the release window did not zero the hold count");
      internal_fault("internal fault raised for the test suite inside a release window");
    });
  }
  QUARN_CHECK(interpreter_holds() == 1, "the boundary did not count its interpreter hold");
  internal_fault("internal fault raised for the test suite");
}

constexpr Signature<2> kArrayCopySignature{"_test_array_copy()", {"array", "ndim"}, 2};

// Copies a 1-D or 2-D float64 array through the argument path and hands the
// owned copy back as a new array.
PyResult<PyRef> test_array_copy_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QPY_TRY(const auto bound, bind_arguments(kArrayCopySignature, args, nargs, kwnames));
  QPY_TRY(const u64 ndim, convert("ndim", bound[1], to_unsigned));
  if (ndim == 2) {
    QPY_TRY(const ArrayArg array, convert("array", bound[0], to_array_2d));
    return matrix_to_array(copy_matrix(array));
  }
  if (ndim != 1) return PyError::lazy(PyExc_ValueError, "ndim must be 1 or 2");
  QPY_TRY(const ArrayArg array, convert("array", bound[0], to_array_1d));
  return vector_to_array(copy_vector(array));
}

PyMethodDef g_test_internal_fault_def = {
    "_test_internal_fault", fastcall_method<test_internal_fault_impl>(), METH_FASTCALL | METH_KEYWORDS,
    "_test_internal_fault(kind=None)\n--\n\n"
    "Exists for the test suite: raises an internal fault (NativePanic)."};

PyMethodDef g_test_array_copy_def = {
    "_test_array_copy", fastcall_method<test_array_copy_impl>(), METH_FASTCALL | METH_KEYWORDS,
    "_test_array_copy(array, ndim)\n--\n\n"
    "Exists for the test suite: returns the module's owned copy of a float64 array."};

}  // namespace

PyMethodDef* test_internal_fault_method() { return &g_test_internal_fault_def; }
PyMethodDef* test_array_copy_method() { return &g_test_array_copy_def; }

}  // namespace quarn::py
