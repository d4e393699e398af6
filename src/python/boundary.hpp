// The call boundary between CPython and the system.
//
// Every Python-visible function, method and getter runs its implementation
// through `call_boundary`, which
//   - counts the binding layer's interpreter holds on the calling thread,
//   - raises an implementation's error value (PyError) in the interpreter,
//   - turns an internal fault (already reported on stderr by internal_fault)
//     into NativePanic, so that no C++ exception unwinds into CPython,
//   - ends the process with "memory allocation of {} bytes failed" when
//     memory runs out.
// Nothing else in the bindings catches C++ exceptions.
//
// Implementations return PyResult<T>: a value or a PyError.  A QuarnError is
// mapped to a PyError by `error_to_python_exception`, always with the lock held.
#pragma once

#include "python/pyref.hpp"  // Python.h first, as CPython asks

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.hpp"

namespace quarn::py {

// A Python exception not yet raised.  Its lazy forms keep the message as C++
// text and build the exception object only when it is raised, so they may be
// created without the interpreter lock.
class PyError {
 public:
  // `builtin_type` is one of CPython's static exception classes (PyExc_*),
  // which live as long as the process; `message` is UTF-8.
  static PyError lazy(PyObject* builtin_type, std::string message);
  // An exception of `type` with the Python str `message` as its argument.
  // Lock held.
  static PyError with_message(PyObject* type, PyRef message);
  // Takes the exception the interpreter has set (a SystemError "attempted to
  // fetch exception but none was set" if there is none).  Lock held.
  static PyError fetch();
  // Wraps a normalised exception instance.
  static PyError from_exception(PyRef exception);

  // The exception class (borrowed).
  PyObject* type() const noexcept;
  // The exception instance, built now if the error is still lazy.  Lock held.
  PyRef into_exception() &&;
  // Sets the exception as the interpreter's current one.  Lock held.
  void raise() &&;
  // Whether the error is still lazy text, and that text; the argument binder
  // uses them to prefix a conversion error without building it.
  bool is_lazy_text() const noexcept { return form_ == Form::Text; }
  const std::string& lazy_text() const noexcept { return text_; }

 private:
  enum class Form { Text, Message, Exception };
  PyError(Form form, PyObject* builtin_type) noexcept : form_(form), builtin_type_(builtin_type) {}

  Form form_;
  PyObject* builtin_type_ = nullptr;  // Text form only; never reference-counted
  PyRef type_;                        // Message form
  PyRef object_;                      // Message form: the str; Exception form: the instance
  std::string text_;                  // Text form
};

// A value or a Python exception to raise.
template <class T>
class [[nodiscard]] PyResult {
 public:
  PyResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  PyResult(PyError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  T& value() & {
    QUARN_CHECK(ok(), "PyResult::value() on an error");
    return std::get<0>(v_);
  }
  T&& value() && {
    QUARN_CHECK(ok(), "PyResult::value() on an error");
    return std::get<0>(std::move(v_));
  }
  PyError&& error() && {
    QUARN_CHECK(!ok(), "PyResult::error() on a value");
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, PyError> v_;
};

using PyStatus = PyResult<Unit>;

// The lazy Python exception of a QuarnError: InvalidParameter -> ValueError
// with the bare message; SingularSystem, NotConverged, Linalg -> RuntimeError
// with the display text; Interrupted -> KeyboardInterrupt.  Needs no Python object, so it may be called inside
// a release window; the exception is built when raised.
PyError error_to_python_exception(const QuarnError& error);

// Creates the NativePanic class on first use (BaseException subclass, outside
// this module's namespace) and returns it (borrowed).  Lock held.
PyObject* native_panic_type();

// Number of interpreter holds the binding layer has noted on this thread
// (0 outside any call and inside a release window).
std::int64_t interpreter_holds() noexcept;

// Records the size of an allocation about to be made, so that running out of
// memory there can name it in "memory allocation of {} bytes failed"; 0
// again once it is made.
void note_allocation_size(std::size_t bytes) noexcept;

// Releases the interpreter lock for the lifetime of the object (the window in
// which a fit runs).  The thread's hold count is saved and zeroed on entry and
// restored, with the lock, on every way out, an internal fault included.
// Inside the window no Python object may be touched.
class ReleaseWindow {
 public:
  ReleaseWindow() noexcept;
  ~ReleaseWindow();
  ReleaseWindow(const ReleaseWindow&) = delete;
  ReleaseWindow& operator=(const ReleaseWindow&) = delete;

  // The thread state saved on entry; whoever takes the lock back inside the
  // window (python/interruptible.hpp) restores and saves it again.
  PyThreadState* thread_state() const noexcept { return thread_state_; }

 private:
  PyThreadState* thread_state_;
  std::int64_t saved_holds_;
};

// Runs `f` with the interpreter lock released and returns its result.
template <class F>
auto without_interpreter_lock(F&& f) -> std::invoke_result_t<F&> {
  ReleaseWindow window;
  return f();
}

namespace detail {
using Thunk = PyResult<PyRef> (*)(void* context);
PyObject* call_boundary(Thunk thunk, void* context) noexcept;
}  // namespace detail

// Runs `implementation` (a callable returning PyResult<PyRef>) inside the
// boundary; returns a new reference, or nullptr with an exception set.
template <class F>
PyObject* call_boundary(F&& implementation) noexcept {
  using Fn = std::remove_reference_t<F>;
  return detail::call_boundary(
      [](void* context) -> PyResult<PyRef> { return (*static_cast<Fn*>(context))(); },
      const_cast<void*>(static_cast<const void*>(&implementation)));
}

// Signature of a fast-call implementation: the module or receiver, the
// argument vector, the number of positional arguments and the tuple of
// keyword names (or nullptr).
using FastcallImpl = PyResult<PyRef> (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames);

// The CPython entry (METH_FASTCALL | METH_KEYWORDS) of an implementation.
template <FastcallImpl Impl>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
  return call_boundary([&]() { return Impl(self, args, nargs, kwnames); });
}

// A fast-call entry as the PyCFunction that PyMethodDef stores.
template <FastcallImpl Impl>
PyCFunction fastcall_method() noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&fastcall_entry<Impl>));
}

// Signature of a method without arguments (METH_NOARGS) or of a getter: only
// the receiver.
using ReceiverImpl = PyResult<PyRef> (*)(PyObject* self);

template <ReceiverImpl Impl>
PyObject* noargs_entry(PyObject* self, PyObject* /*unused*/) noexcept {
  return call_boundary([&]() { return Impl(self); });
}

template <ReceiverImpl Impl>
PyCFunction noargs_method() noexcept {
  return &noargs_entry<Impl>;
}

// The CPython getter (PyGetSetDef::get) of an attribute.
template <ReceiverImpl Impl>
PyObject* getter_entry(PyObject* self, void* /*closure*/) noexcept {
  return call_boundary([&]() { return Impl(self); });
}

}  // namespace quarn::py

// QPY_TRY(auto x, expr): evaluates a PyResult; returns its error from the
// enclosing function, otherwise declares `x` with the moved value.
#define QPY_TRY(decl, expr)                                       \
  auto QUARN_CONCAT(qpy_try_, __LINE__) = (expr);                 \
  if (!QUARN_CONCAT(qpy_try_, __LINE__).ok())                     \
    return std::move(QUARN_CONCAT(qpy_try_, __LINE__)).error();   \
  decl = std::move(QUARN_CONCAT(qpy_try_, __LINE__)).value()

// QPY_TRY_STATUS(expr): returns the error of a PyResult, discards a value.
#define QPY_TRY_STATUS(expr)                                            \
  do {                                                                  \
    auto qpy_try_status_ = (expr);                                      \
    if (!qpy_try_status_.ok()) return std::move(qpy_try_status_).error(); \
  } while (0)
