// Private module attributes that exist for the test suite only.  They are not
// in __all__ and are not part of the package's API.
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "python/args.hpp"
#include "python/functions.hpp"
#include "python/fitted_gam_type.hpp"
#include "python/numpy_api.hpp"
#include "python/terms.hpp"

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

constexpr Signature<1> kTermSpecsSignature{"_test_term_specs()", {"terms"}, 1};

PyObject* index_tuple(const std::vector<u64>& values) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(values.size()));
  if (tuple == nullptr) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(values[i]);
    if (item == nullptr) {
      Py_DECREF(tuple);
      return nullptr;
    }
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), item);
  }
  return tuple;
}

// One TermSpec as a plain tuple: (variant name, fields in declaration order),
// list fields as tuples.
PyObject* term_spec_tuple(const TermSpec& spec) {
  return std::visit(
      [](const auto& t) -> PyObject* {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, term::Cr>) return Py_BuildValue("(sKK)", "Cr", t.col, t.k);
        if constexpr (std::is_same_v<T, term::CrStable>) return Py_BuildValue("(sKK)", "CrStable", t.col, t.k);
        if constexpr (std::is_same_v<T, term::Re>) return Py_BuildValue("(sK)", "Re", t.col);
        if constexpr (std::is_same_v<T, term::Tensor>) {
          return Py_BuildValue("(sKKKK)", "Tensor", t.col_a, t.col_b, t.k_a, t.k_b);
        }
        if constexpr (std::is_same_v<T, term::TensorMulti> || std::is_same_v<T, term::TensorInteraction>) {
          const char* name = std::is_same_v<T, term::TensorMulti> ? "TensorMulti" : "TensorInteraction";
          return Py_BuildValue("(sNNn)", name, index_tuple(t.cols), index_tuple(t.k),
                               static_cast<Py_ssize_t>(t.bs.size()));
        }
        if constexpr (std::is_same_v<T, term::Tps>) return Py_BuildValue("(sKN)", "Tps", t.k, index_tuple(t.cols));
        if constexpr (std::is_same_v<T, term::Parametric>) return Py_BuildValue("(sK)", "Parametric", t.col);
      },
      spec);
}

// The term specifications that fit_additive would build from `terms`.
PyResult<PyRef> test_term_specs_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QPY_TRY(const auto bound, bind_arguments(kTermSpecsSignature, args, nargs, kwnames));
  QPY_TRY(PyObject* const terms, convert("terms", bound[0], to_list));
  QPY_TRY(const std::vector<TermSpec> specs, build_term_specs(terms));
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return PyError::fetch();
  for (const TermSpec& spec : specs) {
    PyRef item = PyRef::steal(term_spec_tuple(spec));
    if (!item || PyList_Append(out.get(), item.get()) < 0) return PyError::fetch();
  }
  return out;
}

constexpr Signature<2> kAlterModelSignature{"_test_alter_model()", {"model", "change"}, 2};

// Gives a fitted model parts that disagree, as only a hand-made saved model
// could: "drop_beta" removes the last coefficient, "drop_vcov" the last row
// and column of the covariance; "nan_vcov" and "negate_vcov" replace the
// covariance by NaN or by its negative; "zero_beta" sets every coefficient
// to 0, so that shift_intercept(eta) then puts the linear predictor exactly
// at eta in every row; "nan_beta" sets every coefficient to NaN (a linear
// predictor shift_intercept refuses to make).
PyResult<PyRef> test_alter_model_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QPY_TRY(const auto bound, bind_arguments(kAlterModelSignature, args, nargs, kwnames));
  QPY_TRY(const ExclusiveModel model, ExclusiveModel::take(bound[0]));
  QPY_TRY(const std::string_view change, convert("change", bound[1], to_text));
  FittedGam& m = model.get();
  if (change == "drop_beta" && m.beta.size() > 0) {
    m.beta.conservativeResize(m.beta.size() - 1);
  } else if (change == "drop_vcov" && m.vcov.rows() > 0) {
    m.vcov.conservativeResize(m.vcov.rows() - 1, m.vcov.cols() - 1);
  } else if (change == "nan_vcov") {
    m.vcov.setConstant(std::numeric_limits<double>::quiet_NaN());
  } else if (change == "negate_vcov") {
    m.vcov = -m.vcov;
  } else if (change == "zero_beta") {
    m.beta.setZero();
  } else if (change == "nan_beta") {
    m.beta.setConstant(std::numeric_limits<double>::quiet_NaN());
  } else {
    return PyError::lazy(PyExc_ValueError, "unknown change " + std::string(change));
  }
  return PyRef::borrow(Py_None);
}

PyMethodDef g_test_internal_fault_def = {
    "_test_internal_fault", fastcall_method<test_internal_fault_impl>(), METH_FASTCALL | METH_KEYWORDS,
    "_test_internal_fault(kind=None)\n--\n\n"
    "Exists for the test suite: raises an internal fault (NativePanic)."};

PyMethodDef g_test_array_copy_def = {
    "_test_array_copy", fastcall_method<test_array_copy_impl>(), METH_FASTCALL | METH_KEYWORDS,
    "_test_array_copy(array, ndim)\n--\n\n"
    "Exists for the test suite: returns the module's owned copy of a float64 array."};

PyMethodDef g_test_term_specs_def = {
    "_test_term_specs", fastcall_method<test_term_specs_impl>(), METH_FASTCALL | METH_KEYWORDS,
    "_test_term_specs(terms)\n--\n\n"
    "Exists for the test suite: the parsed term specifications of a term list."};

PyMethodDef g_test_alter_model_def = {
    "_test_alter_model", fastcall_method<test_alter_model_impl>(), METH_FASTCALL | METH_KEYWORDS,
    "_test_alter_model(model, change)\n--\n\n"
    "Exists for the test suite: gives a fitted model inconsistent parts."};

}  // namespace

PyMethodDef* test_alter_model_method() { return &g_test_alter_model_def; }
PyMethodDef* test_term_specs_method() { return &g_test_term_specs_def; }
PyMethodDef* test_internal_fault_method() { return &g_test_internal_fault_def; }
PyMethodDef* test_array_copy_method() { return &g_test_array_copy_def; }

}  // namespace quarn::py
