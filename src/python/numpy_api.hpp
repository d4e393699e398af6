// NumPy arrays at the boundary: lazy access to NumPy's C array API,
// acceptance of float64 array arguments, copying them into owned core
// arrays, and new arrays handed back to Python.
//
// The array API is loaded on the first use of an array in the process, never
// at module import.  Failing to load it is an internal fault whose text
// begins "Failed to access NumPy array API capsule".
#pragma once

#include "core/types.hpp"
#include "python/boundary.hpp"

namespace quarn::py {

// An accepted array argument: a NumPy array (or subclass) of native float64
// with the parameter's number of dimensions, any strides, possibly read-only.
// It holds a strong reference to the array for the call, so the array stays
// alive until its data has been copied.
class ArrayArg {
 public:
  explicit ArrayArg(PyRef array) noexcept : array_(std::move(array)) {}
  PyObject* object() const noexcept { return array_.get(); }
  int ndim() const noexcept;
  // Length of dimension `axis`.
  Index dim(int axis) const noexcept;

 private:
  PyRef array_;
};

// Conversions for array parameters: refuse anything else with
// "'{type}' object cannot be cast as 'ndarray'" (nothing is converted); a
// float64 array of the right dimension in non-native byte order with that
// text followed by ": its float64 values are in non-native byte order; pass
// an array in native byte order, e.g. arr.astype(numpy.float64)".
PyResult<ArrayArg> to_array_2d(PyObject* object);
PyResult<ArrayArg> to_array_1d(PyObject* object);

// Owned row-major copies of an accepted array, read element by element
// through its strides (unaligned data is read bytewise).  Lock held.
Matrix copy_matrix(const ArrayArg& array);
Vector copy_vector(const ArrayArg& array);

// New float64 arrays owning their storage, with the given contents.  Lock held.
PyResult<PyRef> matrix_to_array(const Matrix& values);
PyResult<PyRef> vector_to_array(const Vector& values);

// A new C-ordered 1-D float64 array of length n with unspecified contents,
// and its data, to be filled before the array is handed out.  Lock held.
struct NewVectorArray {
  PyRef array;
  double* data = nullptr;
};
PyResult<NewVectorArray> new_vector_array(Index n);


}  // namespace quarn::py
