// Copies of the IVFPQ table kernels (search/ranking/pq_table.h) for x86-64-v3 processors (256-bit
// AVX2 vectors). pq_table_x86_64_v3.cc alone is built with -march=x86-64-v3; pq_table.cc calls
// these only when CpuHasX86_64V3() (common/cpu_features.h). Each gives exactly the values of its
// portable copy: the same single-precision operations in the same order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlix::internal::x86_64_v3 {

// internal::SquaredL2SliceDistances and internal::CosineSliceDistances.
void SquaredL2SliceDistances(const float* x, const float* columns, size_t d_sub, size_t k,
                             float* out);
void CosineSliceDistances(const float* x, const float* columns, size_t d_sub, size_t k,
                          float* out);

// TableDistancesOfRows for the full groups of eight among the n rows (rows 0 .. n - n % 8 - 1);
// returns how many rows it did. The caller does the rest with the portable loop.
size_t TableDistancesOfRowGroups(const float* table, size_t m, size_t k, const uint32_t* codes,
                                 const uint32_t* rows, size_t n, float* out, float bound);
size_t TableDistancesOfRowGroups(const float* table, size_t m, size_t k, const uint8_t* codes,
                                 const uint32_t* rows, size_t n, float* out, float bound);

}  // namespace vorlix::internal::x86_64_v3
