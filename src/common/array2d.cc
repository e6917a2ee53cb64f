#include "common/array2d.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <sys/mman.h>

namespace vorlix {
namespace internal {
namespace {

constexpr size_t kHugePageBytes = size_t{2} << 20;
// Blocks from this size on are placed for huge pages.
constexpr size_t kHugePageBlockBytes = size_t{8} << 20;

}  // namespace

size_t CheckedBlockBytes(size_t rows, size_t cols, size_t elem_size) {
  size_t elems = 0;
  size_t bytes = 0;
  if (__builtin_mul_overflow(rows, cols, &elems) || __builtin_mul_overflow(elems, elem_size, &bytes) ||
      bytes > std::numeric_limits<size_t>::max() - 63) {
    throw std::bad_alloc();
  }
  return (bytes + 63) & ~static_cast<size_t>(63);
}

std::shared_ptr<void> AllocateAligned(size_t bytes, void** data, bool zeroed) {
  if (bytes == 0) {
    *data = nullptr;
    return nullptr;
  }
  // A large block starts on a huge-page boundary and asks for huge pages: its first writes then
  // take one page fault per 2 MiB instead of one per 4 KiB.
  const bool large = bytes >= kHugePageBlockBytes;
  const size_t alignment = large ? kHugePageBytes : 64;
  const size_t rounded = large ? (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1) : bytes;
  void* block = std::aligned_alloc(alignment, rounded);
  if (block == nullptr) throw std::bad_alloc();
  if (large) madvise(block, rounded, MADV_HUGEPAGE);  // advice only: no huge pages is fine
  if (zeroed) std::memset(block, 0, bytes);
  // If the control block cannot be allocated, shared_ptr frees the block through the deleter.
  std::shared_ptr<void> owner(block, [](void* p) { std::free(p); });
  *data = block;
  return owner;
}

}  // namespace internal

template <>
Array2D<float>::Array2D(const std::vector<std::vector<float>>& rows) {
  size_t n = rows.size();
  size_t d = n == 0 ? 0 : rows.front().size();
  for (const auto& r : rows) {
    if (r.size() != d) throw std::invalid_argument("All rows must have the same number of columns");
  }
  if (n * d != 0) AllocateOwned(n * d);
  rows_ = n;
  cols_ = d;
  for (size_t r = 0; r < n && d > 0; ++r) std::memcpy(data_ + r * d, rows[r].data(), d * sizeof(float));
}

template <>
Array2D<float> Array2D<float>::FromBytes(const Array2D<unsigned char>& bytes) {
  if (bytes.cols() % 4 != 0) {
    throw std::invalid_argument("Source byte row size not compatible with target type");
  }
  Array2D<float> out(bytes.rows(), bytes.cols() / 4);
  if (bytes.size() != 0) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

template <>
Array2D<float> Array2D<float>::FromBytes(Array2D<unsigned char>&& bytes) {
  if (bytes.owner() == nullptr ||
      reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(float) != 0) {
    Array2D<float> out = FromBytes(static_cast<const Array2D<unsigned char>&>(bytes));
    bytes = Array2D<unsigned char>();
    return out;
  }
  if (bytes.cols() % 4 != 0) {
    throw std::invalid_argument("Source byte row size not compatible with target type");
  }
  Array2D<float> out;
  out.rows_ = bytes.rows();
  out.cols_ = bytes.cols() / 4;
  out.data_ = reinterpret_cast<float*>(bytes.data());
  out.owner_ = bytes.owner();
  bytes = Array2D<unsigned char>();
  return out;
}

}  // namespace vorlix
