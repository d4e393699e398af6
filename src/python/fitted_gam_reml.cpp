// FittedGam.evaluate_reml_at_{ocat,scat,negbin,tweedie}: the shape criteria
// at a caller's parameter vector, as a dict of the score and its parts.  They
// read nothing of the model they are called on (a shared borrow is held) and
// run with the interpreter lock held.
#include <string>
#include <utility>
#include <vector>

#include "fit/reml_diagnostics.hpp"
#include "python/args.hpp"
#include "python/fitted_gam_items.hpp"
#include "python/fitted_gam_type.hpp"
#include "python/numpy_api.hpp"

namespace quarn::py {
namespace {

// A sequence (not a str) of unsigned integers.
PyResult<std::vector<u64>> to_unsigned_sequence(PyObject* object) {
  // A str also satisfies PySequence_Check, so it has to be turned away before that test; otherwise
  // its characters would be taken one by one as items.
  if (PyUnicode_Check(object)) {
    return PyError::lazy(PyExc_TypeError, "'str' object cannot be converted to a sequence of integers");
  }
  if (!PySequence_Check(object)) return cast_error(object, "Sequence");
  const Py_ssize_t length = PySequence_Size(object);
  if (length < 0) return PyError::fetch();
  std::vector<u64> out;
  out.reserve(static_cast<std::size_t>(length));
  // The length is read once, before the loop. A sequence that then yields fewer items ends in the
  // exception set by PySequence_GetItem, and a bad item drops the values gathered so far. An empty
  // sequence gives an empty vector.
  for (Py_ssize_t i = 0; i < length; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(object, i));
    if (!item) return PyError::fetch();
    QPY_TRY(const u64 value, to_unsigned(item.get()));
    out.push_back(value);
  }
  return out;
}

// Builds the dict key by key; an interpreter failure drops it and raises.
class DictBuilder {
 public:
  static PyResult<DictBuilder> make() {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return PyError::fetch();
    return DictBuilder(std::move(dict));
  }
  PyStatus put(const char* key, PyResult<PyRef> value) {
    // Taking a result rather than a reference lets a conversion such as vector_to_array be passed
    // in directly: its error comes out unchanged and the dict is not touched.
    if (!value.ok()) return std::move(value).error();
    // PyDict_SetItemString takes its own reference and does not steal ours, so the one held by
    // `value` is still released by its owner.
    if (PyDict_SetItemString(dict_.get(), key, value.value().get()) < 0) return PyError::fetch();
    return Unit{};
  }
  PyStatus put(const char* key, PyObject* value) {
    // Takes over a new reference straight from an interpreter call. Null means that call failed
    // and left an exception set, which is fetched here, so callers need no check of their own. A
    // borrowed reference must not be passed.
    PyRef owned = PyRef::steal(value);
    if (!owned) return PyError::fetch();
    return put(key, PyResult<PyRef>(std::move(owned)));
  }
  PyStatus put_real(const char* key, double v) { return put(key, PyFloat_FromDouble(v)); }
  PyStatus put_list(const char* key, const std::vector<double>& values) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return PyError::fetch();
    for (std::size_t i = 0; i < values.size(); ++i) {
      PyObject* item = PyFloat_FromDouble(values[i]);
      // Returning halfway is allowed: the slots not yet filled are null, and a list being freed
      // skips them.
      if (item == nullptr) return PyError::fetch();
      // The macro steals the reference to the item and does no checks. That fits here because the
      // list is new, has exactly values.size() slots and is not yet visible to other code.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return put(key, PyResult<PyRef>(std::move(list)));
  }
  // Moves the dict out and leaves the builder empty, so this has to be the last call on it.
  PyRef take() { return std::move(dict_); }

 private:
  explicit DictBuilder(PyRef dict) : dict_(std::move(dict)) {}
  PyRef dict_;
};

enum class Method { Ocat, Scat, NegBin, Tweedie };

// The key set depends on the family. Eleven keys are common to all four; Ocat adds only grad_rho
// (12 in total), while the others add mu, dp and ls and then their shape values, which gives 16
// for Scat, 15 for NegBin and 16 for Tweedie. A Python dict keeps insertion order, so the order of
// the calls is the order a caller sees.
PyResult<PyRef> to_dict(Method method, const RemlDiagnostics& d) {
  QPY_TRY(DictBuilder b, DictBuilder::make());
  QPY_TRY_STATUS(b.put_real("score", d.score));
  QPY_TRY_STATUS(b.put("beta", vector_to_array(d.beta)));
  QPY_TRY_STATUS(b.put("eta", vector_to_array(d.eta)));
  if (method != Method::Ocat) QPY_TRY_STATUS(b.put("mu", vector_to_array(d.mu)));
  QPY_TRY_STATUS(b.put_real("deviance", d.deviance));
  QPY_TRY_STATUS(b.put_real("bsb_total", d.bsb_total));
  QPY_TRY_STATUS(b.put_list("bsb_per_term", d.bsb_per_term));
  if (method != Method::Ocat) QPY_TRY_STATUS(b.put_real("dp", d.dp));
  QPY_TRY_STATUS(b.put_real("log_det_h", d.log_det_h));
  QPY_TRY_STATUS(b.put_real("log_det_lambda_s", d.log_det_lambda_s));
  if (method != Method::Ocat) QPY_TRY_STATUS(b.put_real("ls", d.ls));
  switch (method) {
    case Method::Scat:
      QPY_TRY_STATUS(b.put_real("nu", d.nu));
      QPY_TRY_STATUS(b.put_real("sigma2", d.sigma2));
      break;
    case Method::NegBin:
      QPY_TRY_STATUS(b.put_real("theta", d.theta));
      break;
    case Method::Tweedie:
      QPY_TRY_STATUS(b.put_real("phi", d.phi));
      QPY_TRY_STATUS(b.put_real("p", d.p));
      break;
    case Method::Ocat:
      break;
  }
  QPY_TRY_STATUS(b.put("mp", PyLong_FromUnsignedLongLong(d.mp)));
  QPY_TRY_STATUS(b.put("iters", PyLong_FromUnsignedLongLong(d.iters)));
  QPY_TRY_STATUS(b.put("converged", PyBool_FromLong(d.converged ? 1 : 0)));
  if (method == Method::Ocat) QPY_TRY_STATUS(b.put_list("grad_rho", d.grad_rho));
  return b.take();
}

// The names are in the order in which evaluate_reml reads `bound`; moving one here without
// changing the indices there would convert the wrong argument.
constexpr Signature<5> kOcatSignature{"FittedGam.evaluate_reml_at_ocat()", {"y", "x", "theta", "n_cats", "k_per_term"}, 5};
constexpr Signature<4> kScatSignature{"FittedGam.evaluate_reml_at_scat()", {"y", "x", "theta", "k_per_term"}, 4};
// The negative-binomial and Tweedie criteria take the fit's prior weights too.
constexpr Signature<5> kNegBinSignature{
    "FittedGam.evaluate_reml_at_negbin()", {"y", "x", "theta", "k_per_term", "weights"}, 4};
// Five names but a count of 4: weights may be left out, in line with weights=None in the
// docstrings.
constexpr Signature<5> kTweedieSignature{
    "FittedGam.evaluate_reml_at_tweedie()", {"y", "x", "theta", "k_per_term", "weights"}, 4};

// Shared body of the four entry points: binds and converts the arguments in signature order, so
// the first bad one is the one reported, then runs `evaluate` and turns its result into a dict.
// Taking the model also rejects a receiver that is not a FittedGam or is exclusively borrowed.
template <std::size_t N, class Evaluate>
PyResult<PyRef> evaluate_reml(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                              const Signature<N>& sig, Method method, Evaluate&& evaluate) {
  QPY_TRY(const auto bound, bind_arguments(sig, args, nargs, kwnames));
  QPY_TRY(const SharedModel model, SharedModel::take(self));
  QPY_TRY(const ArrayArg y, convert("y", bound[0], to_array_1d));
  QPY_TRY(const ArrayArg x, convert("x", bound[1], to_array_2d));
  QPY_TRY(const ArrayArg theta, convert("theta", bound[2], to_array_1d));
  // Stays 0 outside Ocat; the other three lambdas ignore it.
  u64 n_cats = 0;
  std::size_t next = 3;
  if (method == Method::Ocat) {
    QPY_TRY(n_cats, convert("n_cats", bound[next], CountArg{"n_cats", "the number of ordered categories"}));
    ++next;
  }
  QPY_TRY(const std::vector<u64> k_per_term, convert("k_per_term", bound[next], to_unsigned_sequence));
  ++next;
  std::optional<Vector> weights;
  // `next` now equals the number of arguments read. Ocat has read 5 of 5 and Scat 4 of 4, so both
  // skip this; NegBin and Tweedie have read 4 of 5, which leaves bound[4] for the weights.
  if (next < N) {
    QPY_TRY(const std::optional<ArrayArg> w, convert_optional("weights", bound[next], to_array_1d));
    if (w) weights = copy_vector(*w);
  }
  // The evaluator gets its own copies of the arrays instead of views into NumPy memory.
  Result<RemlDiagnostics> d =
      evaluate(copy_vector(y), copy_matrix(x), copy_vector(theta), n_cats, k_per_term, weights);
  if (!d.ok()) return error_to_python_exception(d.error());
  return to_dict(method, d.value());
}

}  // namespace

// theta holds one entry per term and then n_cats - 2 log gaps: two terms and four categories make
// 2 + 2 = 4 entries.
PyResult<PyRef> fitted_gam_evaluate_reml_at_ocat(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                 PyObject* kwnames) {
  return evaluate_reml(self, args, nargs, kwnames, kOcatSignature, Method::Ocat,
                       [](const Vector& y, const Matrix& x, const Vector& theta, u64 r, const std::vector<u64>& k,
                          const std::optional<Vector>&) { return reml_diagnostics_ocat(y, x, theta, r, k); });
}

// theta ends in two shape entries here, so two terms make four entries in all.
PyResult<PyRef> fitted_gam_evaluate_reml_at_scat(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                 PyObject* kwnames) {
  return evaluate_reml(self, args, nargs, kwnames, kScatSignature, Method::Scat,
                       [](const Vector& y, const Matrix& x, const Vector& theta, u64, const std::vector<u64>& k,
                          const std::optional<Vector>&) { return reml_diagnostics_scat(y, x, theta, k); });
}

// One shape entry follows the smoothing parameters, so two terms make three entries. The weights
// are passed on as an optional, empty when none were given.
PyResult<PyRef> fitted_gam_evaluate_reml_at_negbin(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                   PyObject* kwnames) {
  return evaluate_reml(self, args, nargs, kwnames, kNegBinSignature, Method::NegBin,
                       [](const Vector& y, const Matrix& x, const Vector& theta, u64, const std::vector<u64>& k,
                          const std::optional<Vector>& w) { return reml_diagnostics_negbin(y, x, theta, k, w); });
}

// Two shape entries follow the smoothing parameters, the power's being the last, so two terms make
// four entries.
PyResult<PyRef> fitted_gam_evaluate_reml_at_tweedie(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) {
  return evaluate_reml(self, args, nargs, kwnames, kTweedieSignature, Method::Tweedie,
                       [](const Vector& y, const Matrix& x, const Vector& theta, u64, const std::vector<u64>& k,
                          const std::optional<Vector>& w) { return reml_diagnostics_tweedie(y, x, theta, k, w); });
}

}  // namespace quarn::py
