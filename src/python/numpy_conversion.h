// Conversions of Python vectors into float matrices for the index bindings. Every function needs
// the interpreter lock.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>

#include "common/array2d.h"

namespace vorlix::python {

// `obj` as a NumPy array of float32 in this machine's byte order: the array itself when it is one
// already, else a converted copy of the same shape. Arrays of a real dtype are converted when
// `any_real` (integers and floats of any size and byte order), else only float32 in the other
// byte order. Returns a null object for anything else (not an array, or another dtype).
pybind11::object AsNativeFloat32(const pybind11::handle& obj, bool any_real);

// Copies `bytes` bytes in blocks on the threads of a shared step: a large batch, and the fresh
// pages it lands on, would otherwise cost the calling thread alone milliseconds. Needs no
// interpreter lock.
void CopyInBlocks(void* to, const void* from, size_t bytes);

// A new owned row-major matrix holding the values of a float32 array. A one-dimensional array is
// one row when `allow_1d`; otherwise the array must have two dimensions. Arrays that are not
// C-contiguous (transposed, strided, reversed or unaligned views) are read through their
// strides, never as if they were contiguous.
// Throws std::runtime_error "Expected a 2D array or a 1D array if allowed." (allow_1d) or
// "Expected a 2D array." for another number of dimensions, "Buffer size mismatch or null
// pointer." when the buffer does not hold rows x cols values, and "Expected a float32 array."
// when the dtype is not float32.
Array2D<float> NumpyToArray2D(const pybind11::array& array, bool allow_1d);

}  // namespace vorlix::python
