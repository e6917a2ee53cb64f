// Built with -march=x86-64-v3 (this file alone). As common/cpu_features.h asks, it calls no
// function of another header but the intrinsics and the slice loops, instantiated for this file.
#include "search/ranking/pq_table_x86_64_v3.h"

#include <immintrin.h>

#include "search/ranking/pq_slice_loops.h"
#include "search/ranking/pq_table.h"

namespace vorlix::internal::x86_64_v3 {
namespace {

constexpr size_t kLanes = kTableLanes;

// Lane j of t[u] becomes lane u of a[j] (an 8 x 8 transpose of 32-bit values).
inline void Transpose8(const __m256 a[8], __m256 t[8]) {
  const __m256 l01 = _mm256_unpacklo_ps(a[0], a[1]), h01 = _mm256_unpackhi_ps(a[0], a[1]);
  const __m256 l23 = _mm256_unpacklo_ps(a[2], a[3]), h23 = _mm256_unpackhi_ps(a[2], a[3]);
  const __m256 l45 = _mm256_unpacklo_ps(a[4], a[5]), h45 = _mm256_unpackhi_ps(a[4], a[5]);
  const __m256 l67 = _mm256_unpacklo_ps(a[6], a[7]), h67 = _mm256_unpackhi_ps(a[6], a[7]);
  const __m256 q0 = _mm256_shuffle_ps(l01, l23, 0x44), q1 = _mm256_shuffle_ps(l01, l23, 0xEE);
  const __m256 q2 = _mm256_shuffle_ps(h01, h23, 0x44), q3 = _mm256_shuffle_ps(h01, h23, 0xEE);
  const __m256 q4 = _mm256_shuffle_ps(l45, l67, 0x44), q5 = _mm256_shuffle_ps(l45, l67, 0xEE);
  const __m256 q6 = _mm256_shuffle_ps(h45, h67, 0x44), q7 = _mm256_shuffle_ps(h45, h67, 0xEE);
  t[0] = _mm256_permute2f128_ps(q0, q4, 0x20);
  t[1] = _mm256_permute2f128_ps(q1, q5, 0x20);
  t[2] = _mm256_permute2f128_ps(q2, q6, 0x20);
  t[3] = _mm256_permute2f128_ps(q3, q7, 0x20);
  t[4] = _mm256_permute2f128_ps(q0, q4, 0x31);
  t[5] = _mm256_permute2f128_ps(q1, q5, 0x31);
  t[6] = _mm256_permute2f128_ps(q2, q6, 0x31);
  t[7] = _mm256_permute2f128_ps(q3, q7, 0x31);
}

// The codes of slices s .. s + 7 of one row as eight 32-bit lanes.
inline __m256 LoadEight(const uint32_t* code) {
  return _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(code)));
}
inline __m256 LoadEight(const uint8_t* code) {
  return _mm256_castsi256_ps(
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(code))));
}

// Lane j sums row j of the group: 0, then the table entry of slice 0, 1, ... m - 1 in turn, each
// addition a single-precision add as in the portable loop.
template <typename Code>
size_t RowGroups(const float* table, size_t m, size_t k, const Code* codes, const uint32_t* rows,
                 size_t n, float* out, float bound) {
  const __m256 bounds = _mm256_set1_ps(bound);
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const Code* code[kLanes];
    for (size_t j = 0; j < kLanes; ++j) code[j] = codes + static_cast<size_t>(rows[i + j]) * m;
    __m256 sum = _mm256_setzero_ps();
    size_t s = 0;
    for (; s + 8 <= m; s += 8) {
      __m256 a[8], t[8];
      for (size_t j = 0; j < 8; ++j) a[j] = LoadEight(code[j] + s);
      Transpose8(a, t);
      bool done = false;
      for (size_t u = 0; u < 8 && !done; ++u) {
        sum = _mm256_add_ps(
            sum, _mm256_i32gather_ps(table + (s + u) * k, _mm256_castps_si256(t[u]), 4));
        // Ordered comparison: a NaN lane is never at least the bound.
        done = u % 4 == 3 && s + u + 1 < m &&
               _mm256_movemask_ps(_mm256_cmp_ps(sum, bounds, _CMP_GE_OQ)) == 0xFF;
      }
      if (done) {
        s = m;
        break;
      }
    }
    for (; s < m; ++s) {
      const __m256i index = _mm256_setr_epi32(
          static_cast<int>(code[0][s]), static_cast<int>(code[1][s]), static_cast<int>(code[2][s]),
          static_cast<int>(code[3][s]), static_cast<int>(code[4][s]), static_cast<int>(code[5][s]),
          static_cast<int>(code[6][s]), static_cast<int>(code[7][s]));
      sum = _mm256_add_ps(sum, _mm256_i32gather_ps(table + s * k, index, 4));
    }
    _mm256_storeu_ps(out + i, sum);
  }
  return i;
}

}  // namespace

namespace {
struct X86_64V3File {};  // this file's copy of the slice loops
}  // namespace

// The compiler spreads the kSliceBlock codewords of a block over 256-bit vectors.
void SquaredL2SliceDistances(const float* x, const float* columns, size_t d_sub, size_t k,
                             float* out) {
  SquaredL2SliceLoops<X86_64V3File>(x, columns, d_sub, k, out);
}

void CosineSliceDistances(const float* x, const float* columns, size_t d_sub, size_t k,
                          float* out) {
  CosineSliceLoops<X86_64V3File>(x, columns, d_sub, k, out);
}

size_t TableDistancesOfRowGroups(const float* table, size_t m, size_t k, const uint32_t* codes,
                                 const uint32_t* rows, size_t n, float* out, float bound) {
  return RowGroups(table, m, k, codes, rows, n, out, bound);
}

size_t TableDistancesOfRowGroups(const float* table, size_t m, size_t k, const uint8_t* codes,
                                 const uint32_t* rows, size_t n, float* out, float bound) {
  return RowGroups(table, m, k, codes, rows, n, out, bound);
}

}  // namespace vorlix::internal::x86_64_v3
