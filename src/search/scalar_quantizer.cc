#include "search/scalar_quantizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/shared_work.h"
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

// Values (rows times dimension) of one share of a conversion: some tens of microseconds of work,
// so that a share outweighs handing it to a helper and the last one keeps the caller waiting
// only briefly.
constexpr size_t kValuesPerShare = size_t{32} << 10;

// Calls convert(first, end) over consecutive row ranges covering [0, n) in one shared step
// (common/shared_work.h); a batch of a few shares stays on the calling thread.
template <typename Convert>
void ForRowRanges(size_t n, size_t d, const Convert& convert) {
  const size_t rows = std::max<size_t>(1, kValuesPerShare / std::max<size_t>(d, 1));
  const size_t shares = (n + rows - 1) / rows;
  ShareWork(shares, StepTeamSize(shares, 1), [&](size_t share, int) {
    const size_t first = share * rows;
    convert(first, std::min(n, first + rows));
  });
}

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

  ForRowRanges(n, d, [&](size_t first, size_t end) {
    for (size_t i = first; i < end; ++i) {
      const float* x = embeddings.row(i);
      Code* c = out.row(i);
      for (size_t k = 0; k < d; ++k) c[k] = QuantizeValue<Code>(x[k], min[k], inv_scale[k]);
    }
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

  ForRowRanges(n, d, [&](size_t first, size_t end) {
    for (size_t i = first; i < end; ++i) {
      const Code* c = codes.row(i);
      float* x = values.row(i);
      for (size_t k = 0; k < d; ++k) x[k] = std::fma(static_cast<float>(c[k]), scale[k], min[k]);
    }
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
