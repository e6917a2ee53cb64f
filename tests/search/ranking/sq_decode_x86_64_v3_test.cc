// The x86-64-v3 decoding of IVFSQ codes with the row's norm in the same pass gives the bits of the
// portable decoding followed by internal::SquaredNorm.
#include "search/ranking/sq_decode_x86_64_v3.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "common/cpu_features.h"
#include "search/distance_kernels.h"

namespace vorlix {
namespace {

// Checks, for one code width, that fused decoding and norm match the separate decode followed by
// SquaredNorm, bit for bit.
template <typename Code>
void ExpectSameBitsAsDecodeThenNorm() {
  // A fixed seed makes any failure repeat.
  std::mt19937 engine(21);
  // Drawn as uint32_t and narrowed, since uniform_int_distribution does not accept 8-bit types;
  // the bounds span every value of Code.
  std::uniform_int_distribution<uint32_t> code(0, std::numeric_limits<Code>::max());
  // Scales and offsets over many magnitudes, so that the roundings of the sums show.
  std::uniform_real_distribution<float> exponent(-12.0f, 12.0f), sign(-1.0f, 1.0f);
  // Dimensions sit around multiples of 8, 16 and 32, so both full blocks and leftover tails are
  // decoded; 0 checks the empty row.
  for (size_t dim : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 128, 131}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<Code> codes(dim);
      std::vector<float> scale(dim), min(dim);
      for (size_t d = 0; d < dim; ++d) {
        codes[d] = static_cast<Code>(code(engine));
        // Magnitudes range from 2^-12 to 2^12, times a signed factor below 1.
        scale[d] = std::exp2(exponent(engine)) * sign(engine);
        min[d] = std::exp2(exponent(engine)) * sign(engine);
      }
      // An infinite offset and, on the next trial, a NaN scale carry non-finite values into the
      // decoded row and its norm.
      if (dim > 3 && trial == 1) min[3] = std::numeric_limits<float>::infinity();
      if (dim > 5 && trial == 2) scale[5] = std::numeric_limits<float>::quiet_NaN();
      std::vector<float> expected(dim), fused(dim);
      internal::x86_64_v3::DecodeSqCodes(codes.data(), scale.data(), min.data(), dim,
                                         expected.data());
      const float norm = internal::x86_64_v3::DecodeSqCodesWithNorm(
          codes.data(), scale.data(), min.data(), dim, fused.data());
      for (size_t d = 0; d < dim; ++d) {
        // Compared as bits, so signed zeros must agree and identical NaNs compare equal.
        ASSERT_EQ(std::bit_cast<uint32_t>(fused[d]), std::bit_cast<uint32_t>(expected[d]))
            << "dim " << dim << " value " << d;
      }
      const float reference = internal::SquaredNorm(expected.data(), dim);
      // When the reference norm is NaN, only NaN-ness is required, not the exact bits.
      if (std::isnan(reference)) {
        ASSERT_TRUE(std::isnan(norm)) << "dim " << dim;
      } else {
        ASSERT_EQ(std::bit_cast<uint32_t>(norm), std::bit_cast<uint32_t>(reference))
            << "dim " << dim << " trial " << trial;
      }
    }
  }
}

TEST(SqDecodeX86_64V3Test, NormInTheSamePassHasTheBitsOfDecodeThenNorm) {
  // Skipped rather than failed on processors below x86-64-v3.
  if (!CpuHasX86_64V3()) GTEST_SKIP() << "this processor is below the x86-64-v3 level";
  ExpectSameBitsAsDecodeThenNorm<uint8_t>();
  ExpectSameBitsAsDecodeThenNorm<uint16_t>();
}

}  // namespace
}  // namespace vorlix
