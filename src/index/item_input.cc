#include "index/item_input.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "common/shared_work.h"
#include "common/utf8.h"
#include "filter/metadata_text.h"
#include "index/operation_errors.h"

namespace vorlix {

namespace {

// Elements one thread of the finiteness check takes at a time.
constexpr size_t kFiniteScanBlock = size_t{1} << 18;

[[noreturn]] void Refuse(const std::string& message, Logger& log) {
  log.error(message);
  throw std::invalid_argument(message);
}

}  // namespace

void CheckItemIds(const std::vector<std::string>& ids, Logger& log) {
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!IsValidUtf8(ids[i])) Refuse(errors::ItemIdNotUtf8(i), log);
  }
}

void CheckItemMetadata(const std::vector<std::string>& metadata, Logger& log) {
  nlohmann::json document;
  for (size_t i = 0; i < metadata.size(); ++i) {
    if (metadata[i].empty()) continue;
    const std::string problem = ParseMetadataText(metadata[i], document);
    if (!problem.empty()) Refuse(errors::MetadataNotStorable(i, problem), log);
  }
}

bool AllFinite(const Array2D<float>& m) {
  // NaN and the infinities are the floats whose exponent bits are all ones; the branch-free scan
  // vectorises.
  const float* p = m.data();
  const size_t n = m.size();
  const size_t blocks = (n + kFiniteScanBlock - 1) / kFiniteScanBlock;
  std::atomic<bool> finite{true};
  ShareWork(blocks, StepTeamSize(blocks, 1), [&](size_t b, int) {
    const size_t end = std::min(n, (b + 1) * kFiniteScanBlock);
    uint32_t non_finite = 0;
    for (size_t i = b * kFiniteScanBlock; i < end; ++i) {
      uint32_t bits;
      std::memcpy(&bits, p + i, sizeof bits);
      non_finite |= static_cast<uint32_t>((bits & 0x7F800000u) == 0x7F800000u);
    }
    if (non_finite != 0) finite.store(false, std::memory_order_relaxed);
  });
  return finite.load();
}

}  // namespace vorlix
