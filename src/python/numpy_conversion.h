// Conversions of Python vectors into float matrices for the index bindings. Every function needs
// the interpreter lock.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "common/array2d.h"

namespace vorlix::python {

// True when `obj` is a NumPy array (or subclass) whose dtype is equivalent to float32 in the
// machine's byte order.
bool IsFloat32Array(const pybind11::handle& obj);

// A new owned row-major matrix holding the values of a float32 array. A one-dimensional array is
// one row when `allow_1d`; otherwise the array must have two dimensions. Arrays that are not
// C-contiguous (transposed, strided, reversed or unaligned views) are read through their
// strides, never as if they were contiguous.
// Throws std::runtime_error "Expected a 2D array or a 1D array if allowed." (allow_1d) or
// "Expected a 2D array." for another number of dimensions, "Buffer size mismatch or null
// pointer." when the buffer does not hold rows x cols values, and "Expected a float32 array."
// when the dtype is not float32.
Array2D<float> NumpyToArray2D(const pybind11::array& array, bool allow_1d);

// The numbers of a Python sequence or iterable (a list, a tuple, a one-dimensional NumPy array of
// any numeric dtype, ...) as floats. str and bytes are refused. Throws pybind11's cast error for
// anything that is not a sequence of numbers, or the Python error raised while reading it.
std::vector<float> ToFloatVector(const pybind11::handle& obj);

}  // namespace vorlix::python
