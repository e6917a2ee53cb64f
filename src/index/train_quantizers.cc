/*
 * Implements the training helpers: a check of the IVFPQ and IVFSQ bit and sub-vector settings, a
 * closed-form list count, and a scalar quantizer built from per-dimension bounds. The quantizer's
 * scan hands rows to ShareRanges in ranges of kRowsPerRange. Each call gets a slot index and keeps
 * its minimum and maximum in its own stretch of the lo and hi arrays. Those stretches are then
 * merged on the calling thread, so the bounds do not depend on how rows were split among slots.
 */
#include "index/train_quantizers.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/shared_work.h"
#include "index/operation_errors.h"
#include "search/search_errors.h"

namespace vorlix {
namespace {

// Rows per range of the scalar quantizer's bound scan.
constexpr size_t kRowsPerRange = 1024;

}  // namespace

void CheckQuantizerSettings(const IndexConfig& config, size_t dimension) {
  if (config.index_type == IndexType::IVFPQ) {
    if (config.pq_bits() < 1 || config.pq_bits() > errors::kMaxPQBits) {
      throw std::invalid_argument(errors::InvalidPQBits(config.pq_bits()));
    }
    const size_t pq_dim = config.pq_dim();
    // pq_dim 0 or an unknown dimension skips the test. For example, dimension 768 with pq_dim 96
    // passes, while pq_dim 100 leaves 68 and is refused.
    if (pq_dim != 0 && dimension != 0 && dimension % pq_dim != 0) {
      throw std::invalid_argument(std::string(search_errors::kIndivisibleDimension) +
                                  " pq_dim " + std::to_string(pq_dim) +
                                  " does not divide the dimension " + std::to_string(dimension) +
                                  ".");
    }
  }
  if (config.index_type == IndexType::IVFSQ && config.sq_bits() != 8 && config.sq_bits() != 16) {
    throw std::invalid_argument(errors::InvalidSQBits(config.sq_bits()));
  }
}

// Worked example: n = 250,000 and d = 768 give f = 6 and g = 1 + 0.2 x log10(6) ≈ 1.156. Then 500
// x 6 x 1.156 ≈ 3466, which is within the clamp and lowers to 2048.
uint64_t AutomaticListCount(uint64_t n, uint64_t d) {
  if (n < 10000) return 1;
  const double f = n < 100000 ? 4.0 : (n < 1000000 ? 6.0 : 8.0);
  const double g = d <= 128 ? 1.0 : 1.0 + 0.2 * std::log10(static_cast<double>(d) / 128.0);
  uint64_t k = static_cast<uint64_t>(std::sqrt(static_cast<double>(n)) * f * g);
  // The clamp comes before bit_floor, so the result stays between 16 and 65536, both powers of
  // two, and bit_floor never sees 0.
  k = std::clamp<uint64_t>(k, 16, 65536);
  return std::bit_floor(k);
}

SQQuantizer TrainScalarQuantizer(const Array2D<float>& data, int bits) {
  constexpr float kLargest = std::numeric_limits<float>::max();
  const size_t n = data.rows(), d = data.cols();
  std::vector<float> lowest(d, kLargest), highest(d, -kLargest);
  // Bounds per slot of the shared step, then merged: the minimum and maximum do not depend on
  // which thread saw which rows.
  const int slots = StepTeamSize(n, kRowsPerRange);
  // Each slot writes only its own d-float stretch, starting at slot x d. Every stretch starts at
  // the sentinels, so a slot that gets no rows leaves nothing that changes the merge.
  std::vector<float> lo(static_cast<size_t>(slots) * d, kLargest),
      hi(static_cast<size_t>(slots) * d, -kLargest);
  ShareRanges(n, kRowsPerRange, slots, [&](size_t begin, size_t end, int slot) {
    float* slot_lo = lo.data() + static_cast<size_t>(slot) * d;
    float* slot_hi = hi.data() + static_cast<size_t>(slot) * d;
    for (size_t r = begin; r < end; ++r) {
      const float* row = data.row(r);
      for (size_t j = 0; j < d; ++j) {
        // Comparisons with NaN are false: NaN never becomes a bound.
        if (row[j] < slot_lo[j]) slot_lo[j] = row[j];
        if (row[j] > slot_hi[j]) slot_hi[j] = row[j];
      }
    }
  });
  for (size_t s = 0; s < static_cast<size_t>(slots); ++s) {
    for (size_t j = 0; j < d; ++j) {
      lowest[j] = std::min(lowest[j], lo[s * d + j]);
      highest[j] = std::max(highest[j], hi[s * d + j]);
    }
  }

  SQQuantizer sq;
  sq.bits = bits;
  sq.min = lowest;
  sq.scale.resize(d);
  // 2^bits - 1 code levels: 255 for 8 bits, 65535 for 16.
  const float levels = static_cast<float>((uint32_t{1} << bits) - 1);
  for (size_t j = 0; j < d; ++j) {
    // A dimension whose values are all NaN, or data with no rows, keeps the sentinels: min is
    // float max and width is negative, so scale falls back to 1.0.
    const float width = highest[j] - lowest[j];
    sq.scale[j] = width > 0 ? width / levels : 1.0f;
  }
  return sq;
}

}  // namespace vorlix
