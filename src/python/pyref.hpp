// PyRef: an owned (strong) reference to a Python object.
//
// The destructor drops the reference, so every PyRef must die with the
// interpreter lock held: never let one outlive a scope that releases the lock.
#pragma once

#include <utility>

#include "python/python_api.hpp"

namespace quarn::py {

class PyRef {
 public:
  PyRef() noexcept = default;
  ~PyRef() { Py_XDECREF(object_); }

  // Takes over a new reference (as returned by most C API calls); may be null.
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // Adds a reference to a borrowed object; may be null.
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference to the caller (e.g. as a C API return value).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  // A second owned reference to the same object.
  PyRef clone() const noexcept { return borrow(object_); }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace quarn::py
