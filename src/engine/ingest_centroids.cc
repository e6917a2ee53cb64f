#include "engine/ingest_centroids.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <omp.h>

#include "common/logger.h"
#include "common/parallel.h"
#include "crypto/secret_key.h"
#include "engine/engine_errors.h"
#include "engine/posting_labels.h"
#include "engine/tree_walk.h"

namespace vorlix_encrypted_index::internal::encrypted_index::cpu {
namespace {

// Below this many items per thread a posting batch is computed by fewer threads.
constexpr size_t kMinItemsPerThread = 64;
// Items of the walk order one thread takes at a time (one full walk, then carried walks).
constexpr size_t kWalkBlock = 512;

[[noreturn]] void Refuse(const std::string& log, const std::string& message) {
  GetLogger().error(log);
  throw std::invalid_argument(message);
}

}  // namespace

std::vector<uint32_t> WalkOrder(const std::vector<uint32_t>& list_ids, size_t n_lists) {
  const size_t n = list_ids.size();
  if (std::all_of(list_ids.begin(), list_ids.end(), [&](uint32_t id) { return id == list_ids[0]; })) {
    return {};
  }
  // A stable counting sort by list: the counters a batch takes grow in batch order within a list.
  std::vector<uint32_t> start(n_lists + 1, 0);
  for (uint32_t id : list_ids) ++start[id + 1];
  for (size_t l = 0; l < n_lists; ++l) start[l + 1] += start[l];
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[start[list_ids[i]]++] = static_cast<uint32_t>(i);
  return order;
}

EncryptedTokens IngestCentroids(const std::vector<uint32_t>& list_ids,
                                const std::vector<uint64_t>& item_keys,
                                const std::vector<SaltsAndSeeds>& salts_and_seeds, uint32_t depth,
                                const std::vector<uint32_t>& counters, int threads) {
  if (list_ids.size() != item_keys.size()) {
    Refuse(std::string(errors::kCentroidItemMismatch) + "\nCentroid Ids: " +
               std::to_string(list_ids.size()) + "\nItem Ids: " + std::to_string(item_keys.size()),
           errors::kCentroidItemMismatch);
  }
  if (depth == 0) Refuse(errors::kRoundsAtLeastOne, errors::kRoundsAtLeastOne);
  if (counters.size() != item_keys.size()) {
    Refuse(std::string(errors::kCounterItemMismatch) + "\nCounters: " +
               std::to_string(counters.size()) + "\nItem Ids: " + std::to_string(item_keys.size()),
           errors::kCounterItemMismatch);
  }
  for (uint32_t id : list_ids) {
    if (id >= salts_and_seeds.size()) {
      const std::string message = errors::CentroidIdOutOfRange(id, salts_and_seeds.size());
      Refuse(message, message);
    }
  }

  const size_t n = item_keys.size();
  EncryptedTokens tokens;
  tokens.keys.resize(n);
  tokens.values.resize(n);
  if (n == 0) return tokens;
  const std::vector<uint32_t> order = WalkOrder(list_ids, salts_and_seeds.size());
  const int team = vorlix::TeamSize(n, kMinItemsPerThread, threads);
  const int64_t blocks = static_cast<int64_t>((n + kWalkBlock - 1) / kWalkBlock);
  vorlix::ParallelErrors failures;
#pragma omp parallel num_threads(team)
  {
    PathStates states;
    PostingHasher hasher(kWalkBlock);
    // Threads take stretches of the order as they come free and carry the walk from one item of
    // a stretch to the next; a stretch starts with one full walk.
#pragma omp for schedule(dynamic, 1)
    for (int64_t b = 0; b < blocks; ++b) {
      failures.Run([&] {
        const size_t begin = static_cast<size_t>(b) * kWalkBlock;
        const size_t end = std::min(n, begin + kWalkBlock);
        uint32_t walked_list = 0;
        uint32_t walked_counter = 0;
        for (size_t p = begin; p < end; ++p) {
          const uint32_t i = order.empty() ? static_cast<uint32_t>(p) : order[p];
          const uint32_t list = list_ids[i];
          const SaltsAndSeeds& record = salts_and_seeds[list];
          if (p == begin || list != walked_list) {
            RecomputePathStates(record.seed, counters[i], depth, states);
          } else {
            AdvancePathStates(walked_counter, counters[i], depth, states);
          }
          walked_list = list;
          walked_counter = counters[i];
          hasher.Add(record.salt, states[depth], i, item_keys[i]);
        }
        hasher.Store(tokens.keys, tokens.values);
      });
    }
    cryptography::WipeBytes(states.data(), states.size() * sizeof(Node));
  }
  failures.Rethrow();
  return tokens;
}

}  // namespace vorlix_encrypted_index::internal::encrypted_index::cpu
