#include "python/fitted_gam_type.hpp"

#include <new>

namespace quarn::py {
namespace {

std::atomic<PyObject*> g_fitted_gam_type{nullptr};

void fitted_gam_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* object = reinterpret_cast<FittedGamObject*>(self);
  object->value.~optional();
  object->borrow.~atomic();
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their class
}

PyType_Slot g_fitted_gam_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&fitted_gam_dealloc)},
    {0, nullptr},
};

// No Python constructor: instances come only from fits and loaders.
PyType_Spec g_fitted_gam_spec = {
    "quarn._quarn_native.FittedGam",
    static_cast<int>(sizeof(FittedGamObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_fitted_gam_slots,
};

}  // namespace

PyResult<PyObject*> fitted_gam_type() {
  if (PyObject* existing = g_fitted_gam_type.load(std::memory_order_acquire)) return existing;
  PyObject* created = PyType_FromSpec(&g_fitted_gam_spec);
  if (created == nullptr) return PyError::fetch();
  PyObject* expected = nullptr;
  if (!g_fitted_gam_type.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
    Py_DECREF(created);  // another thread built it first
    return expected;
  }
  return created;
}

PyResult<PyRef> wrap_fitted_gam(FittedGamValue value) {
  QPY_TRY(PyObject* type_object, fitted_gam_type());
  auto* type = reinterpret_cast<PyTypeObject*>(type_object);
  PyRef instance = PyRef::steal(type->tp_alloc(type, 0));
  if (!instance) return PyError::fetch();
  auto* object = reinterpret_cast<FittedGamObject*>(instance.get());
  new (&object->borrow) std::atomic<std::int64_t>(0);
  new (&object->value) std::optional<FittedGamValue>(std::move(value));
  return instance;
}

}  // namespace quarn::py
