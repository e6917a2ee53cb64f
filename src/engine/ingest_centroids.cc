#include "engine/ingest_centroids.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/logger.h"
#include "common/parallel.h"
#include "common/shared_work.h"
#include "crypto/secret_key.h"
#include "engine/engine_errors.h"
#include "engine/posting_labels.h"
#include "engine/tree_walk.h"

namespace vorlix_encrypted_index::internal::encrypted_index::cpu {
namespace {

// Below this many items per thread a posting batch is computed by fewer threads.
constexpr size_t kMinItemsPerThread = 64;
// Items of the walk order one thread takes at a time.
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
  const int team = vorlix::StepTeamSize(n, kMinItemsPerThread, threads);
  const size_t blocks = (n + kWalkBlock - 1) / kWalkBlock;
  // Scratch of each thread of the step (tens of kilobytes with the hasher's): made by the thread
  // that first needs it and wiped and freed in a step of its own, not one after another on the
  // calling thread.
  struct Walker {
    const Node* seeds[kWalkBlock];
    uint32_t counters[kWalkBlock];
    Node leaves[kWalkBlock];
    LeafWalkScratch scratch;
    PostingHasher hasher{kWalkBlock};
    ~Walker() { cryptography::WipeBytes(leaves, sizeof(leaves)); }
  };
  std::vector<std::unique_ptr<Walker>> walkers(static_cast<size_t>(team));
  // A thread takes a stretch of the order and walks all its items together (WalkLeaves): the
  // items of one list lie next to each other there, with their counters in ascending order.
  vorlix::ShareWork(blocks, team, [&](size_t b, int thread) {
    std::unique_ptr<Walker>& own = walkers[static_cast<size_t>(thread)];
    if (!own) own = std::make_unique<Walker>();
    Walker& walker = *own;
    const size_t begin = b * kWalkBlock;
    const size_t count = std::min(n, begin + kWalkBlock) - begin;
    auto item_at = [&](size_t p) { return order.empty() ? static_cast<uint32_t>(p) : order[p]; };
    for (size_t k = 0; k < count; ++k) {
      const uint32_t i = item_at(begin + k);
      walker.seeds[k] = &salts_and_seeds[list_ids[i]].seed;
      walker.counters[k] = counters[i];
    }
    WalkLeaves(walker.seeds, walker.counters, count, depth, walker.scratch, walker.leaves);
    for (size_t k = 0; k < count; ++k) {
      const uint32_t i = item_at(begin + k);
      walker.hasher.Add(salts_and_seeds[list_ids[i]].salt, walker.leaves[k], i, item_keys[i]);
    }
    walker.hasher.Store(tokens.keys, tokens.values);
  });
  vorlix::ShareWork(walkers.size(), team, [&](size_t w, int) { walkers[w].reset(); });
  return tokens;
}

}  // namespace vorlix_encrypted_index::internal::encrypted_index::cpu
