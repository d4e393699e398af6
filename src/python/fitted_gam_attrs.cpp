// FittedGam attributes, vcov, term_col_ranges and shift_intercept.
//
// Every array handed out is a new array with its own copy of the stored
// values, so changing it never changes the model.
#include <cmath>
#include <string>
#include <variant>

#include "core/format.hpp"
#include "python/args.hpp"
#include "python/fitted_gam_items.hpp"
#include "python/fitted_gam_type.hpp"
#include "python/numpy_api.hpp"

namespace quarn::py {
namespace {

// A scalar conversion can fail only when CPython runs out of memory; the
// model's values themselves are always convertible.
PyRef checked(PyObject* object, const char* what) {
  // A null here means the CPython call that made the object failed with an exception pending.
  // `what` is the attribute or dict key, so a failed count reads "could not convert the stored
  // n_iters to a Python object".
  if (object == nullptr) {
    PyErr_Clear();
    internal_fault(std::string("could not convert the stored ") + what + " to a Python object");
  }
  // Takes over the caller's new reference, so pass only freshly created objects; a borrowed one
  // would be released once too often.
  return PyRef::steal(object);
}

// Shared path of the vector getters: take a shared borrow, let `read` pick the field, copy it into
// an array. The lambdas spell out `const Vector&` as return type because a deduced type would drop
// the reference and copy the vector once more.
template <class Read>
PyResult<PyRef> vector_attribute(PyObject* self, Read read) {
  QPY_TRY(const SharedModel model, SharedModel::take(self));
  // `model` stays in scope until the array is built, so the reference returned by `read` is still
  // covered by the borrow while it is copied.
  return vector_to_array(read(model.get()));
}

}  // namespace

// A snapshot: a later shift_intercept changes the model's beta but not an array returned earlier.
PyResult<PyRef> fitted_gam_beta(PyObject* self) {
  return vector_attribute(self, [](const FittedGam& m) -> const Vector& { return m.beta; });
}

PyResult<PyRef> fitted_gam_rho(PyObject* self) {
  return vector_attribute(self, [](const FittedGam& m) -> const Vector& { return m.rho; });
}

PyResult<PyRef> fitted_gam_lambda(PyObject* self) {
  return vector_attribute(self, [](const FittedGam& m) -> const Vector& { return m.lambda; });
}

PyResult<PyRef> fitted_gam_edf_per_term(PyObject* self) {
  return vector_attribute(self, [](const FittedGam& m) -> const Vector& { return m.edf_per_term; });
}

PyResult<PyRef> fitted_gam_shape_params(PyObject* self) {
  return vector_attribute(self, [](const FittedGam& m) -> const Vector& { return m.shape_params; });
}

PyResult<PyRef> fitted_gam_scale(PyObject* self) {
  QPY_TRY(const SharedModel model, SharedModel::take(self));
  return checked(PyFloat_FromDouble(model.get().scale), "scale");
}

PyResult<PyRef> fitted_gam_edf_total(PyObject* self) {
  QPY_TRY(const SharedModel model, SharedModel::take(self));
  return checked(PyFloat_FromDouble(model.get().edf_total), "edf_total");
}

PyResult<PyRef> fitted_gam_reml_value(PyObject* self) {
  QPY_TRY(const SharedModel model, SharedModel::take(self));
  return checked(PyFloat_FromDouble(model.get().reml_value), "reml_value");
}

PyResult<PyRef> fitted_gam_n(PyObject* self) {
  QPY_TRY(const SharedModel model, SharedModel::take(self));
  return checked(PyLong_FromUnsignedLongLong(model.get().n), "n");
}

PyResult<PyRef> fitted_gam_n_iters(PyObject* self) {
  QPY_TRY(const SharedModel model, SharedModel::take(self));
  return checked(PyLong_FromUnsignedLongLong(model.get().n_iters), "n_iters");
}

PyResult<PyRef> fitted_gam_converged(PyObject* self) {
  QPY_TRY(const SharedModel model, SharedModel::take(self));
  // PyBool_FromLong hands back a new reference to True or False and allocates nothing, so this
  // getter needs no `checked`.
  return PyRef::steal(PyBool_FromLong(model.get().converged ? 1 : 0));
}

// The matrix goes out in whatever shape is stored; its match with the length of beta is tested in
// predict_ci and predict_diff, not here.
PyResult<PyRef> fitted_gam_vcov(PyObject* self) {
  QPY_TRY(const SharedModel model, SharedModel::take(self));
  return matrix_to_array(model.get().vcov);
}

PyResult<PyRef> fitted_gam_fit_stats(PyObject* self) {
  QPY_TRY(const SharedModel model, SharedModel::take(self));
  // A reference into the model, valid because the shared borrow is held to the end of the
  // function.
  const FitStatsSnapshot& stats = model.get().stats;
  PyRef dict = checked(PyDict_New(), "fit_stats");
  // Takes ownership of `value`, which may be null: the conversion runs in the caller's argument
  // list and its failure is caught here under the key's name.
  const auto put = [&dict](const char* key, PyObject* value) {
    PyRef owned = checked(value, key);
    // PyDict_SetItemString adds its own reference to the value, so `owned` still has to drop the
    // one it holds.
    if (PyDict_SetItemString(dict.get(), key, owned.get()) < 0) {
      PyErr_Clear();
      internal_fault(std::string("could not fill fit_stats[\"") + key + "\"]");
    }
  };
  // Python dicts keep insertion order, so the order of these calls is the order a user sees.
  put("outer_iterations", PyLong_FromUnsignedLongLong(stats.outer_iterations));
  put("line_search_trials", PyLong_FromUnsignedLongLong(stats.line_search_trials));
  put("no_refresh_attempts", PyLong_FromUnsignedLongLong(stats.no_refresh_attempts));
  put("no_refresh_hits", PyLong_FromUnsignedLongLong(stats.no_refresh_hits));
  put("inner_pirls_calls", PyLong_FromUnsignedLongLong(stats.inner_pirls_calls));
  put("inner_pirls_iterations_total", PyLong_FromUnsignedLongLong(stats.inner_pirls_iterations_total));
  // Zero calls give 0.0 instead of the NaN of 0/0. The casts keep the fraction: 7 iterations over
  // 2 calls give 3.5, where integer division would give 3.
  const double per_call = stats.inner_pirls_calls == 0
                              ? 0.0
                              : static_cast<double>(stats.inner_pirls_iterations_total) /
                                    static_cast<double>(stats.inner_pirls_calls);
  const double hit_rate = stats.no_refresh_attempts == 0 ? 0.0
                                                         : static_cast<double>(stats.no_refresh_hits) /
                                                               static_cast<double>(stats.no_refresh_attempts);
  put("pirls_iters_per_call", PyFloat_FromDouble(per_call));
  put("no_refresh_hit_rate", PyFloat_FromDouble(hit_rate));
  return dict;
}

PyResult<PyRef> fitted_gam_term_col_ranges(PyObject* self) {
  QPY_TRY(const SharedModel model, SharedModel::take(self));
  const FittedGam& m = model.get();
  std::vector<std::pair<u64, u64>> ranges;
  // get_if yields null when the predictor holds another alternative; otherwise the ranges are
  // copied out of the model.
  if (const auto* additive = std::get_if<AdditivePredictor>(&m.predictor.value)) {
    ranges = additive->term_col_ranges;
  } else {
    // Any other predictor counts as one term covering every column after the intercept in column
    // 0. The end is exclusive: 10 coefficients give [(1, 10)], columns 1 to 9.
    ranges.emplace_back(1, static_cast<u64>(m.beta.size()));
  }
  // PyList_New leaves its slots null, so the loop must fill each one before the list is returned.
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(ranges.size())), "term_col_ranges");
  for (std::size_t t = 0; t < ranges.size(); ++t) {
    PyRef first = checked(PyLong_FromUnsignedLongLong(ranges[t].first), "term_col_ranges");
    PyRef last = checked(PyLong_FromUnsignedLongLong(ranges[t].second), "term_col_ranges");
    // PyTuple_Pack takes its own references, so `first` and `last` release theirs normally.
    PyObject* pair = PyTuple_Pack(2, first.get(), last.get());
    // PyList_SET_ITEM steals the reference, hence `release()`; keeping ownership here would free a
    // tuple the list still points to.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(t), checked(pair, "term_col_ranges").release());
  }
  return list;
}

namespace {
// The trailing 1 is the number of required arguments, so bound[0] is present once binding
// succeeds.
constexpr Signature<1> kShiftInterceptSignature{"FittedGam.shift_intercept()", {"delta"}, 1};
}  // namespace

// Changes the model in place and so needs the exclusive borrow, unlike the getters. Only beta[0]
// moves; vcov, edf_total, reml_value and the other stored results keep their values.
PyResult<PyRef> fitted_gam_shift_intercept(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  QPY_TRY(const auto bound, bind_arguments(kShiftInterceptSignature, args, nargs, kwnames));
  // The exclusive borrow is taken before `delta` is converted, so a delta
  // whose __float__ reads this model meets "Already mutably borrowed".
  QPY_TRY(const ExclusiveModel model, ExclusiveModel::take(self));
  QPY_TRY(const double delta, convert("delta", bound[0], to_real));
  // A NaN or infinite intercept makes every prediction NaN or infinite while
  // the model still reads as converged.
  if (!std::isfinite(delta)) {
    return PyError::lazy(PyExc_ValueError, "shift_intercept: delta must be a finite number; got delta=" +
                                               format_real(delta) + ", which would make every prediction " +
                                               (std::isnan(delta) ? "NaN" : "infinite"));
  }
  Vector& beta = model.get().beta;
  // With beta[0] = 1.5 and delta = -0.25 the intercept becomes 1.25. An empty beta has no
  // intercept, so the call changes nothing and still returns None.
  if (beta.size() > 0) beta[0] = beta[0] + delta;
  // Py_None is not a new reference here, hence `borrow` and not `steal`.
  return PyRef::borrow(Py_None);
}

}  // namespace quarn::py
