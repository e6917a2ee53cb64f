#include "search/ranking/pq_table.h"

#include <algorithm>
#include <cmath>

#include "common/cpu_features.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VORLIX_PQ_TABLE_AVX2 1
#endif

// A copy for AVX2 processors besides the baseline one, chosen when the library loads. Floating
// point contraction is off, so both copies round every operation alike.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__AVX2__)
#define VORLIX_AVX2_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VORLIX_AVX2_CLONES
#endif

namespace vorlix {
namespace {

template <typename Code>
void PortableRows(const float* table, size_t m, size_t k, const Code* codes, const uint32_t* rows,
                  size_t n, float* out, float bound) {
  TableDistances(table, m, k, n, [&](size_t i) { return codes + static_cast<size_t>(rows[i]) * m; },
                 out, bound);
}

#ifdef VORLIX_PQ_TABLE_AVX2

// Lane j of t[u] becomes lane u of a[j] (an 8 x 8 transpose of 32-bit values).
__attribute__((target("avx2"))) inline void Transpose8(const __m256 a[8], __m256 t[8]) {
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
__attribute__((target("avx2"))) inline __m256 LoadEight(const uint32_t* code) {
  return _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(code)));
}
__attribute__((target("avx2"))) inline __m256 LoadEight(const uint8_t* code) {
  return _mm256_castsi256_ps(
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(code))));
}

// Lane j sums row j of the group: 0, then the table entry of slice 0, 1, ... m - 1 in turn, each
// addition a single-precision add as in the portable loop.
template <typename Code>
__attribute__((target("avx2"))) void Avx2Rows(const float* table, size_t m, size_t k,
                                              const Code* codes, const uint32_t* rows, size_t n,
                                              float* out, float bound) {
  const __m256 bounds = _mm256_set1_ps(bound);
  size_t i = 0;
  for (; i + kTableLanes <= n; i += kTableLanes) {
    const Code* code[kTableLanes];
    for (size_t j = 0; j < kTableLanes; ++j) code[j] = codes + static_cast<size_t>(rows[i + j]) * m;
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
  PortableRows(table, m, k, codes, rows + i, n - i, out + i, bound);
}

#endif

template <typename Code>
void Rows(const float* table, size_t m, size_t k, const Code* codes, const uint32_t* rows, size_t n,
          float* out, float bound) {
#ifdef VORLIX_PQ_TABLE_AVX2
  if (CpuHasAvx2()) {
    Avx2Rows(table, m, k, codes, rows, n, out, bound);
    return;
  }
#endif
  PortableRows(table, m, k, codes, rows, n, out, bound);
}

}  // namespace

namespace internal {

constexpr size_t kSliceBlock = 64;

// Full blocks of 64 codewords with a fixed trip count (the sums stay in vector registers); the
// remaining codewords one at a time. Either way each codeword's sums run over e in order.
VORLIX_AVX2_CLONES void SquaredL2SliceDistances(const float* x, const float* columns, size_t d_sub,
                                                size_t k, float* out) {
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
    std::copy(sums, sums + kSliceBlock, out + c0);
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

VORLIX_AVX2_CLONES void CosineSliceDistances(const float* x, const float* columns, size_t d_sub,
                                             size_t k, float* out) {
  float nx = 0.0f;
  for (size_t e = 0; e < d_sub; ++e) nx += x[e] * x[e];
  const float root_x = std::sqrt(nx);
  const auto finish = [&](float dot, float ny) {
    const float den = root_x * std::sqrt(ny);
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

}  // namespace internal

void TableDistancesOfRows(const float* table, size_t m, size_t k, const uint32_t* codes,
                          const uint32_t* rows, size_t n, float* out, float bound) {
  Rows(table, m, k, codes, rows, n, out, bound);
}

void TableDistancesOfRows(const float* table, size_t m, size_t k, const uint8_t* codes,
                          const uint32_t* rows, size_t n, float* out, float bound) {
  Rows(table, m, k, codes, rows, n, out, bound);
}

}  // namespace vorlix
