// Built with -march=x86-64-v3 (this file alone); it calls nothing but builtins
// (common/cpu_features.h).
#include "search/ranking/sq_decode_x86_64_v3.h"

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

}  // namespace vorlix::internal::x86_64_v3
