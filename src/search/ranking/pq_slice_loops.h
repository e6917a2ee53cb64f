// The loops of the IVFPQ slice distances (SliceDistances in search/ranking/pq_table.h), written
// once and compiled twice: in pq_table.cc for the baseline instruction set and in
// pq_table_x86_64_v3.cc for x86-64-v3. Each file instantiates them with a tag type of its own
// anonymous namespace, so each copy belongs to its file alone and the linker cannot hand one
// file's copy to the other (common/cpu_features.h). They call nothing but compiler builtins.
//
// Full blocks of kSliceBlock codewords with a fixed trip count (the sums stay in vector
// registers); the remaining codewords one at a time. Either way each codeword's sums run over e in
// order, one single-precision operation at a time.
#pragma once

#include <cstddef>

namespace vorlix::internal {

inline constexpr size_t kSliceBlock = 64;

template <typename FileTag>
void SquaredL2SliceLoops(const float* x, const float* columns, size_t d_sub, size_t k,
                         float* out) {
  size_t c0 = 0;
  for (; c0 + kSliceBlock <= k; c0 += kSliceBlock) {
    float sums[kSliceBlock] = {};
    for (size_t e = 0; e < d_sub; ++e) {
      const float xe = x[e];
      const float* y = columns + e * k + c0;
      for (size_t j = 0; j < kSliceBlock; ++j) {
        const float d = xe - y[j];
        sums[j] += d * d;
      }
    }
    for (size_t j = 0; j < kSliceBlock; ++j) out[c0 + j] = sums[j];
  }
  for (; c0 < k; ++c0) {
    float sum = 0.0f;
    for (size_t e = 0; e < d_sub; ++e) {
      const float d = x[e] - columns[e * k + c0];
      sum += d * d;
    }
    out[c0] = sum;
  }
}

template <typename FileTag>
void CosineSliceLoops(const float* x, const float* columns, size_t d_sub, size_t k, float* out) {
  float nx = 0.0f;
  for (size_t e = 0; e < d_sub; ++e) nx += x[e] * x[e];
  const float root_x = __builtin_sqrtf(nx);
  const auto finish = [&](float dot, float ny) {
    const float den = root_x * __builtin_sqrtf(ny);
    return den == 0.0f ? 1.0f : 1.0f - dot / den;
  };
  size_t c0 = 0;
  for (; c0 + kSliceBlock <= k; c0 += kSliceBlock) {
    float dot[kSliceBlock] = {};
    float ny[kSliceBlock] = {};
    for (size_t e = 0; e < d_sub; ++e) {
      const float xe = x[e];
      const float* y = columns + e * k + c0;
      for (size_t j = 0; j < kSliceBlock; ++j) {
        dot[j] += xe * y[j];
        ny[j] += y[j] * y[j];
      }
    }
    for (size_t j = 0; j < kSliceBlock; ++j) out[c0 + j] = finish(dot[j], ny[j]);
  }
  for (; c0 < k; ++c0) {
    float dot = 0.0f, ny = 0.0f;
    for (size_t e = 0; e < d_sub; ++e) {
      const float y = columns[e * k + c0];
      dot += x[e] * y;
      ny += y * y;
    }
    out[c0] = finish(dot, ny);
  }
}

}  // namespace vorlix::internal
