// PyInit__quarn_test: the test suite's extension, built from the same sources
// as quarn._quarn_native but never installed.  It holds the private helpers
// of test_hooks.cpp, so the shipped module carries only its documented names.
// At import it adopts the main module's FittedGam class, so that its helpers
// work on models the main module fitted.
#include "python/boundary.hpp"
#include "python/fitted_gam_type.hpp"
#include "python/functions.hpp"
#include "python/python_api.hpp"

namespace quarn::py {
namespace {

PyModuleDef g_test_module_def = {
    PyModuleDef_HEAD_INIT, "_quarn_test", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyResult<PyRef> init_test_module() {
  PyRef native = PyRef::steal(PyImport_ImportModule("quarn._quarn_native"));
  if (!native) return PyError::fetch();
  PyRef fitted_gam = PyRef::steal(PyObject_GetAttrString(native.get(), "FittedGam"));
  if (!fitted_gam) return PyError::fetch();
  adopt_fitted_gam_type(fitted_gam.get());

  PyRef module = PyRef::steal(PyModule_Create2(&g_test_module_def, 1013));
  if (!module) return PyError::fetch();
  if (declare_needs_interpreter_lock(module.get()) < 0) return PyError::fetch();
  PyRef name = PyRef::steal(PyModule_GetNameObject(module.get()));
  if (!name) return PyError::fetch();
  for (PyMethodDef* def : {test_internal_fault_method(), test_array_copy_method(), test_term_specs_method(),
                           test_alter_model_method()}) {
    PyRef function = PyRef::steal(PyCMethod_New(def, module.get(), name.get(), nullptr));
    if (!function || PyObject_SetAttrString(module.get(), def->ml_name, function.get()) < 0) return PyError::fetch();
  }
  return module;
}

}  // namespace
}  // namespace quarn::py

PyMODINIT_FUNC PyInit__quarn_test() {
  return quarn::py::call_boundary([] { return quarn::py::init_test_module(); });
}
