// Dense row-major matrices and non-owning views over them.
//
// Array2D<T> (T = unsigned char, float, unsigned short, unsigned int) holds rows x cols elements
// in one block that starts on a 64-byte boundary and whose byte size is rounded up to a multiple
// of 64. A shared owner handle frees the block when the last holder lets go; an array with an
// empty owner borrows memory it does not free. Arrays move cheaply and are not copyable. An array
// is not synchronised: concurrent readers are fine, parallel writers must write disjoint rows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace vorlix {

// Non-owning {data, rows, cols} window; valid while the memory it was taken from lives.
template <typename T>
struct Array2DView {
  T* data = nullptr;
  size_t rows = 0;
  size_t cols = 0;

  T* row(size_t r) const { return data + r * cols; }
};

namespace internal {
// rows * cols * elem_size rounded up to a multiple of 64, with every step checked for overflow.
// Throws std::bad_alloc when the size does not fit in size_t.
size_t CheckedBlockBytes(size_t rows, size_t cols, size_t elem_size);
// 64-byte aligned block of `bytes` bytes (bytes a multiple of 64, possibly 0) owned by the
// returned handle, cleared to zero unless `zeroed` is false; `data` receives the block (null for 0
// bytes). Throws std::bad_alloc.
std::shared_ptr<void> AllocateAligned(size_t bytes, void** data, bool zeroed = true);
}  // namespace internal

template <typename T>
class Array2D {
  static_assert(std::is_same_v<T, unsigned char> || std::is_same_v<T, float> ||
                    std::is_same_v<T, unsigned short> || std::is_same_v<T, unsigned int>,
                "Array2D holds unsigned char, float, unsigned short or unsigned int");

 public:
  Array2D() = default;

  // rows x cols zero elements; no block when the product is 0. Throws std::bad_alloc.
  Array2D(size_t rows, size_t cols) {
    internal::CheckedBlockBytes(rows, cols, sizeof(T));  // throws std::bad_alloc on overflow
    AllocateOwned(rows * cols);
    rows_ = rows;
    cols_ = cols;
  }

  // Copies `values` as rows of `cols` elements (float and unsigned char only). Throws
  // std::invalid_argument "Data size must be a multiple of the number of columns" when cols is 0
  // or values.size() is not a multiple of cols.
  Array2D(const std::vector<T>& values, size_t cols)
    requires(std::is_same_v<T, float> || std::is_same_v<T, unsigned char>)
  {
    if (cols == 0 || values.size() % cols != 0) {
      throw std::invalid_argument("Data size must be a multiple of the number of columns");
    }
    AllocateOwned(values.size());
    rows_ = values.size() / cols;
    cols_ = cols;
    if (!values.empty()) std::copy(values.begin(), values.end(), data_);
  }

  // rows = number of inner vectors, cols = size of the first one. Every inner vector must hold
  // exactly cols values: ragged input throws std::invalid_argument
  // "All rows must have the same number of columns" and builds nothing.
  explicit Array2D(const std::vector<std::vector<float>>& rows)
    requires std::is_same_v<T, float>;

  // rows x cols elements whose values are unspecified, for a caller that overwrites every element
  // before reading any (it saves clearing the block first). Throws std::bad_alloc.
  static Array2D Uninitialized(size_t rows, size_t cols) {
    Array2D a;
    void* block = nullptr;
    a.owner_ = internal::AllocateAligned(internal::CheckedBlockBytes(rows, cols, sizeof(T)), &block,
                                         /*zeroed=*/false);
    a.data_ = static_cast<T*>(block);
    a.rows_ = rows;
    a.cols_ = cols;
    return a;
  }

  // A view over `data` that this array borrows (empty owner): valid while that memory lives.
  static Array2D Borrow(T* data, size_t rows, size_t cols) {
    Array2D a;
    a.data_ = data;
    a.rows_ = rows;
    a.cols_ = cols;
    return a;
  }

  Array2D(Array2D&& other) noexcept { *this = std::move(other); }
  Array2D& operator=(Array2D&& other) noexcept {
    if (this != &other) {
      rows_ = other.rows_;
      cols_ = other.cols_;
      data_ = other.data_;
      owner_ = std::move(other.owner_);
      other.rows_ = other.cols_ = 0;
      other.data_ = nullptr;
      other.owner_.reset();
    }
    return *this;
  }
  Array2D(const Array2D&) = delete;
  Array2D& operator=(const Array2D&) = delete;
  ~Array2D() = default;

  // Gives the array a new zeroed block of n elements (64-byte aligned, size rounded up to 64
  // bytes); rows and cols are not touched. n = 0 succeeds and leaves no block.
  // Throws std::bad_alloc.
  void AllocateOwned(size_t n) {
    size_t bytes = internal::CheckedBlockBytes(n, 1, sizeof(T));
    void* block = nullptr;
    owner_ = internal::AllocateAligned(bytes, &block);
    data_ = static_cast<T*>(block);
  }

  // Byte rows read as rows of U without copying. Throws std::invalid_argument
  // "Row size not compatible with target type" when a row does not divide evenly.
  template <typename U>
  Array2DView<U> ViewAs() const
    requires std::is_same_v<T, unsigned char>
  {
    if (cols_ % sizeof(U) != 0) {
      throw std::invalid_argument("Row size not compatible with target type");
    }
    return Array2DView<U>{reinterpret_cast<U*>(data_), rows_, cols_ / sizeof(U)};
  }

  // A new float array holding the bytes of `bytes`, 4 bytes per float in machine order. Throws
  // std::invalid_argument "Source byte row size not compatible with target type".
  static Array2D FromBytes(const Array2D<unsigned char>& bytes)
    requires std::is_same_v<T, float>;
  // The same floats, taking over the block of `bytes` without copying when `bytes` owns it and
  // it is aligned for floats (else copied as above); `bytes` is left empty either way. Same
  // exception as above, `bytes` unchanged then.
  static Array2D FromBytes(Array2D<unsigned char>&& bytes)
    requires std::is_same_v<T, float>;

  Array2DView<T> view() const { return Array2DView<T>{data_, rows_, cols_}; }

  size_t rows() const { return rows_; }
  size_t cols() const { return cols_; }
  size_t size() const { return rows_ * cols_; }
  bool empty() const { return rows_ == 0 || cols_ == 0; }
  T* data() const { return data_; }
  T* row(size_t r) const { return data_ + r * cols_; }
  const std::shared_ptr<void>& owner() const { return owner_; }

  // An independent owning copy of the elements.
  Array2D Clone() const {
    Array2D out(rows_, cols_);
    if (size() != 0) std::copy(data_, data_ + size(), out.data_);
    return out;
  }

 private:
  size_t rows_ = 0;
  size_t cols_ = 0;
  T* data_ = nullptr;
  std::shared_ptr<void> owner_;
};

template <>
Array2D<float>::Array2D(const std::vector<std::vector<float>>& rows);

}  // namespace vorlix
