// Module initialisation: PyInit__quarn_native and the module body.
//
// The module is single-phase: it is built once per process and cached, so a
// repeated import (CPython calls PyInit again for a module whose definition
// has no per-module state) returns the very same object.  A second
// interpreter in the process is refused, since the module's classes and
// caches are process-wide.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "python/boundary.hpp"
#include "python/args.hpp"
#include "python/fitted_gam_type.hpp"
#include "python/functions.hpp"
#include "python/shash_type.hpp"

namespace quarn::py {
namespace {

// C API version the module is created against (CPython's PYTHON_API_VERSION).
constexpr int kModuleApiVersion = 1013;

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_quarn_native",
    "",       // empty docstring
    0,        // no per-module state
    nullptr,  // functions are added by the module body
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

std::atomic<std::int64_t> g_main_interpreter{-1};
std::atomic<PyObject*> g_module{nullptr};  // holds one reference for the process
std::mutex g_module_build;

// Appends `name` to the module's __all__ (creating the list on first use) and
// sets the attribute.
PyStatus add_public(PyObject* module, PyObject* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyError::fetch();
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all) return PyError::fetch();
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return PyError::fetch();
  } else if (!PyList_Check(all.get())) {
    return cast_error(all.get(), "list");
  }
  if (PyList_Append(all.get(), name) < 0) {
    PyErr_Clear();
    internal_fault("could not append a name to the module's __all__");
  }
  if (PyObject_SetAttr(module, name, value) < 0) return PyError::fetch();
  return Unit{};
}

PyStatus add_class(PyObject* module, const char* name, PyResult<PyObject*> type) {
  if (!type.ok()) return std::move(type).error();
  PyRef name_object = PyRef::steal(PyUnicode_FromString(name));
  if (!name_object) return PyError::fetch();
  return add_public(module, name_object.get(), type.value());
}

// A built-in function bound to the module, whose __module__ is the module's name.
PyResult<PyRef> make_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return PyError::fetch();
  PyRef function = PyRef::steal(PyCMethod_New(def, module, module_name.get(), nullptr));
  if (!function) return PyError::fetch();
  return function;
}

PyStatus add_function(PyObject* module, PyMethodDef* def) {
  QPY_TRY(PyRef function, make_function(module, def));
  PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return PyError::fetch();
  return add_public(module, name.get(), function.get());
}

PyStatus module_body(PyObject* module) {
  QPY_TRY_STATUS(add_class(module, "FittedGam", fitted_gam_type()));
  QPY_TRY_STATUS(add_class(module, "ShashGamFit", shash_gam_fit_type()));
  for (PyMethodDef* def : {fit_method(), fit_additive_method(), fit_gaulss_method(), fit_shash_method(),
                           set_outer_tuning_override_method(), set_outer_algorithm_method()}) {
    QPY_TRY_STATUS(add_function(module, def));
  }
  return Unit{};
}

PyResult<PyRef> build_module() {
  PyRef module = PyRef::steal(PyModule_Create2(&g_module_def, kModuleApiVersion));
  if (!module) return PyError::fetch();
  if (declare_needs_interpreter_lock(module.get()) < 0) return PyError::fetch();
  QPY_TRY_STATUS(module_body(module.get()));
  return module;
}

PyResult<PyRef> init_module() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return PyError::fetch();
  std::int64_t expected = -1;
  if (!g_main_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    return PyError::lazy(PyExc_ImportError,
                         "quarn._quarn_native does not support sub-interpreters: it was already "
                         "imported by another interpreter of this process");
  }
  if (PyObject* cached = g_module.load(std::memory_order_acquire)) return PyRef::borrow(cached);

  // First import: one thread builds; others wait without the interpreter
  // lock so that the builder can run.
  std::unique_lock<std::mutex> lock(g_module_build, std::defer_lock);
  {
    ReleaseWindow window;
    lock.lock();
  }
  if (PyObject* cached = g_module.load(std::memory_order_acquire)) return PyRef::borrow(cached);
  QPY_TRY(PyRef module, build_module());
  g_module.store(module.clone().release(), std::memory_order_release);
  return module;
}

}  // namespace
}  // namespace quarn::py

PyMODINIT_FUNC PyInit__quarn_native() {
  return quarn::py::call_boundary([] { return quarn::py::init_module(); });
}
