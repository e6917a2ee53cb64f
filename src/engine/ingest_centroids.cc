#include "engine/ingest_centroids.h"

#include <stdexcept>
#include <string>

#include <omp.h>

#include "common/logger.h"
#include "common/parallel.h"
#include "engine/engine_errors.h"
#include "engine/posting_labels.h"
#include "engine/tree_walk.h"

namespace vorlix_encrypted_index::internal::encrypted_index::cpu {
namespace {

[[noreturn]] void Refuse(const std::string& log, const std::string& message) {
  GetLogger().error(log);
  throw std::invalid_argument(message);
}

}  // namespace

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

  const int64_t n = static_cast<int64_t>(item_keys.size());
  EncryptedTokens tokens;
  tokens.keys.resize(item_keys.size());
  tokens.values.resize(item_keys.size());
  const int team = threads > 0 ? threads : omp_get_max_threads();
  vorlix::ParallelErrors failures;
#pragma omp parallel for schedule(static) num_threads(team)
  for (int64_t i = 0; i < n; ++i) {
    failures.Run([&] {
      const SaltsAndSeeds& record = salts_and_seeds[list_ids[i]];
      const Node leaf = GenerateNodeSHA3(counters[i], record.seed, depth);
      PerformHashingXOR(record.salt, leaf, tokens.keys, tokens.values, static_cast<size_t>(i),
                        item_keys[i]);
    });
  }
  failures.Rethrow();
  return tokens;
}

}  // namespace vorlix_encrypted_index::internal::encrypted_index::cpu
