// FittedGam saving and loading: serialize, deserialize, serialize_json,
// deserialize_json and the pickle hook __reduce__.
//
// The savers hold a shared borrow while they read the model; the loaders are
// class methods that read only their argument, ignore the class they are
// called through and always return a plain FittedGam.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "persist/persist.hpp"
#include "python/args.hpp"
#include "python/fitted_gam_items.hpp"
#include "python/fitted_gam_type.hpp"

namespace quarn::py {
namespace {

constexpr Signature<1> kDeserializeSignature{"FittedGam.deserialize()", {"bytes"}, 1};
constexpr Signature<1> kDeserializeJsonSignature{"FittedGam.deserialize_json()", {"s"}, 1};

// A bytes object or subclass, read in place (valid while the object lives).
PyResult<std::span<const std::uint8_t>> to_bytes(PyObject* object) {
  if (!PyBytes_Check(object)) return cast_error(object, "bytes");
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object)),
                                       static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
}

PyResult<PyRef> new_bytes(const std::vector<std::uint8_t>& buffer) {
  PyRef out = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()),
                                                     static_cast<Py_ssize_t>(buffer.size())));
  if (!out) return PyError::fetch();
  return out;
}

PyResult<PyRef> loaded(Result<FittedGam> model) {
  if (!model.ok()) {
    // The loader's messages begin with its own name, "FittedGam::deserialize"
    // or "FittedGam::deserialize_json"; the caller called the class method.
    const QuarnError& error = model.error();
    constexpr std::string_view kNative = "FittedGam::";
    if (error.kind() == QuarnError::Kind::InvalidParameter && error.message().starts_with(kNative)) {
      return error_to_python_exception(
          QuarnError::invalid_parameter("FittedGam." + error.message().substr(kNative.size())));
    }
    return error_to_python_exception(error);
  }
  return wrap_fitted_gam(std::move(model).value());
}

}  // namespace

PyResult<PyRef> fitted_gam_serialize(PyObject* self) {
  QPY_TRY(const SharedModel model, SharedModel::take(self));
  auto buffer = quarn::fitted_gam_serialize(model.get());
  if (!buffer.ok()) return error_to_python_exception(buffer.error());
  return new_bytes(buffer.value());
}

PyResult<PyRef> fitted_gam_deserialize(PyObject* /*cls*/, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  QPY_TRY(const auto bound, bind_arguments(kDeserializeSignature, args, nargs, kwnames));
  QPY_TRY(const auto bytes, convert("bytes", bound[0], to_bytes));
  return loaded(quarn::fitted_gam_deserialize(bytes));
}

PyResult<PyRef> fitted_gam_serialize_json(PyObject* self) {
  QPY_TRY(const SharedModel model, SharedModel::take(self));
  auto text = quarn::fitted_gam_serialize_json(model.get());
  if (!text.ok()) return error_to_python_exception(text.error());
  const std::string& s = text.value();
  PyObject* str = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  if (str == nullptr) {
    PyErr_Print();
    internal_fault("FittedGam::serialize_json: could not create the str of the JSON text");
  }
  return PyRef::steal(str);
}

PyResult<PyRef> fitted_gam_deserialize_json(PyObject* /*cls*/, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  QPY_TRY(const auto bound, bind_arguments(kDeserializeJsonSignature, args, nargs, kwnames));
  QPY_TRY(const std::string_view text, convert("s", bound[0], to_text));
  return loaded(quarn::fitted_gam_deserialize_json(text));
}

PyResult<PyRef> fitted_gam_reduce(PyObject* self) {
  QPY_TRY(const SharedModel model, SharedModel::take(self));
  auto buffer = quarn::fitted_gam_serialize(model.get());
  if (!buffer.ok()) return error_to_python_exception(buffer.error());
  // The class itself, not the receiver's type: unpickling always rebuilds a
  // plain FittedGam.
  QPY_TRY(PyObject* cls, fitted_gam_type());
  PyRef loader = PyRef::steal(PyObject_GetAttrString(cls, "deserialize"));
  if (!loader) return PyError::fetch();
  QPY_TRY(PyRef bytes, new_bytes(buffer.value()));
  PyRef args = PyRef::steal(PyTuple_Pack(1, bytes.get()));
  if (!args) return PyError::fetch();
  PyRef out = PyRef::steal(PyTuple_Pack(2, loader.get(), args.get()));
  if (!out) return PyError::fetch();
  return out;
}

}  // namespace quarn::py
