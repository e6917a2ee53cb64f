#include "index/item_input.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include "common/shared_work.h"
#include "common/utf8.h"
#include "filter/metadata_text.h"
#include "index/operation_errors.h"

namespace vorlix {

namespace {

// Elements one thread of the finiteness check takes at a time.
constexpr size_t kFiniteScanBlock = size_t{1} << 18;

// Ids whose hashes one thread of a step computes at a time.
constexpr size_t kIdsPerHashRange = 2048;
// Ids below which a batch is not worth more than one thread.
constexpr size_t kIdsPerThread = 1024;
// Groups the ids are compared in, by the top bits of their hashes: ids that are equal fall in one
// group, and each group is compared on one thread.
constexpr int kIdGroupBits = 4;

// A set of positions of `ids`, hashed by the hash computed for each and compared by the id text.
struct PositionHash {
  const uint64_t* hashes;
  size_t operator()(size_t i) const { return hashes[i]; }
};
struct SameId {
  const std::string* ids;
  bool operator()(size_t a, size_t b) const { return ids[a] == ids[b]; }
};
using PositionSet = absl::flat_hash_set<size_t, PositionHash, SameId>;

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

std::vector<size_t> FirstOfEveryId(const std::vector<std::string>& ids) {
  const size_t n = ids.size();
  std::vector<uint64_t> hashes(n);
  ShareRanges(n, kIdsPerHashRange, 0, [&](size_t begin, size_t end, int) {
    for (size_t i = begin; i < end; ++i) hashes[i] = absl::Hash<std::string_view>{}(ids[i]);
  });
  // Each group's thread walks the batch in order, so of two equal ids the first is the one kept.
  std::vector<uint8_t> repeated(n, 0);
  constexpr int kShift = 64 - kIdGroupBits;
  ShareWork(size_t{1} << kIdGroupBits, StepTeamSize(n, kIdsPerThread), [&](size_t group, int) {
    PositionSet seen(0, PositionHash{hashes.data()}, SameId{ids.data()});
    for (size_t i = 0; i < n; ++i) {
      if ((hashes[i] >> kShift) == group && !seen.insert(i).second) repeated[i] = 1;
    }
  });
  std::vector<size_t> keep;
  keep.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (repeated[i] == 0) keep.push_back(i);
  }
  return keep;
}

size_t FirstOverlargeRow(const Array2D<float>& m) {
  constexpr double kMaxSquaredNorm = kMaxVectorNorm * kMaxVectorNorm;
  const size_t rows = m.rows();
  const size_t cols = m.cols();
  std::atomic<size_t> first{rows};
  ShareRanges(rows, std::max<size_t>(1, kFiniteScanBlock / std::max<size_t>(1, cols)), 0,
              [&](size_t begin, size_t end, int) {
                for (size_t r = begin; r < end && r < first.load(std::memory_order_relaxed); ++r) {
                  const float* row = m.data() + r * cols;
                  double squared = 0;
                  for (size_t c = 0; c < cols; ++c) squared += double{row[c]} * row[c];
                  if (squared > kMaxSquaredNorm) {
                    size_t seen = first.load(std::memory_order_relaxed);
                    while (r < seen && !first.compare_exchange_weak(seen, r)) {
                    }
                    break;
                  }
                }
              });
  return first.load();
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
