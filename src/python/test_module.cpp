// PyInit__quarn_test: the test suite's extension, built from the same sources
// as quarn._quarn_native but never installed.  It holds the private helpers
// of test_hooks.cpp, so the shipped module carries only its documented names.
// At import it adopts the main module's FittedGam class, so that its helpers
// work on models the main module fitted.
#include <utility>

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
  // The fit functions again, as _test_recorded_{name}: this extension's own
  // copies, whose working-memory checks are recorded (test_memory_hooks.cpp).
  install_fit_memory_recorder();
  const std::pair<const char*, PyMethodDef*> methods[] = {
      {nullptr, test_internal_fault_method()},
      {nullptr, test_array_copy_method()},
      {nullptr, test_term_specs_method()},
      {nullptr, test_alter_model_method()},
      {nullptr, test_shash_laml_at_method()},
      {nullptr, test_fit_memory_records_method()},
      {"_test_recorded_fit", fit_method()},
      {"_test_recorded_fit_additive", fit_additive_method()},
      {"_test_recorded_fit_gaulss", fit_gaulss_method()},
      {"_test_recorded_fit_shash", fit_shash_method()},
  };
  for (const auto& [attribute, def] : methods) {
    PyRef function = PyRef::steal(PyCMethod_New(def, module.get(), name.get(), nullptr));
    if (!function || PyObject_SetAttrString(module.get(), attribute ? attribute : def->ml_name, function.get()) < 0) {
      return PyError::fetch();
    }
  }
  return module;
}

}  // namespace
}  // namespace quarn::py

PyMODINIT_FUNC PyInit__quarn_test() {
  return quarn::py::call_boundary([] { return quarn::py::init_test_module(); });
}
