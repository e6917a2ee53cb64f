// A copy of the IVFSQ code decoding (rank_ivf_sq_metric.cc) for x86-64-v3 processors, whose FMA
// instruction does in one step what the baseline build calls a library function for, per value.
// sq_decode_x86_64_v3.cc alone is built with -march=x86-64-v3; call these only when
// CpuHasX86_64V3() (common/cpu_features.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlix::internal::x86_64_v3 {

// out[d] = fma(code[d], scale[d], min[d]) for d < dim (one rounding): the baseline's values.
void DecodeSqCodes(const uint8_t* codes, const float* scale, const float* min, size_t dim,
                   float* out);
void DecodeSqCodes(const uint16_t* codes, const float* scale, const float* min, size_t dim,
                   float* out);

// DecodeSqCodes, returning the squared norm of the decoded row as internal::SquaredNorm
// (search/distance_kernels.h) sums it: eight partial sums of value * value (no fused
// multiply-add), added pairwise, then the values past the last multiple of 8 in order. The same
// bits as decoding and then taking that norm, in one pass over the row.
float DecodeSqCodesWithNorm(const uint8_t* codes, const float* scale, const float* min,
                            size_t dim, float* out);
float DecodeSqCodesWithNorm(const uint16_t* codes, const float* scale, const float* min,
                            size_t dim, float* out);

}  // namespace vorlix::internal::x86_64_v3
