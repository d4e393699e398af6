// The Python class ShashGamFit: getters, predictions and the class object.
#include "python/shash_type.hpp"

#include <new>
#include <string>
#include <utility>

#include "python/args.hpp"
#include "python/numpy_api.hpp"

namespace quarn::py {
namespace {

// Wraps a fitted model in a Python object and answers attribute reads and predictions from it.
// wrap_shash_gam_fit gets the class from shash_gam_fit_type, which caches it in this pointer, then
// constructs the model and the borrow counter inside the new instance. Getters and predict methods
// reach the model through SharedShash, which checks the receiver and counts a borrow until the
// guard dies, and they return newly made Python objects or new references. shash_dealloc ends the
// members' lives by hand, because CPython frees only the raw memory.
std::atomic<PyObject*> g_shash_type{nullptr};

constexpr const char* kShashDoc =
    "A fitted sinh-arcsinh (`shash`) GAMLSS model.\n\n"
    "The joint fit over four linear predictors: the location mu, log sigma through the\n"
    "`logeb` link, the skewness eps and the log-kurtosis phi, by a dense block-Newton\n"
    "inner solve under outer REML selection of the smoothing parameters.\n\n"
    "Made by `fit_shash` only. Exposes `predict_eta`, `predict_params` and\n"
    "`predict_quantile`, and the fit's `rho`, `block_p`, `edf`, `laml`, `b`,\n"
    "`converged` and `inner_converged`. All four predictors are fitted together, by\n"
    "penalised maximum likelihood of the one joint model, not one after another.\n\n"
    "A ShashGamFit lives only in the process that made it: it cannot be saved,\n"
    "pickled or copied (pickle.dumps, copy.copy and copy.deepcopy raise TypeError).";

// A shared borrow of an instance's model, released when the guard dies.
class SharedShash {
 public:
  // Checks the receiver's type before casting, since the cast is valid only for an object with the
  // ShashGamFitObject layout; anything else gets a cast error. On success the counter has been
  // raised by exactly one, and the returned guard owes the matching decrement.
  static PyResult<SharedShash> take(PyObject* self) {
    QPY_TRY(PyObject* type, shash_gam_fit_type());
    QUARN_CHECK(self != nullptr, "ShashGamFit item called without a receiver");
    if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type))) return cast_error(self, "ShashGamFit");
    auto* object = reinterpret_cast<ShashGamFitObject*>(self);
    QUARN_CHECK(object->value.has_value(), "ShashGamFit instance without a model");
    std::int64_t current = object->borrow.load(std::memory_order_acquire);
    for (;;) {
      if (current == -1) return PyError::lazy(PyExc_RuntimeError, "Already mutably borrowed");
      // A failed exchange reloads `current`, so the loop tests for -1 again before each new try.
      // If two threads both read 0, one stores 1, the other fails, sees 1 and stores 2. A plain
      // increment would not do, as it could turn an exclusive -1 into 0.
      if (object->borrow.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) break;
    }
    return SharedShash(object);
  }
  // Empties the source so that only the final guard lowers the counter; otherwise moving the guard
  // out of take would release the same borrow twice.
  SharedShash(SharedShash&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  SharedShash& operator=(SharedShash&&) = delete;
  SharedShash(const SharedShash&) = delete;
  ~SharedShash() {
    if (object_ != nullptr) object_->borrow.fetch_sub(1, std::memory_order_acq_rel);
  }
  const ShashGamFit& get() const noexcept { return *object_->value; }

 private:
  explicit SharedShash(ShashGamFitObject* object) noexcept : object_(object) {}
  // A plain pointer, not a strong reference: the guard must not outlive the call during which the
  // caller keeps the instance alive. Null marks a guard that was moved from.
  ShashGamFitObject* object_;
};

// Takes over the result of a C API call that returns a new reference. Null means that the call
// failed with an exception set, which is fetched into the PyError.
PyResult<PyRef> new_object(PyObject* object) {
  if (object == nullptr) return PyError::fetch();
  return PyRef::steal(object);
}

// ---- getters ----------------------------------------------------------------------

PyResult<PyRef> shash_rho(PyObject* self) {
  QPY_TRY(const SharedShash model, SharedShash::take(self));
  return vector_to_array(model.get().rho);
}

PyResult<PyRef> shash_block_p(PyObject* self) {
  QPY_TRY(const SharedShash model, SharedShash::take(self));
  const auto& p = model.get().block_p;
  PyRef tuple = PyRef::steal(PyTuple_New(kShashBlockCount));
  if (!tuple) return PyError::fetch();
  for (int k = 0; k < kShashBlockCount; ++k) {
    PyObject* item = PyLong_FromUnsignedLongLong(p[k]);
    if (item == nullptr) return PyError::fetch();
    // PyTuple_SET_ITEM takes over the reference to item, so it must not be dropped here as well.
    // If a later item cannot be made, releasing the partly filled tuple frees the items already
    // set and skips the null slots.
    PyTuple_SET_ITEM(tuple.get(), k, item);
  }
  return tuple;
}

// The field is a template argument, so each field gets its own plain function, which the getter
// table can name without passing a closure.
template <double ShashGamFit::*Field>
PyResult<PyRef> shash_real(PyObject* self) {
  QPY_TRY(const SharedShash model, SharedShash::take(self));
  return new_object(PyFloat_FromDouble(model.get().*Field));
}

template <bool ShashGamFit::*Field>
PyResult<PyRef> shash_flag(PyObject* self) {
  QPY_TRY(const SharedShash model, SharedShash::take(self));
  return PyRef::borrow(model.get().*Field ? Py_True : Py_False);
}

// ---- predictions ------------------------------------------------------------------

constexpr Signature<1> kPredictEtaSignature{"ShashGamFit.predict_eta()", {"x"}, 1};
constexpr Signature<1> kPredictParamsSignature{"ShashGamFit.predict_params()", {"x"}, 1};
constexpr Signature<2> kPredictQuantileSignature{"ShashGamFit.predict_quantile()", {"x", "p"}, 2};

PyResult<PyRef> shash_predict_eta_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QPY_TRY(const auto bound, bind_arguments(kPredictEtaSignature, args, nargs, kwnames));
  QPY_TRY(const SharedShash model, SharedShash::take(self));
  QPY_TRY(const ArrayArg x, convert("x", bound[0], to_array_2d));
  // copy_matrix gives the model code its own row-major copy of x, so the prediction does not
  // depend on the strides of the caller's array or on its later contents. The borrow taken above
  // lasts until the result array has been built.
  Result<Matrix> eta = shash_eta_matrix(model.get(), copy_matrix(x));
  if (!eta.ok()) return error_to_python_exception(eta.error());
  return matrix_to_array(eta.value());
}

PyResult<PyRef> shash_predict_params_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  QPY_TRY(const auto bound, bind_arguments(kPredictParamsSignature, args, nargs, kwnames));
  QPY_TRY(const SharedShash model, SharedShash::take(self));
  QPY_TRY(const ArrayArg x, convert("x", bound[0], to_array_2d));
  Result<ShashParams> params = shash_predict_params(model.get(), copy_matrix(x));
  if (!params.ok()) return error_to_python_exception(params.error());
  const ShashParams& v = params.value();
  QPY_TRY(PyRef mu, vector_to_array(v.mu));
  QPY_TRY(PyRef sigma, vector_to_array(v.sigma));
  QPY_TRY(PyRef eps, vector_to_array(v.eps));
  QPY_TRY(PyRef delta, vector_to_array(v.delta));
  // Unlike PyTuple_SET_ITEM, PyTuple_Pack adds its own references, so the four PyRefs can still
  // drop theirs on return. If one of the arrays cannot be made, the early return releases those
  // already built.
  return new_object(PyTuple_Pack(4, mu.get(), sigma.get(), eps.get(), delta.get()));
}

PyResult<PyRef> shash_predict_quantile_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  QPY_TRY(const auto bound, bind_arguments(kPredictQuantileSignature, args, nargs, kwnames));
  QPY_TRY(const SharedShash model, SharedShash::take(self));
  QPY_TRY(const ArrayArg x, convert("x", bound[0], to_array_2d));
  // p is only converted to a double here. A value that the model code refuses comes back as a
  // failed Result and is turned into the Python exception below.
  QPY_TRY(const double p, convert("p", bound[1], to_real));
  Result<Vector> q = shash_predict_quantile(model.get(), copy_matrix(x), p);
  if (!q.ok()) return error_to_python_exception(q.error());
  return vector_to_array(q.value());
}

// ---- the class ----------------------------------------------------------------------

void shash_dealloc(PyObject* self) {
  // The type is read first because self is gone after tp_free. Each instance of a heap type owns a
  // reference to its type, so that reference is dropped last, once tp_free has been called through
  // it.
  PyTypeObject* type = Py_TYPE(self);
  auto* object = reinterpret_cast<ShashGamFitObject*>(self);
  // These explicit destructor calls match the placement news in wrap_shash_gam_fit; without them
  // the memory held by the model would leak.
  object->value.~optional();
  object->borrow.~atomic();
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef g_shash_methods[] = {
    {"predict_eta", fastcall_method<shash_predict_eta_impl>(), METH_FASTCALL | METH_KEYWORDS,
     "predict_eta($self, x)\n--\n\n"
     "The four fitted linear predictors at new covariates `x` (a 2-D float64 array) as an\n"
     "(n, 4) float64 array with columns (eta_mu, eta_tau, eta_eps, eta_phi)."},
    {"predict_params", fastcall_method<shash_predict_params_impl>(), METH_FASTCALL | METH_KEYWORDS,
     "predict_params($self, x)\n--\n\n"
     "The four fitted parameters at new covariates `x` as a tuple of four 1-D float64\n"
     "arrays (mu, sigma, eps, delta), with \u03c3 = exp(\u03b7_\u03c4) + b (the `logeb` link) and\n"
     "\u03b4 = exp(\u03b7_\u03c6)."},
    {"predict_quantile", fastcall_method<shash_predict_quantile_impl>(), METH_FASTCALL | METH_KEYWORDS,
     "predict_quantile($self, x, p)\n--\n\n"
     "The fitted `p`-quantile of each row's distribution at new covariates `x` as a 1-D\n"
     "float64 array. `p` must lie in the open interval `(0, 1)`; otherwise raises `ValueError`."},
    {nullptr, nullptr, 0, nullptr},
};

// The null after the getter is the setter slot, which makes the attribute read-only: assigning to
// it from Python raises AttributeError.
#define QUARN_SHASH_GETTER(name, impl, doc) \
  PyGetSetDef { const_cast<char*>(name), &getter_entry<impl>, nullptr, const_cast<char*>(doc), nullptr }

PyGetSetDef g_shash_getset[] = {
    QUARN_SHASH_GETTER("rho", shash_rho,
                       "Selected log-smoothing-parameters \u03c1\u0302 (one per penalised block, in block\n"
                       "order \u03bc, \u03c4, \u03b5, \u03c6). A 1-D float64 array, empty when no block is "
                       "penalised."),
    QUARN_SHASH_GETTER("block_p", shash_block_p,
                       "Per-block coefficient counts `[p_\u03bc, p_\u03c4, p_\u03b5, p_\u03c6]` as a length-4 "
                       "tuple."),
    QUARN_SHASH_GETTER("edf", shash_real<&ShashGamFit::edf>,
                       "Total effective degrees of freedom `total_p \u2212 tr(Hp\u207b\u00b9 S_\u03c1)`."),
    QUARN_SHASH_GETTER("laml", shash_real<&ShashGamFit::laml>,
                       "The Laplace-approximate (LAML) log marginal likelihood `V(\u03c1\u0302)` at the chosen\n"
                       "smoothing parameters, a float. Higher is better: the search maximises it, so\n"
                       "of two fits to the same data the one with the larger `laml` has the better\n"
                       "criterion. This is the opposite sign convention to `FittedGam.reml_value`,\n"
                       "which is minimised (minus a log marginal likelihood)."),
    QUARN_SHASH_GETTER("b", shash_real<&ShashGamFit::b>, "The `logeb` bound `b` used for the \u03c4 (log-scale) link."),
    QUARN_SHASH_GETTER("converged", shash_flag<&ShashGamFit::converged>,
                       "Whether the outer REML (smoothing-parameter) ascent converged."),
    QUARN_SHASH_GETTER("inner_converged", shash_flag<&ShashGamFit::inner_converged>,
                       "Whether the inner penalised Newton converged at \u03c1\u0302."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef QUARN_SHASH_GETTER

// The dealloc slot is required, as the inherited one knows nothing of the C++ members. The type
// keeps pointers to the method and getter tables, so these must stay static. The zero entry ends
// the list.
PyType_Slot g_shash_slots[] = {
    {Py_tp_doc, const_cast<char*>(kShashDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&shash_dealloc)},
    {Py_tp_methods, g_shash_methods},
    {Py_tp_getset, g_shash_getset},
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

// The cache keeps the reference from creation and never drops it, which is why callers can be
// given a borrowed pointer. The acquire load pairs with the release in the exchange, so a thread
// that sees the pointer also sees the finished type. A failed build stores nothing, and the next
// call tries again.
PyResult<PyObject*> shash_gam_fit_type() {
  if (PyObject* existing = g_shash_type.load(std::memory_order_acquire)) return existing;
  PyObject* created = PyType_FromSpec(&g_shash_spec);
  if (created == nullptr) return PyError::fetch();
  PyObject* expected = nullptr;
  // Only one class object may win, because take compares receivers against the cached one and an
  // instance of a second class would be refused. On failure `expected` holds the winner, which is
  // returned in place of the discarded type.
  if (!g_shash_type.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
    Py_DECREF(created);  // another thread built it first
    return expected;
  }
  return created;
}

PyResult<PyRef> wrap_shash_gam_fit(ShashGamFit value) {
  QPY_TRY(PyObject* type_object, shash_gam_fit_type());
  auto* type = reinterpret_cast<PyTypeObject*>(type_object);
  PyRef instance = PyRef::steal(type->tp_alloc(type, 0));
  if (!instance) return PyError::fetch();
  auto* object = reinterpret_cast<ShashGamFitObject*>(instance.get());
  // tp_alloc returns zeroed memory without running C++ constructors, so both members are
  // constructed in place. Nothing that can return early may come between the null check and these
  // two lines: dropping the instance would run shash_dealloc on members that do not exist yet.
  new (&object->borrow) std::atomic<std::int64_t>(0);
  new (&object->value) std::optional<ShashGamFit>(std::move(value));
  return instance;
}

}  // namespace quarn::py
