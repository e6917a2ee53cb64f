// Built with -mavx2 (this file alone); it calls nothing but builtins (common/cpu_features.h).
#include "search/distance_kernels_avx2.h"

#include <immintrin.h>

namespace vorlix::internal::avx2 {
namespace {

// The portable loop's end: its eight partial sums (the lanes of acc) added pairwise, then the
// products of the last `left` pairs of floats at a and b added one by one.
float Finish(__m256 acc, const float* a, const float* b, size_t left) {
  alignas(32) float p[8];
  _mm256_store_ps(p, acc);
  float s = ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
  for (size_t i = 0; i < left; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

float SquaredNorm(const float* v, size_t n) {
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(v + i);
    acc = _mm256_add_ps(acc, _mm256_mul_ps(x, x));
  }
  return Finish(acc, v + i, v + i, n - i);
}

float Dot(const float* a, const float* b, size_t n) {
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  }
  return Finish(acc, a + i, b + i, n - i);
}

void SquaredNorms(const float* rows, size_t count, size_t stride, size_t n, float* out) {
  const size_t whole = n - n % 8;
  size_t r = 0;
  // Four rows at a time: four independent chains of additions keep the adder busy.
  for (; r + 4 <= count; r += 4) {
    const float* v0 = rows + r * stride;
    const float* v1 = v0 + stride;
    const float* v2 = v1 + stride;
    const float* v3 = v2 + stride;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (size_t i = 0; i < whole; i += 8) {
      const __m256 x0 = _mm256_loadu_ps(v0 + i), x1 = _mm256_loadu_ps(v1 + i);
      const __m256 x2 = _mm256_loadu_ps(v2 + i), x3 = _mm256_loadu_ps(v3 + i);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(x0, x0));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(x1, x1));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(x2, x2));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(x3, x3));
    }
    const size_t left = n - whole;
    out[r] = Finish(a0, v0 + whole, v0 + whole, left);
    out[r + 1] = Finish(a1, v1 + whole, v1 + whole, left);
    out[r + 2] = Finish(a2, v2 + whole, v2 + whole, left);
    out[r + 3] = Finish(a3, v3 + whole, v3 + whole, left);
  }
  for (; r < count; ++r) out[r] = SquaredNorm(rows + r * stride, n);
}

}  // namespace vorlix::internal::avx2
