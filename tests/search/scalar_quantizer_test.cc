/*
 * Tests QuantizeSQ and DequantizeSQ for 8-bit and 16-bit codes: rounding and clamping of codes,
 * per-dimension maps, the fused decode, round-trip error, writes confined to the output view, and
 * the errors raised for mismatched shapes. Unit builds an identity map and Quantize reshapes a
 * flat list into rows of sq.min.size() columns before quantizing, so one expected table serves
 * several layouts. Error cases also capture stderr, because each refusal is expected to be logged
 * as well as thrown.
 */
#include "search/scalar_quantizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "test_data.h"

namespace vorlix {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// With min 0 and scale 1 a code is the value itself, rounded and clamped to [0, 2^bits - 1], so
// the tables can state expected codes directly.
SQQuantizer Unit(size_t d, int32_t bits) {
  SQQuantizer sq;
  sq.bits = bits;
  sq.min.assign(d, 0.0f);
  sq.scale.assign(d, 1.0f);
  return sq;
}

template <typename Code>
std::vector<unsigned> Quantize(const std::vector<float>& values, const SQQuantizer& sq) {
  // With d = 1 every value is a row of its own; with d = values.size() all values form a single
  // row.
  const Array2D<float> in(values, sq.min.size());
  std::vector<Code> out(values.size());
  QuantizeSQ<Code>(in, sq, Array2DView<Code>{out.data(), in.rows(), in.cols()});
  // Widening to unsigned lets uint8_t and uint16_t results compare against one expected vector,
  // and prints failures as numbers rather than characters.
  return std::vector<unsigned>(out.begin(), out.end());
}

TEST(ScalarQuantizerTest, RoundingAndClampingTable) {
  // min 0, scale 1: halves round away from zero; out-of-range values, NaN and infinities clamp.
  // Each table as a column (one value per row) and as rows of 8 lanes and a remainder, so that
  // codes computed eight at a time and one at a time are both checked.
  const std::vector<float> x8 = {2.5f, 2.4999f, 254.5f, 300.0f, -3.0f, kNaN, kInf, -kInf, 0.5f,
                                 0.49999997f};
  // Traced: 2.5 gives 3 and 2.4999 gives 2; 254.5 gives 255; 300 clamps to 255 and -3 to 0; NaN
  // and +infinity go to the top code and -infinity to 0; 0.5 gives 1, while 0.49999997, just below
  // one half, must still give 0.
  const std::vector<unsigned> c8 = {3, 2, 255, 255, 0, 255, 255, 0, 1, 0};
  EXPECT_EQ(Quantize<uint8_t>(x8, Unit(1, 8)), c8);
  EXPECT_EQ(Quantize<uint8_t>(x8, Unit(x8.size(), 8)), c8);
  const std::vector<float> x16 = {1e6f, kNaN, 0.5f, 65534.5f, 65534.49f, -0.5f, 7.5f, 1.4999999f,
                                  -kInf, 65535.0f, 3.0f};
  // Traced for 16 bits: 1e6, 65535 and 65534.5 give 65535 and 65534.49 gives 65534; -0.5 rounds
  // away from zero and clamps to 0; 7.5 gives 8 and 1.4999999 gives 1.
  const std::vector<unsigned> c16 = {65535, 65535, 1, 65535, 65534, 0, 8, 1, 0, 65535, 3};
  EXPECT_EQ(Quantize<uint16_t>(x16, Unit(1, 16)), c16);
  EXPECT_EQ(Quantize<uint16_t>(x16, Unit(x16.size(), 16)), c16);
}

TEST(ScalarQuantizerTest, PerDimensionMapAndRoundTrip) {
  SQQuantizer sq;
  sq.min = {-1.0f, 10.0f, 0.0f};
  // Traced: (-0.5 + 1) / 0.01 = 50; (16.9 - 10) / 2 = 3.45 rounds to 3; (1 - 0) * 3 = 3.
  sq.scale = {0.01f, 2.0f, 1.0f / 3.0f};
  // (x - min) * (1 / scale) per dimension.
  EXPECT_EQ(Quantize<uint8_t>({-0.5f, 16.9f, 1.0f}, sq), (std::vector<unsigned>{50, 3, 3}));

  // Per-dimension maps in rows wider than 8: each column equals that column quantized alone.
  const Array2D<float> wide = search_test::RandomMatrix(40, 19, 5, -3.0f, 3.0f);
  SQQuantizer wide_sq;
  // The min and scale differ in every column, so a code computed with a neighbouring column's map
  // would differ. 19 columns make two groups of 8 plus a remainder of 3.
  for (size_t k = 0; k < 19; ++k) {
    wide_sq.min.push_back(-2.0f + 0.1f * static_cast<float>(k));
    wide_sq.scale.push_back(0.01f + 0.003f * static_cast<float>(k));
  }
  Array2D<unsigned char> wide_codes(40, 19);
  QuantizeSQ<uint8_t>(wide, wide_sq, wide_codes.view());
  for (size_t k = 0; k < 19; ++k) {
    SQQuantizer one;
    one.min = {wide_sq.min[k]};
    one.scale = {wide_sq.scale[k]};
    std::vector<float> column;
    for (size_t i = 0; i < 40; ++i) column.push_back(wide.row(i)[k]);
    const std::vector<unsigned> alone = Quantize<uint8_t>(column, one);
    // Stops at the first mismatch and reports its row and column.
    for (size_t i = 0; i < 40; ++i) ASSERT_EQ(wide_codes.row(i)[k], alone[i]) << i << "," << k;
  }

  // Decoding is one fused multiply-add: code 3 with scale 1/3 and min -1 is not 0 (which a
  // separately rounded product would give) but the exact residue.
  SQQuantizer fused;
  fused.min = {-1.0f};
  fused.scale = {1.0f / 3.0f};
  std::vector<uint8_t> three = {3};
  // The braces form a 1x1 view over the vector's storage.
  const Array2D<float> decoded = DequantizeSQ<uint8_t>({three.data(), 1, 1}, fused);
  EXPECT_EQ(decoded.data()[0], std::fma(3.0f, 1.0f / 3.0f, -1.0f));
  EXPECT_NE(decoded.data()[0], 0.0f);

  // Codes 0 and C decode to min and min + C * scale; values inside the range survive a round trip
  // within half a step.
  const Array2D<float> values = search_test::RandomMatrix(300, 3, 8, -1.0f, 1.0f);
  SQQuantizer range, range16;
  range.min = range16.min = {-1.0f, -1.0f, -1.0f};
  // A step of 2/255 maps [-1, 1] onto codes 0..255, and 2/65535 onto 0..65535, so every random
  // value lies inside the coded range.
  range.scale.assign(3, 2.0f / 255);
  range16.scale.assign(3, 2.0f / 65535);
  Array2D<unsigned char> c8(300, 3);
  Array2D<unsigned short> c16(300, 3);
  QuantizeSQ<uint8_t>(values, range, c8.view());
  QuantizeSQ<uint16_t>(values, range16, c16.view());
  const Array2D<float> back8 = DequantizeSQ<uint8_t>(c8.view(), range);
  const Array2D<float> back16 = DequantizeSQ<uint16_t>(c16.view(), range16);
  for (size_t i = 0; i < 300; ++i) {
    for (size_t k = 0; k < 3; ++k) {
      // The bound is half a step, plus 1e-6 of slack for float rounding during encode and decode.
      EXPECT_LE(std::fabs(back8.row(i)[k] - values.row(i)[k]), range.scale[k] / 2 + 1e-6f);
      EXPECT_LE(std::fabs(back16.row(i)[k] - values.row(i)[k]), range16.scale[k] / 2 + 1e-6f);
    }
  }
  // A code of 0 must decode exactly to min, since fma(0, s, -1) is -1. Code 255 is checked against
  // the same fused expression.
  std::vector<uint8_t> ends = {0, 255, 0};
  const Array2D<float> edge = DequantizeSQ<uint8_t>({ends.data(), 1, 3}, range);
  EXPECT_EQ(edge.data()[0], -1.0f);
  EXPECT_EQ(edge.data()[1], std::fma(255.0f, range.scale[1], -1.0f));
}

TEST(ScalarQuantizerTest, WritesExactlyTheViewAndHandlesZeroRows) {
  const Array2D<float> values = search_test::RandomMatrix(4, 5, 2, 0.0f, 10.0f);
  // The buffer is 7 elements longer than the 4x5 view and filled with a sentinel value.
  std::vector<uint16_t> memory(4 * 5 + 7, 0xABCD);
  QuantizeSQ<uint16_t>(values, Unit(5, 16), Array2DView<uint16_t>{memory.data(), 4, 5});
  // Values in [0, 10) under the identity map round to at most 10.
  for (size_t i = 0; i < 20; ++i) EXPECT_LE(memory[i], 10u);
  // The tail still holds the sentinel, so nothing was written past rows * cols elements.
  for (size_t i = 20; i < memory.size(); ++i) EXPECT_EQ(memory[i], 0xABCD);

  // Zero rows with a null data pointer must be accepted. Decoding zero rows keeps the column
  // count.
  EXPECT_NO_THROW(QuantizeSQ<uint8_t>(Array2D<float>(0, 5), Unit(5, 8),
                                      Array2DView<uint8_t>{nullptr, 0, 5}));
  const Array2D<float> none = DequantizeSQ<uint8_t>({nullptr, 0, 5}, Unit(5, 8));
  EXPECT_EQ(none.rows(), 0u);
  EXPECT_EQ(none.cols(), 5u);
}

TEST(ScalarQuantizerTest, DimensionAndViewErrors) {
  SQQuantizer sq128 = Unit(128, 8);
  SQQuantizer short_scale = Unit(128, 8);
  // 127 scales against 128 mins. The expected text still reads "Expected 128, got 128", so this
  // mismatch is reported with the same message as a width mismatch.
  short_scale.scale.pop_back();
  const Array2D<float> d64(3, 64), d128(3, 128);
  std::vector<uint8_t> buffer(4 * 128, 7);
  struct Case {
    const char* name;
    const Array2D<float>* data;
    const SQQuantizer* sq;
    size_t view_rows, view_cols;
    std::string message;
  };
  const Case cases[] = {
      {"64 columns for 128 dimensions", &d64, &sq128, 3, 64,
       "Embedding dimension does not match SQ quantizer dimension. Expected 128, got 64"},
      {"one scale missing", &d128, &short_scale, 3, 128,
       "Embedding dimension does not match SQ quantizer dimension. Expected 128, got 128"},
      {"view one row taller", &d128, &sq128, 4, 128,
       "Output view dimensions do not match input embeddings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    try {
      QuantizeSQ<uint8_t>(*c.data, *c.sq, {buffer.data(), c.view_rows, c.view_cols});
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // what() carries no trailing period in any case. Only the logged view message has one.
      EXPECT_EQ(e.what(), c.message);
    }
    // The log line is the message; the view message carries a final period there.
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[ERROR] " + c.message + (c.view_rows == 4 ? ".\n" : "\n")),
              std::string::npos)
        << log;
    for (uint8_t v : buffer) ASSERT_EQ(v, 7);
  }

  std::vector<uint16_t> codes(2 * 64);
  try {
    // The check of a 64-wide code view against a 128-dimension quantizer has a message of its own.
    DequantizeSQ<uint16_t>({codes.data(), 2, 64}, sq128);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Quantized embedding dimension does not match SQ quantizer dimension. Expected "
                 "128, got 64");
  }
}

}  // namespace
}  // namespace vorlix
