// Built with -march=x86-64-v3 (this file alone); it calls nothing but builtins and intrinsics
// (common/cpu_features.h).
#include "search/ranking/sq_decode_x86_64_v3.h"

#include <immintrin.h>

namespace vorlix::internal::x86_64_v3 {

void DecodeSqCodes(const uint8_t* codes, const float* scale, const float* min, size_t dim,
                   float* out) {
  for (size_t d = 0; d < dim; ++d) {
    out[d] = __builtin_fmaf(static_cast<float>(codes[d]), scale[d], min[d]);
  }
}

void DecodeSqCodes(const uint16_t* codes, const float* scale, const float* min, size_t dim,
                   float* out) {
  for (size_t d = 0; d < dim; ++d) {
    out[d] = __builtin_fmaf(static_cast<float>(codes[d]), scale[d], min[d]);
  }
}

namespace {

// Eight codes widened to floats.
inline __m256 EightCodes(const uint8_t* codes) {
  return _mm256_cvtepi32_ps(
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes))));
}

inline __m256 EightCodes(const uint16_t* codes) {
  return _mm256_cvtepi32_ps(
      _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes))));
}

// Eight values decoded with one rounding each; their squares join the eight partial sums of the
// norm, lane l taking values l, l + 8, l + 16, ... (a multiply, then an add: two roundings, as in
// the portable sum).
template <typename Code>
float DecodeWithNorm(const Code* codes, const float* scale, const float* min, size_t dim,
                     float* out) {
  __m256 acc = _mm256_setzero_ps();
  size_t d = 0;
  for (; d + 8 <= dim; d += 8) {
    const __m256 value = _mm256_fmadd_ps(EightCodes(codes + d), _mm256_loadu_ps(scale + d),
                                         _mm256_loadu_ps(min + d));
    _mm256_storeu_ps(out + d, value);
    acc = _mm256_add_ps(acc, _mm256_mul_ps(value, value));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  float s = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
            ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  for (; d < dim; ++d) {
    out[d] = __builtin_fmaf(static_cast<float>(codes[d]), scale[d], min[d]);
    s += out[d] * out[d];
  }
  return s;
}

}  // namespace

float DecodeSqCodesWithNorm(const uint8_t* codes, const float* scale, const float* min,
                            size_t dim, float* out) {
  return DecodeWithNorm(codes, scale, min, dim, out);
}

float DecodeSqCodesWithNorm(const uint16_t* codes, const float* scale, const float* min,
                            size_t dim, float* out) {
  return DecodeWithNorm(codes, scale, min, dim, out);
}

}  // namespace vorlix::internal::x86_64_v3
