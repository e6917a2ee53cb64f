#include "search/scalar_quantizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/shared_work.h"
#include "search/logged_errors.h"
#include "search/search_errors.h"

namespace vorlix {
namespace {

namespace errors = search_errors;

[[noreturn]] void Fail(const std::string& log, const std::string& what) {
  GetLogger().error(log);
  throw std::invalid_argument(what);
}

void CheckDimension(const char* prefix, size_t d, const SQQuantizer& sq) {
  if (d != sq.min.size() || d != sq.scale.size()) {
    const std::string message =
        prefix + std::to_string(sq.min.size()) + errors::kGotInfix + std::to_string(d);
    Fail(message, message);
  }
}

// One code, branch-free: v lies in [0, C] after clamping, where truncation to an integer and the
// fraction v - trunc(v) are exact, so halves round away from zero exactly.
template <typename Code>
inline Code QuantizeValue(float x, float min, float inv) {
  constexpr float kCeiling = static_cast<float>(std::numeric_limits<Code>::max());
  float v = (x - min) * inv;
  v = v < kCeiling ? v : kCeiling;  // NaN takes the ceiling
  v = v > 0.0f ? v : 0.0f;
  const int32_t whole = static_cast<int32_t>(v);
  const float fraction = v - static_cast<float>(whole);
  return static_cast<Code>(whole + (fraction >= 0.5f ? 1 : 0));
}

// Codes a row gets kLanes at a time.
constexpr size_t kLanes = 4;

// kLanes consecutive codes of a row at once: the operations of QuantizeValue, lane by lane, in
// vector types the compiler maps to the processor's vector instructions (it does not vectorise the
// selects of the scalar form on its own), so every code is the one QuantizeValue gives.
template <typename Code>
inline void QuantizeLanes(const float* x, const float* min, const float* inv, Code* out) {
  using Floats = float __attribute__((vector_size(4 * kLanes)));
  using Ints = int32_t __attribute__((vector_size(4 * kLanes)));
  constexpr float kCeiling = static_cast<float>(std::numeric_limits<Code>::max());
  Floats xs, mins, invs;
  std::memcpy(&xs, x, sizeof(xs));
  std::memcpy(&mins, min, sizeof(mins));
  std::memcpy(&invs, inv, sizeof(invs));
  const Floats ceiling = Floats{} + kCeiling;
  const Floats zero = Floats{};
  Floats v = (xs - mins) * invs;
  v = v < ceiling ? v : ceiling;  // NaN takes the ceiling
  v = v > zero ? v : zero;
  const Ints whole = __builtin_convertvector(v, Ints);
  const Floats fraction = v - __builtin_convertvector(whole, Floats);
  // A true comparison is -1 in every bit of its lane.
  const Ints code = whole - (fraction >= Floats{} + 0.5f);
  for (size_t l = 0; l < kLanes; ++l) out[l] = static_cast<Code>(code[l]);
}

// Rows per range of the shared steps that encode or decode codes: a few tens of microseconds
// at the usual dimensions.
constexpr size_t kRowsPerRange = 256;

}  // namespace

template <typename Code>
void QuantizeSQ(const Array2D<float>& embeddings, const SQQuantizer& sq, Array2DView<Code> out) {
  const size_t n = embeddings.rows();
  const size_t d = embeddings.cols();
  CheckDimension(errors::kSqDimensionPrefix, d, sq);
  if (out.rows != n || out.cols != d) Fail(errors::kSqOutputViewLog, errors::kSqOutputView);

  std::vector<float> inv(d);
  for (size_t k = 0; k < d; ++k) inv[k] = 1.0f / sq.scale[k];
  const float* min = sq.min.data();
  const float* inv_scale = inv.data();

  ShareRanges(n, kRowsPerRange, 0, [&](size_t begin, size_t end, int) {
    RunLogged([&] {
      for (size_t i = begin; i < end; ++i) {
        const float* x = embeddings.row(i);
        Code* c = out.row(i);
        size_t k = 0;
        for (; k + kLanes <= d; k += kLanes) {
          QuantizeLanes<Code>(x + k, min + k, inv_scale + k, c + k);
        }
        for (; k < d; ++k) c[k] = QuantizeValue<Code>(x[k], min[k], inv_scale[k]);
      }
    });
  });
}

template <typename Code>
Array2D<float> DequantizeSQ(Array2DView<Code> codes, const SQQuantizer& sq) {
  const size_t n = codes.rows;
  const size_t d = codes.cols;
  CheckDimension(errors::kSqCodesDimensionPrefix, d, sq);
  Array2D<float> values(n, d);
  const float* min = sq.min.data();
  const float* scale = sq.scale.data();

  ShareRanges(n, kRowsPerRange, 0, [&](size_t begin, size_t end, int) {
    RunLogged([&] {
      for (size_t i = begin; i < end; ++i) {
        const Code* c = codes.row(i);
        float* x = values.row(i);
        for (size_t k = 0; k < d; ++k) x[k] = std::fma(static_cast<float>(c[k]), scale[k], min[k]);
      }
    });
  });
  return values;
}

template void QuantizeSQ<uint8_t>(const Array2D<float>&, const SQQuantizer&,
                                  Array2DView<uint8_t>);
template void QuantizeSQ<uint16_t>(const Array2D<float>&, const SQQuantizer&,
                                   Array2DView<uint16_t>);
template Array2D<float> DequantizeSQ<uint8_t>(Array2DView<uint8_t>, const SQQuantizer&);
template Array2D<float> DequantizeSQ<uint16_t>(Array2DView<uint16_t>, const SQQuantizer&);

}  // namespace vorlix
