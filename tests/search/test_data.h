// Small data builders shared by the search tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/array2d.h"
#include "common/quantizers.h"

namespace vorlix::search_test {

// rows x cols floats, uniform in [lo, hi), reproducible from `seed`.
inline Array2D<float> RandomMatrix(size_t rows, size_t cols, uint32_t seed, float lo = -1.0f,
                                   float hi = 1.0f) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> value(lo, hi);
  Array2D<float> out(rows, cols);
  // A single engine fills the data() order, so the matrix depends only on seed, shape and bounds.
  for (size_t i = 0; i < out.size(); ++i) out.data()[i] = value(engine);
  return out;
}

// rows x cols small integers in [-range, range]: sums of products stay exact in float.
inline Array2D<float> IntegerMatrix(size_t rows, size_t cols, uint32_t seed, int range = 8) {
  std::mt19937 engine(seed);
  std::uniform_int_distribution<int> value(-range, range);
  Array2D<float> out(rows, cols);
  for (size_t i = 0; i < out.size(); ++i) out.data()[i] = static_cast<float>(value(engine));
  return out;
}

inline Array2D<float> Rows(const std::vector<std::vector<float>>& rows) {
  return Array2D<float>(rows);
}

inline QuantizerMatrix Codebook(Array2D<float> codewords) {
  QuantizerMatrix q;
  // count is read before codewords is moved from. After the move its rows() could no longer be
  // relied on.
  q.count = static_cast<int32_t>(codewords.rows());
  q.matrix = std::move(codewords);
  return q;
}

inline std::vector<QuantizerMatrix> OneCodebook(Array2D<float> codewords) {
  std::vector<QuantizerMatrix> list;
  list.push_back(Codebook(std::move(codewords)));
  return list;
}

inline double SquaredDistance(const float* a, const float* b, size_t n) {
  double s = 0;
  // Summing in double keeps the reference distances close to exact for the float inputs.
  for (size_t i = 0; i < n; ++i) s += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return s;
}

inline double CosineDistance(const float* a, const float* b, size_t n) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < n; ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  // A zero vector takes norm 1. Its dot product is then 0 as well, so the distance comes out as 1
  // instead of dividing by zero.
  const double na = aa == 0 ? 1 : std::sqrt(aa);
  const double nb = bb == 0 ? 1 : std::sqrt(bb);
  return 1 - ab / (na * nb);
}

}  // namespace vorlix::search_test
