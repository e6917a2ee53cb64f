// Copies of the norms and dot product of search/distance_kernels.cc for processors with AVX2, where
// the eight partial sums of each fill one register instead of two, and the norms of several rows
// run side by side. distance_kernels_avx2.cc alone is built with -mavx2; call these only when
// CpuHasAvx2() (common/cpu_features.h).
#pragma once

#include <cstddef>

namespace vorlix::internal::avx2 {

// The same operations in the same order as internal::SquaredNorm and internal::Dot: the same bits.
float SquaredNorm(const float* v, size_t n);
float Dot(const float* a, const float* b, size_t n);
// out[r] = SquaredNorm(rows + r * stride, n) for r < count.
void SquaredNorms(const float* rows, size_t count, size_t stride, size_t n, float* out);

}  // namespace vorlix::internal::avx2
