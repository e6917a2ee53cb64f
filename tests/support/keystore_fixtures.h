// Small helpers for keystore tests: fresh index ids and recognisable rows.
#pragma once

#include <cstdint>
#include <random>

#include "common/array2d.h"

namespace vorlix_test {

// A random index id with its low byte clear, so that id + role never meets another test's ids.
inline uint64_t RandomIndexId() {
  static std::mt19937_64 rng(std::random_device{}());
  return rng() & ~uint64_t{0xFF};  // leave room for the role offsets
}

inline vorlix::Array2D<unsigned char> Rows(size_t n, size_t width, unsigned char seed) {
  vorlix::Array2D<unsigned char> rows(n, width);
  for (size_t i = 0; i < n * width; ++i) rows.data()[i] = static_cast<unsigned char>(seed + i * 7 + 1);
  return rows;
}

}  // namespace vorlix_test
