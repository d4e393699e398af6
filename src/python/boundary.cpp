/*
 * Runs native implementations on behalf of CPython and translates how they end: a value becomes a
 * new reference, a PyError becomes the raised Python exception, an InternalFault becomes
 * NativePanic, and exhausted memory ends the process. Control enters through
 * detail::call_boundary, which counts the call on the thread and resets the noted allocation size
 * before it calls the thunk. PyError carries a failure outward in one of three forms, and raise()
 * builds the exception object if it does not exist yet. ReleaseWindow shares the thread's hold
 * count with the boundary and sets it aside while the interpreter lock is released.
 */
#include "python/boundary.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace quarn::py {
namespace {

// Interpreter holds noted by the binding layer on this thread.  A negative
// count would mean the interpreter must not be used in the current state.
thread_local std::int64_t t_holds = 0;
// Size of the allocation being made, when the code making it said so; 0 = unknown.
thread_local std::size_t t_allocation_size = 0;

// Null until native_panic_type() first succeeds. The reference stored here is not given back,
// which keeps the borrowed pointer that function returns valid.
std::atomic<PyObject*> g_native_panic{nullptr};

constexpr const char* kNativePanicDoc =
    "Raised when native code called from Python fails (an internal fault of quarn).\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that\n"
    "it reaches the top of the stack instead of being swallowed by `except Exception`.";

// Text of a fault whose payload is not quarn's own fault text.
constexpr const char* kForeignFaultText = "native code failed with an unexpected C++ exception";

// Flushes by hand because std::abort need not flush open streams, so the line could otherwise be
// lost.
[[noreturn]] void abort_with(const char* line) noexcept {
  std::fputs(line, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

// Prints without building a std::string, since memory has just run out and another allocation
// could fail too.
[[noreturn]] void out_of_memory() noexcept {
  if (t_allocation_size != 0) {
    std::fprintf(stderr, "memory allocation of %zu bytes failed\n", t_allocation_size);
  } else {
    std::fputs("memory allocation of an unknown number of bytes failed\n", stderr);
  }
  std::fflush(stderr);
  std::abort();
}

// Counts one running boundary call for as long as it lives. Calls nest: native code entered again
// from a running call takes the count from 1 to 2, and the destructor brings it back to 1.
class HoldScope {
 public:
  HoldScope() noexcept {
    if (t_holds < 0) abort_with("quarn: the interpreter was entered in a state where it may not be used; aborting");
    ++t_holds;
  }
  ~HoldScope() { --t_holds; }
  HoldScope(const HoldScope&) = delete;
  HoldScope& operator=(const HoldScope&) = delete;
};

// Raises NativePanic(text).  A fault while doing so ends the process.
void raise_native_panic(const std::string& text) noexcept {
  try {
    // Can throw through internal_fault when the class cannot be created; the catch-all below turns
    // that into an abort, as this function is noexcept.
    PyObject* type = native_panic_type();
    PyRef message = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!message) abort_with("quarn: could not build the NativePanic message; aborting");
    PyRef exception = PyRef::steal(PyObject_CallOneArg(type, message.get()));
    if (!exception) abort_with("quarn: could not build the NativePanic exception; aborting");
    set_raised_exception(exception.release());
  } catch (...) {
    abort_with("quarn: an internal fault happened while raising NativePanic; aborting");
  }
}

}  // namespace

// ---- PyError ---------------------------------------------------------------

PyError PyError::lazy(PyObject* builtin_type, std::string message) {
  PyError e(Form::Text, builtin_type);
  e.text_ = std::move(message);
  return e;
}

PyError PyError::with_message(PyObject* type, PyRef message) {
  PyError e(Form::Message, nullptr);
  e.type_ = PyRef::borrow(type);
  e.object_ = std::move(message);
  return e;
}

PyError PyError::fetch() {
  PyRef exception = PyRef::steal(take_raised_exception());
  if (!exception) return lazy(PyExc_SystemError, "attempted to fetch exception but none was set");
  return from_exception(std::move(exception));
}

PyError PyError::from_exception(PyRef exception) {
  QUARN_CHECK(exception, "PyError::from_exception without an exception");
  PyError e(Form::Exception, nullptr);
  e.object_ = std::move(exception);
  return e;
}

PyObject* PyError::type() const noexcept {
  switch (form_) {
    case Form::Text: return builtin_type_;
    case Form::Message: return type_.get();
    case Form::Exception: return reinterpret_cast<PyObject*>(Py_TYPE(object_.get()));
  }
  return nullptr;
}

PyRef PyError::into_exception() && {
  if (form_ == Form::Exception) return std::move(object_);
  PyRef message;
  PyObject* type = nullptr;
  if (form_ == Form::Text) {
    message = PyRef::steal(PyUnicode_FromStringAndSize(text_.data(), static_cast<Py_ssize_t>(text_.size())));
    if (!message) {
      // The Python error is dropped first because internal_fault leaves by a C++ exception, and
      // call_boundary then makes further Python calls to build NativePanic, which should not start
      // with an error set.
      PyErr_Clear();
      internal_fault("could not create the Python string of an exception message");
    }
    type = builtin_type_;
  } else {
    message = std::move(object_);
    type = type_.get();
  }
  PyRef exception = PyRef::steal(PyObject_CallOneArg(type, message.get()));
  if (!exception) {
    // Building the exception failed (e.g. MemoryError): raise that instead.
    PyError failure = fetch();
    // fetch() gives a Text form when the failed call set no exception. Its object_ is empty, so
    // returning it would hand raise() a null exception.
    if (failure.form_ != Form::Exception) internal_fault("could not build an exception object");
    return std::move(failure.object_);
  }
  return exception;
}

void PyError::raise() && {
  set_raised_exception(std::move(*this).into_exception().release());
}

PyError error_to_python_exception(const QuarnError& error) {
  if (error.kind() == QuarnError::Kind::InvalidParameter) return PyError::lazy(PyExc_ValueError, error.message());
  // Normally replaced by the exception the signal handler raised
  // (python/interruptible.hpp); this is only the fallback.
  if (error.kind() == QuarnError::Kind::Interrupted) return PyError::lazy(PyExc_KeyboardInterrupt, "");
  return PyError::lazy(PyExc_RuntimeError, error_to_string(error));
}

// ---- NativePanic -----------------------------------------------------------

PyObject* native_panic_type() {
  // Acquire pairs with the exchange below, so a thread that sees the pointer also sees the
  // finished class.
  if (PyObject* existing = g_native_panic.load(std::memory_order_acquire)) return existing;
  PyObject* created = PyErr_NewExceptionWithDoc("quarn_runtime.NativePanic", kNativePanicDoc,
                                                PyExc_BaseException, nullptr);
  if (created == nullptr) {
    PyErr_Clear();
    internal_fault("could not create the NativePanic exception class");
  }
  PyObject* expected = nullptr;
  // On failure the exchange writes the winner's pointer into expected, which is why expected is
  // returned below.
  if (!g_native_panic.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
    Py_DECREF(created);  // another thread built it first; keep one class for the process
    return expected;
  }
  return created;
}

// ---- hold count and release window -----------------------------------------

std::int64_t interpreter_holds() noexcept { return t_holds; }

void note_allocation_size(std::size_t bytes) noexcept { t_allocation_size = bytes; }

// Code entered inside the window counts from 0: with two nested calls the count is 2 before, 0
// inside and 2 after.
ReleaseWindow::ReleaseWindow() noexcept : saved_holds_(t_holds) {
  t_holds = 0;
  thread_state_ = PyEval_SaveThread();
}

ReleaseWindow::~ReleaseWindow() {
  // The lock must be back before a fault leaves the window, because call_boundary's handlers
  // create Python objects.
  PyEval_RestoreThread(thread_state_);
  t_holds = saved_holds_;
}

// ---- the boundary ----------------------------------------------------------

namespace detail {

PyObject* call_boundary(Thunk thunk, void* context) noexcept {
  // Declared outside both try blocks so that the hold still counts while a handler below raises
  // NativePanic.
  HoldScope hold;
  const char* panic_text_override = nullptr;
  try {
    try {
      // A size left by an earlier call on this thread would otherwise be named in the message of
      // an unrelated failure.
      t_allocation_size = 0;
      PyResult<PyRef> result = thunk(context);
      if (result.ok()) return std::move(result).value().release();
      // raise() can itself end in an internal fault, for instance when a lazy message is not valid
      // UTF-8. Being inside the inner try, that fault still becomes NativePanic.
      std::move(result).error().raise();
      return nullptr;
    } catch (const InternalFault&) {
      // Passed on unchanged; without this handler the catch-all below would replace the fault's
      // own text with the generic one.
      throw;
    } catch (const std::bad_alloc&) {
      out_of_memory();
    } catch (const std::exception& e) {
      panic_text_override = kForeignFaultText;
      // The what() text goes into the reported fault, while the override keeps the NativePanic
      // message generic. The throw leaves for the outer try, since handlers of the same try do not
      // catch each other's exceptions.
      internal_fault(std::string(kForeignFaultText) + ": " + e.what());
    } catch (...) {
      panic_text_override = kForeignFaultText;
      internal_fault(kForeignFaultText);
    }
  } catch (const InternalFault& fault) {
    // The fault has been reported on stderr where it happened.
    raise_native_panic(panic_text_override != nullptr ? std::string(panic_text_override) : fault.text());
    return nullptr;
  } catch (const std::bad_alloc&) {
    // Reached when memory runs out inside an inner handler, for example while the fault text above
    // is joined.
    out_of_memory();
  } catch (...) {
    abort_with("quarn: an unexpected exception escaped the call boundary; aborting");
  }
}

}  // namespace detail
}  // namespace quarn::py
