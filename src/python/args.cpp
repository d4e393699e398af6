/*
 * Sorts the arguments of a Python call into one slot per parameter, reads single objects as C++
 * values, and words the errors for both. bind_arguments_into fills the slots by position, then by
 * keyword, and last looks for required slots still null, so each step relies on what the earlier
 * ones left there. The converters work on one non-null object each and return either a value or a
 * PyError; cast_error words a wrong type for to_text and to_list, and prefix_argument_error puts
 * the argument's name in front of a TypeError.
 */
#include "python/args.hpp"

#include <string>

namespace quarn::py {
namespace {

std::string quoted_list(std::span<const char* const> names) {
  // 'a'  /  'a' and 'b'  /  'a', 'b', and 'c'
  std::string out;
  const std::size_t count = names.size();
  for (std::size_t i = 0; i < count; ++i) {
    out += '\'';
    out += names[i];
    out += '\'';
    if (i + 1 == count) break;
    // With three names the first pass adds a comma and a space, the second a comma and " and ",
    // and the third leaves the loop before any separator; two names get " and " without a comma.
    if (count >= 3) out += ',';
    out += i + 2 == count ? " and " : " ";
  }
  return out;
}

PyError too_many_positional(const char* display_name, std::size_t params, std::size_t required,
                            Py_ssize_t given) {
  const std::string verb = given == 1 ? "was" : "were";
  std::string text = display_name;
  if (required == params) {
    text += " takes " + std::to_string(params);
  } else {
    text += " takes from " + std::to_string(required) + " to " + std::to_string(params);
  }
  text += " positional arguments but " + std::to_string(given) + " " + verb + " given";
  return PyError::lazy(PyExc_TypeError, std::move(text));
}

}  // namespace

// The slots receive borrowed pointers: no reference is taken, so they last only as long as the
// caller's argument vector. On an error return some slots may already be filled.
PyStatus bind_arguments_into(const char* display_name, std::span<const char* const> params,
                             std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames, std::span<PyObject*> out) {
  QUARN_CHECK(out.size() == params.size() && required <= params.size() && nargs >= 0,
              "bind_arguments: parameter table and output disagree");
  // Null means "not bound yet" to the duplicate and missing checks below, so leftovers from the
  // caller must be cleared first.
  for (PyObject*& slot : out) slot = nullptr;

  // 1. Positional arguments, in parameter order.
  if (static_cast<std::size_t>(nargs) > params.size()) {
    // This has to come before the copy, which writes one slot per positional argument and would
    // run past the end of out.
    return too_many_positional(display_name, params.size(), required, nargs);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];

  // 2. Keyword arguments by name; their values follow the positional ones.
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, i);
    // The table's size stands for "no match", since valid positions end one below it.
    std::size_t match = params.size();
    Py_ssize_t key_len = 0;
    const char* key_utf8 = PyUnicode_AsUTF8AndSize(key, &key_len);
    if (key_utf8 == nullptr) {
      // Not encodable as UTF-8 (lone surrogates): it cannot name a parameter.
      PyErr_Clear();
    } else {
      const std::string_view key_view(key_utf8, static_cast<std::size_t>(key_len));
      for (std::size_t p = 0; p < params.size(); ++p) {
        if (key_view == params[p]) {
          match = p;
          break;
        }
      }
    }
    if (match == params.size()) {
      // The key is passed as an object, so a name that has no UTF-8 form can still be put in the
      // message.
      PyRef message = PyRef::steal(
          PyUnicode_FromFormat("%s got an unexpected keyword argument '%U'", display_name, key));
      if (!message) return PyError::fetch();
      return PyError::with_message(PyExc_TypeError, std::move(message));
    }
    // A filled slot was bound by position or by an earlier keyword; with parameters (a, b), the
    // call f(1, a=2) stops here.
    if (out[match] != nullptr) {
      return PyError::lazy(PyExc_TypeError, std::string(display_name) + " got multiple values for argument '" +
                                                params[match] + "'");
    }
    // Keyword i has its value at nargs + i: with two positional arguments, the first keyword's
    // value is args[2].
    out[match] = args[nargs + i];
  }

  // 3. Required parameters still unbound, all named in one error.
  std::array<const char*, 32> missing{};
  std::size_t n_missing = 0;
  // At most required names are collected below, so this bound keeps the writes inside the 32
  // entries of missing.
  QUARN_CHECK(required <= missing.size(), "bind_arguments: too many required parameters");
  for (std::size_t p = 0; p < required; ++p) {
    if (out[p] == nullptr) missing[n_missing++] = params[p];
  }
  if (n_missing > 0) {
    std::string text = std::string(display_name) + " missing " + std::to_string(n_missing) +
                       " required positional " + (n_missing == 1 ? "argument" : "arguments") + ": " +
                       quoted_list(std::span<const char* const>(missing.data(), n_missing));
    return PyError::lazy(PyExc_TypeError, std::move(text));
  }
  return Unit{};
}

PyError cast_error(PyObject* object, const char* target, const char* detail) {
  PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
  if (!qualname) return PyError::fetch();
  PyRef message = PyRef::steal(
      detail == nullptr
          ? PyUnicode_FromFormat("'%U' object cannot be cast as '%s'", qualname.get(), target)
          : PyUnicode_FromFormat("'%U' object cannot be cast as '%s': %s", qualname.get(), target, detail));
  if (!message) return PyError::fetch();
  return PyError::with_message(PyExc_TypeError, std::move(message));
}

PyError prefix_argument_error(const char* name, PyError error) {
  // The comparison is by identity, so a subclass of TypeError also passes through without the
  // prefix.
  if (error.type() != PyExc_TypeError) return error;
  if (error.is_lazy_text()) {
    return PyError::lazy(PyExc_TypeError, "argument '" + std::string(name) + "': " + error.lazy_text());
  }
  PyRef original = std::move(error).into_exception();
  PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %S", name, original.get()));
  if (!message) return PyError::fetch();
  PyRef remapped = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!remapped) return PyError::fetch();
  // The cause hangs on the original exception object, not on its text, so it must be carried over
  // to the new one by hand; null means there was none.
  if (PyObject* cause = PyException_GetCause(original.get())) {
    PyException_SetCause(remapped.get(), cause);  // steals the new reference
  }
  return PyError::from_exception(std::move(remapped));
}

// The view points into the UTF-8 form that the str object itself keeps, so nothing is copied. A
// str with lone surrogates fails with a UnicodeEncodeError, which gets no argument prefix.
PyResult<std::string_view> to_text(PyObject* object) {
  if (!PyUnicode_Check(object)) return cast_error(object, "str");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) return PyError::fetch();
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

PyResult<double> to_real(PyObject* object) {
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  const double value = PyFloat_AsDouble(object);
  // -1.0 is both a legal value and the error signal, so only a pending exception tells the two
  // apart.
  if (value == -1.0 && PyErr_Occurred() != nullptr) return PyError::fetch();
  return value;
}

// PyNumber_Index refuses a float instead of truncating it. A negative or too large int ends in an
// OverflowError here, where CountArg gives a ValueError.
PyResult<u64> to_unsigned(PyObject* object) {
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return PyError::fetch();
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) return PyError::fetch();
  return static_cast<u64>(value);
}

PyResult<u64> CountArg::operator()(PyObject* object) const {
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return PyError::fetch();
  int overflow = 0;
  // The signed read serves to find the sign: out of range it sets overflow to -1 or 1 and raises
  // nothing. So 2**63 gives overflow 1, counts as not negative, and is then read in full by the
  // unsigned conversion, while 2**64 fails there too and is reported as too large.
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && overflow == 0 && PyErr_Occurred() != nullptr) return PyError::fetch();
  const bool negative = overflow < 0 || (overflow == 0 && value < 0);
  if (!negative) {
    const unsigned long long count = PyLong_AsUnsignedLongLong(index.get());
    if (!(count == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr)) return static_cast<u64>(count);
    // The pending OverflowError must be cleared before the message is built, because formatting
    // calls back into Python.
    PyErr_Clear();  // beyond 64 bits
  }
  PyRef message = PyRef::steal(PyUnicode_FromFormat("%s=%S is %s; %s, %s, is a whole number >= 0%s", name,
                                                    index.get(), negative ? "negative" : "too large", name, meaning,
                                                    negative ? "" : " below 2**64"));
  if (!message) return PyError::fetch();
  return PyError::with_message(PyExc_ValueError, std::move(message));
}

// The result is the same pointer, with no reference added, so the caller must not release it.
PyResult<PyObject*> to_list(PyObject* object) {
  if (!PyList_Check(object)) return cast_error(object, "list");
  return object;
}

}  // namespace quarn::py
