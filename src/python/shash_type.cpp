#include "python/shash_type.hpp"

#include <new>

namespace quarn::py {
namespace {

std::atomic<PyObject*> g_shash_type{nullptr};

constexpr const char* kShashDoc =
    "A fitted sinh-arcsinh (`shash`) GAMLSS model.\n\n"
    "The joint fit over four linear predictors: the location mu, log sigma through the\n"
    "`logeb` link, the skewness eps and the log-kurtosis phi, by a dense block-Newton\n"
    "inner solve under outer REML selection of the smoothing parameters.\n\n"
    "Exposes `predict_eta`, `predict_params` and `predict_quantile`, plus REML diagnostics.\n"
    "This is the joint maximum-likelihood fit, distinct from the two-stage per-residual\n"
    "shash routine of the Python package.";

void shash_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* object = reinterpret_cast<ShashGamFitObject*>(self);
  object->value.~optional();
  object->borrow.~atomic();
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot g_shash_slots[] = {
    {Py_tp_doc, const_cast<char*>(kShashDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&shash_dealloc)},
    {0, nullptr},
};

// No Python constructor: instances come only from fit_shash.
PyType_Spec g_shash_spec = {
    "quarn._quarn_native.ShashGamFit",
    static_cast<int>(sizeof(ShashGamFitObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_shash_slots,
};

}  // namespace

PyResult<PyObject*> shash_gam_fit_type() {
  if (PyObject* existing = g_shash_type.load(std::memory_order_acquire)) return existing;
  PyObject* created = PyType_FromSpec(&g_shash_spec);
  if (created == nullptr) return PyError::fetch();
  PyObject* expected = nullptr;
  if (!g_shash_type.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
    Py_DECREF(created);  // another thread built it first
    return expected;
  }
  return created;
}

PyResult<PyRef> wrap_shash_gam_fit(ShashGamFitValue value) {
  QPY_TRY(PyObject* type_object, shash_gam_fit_type());
  auto* type = reinterpret_cast<PyTypeObject*>(type_object);
  PyRef instance = PyRef::steal(type->tp_alloc(type, 0));
  if (!instance) return PyError::fetch();
  auto* object = reinterpret_cast<ShashGamFitObject*>(instance.get());
  new (&object->borrow) std::atomic<std::int64_t>(0);
  new (&object->value) std::optional<ShashGamFitValue>(std::move(value));
  return instance;
}

}  // namespace quarn::py
