// Copies of the norms, the dot product and the nearest-distance scan of search/distance_kernels.cc
// for processors with AVX2, where the eight partial sums of each fill one register instead of two,
// the norms of several rows run side by side, and so do four runs of the scan.
// distance_kernels_avx2.cc alone is built with -mavx2; call these only when CpuHasAvx2()
// (common/cpu_features.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlix::internal::avx2 {

// The same operations in the same order as internal::SquaredNorm and internal::Dot: the same bits.
float SquaredNorm(const float* v, size_t n);
float Dot(const float* a, const float* b, size_t n);
// out[r] = SquaredNorm(rows + r * stride, n) for r < count.
void SquaredNorms(const float* rows, size_t count, size_t stride, size_t n, float* out);

// The lane loop of the nearest-distance scan (NearestFinished in search/distance_kernels.cc) over
// the first k - k % 8 distances: lane l of least / at gets the least of the distances at l, l + 8,
// ... and the first index holding it (zeros of either sign being equal), as the portable loop
// leaves them. The distances are (-2 p[i] + y_norms[i]) + x_norm, clamped at 0 when `clamp`, or
// 1 - p[i], clamped to [0, 2] when `clamp`. Returns k - k % 8.
size_t NearestLanesSquaredL2(const float* p, size_t k, const float* y_norms, float x_norm,
                             bool clamp, float* least, uint32_t* at);
size_t NearestLanesCosine(const float* p, size_t k, bool clamp, float* least, uint32_t* at);

}  // namespace vorlix::internal::avx2
