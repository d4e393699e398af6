/*
 * Moves float64 data between NumPy arrays and the core's Matrix and Vector. An incoming object is
 * checked but never converted, then held by reference in an ArrayArg until copy_matrix or
 * copy_vector takes an owned copy of its values; results travel back in newly made arrays.
 * PyArray_* functions go through one process-wide table pointer, which the checking and
 * array-making functions load on first use. The copy functions and the ArrayArg accessors do not
 * load it themselves: they rely on the check that ran before them.
 */
#include "python/numpy_api.hpp"

#include "python/args.hpp"

#include <atomic>
#include <cstring>
#include <limits>
#include <string>

// This file owns the process-wide pointer to NumPy's function table; the
// NumPy headers route every PyArray_* call through it.
#define PY_ARRAY_UNIQUE_SYMBOL quarn_numpy_array_api
// Like the symbol name above, this must be defined before the NumPy header is included, since the
// header reads both while it is being preprocessed.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

namespace quarn::py {
namespace {

// Becomes true only after the table pointer and the runtime version have been written.
std::atomic<bool> g_array_api_ready{false};

// str() of the pending Python exception, which is cleared.
std::string take_error_text() {
  // The text is the exception's repr, so it names the type as well as the message, e.g.
  // ModuleNotFoundError("No module named 'numpy'").
  PyRef exception = PyRef::steal(take_raised_exception());
  if (!exception) return "no Python error was set";
  PyRef text = PyRef::steal(PyObject_Repr(exception.get()));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    // A failed repr or UTF-8 conversion sets a Python error of its own, which must not stay
    // pending behind the returned text.
    PyErr_Clear();
    return "an exception whose repr failed";
  }
  // The characters belong to `text`; the returned string copies them before `text` is released.
  return utf8;
}

// Loads the array API: numpy.__version__ -> numpy.lib.NumpyVersion(...).major
// picks the multiarray module whose "_ARRAY_API" capsule holds the table.
// Returns an empty string on success, else what went wrong.
std::string load_array_api() {
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return take_error_text();
  PyRef version = PyRef::steal(PyObject_GetAttrString(numpy.get(), "__version__"));
  if (!version) return take_error_text();
  PyRef numpy_lib = PyRef::steal(PyImport_ImportModule("numpy.lib"));
  if (!numpy_lib) return take_error_text();
  PyRef version_class = PyRef::steal(PyObject_GetAttrString(numpy_lib.get(), "NumpyVersion"));
  if (!version_class) return take_error_text();
  PyRef parsed = PyRef::steal(PyObject_CallOneArg(version_class.get(), version.get()));
  if (!parsed) return take_error_text();
  PyRef major_object = PyRef::steal(PyObject_GetAttrString(parsed.get(), "major"));
  if (!major_object) return take_error_text();
  // -1 is both a possible value and PyLong_AsLong's error mark, so only a pending exception tells
  // them apart.
  const long major = PyLong_AsLong(major_object.get());
  if (major == -1 && PyErr_Occurred() != nullptr) return take_error_text();

  // NumPy 2 renamed the package: version 1.26.4 has major 1 and gives numpy.core.multiarray, 2.1.0
  // gives numpy._core.multiarray.
  const std::string core = major >= 2 ? "numpy._core" : "numpy.core";
  const std::string multiarray_name = core + ".multiarray";
  PyRef multiarray = PyRef::steal(PyImport_ImportModule(multiarray_name.c_str()));
  if (!multiarray) return take_error_text();
  PyRef capsule = PyRef::steal(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
  if (!capsule) return take_error_text();
  if (!PyCapsule_CheckExact(capsule.get())) return "_ARRAY_API is not a capsule";
  // The null name has to match the capsule's own name, and NumPy creates this capsule without one.
  void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
  if (table == nullptr) return take_error_text();

  // The table stays valid while NumPy is loaded, which is for the rest of the
  // process (extension modules are never unloaded).
  PyArray_API = static_cast<void**>(table);
  // This check is itself a call through the table, so the pointer has to be assigned first.
  if (PyArray_GetNDArrayCVersion() > static_cast<unsigned int>(NPY_VERSION)) {
    return "NumPy's C ABI version is newer than the one this module was built for";
  }
  // NumPy's headers consult this variable where struct layouts differ between NumPy 1 and 2, so it
  // is set before arrays are inspected.
  PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
  if (PyArray_RUNTIME_VERSION < NPY_FEATURE_VERSION) {
    return "NumPy's C API feature version " + std::to_string(PyArray_RUNTIME_VERSION) +
           " is older than the " + std::to_string(NPY_FEATURE_VERSION) + " this module needs";
  }
  return {};
}

void ensure_array_api() {
  // The acquire load pairs with the release store below: a thread that sees true also sees the
  // table pointer and runtime version written before it.
  if (g_array_api_ready.load(std::memory_order_acquire)) return;
  const std::string failure = load_array_api();
  if (!failure.empty()) internal_fault("Failed to access NumPy array API capsule: " + failure);
  g_array_api_ready.store(true, std::memory_order_release);
}

// What an array that is not a float64 array of `ndim` dimensions has instead,
// and what to pass: "its dtype is int64; pass a float64 array, e.g.
// arr.astype(numpy.float64)", or "it has 1 dimension (shape (6,)) where 2
// are needed; pass a 2-D float64 array, e.g. arr.reshape(-1, 1) for a single
// column" (", and dtype int64" before the advice when that is also wrong).
PyResult<std::string> array_mismatch(PyArrayObject* array, int ndim, bool float64) {
  PyRef dtype_text = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
  if (!dtype_text) return PyError::fetch();
  const char* dtype = PyUnicode_AsUTF8(dtype_text.get());
  if (dtype == nullptr) return PyError::fetch();
  const int found = PyArray_NDIM(array);
  // to_array has already accepted arrays whose dimensions and dtype both fit, so a matching
  // dimension count leaves the dtype as the reason.
  if (found == ndim) {
    return "its dtype is " + std::string(dtype) + "; pass a float64 array, e.g. arr.astype(numpy.float64)";
  }
  std::string shape = "(";
  for (int axis = 0; axis < found; ++axis) {
    if (axis > 0) shape += ", ";
    shape += std::to_string(PyArray_DIM(array, axis));
  }
  // Follows Python's tuple notation: one axis of 6 gives "(6,)", two axes give "(6, 2)" and a 0-d
  // array gives "()".
  shape += found == 1 ? ",)" : ")";
  std::string text = "it has " + std::to_string(found) + (found == 1 ? " dimension" : " dimensions") +
                     " (shape " + shape + ") where " + std::to_string(ndim) + (ndim == 1 ? " is" : " are") +
                     " needed";
  if (!float64) text += ", and dtype " + std::string(dtype);
  text += "; pass a " + std::to_string(ndim) + "-D float64 array";
  if (found == 1 && ndim == 2) text += ", e.g. arr.reshape(-1, 1) for a single column";
  return text;
}

PyArrayObject* as_array(const ArrayArg& array) { return reinterpret_cast<PyArrayObject*>(array.object()); }

// Accepts an ndarray, or an instance of a subclass, only if both the dimension count and the dtype
// fit, and then keeps a reference to the caller's array without copying. Everything else becomes a
// cast error, with a reason when the object is at least an array.
PyResult<ArrayArg> to_array(PyObject* object, int ndim) {
  ensure_array_api();
  if (PyArray_Check(object)) {
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object);
    PyArray_Descr* float64 = PyArray_DescrFromType(NPY_DOUBLE);  // new reference
    QUARN_CHECK(float64 != nullptr, "NumPy has no float64 descriptor");
    // Equivalence takes byte order into account, so byte-swapped float64 is not equivalent
    // although its type number is still NPY_DOUBLE; the later branch relies on that.
    const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), float64) != 0;
    Py_DECREF(float64);
    if (PyArray_NDIM(array) == ndim && equivalent) return ArrayArg(PyRef::borrow(object));
    // float64 in the other byte order: say so, since the dtype alone reads
    // as float64 to the caller.  Arrays are never converted.
    if (PyArray_NDIM(array) == ndim && PyArray_TYPE(array) == NPY_DOUBLE && PyArray_ISBYTESWAPPED(array)) {
      return cast_error(object, "ndarray",
                        "its float64 values are in non-native byte order; pass an array in native byte order, "
                        "e.g. arr.astype(numpy.float64)");
    }
    QPY_TRY(const std::string reason, array_mismatch(array, ndim, equivalent));
    return cast_error(object, "ndarray", reason.c_str());
  }
  return cast_error(object, "ndarray");
}

// Bytes taken by `count` doubles, e.g. 48 for 6. A negative count or an overflowing product gives
// the largest size_t instead of a wrapped, small number.
std::size_t byte_size(Index count) {
  std::size_t bytes = 0;
  if (count < 0 || __builtin_mul_overflow(static_cast<std::size_t>(count), sizeof(double), &bytes)) {
    return std::numeric_limits<std::size_t>::max();
  }
  return bytes;
}

// Reads one float64 from a possibly unaligned address.
inline double load_double(const char* address) {
  // memcpy is used because dereferencing a misaligned double pointer is undefined behaviour, and
  // array views can start at any byte.
  double value;
  std::memcpy(&value, address, sizeof value);
  return value;
}

}  // namespace

int ArrayArg::ndim() const noexcept { return PyArray_NDIM(reinterpret_cast<PyArrayObject*>(array_.get())); }

// An axis the array does not have gives 0 rather than reading past its shape.
Index ArrayArg::dim(int axis) const noexcept {
  PyArrayObject* array = reinterpret_cast<PyArrayObject*>(array_.get());
  if (axis < 0 || axis >= PyArray_NDIM(array)) return 0;
  return static_cast<Index>(PyArray_DIM(array, axis));
}

PyResult<ArrayArg> to_array_2d(PyObject* object) { return to_array(object, 2); }
PyResult<ArrayArg> to_array_1d(PyObject* object) { return to_array(object, 1); }

Matrix copy_matrix(const ArrayArg& array) {
  PyArrayObject* source = as_array(array);
  QUARN_CHECK(PyArray_NDIM(source) == 2, "copy_matrix needs a 2-D array");
  const Index rows = static_cast<Index>(PyArray_DIM(source, 0));
  const Index cols = static_cast<Index>(PyArray_DIM(source, 1));
  const npy_intp row_stride = PyArray_STRIDE(source, 0);
  const npy_intp col_stride = PyArray_STRIDE(source, 1);
  const char* base = PyArray_BYTES(source);
  // The size is noted only around the allocation and reset to 0 straight after it.
  note_allocation_size(byte_size(rows * cols));
  Matrix out(rows, cols);
  note_allocation_size(0);
  if (out.size() == 0) return out;
  // A C-contiguous source has the same row-by-row layout as Matrix, so one block copy is enough;
  // memcpy needs no alignment.
  if (PyArray_IS_C_CONTIGUOUS(source)) {
    std::memcpy(out.data(), base, static_cast<std::size_t>(out.size()) * sizeof(double));
    return out;
  }
  // Strides are in bytes and may be negative. A Fortran-ordered 3 x 2 array has strides 8 and 24,
  // so element (1, 1) is read at byte 32 and written to dest[1] of row 1, which is out.data()[3].
  for (Index i = 0; i < rows; ++i) {
    const char* row = base + i * row_stride;
    double* dest = out.data() + i * cols;
    for (Index j = 0; j < cols; ++j) dest[j] = load_double(row + j * col_stride);
  }
  return out;
}

Vector copy_vector(const ArrayArg& array) {
  PyArrayObject* source = as_array(array);
  QUARN_CHECK(PyArray_NDIM(source) == 1, "copy_vector needs a 1-D array");
  const Index n = static_cast<Index>(PyArray_DIM(source, 0));
  const npy_intp stride = PyArray_STRIDE(source, 0);
  const char* base = PyArray_BYTES(source);
  note_allocation_size(byte_size(n));
  Vector out(n);
  note_allocation_size(0);
  if (n == 0) return out;
  if (PyArray_IS_C_CONTIGUOUS(source)) {
    std::memcpy(out.data(), base, static_cast<std::size_t>(n) * sizeof(double));
    return out;
  }
  // For a reversed view such as arr[::-1] the stride is -8 and `base` is the last element in
  // memory, so the signed product walks backwards.
  for (Index i = 0; i < n; ++i) out[i] = load_double(base + i * stride);
  return out;
}

PyResult<PyRef> matrix_to_array(const Matrix& values) {
  ensure_array_api();
  npy_intp dims[2] = {static_cast<npy_intp>(values.rows()), static_cast<npy_intp>(values.cols())};
  // PyArray_SimpleNew returns uninitialised C-ordered memory, which the copy below fills
  // completely from the row-major Matrix.
  PyRef array = PyRef::steal(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
  if (!array) return PyError::fetch();
  if (values.size() > 0) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), values.data(),
                static_cast<std::size_t>(values.size()) * sizeof(double));
  }
  return array;
}

PyResult<PyRef> vector_to_array(const Vector& values) {
  ensure_array_api();
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  PyRef array = PyRef::steal(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
  if (!array) return PyError::fetch();
  // An empty vector skips the copy, as its data pointer may be null.
  if (values.size() > 0) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), values.data(),
                static_cast<std::size_t>(values.size()) * sizeof(double));
  }
  return array;
}

// Makes an array for the caller to fill in place, which saves a copy. Its n values are
// uninitialised until written.
PyResult<NewVectorArray> new_vector_array(Index n) {
  ensure_array_api();
  QUARN_CHECK(n >= 0, "new_vector_array: negative length");
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  PyRef array = PyRef::steal(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
  if (!array) return PyError::fetch();
  double* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  // `data` points into the array's own buffer, so it is usable only while a reference to the array
  // is held; moving the reference leaves the buffer where it is.
  return NewVectorArray{std::move(array), data};
}

}  // namespace quarn::py
