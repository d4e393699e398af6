// Argument binding and conversion for fast calls with keywords.
//
// Binding maps CPython's (args, nargs, kwnames) onto a fixed parameter table
// (all parameters positional-or-keyword, the required ones leading) and
// raises CPython-style TypeErrors for a wrong call shape.  Conversion then
// reads each bound object as the parameter's kind; a TypeError of a
// conversion is re-raised as "argument '{name}': {message}" keeping its
// cause, any other error (e.g. OverflowError) passes unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "core/types.hpp"
#include "python/boundary.hpp"

namespace quarn::py {

// Parameter table of one callable.  `display_name` is the name used in the
// binder's messages: "fit()" for a function, "FittedGam.predict()" for a method.
template <std::size_t N>
struct Signature {
  const char* display_name;
  std::array<const char*, N> params;
  std::size_t required;
};

// One entry per parameter: the bound object (borrowed from the caller's
// argument vector, alive for the whole call) or nullptr when omitted.
template <std::size_t N>
using BoundArgs = std::array<PyObject*, N>;

PyStatus bind_arguments_into(const char* display_name, std::span<const char* const> params,
                             std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames, std::span<PyObject*> out);

template <std::size_t N>
PyResult<BoundArgs<N>> bind_arguments(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  BoundArgs<N> bound{};
  QPY_TRY_STATUS(bind_arguments_into(sig.display_name, sig.params, sig.required, args, nargs, kwnames, bound));
  return bound;
}

// TypeError "'{qualified type name of object}' object cannot be cast as '{target}'",
// followed by ": {detail}" when a detail is given.
PyError cast_error(PyObject* object, const char* target, const char* detail = nullptr);

// The TypeError of a conversion, re-raised as "argument '{name}': {message}"
// with the original cause; other errors unchanged.
PyError prefix_argument_error(const char* name, PyError error);

// ---- conversions (the object is never null here) ----------------------------

// A str or str subclass, read in place as UTF-8 (valid while the object lives).
PyResult<std::string_view> to_text(PyObject* object);
// An exact float directly; anything else through float() conversion.
PyResult<double> to_real(PyObject* object);
// An int or an object with __index__, as an unsigned 64-bit value.
PyResult<u64> to_unsigned(PyObject* object);
// A list or list subclass (borrowed); a tuple is refused.
PyResult<PyObject*> to_list(PyObject* object);

// A count the caller passes as argument `name`: an int or an object with
// __index__.  A negative or too large value is a ValueError that names the
// argument and says what it counts ("{name}={value} is negative; {name},
// {meaning}, is a whole number >= 0"); any other failure is the conversion's
// own error (a TypeError, prefixed by `convert`).
struct CountArg {
  const char* name;
  const char* meaning;
  PyResult<u64> operator()(PyObject* object) const;
};

template <class Conv>
using ConvertedType = std::remove_cvref_t<decltype(std::declval<std::invoke_result_t<Conv&, PyObject*>&>().value())>;

// Converts a required (or bound) argument.
template <class Conv>
PyResult<ConvertedType<Conv>> convert(const char* name, PyObject* object, Conv&& conv) {
  auto result = conv(object);
  if (result.ok()) return std::move(result).value();
  return prefix_argument_error(name, std::move(result).error());
}

// Converts an argument whose default is None: omitted or None is absent.
template <class Conv>
PyResult<std::optional<ConvertedType<Conv>>> convert_optional(const char* name, PyObject* object, Conv&& conv) {
  if (object == nullptr || object == Py_None) return std::optional<ConvertedType<Conv>>();
  QPY_TRY(auto value, convert(name, object, conv));
  return std::optional<ConvertedType<Conv>>(std::move(value));
}

// Converts an argument with a value default: the default applies only when
// the argument is omitted (None is converted like any other object).
template <class Conv, class T>
PyResult<ConvertedType<Conv>> convert_or(const char* name, PyObject* object, T fallback, Conv&& conv) {
  if (object == nullptr) return ConvertedType<Conv>(std::move(fallback));
  return convert(name, object, conv);
}

}  // namespace quarn::py
