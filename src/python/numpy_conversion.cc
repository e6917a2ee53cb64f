#include "python/numpy_conversion.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/shared_work.h"

namespace py = pybind11;

namespace vorlix::python {
namespace {

// Bytes of a contiguous array one thread copies at a time: a batch of 10,000 rows of 128 floats
// is some twenty blocks, enough for every thread.
constexpr size_t kCopyBlockBytes = size_t{1} << 18;

}  // namespace

py::object AsNativeFloat32(const py::handle& obj, bool any_real) {
  if (!py::isinstance<py::array>(obj)) return py::object();
  const auto array = py::reinterpret_borrow<py::array>(obj);
  const py::dtype dtype = array.dtype();
  if (dtype.equal(py::dtype::of<float>())) return array;
  const char kind = dtype.kind();
  const bool float32 = kind == 'f' && dtype.itemsize() == 4;
  if (!float32 && !(any_real && (kind == 'f' || kind == 'i' || kind == 'u'))) return py::object();
  return py::array_t<float, py::array::forcecast>::ensure(array);
}

void CopyInBlocks(void* to, const void* from, size_t bytes) {
  const size_t blocks = (bytes + kCopyBlockBytes - 1) / kCopyBlockBytes;
  auto* dst = static_cast<char*>(to);
  const auto* src = static_cast<const char*>(from);
  ShareWork(blocks, StepTeamSize(blocks, 2), [&](size_t b, int) {
    const size_t begin = b * kCopyBlockBytes;
    std::memcpy(dst + begin, src + begin, std::min(bytes, begin + kCopyBlockBytes) - begin);
  });
}

Array2D<float> NumpyToArray2D(const py::array& array, bool allow_1d) {
  if (!array.dtype().equal(py::dtype::of<float>())) {
    throw std::runtime_error("Expected a float32 array.");
  }
  const py::ssize_t ndim = array.ndim();
  size_t rows = 0;
  size_t cols = 0;
  py::ssize_t row_stride = 0;
  py::ssize_t col_stride = 0;
  if (ndim == 1 && allow_1d) {
    rows = 1;
    cols = static_cast<size_t>(array.shape(0));
    col_stride = array.strides(0);
  } else if (ndim == 2) {
    rows = static_cast<size_t>(array.shape(0));
    cols = static_cast<size_t>(array.shape(1));
    row_stride = array.strides(0);
    col_stride = array.strides(1);
  } else {
    throw std::runtime_error(allow_1d ? "Expected a 2D array or a 1D array if allowed."
                                      : "Expected a 2D array.");
  }
  if (array.data() == nullptr || static_cast<size_t>(array.size()) != rows * cols) {
    throw std::runtime_error("Buffer size mismatch or null pointer.");
  }

  if (rows * cols == 0) return Array2D<float>(rows, cols);
  auto out = Array2D<float>::Uninitialized(rows, cols);  // every element is copied in below
  const auto* base = static_cast<const char*>(array.data());
  const bool contiguous = (array.flags() & py::array::c_style) != 0 &&
                          (array.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
  if (contiguous) {
    CopyInBlocks(out.data(), base, out.size() * sizeof(float));
    return out;
  }
  // Element (r, c) lies at base + r * row_stride + c * col_stride; strides may be negative or
  // zero, and the address need not be aligned for float.
  for (size_t r = 0; r < rows; ++r) {
    const char* row = base + static_cast<py::ssize_t>(r) * row_stride;
    float* dst = out.row(r);
    for (size_t c = 0; c < cols; ++c) {
      std::memcpy(dst + c, row + static_cast<py::ssize_t>(c) * col_stride, sizeof(float));
    }
  }
  return out;
}

}  // namespace vorlix::python
