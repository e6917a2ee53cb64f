// Built with -mavx2 (this file alone); it calls nothing but builtins (common/cpu_features.h).
#include "search/distance_kernels_avx2.h"

#include <immintrin.h>

#include <limits>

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

// The least distance of a lane so far and the first index holding it.
struct Lane {
  __m256 least = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  __m256i at = _mm256_setzero_si256();

  // Takes the eight distances v at indices `index`. A comparison with NaN is false: NaN never
  // enters a lane.
  void Take(__m256 v, __m256i index) {
    const __m256 nearer = _mm256_cmp_ps(v, least, _CMP_LT_OS);
    at = _mm256_blendv_epi8(at, index, _mm256_castps_si256(nearer));
    least = _mm256_min_ps(v, least);
  }
};

// The lane loop of NearestLanes*: `distances(i)` gives the eight distances from index i on. Each
// step's minimum waits for the one before, so four runs of eight lanes go side by side, each taking
// every fourth group of eight; a lane of the result is then the least of its four runs and, of
// the runs holding it, the lowest index, which is the first index holding it in one run.
template <typename Distances>
size_t NearestLanes(size_t k, const Distances& distances, float* least, uint32_t* at) {
  Lane runs[4];
  __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i eight = _mm256_set1_epi32(8);
  size_t i = 0;
  for (; i + 32 <= k; i += 32) {
    const __m256i index1 = _mm256_add_epi32(index, eight);
    const __m256i index2 = _mm256_add_epi32(index1, eight);
    const __m256i index3 = _mm256_add_epi32(index2, eight);
    runs[0].Take(distances(i), index);
    runs[1].Take(distances(i + 8), index1);
    runs[2].Take(distances(i + 16), index2);
    runs[3].Take(distances(i + 24), index3);
    index = _mm256_add_epi32(index3, eight);
  }
  for (; i + 8 <= k; i += 8) {
    runs[0].Take(distances(i), index);
    index = _mm256_add_epi32(index, eight);
  }
  const __m256 best = _mm256_min_ps(_mm256_min_ps(runs[0].least, runs[1].least),
                                    _mm256_min_ps(runs[2].least, runs[3].least));
  // Runs that never took a distance hold +infinity at index 0, as a lane that took none does.
  __m256i first = _mm256_set1_epi32(-1);
  for (const Lane& run : runs) {
    const __m256i holds = _mm256_castps_si256(_mm256_cmp_ps(run.least, best, _CMP_EQ_OQ));
    first = _mm256_min_epu32(first, _mm256_blendv_epi8(_mm256_set1_epi32(-1), run.at, holds));
  }
  _mm256_storeu_ps(least, best);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), first);
  return i;
}

}  // namespace

size_t NearestLanesSquaredL2(const float* p, size_t k, const float* y_norms, float x_norm,
                             bool clamp, float* least, uint32_t* at) {
  const __m256 minus_two = _mm256_set1_ps(-2.0f), x = _mm256_set1_ps(x_norm);
  const __m256 zero = _mm256_setzero_ps();
  auto distances = [&](size_t i) {
    return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(minus_two, _mm256_loadu_ps(p + i)),
                                       _mm256_loadu_ps(y_norms + i)),
                         x);
  };
  if (clamp) {
    return NearestLanes(k, [&](size_t i) { return _mm256_max_ps(distances(i), zero); }, least, at);
  }
  return NearestLanes(k, distances, least, at);
}

size_t NearestLanesCosine(const float* p, size_t k, bool clamp, float* least, uint32_t* at) {
  const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
  const __m256 zero = _mm256_setzero_ps();
  auto distances = [&](size_t i) { return _mm256_sub_ps(one, _mm256_loadu_ps(p + i)); };
  if (clamp) {
    // v > 2 ? 2 : v, then below 0 gives 0; NaN passes.
    return NearestLanes(
        k, [&](size_t i) { return _mm256_max_ps(zero, _mm256_min_ps(two, distances(i))); }, least,
        at);
  }
  return NearestLanes(k, distances, least, at);
}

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
