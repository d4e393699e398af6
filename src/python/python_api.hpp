// The one include of Python.h for the bindings, and the few places where the
// CPython C API differs between the interpreter versions we build for.
//
// Everything here is a thin shim: on the versions that have the newer call we
// use it; on older ones we get the same effect from what they offer.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quarn::py {

// Sets `exception` (a normalised exception instance; the reference is stolen)
// as the interpreter's current exception.
inline void set_raised_exception(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception);
#else
  // Before 3.12 the current exception is a (type, value, traceback) triple.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
  Py_INCREF(type);
  PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

// Takes the interpreter's current exception as a normalised instance (new
// reference) and clears it; nullptr when none is set.
inline PyObject* take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(traceback);
  Py_DECREF(type);
  return value;
#endif
}

// Per-object critical section around reads of a mutable container (a list
// other threads may change).  On interpreters with a global lock that we hold
// the lock already serialises access, so before 3.13 this is empty.
class CriticalSection {
 public:
  explicit CriticalSection(PyObject* object) {
#if PY_VERSION_HEX >= 0x030D0000
    PyCriticalSection_Begin(&section_, object);
#else
    (void)object;
#endif
  }
  ~CriticalSection() {
#if PY_VERSION_HEX >= 0x030D0000
    PyCriticalSection_End(&section_);
#endif
  }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

 private:
#if PY_VERSION_HEX >= 0x030D0000
  PyCriticalSection section_;
#endif
};

// Declares that `module` needs the global interpreter lock.  Only a
// free-threaded interpreter (3.13+) has anything to declare: there this makes
// CPython turn its lock back on when the module is imported.
inline int declare_needs_interpreter_lock(PyObject* module) {
#if PY_VERSION_HEX >= 0x030D0000 && defined(Py_GIL_DISABLED)
  return PyUnstable_Module_SetGIL(module, Py_MOD_GIL_USED);
#else
  (void)module;
  return 0;
#endif
}

}  // namespace quarn::py
