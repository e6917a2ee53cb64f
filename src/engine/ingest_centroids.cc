#include "engine/ingest_centroids.h"

#include <algorithm>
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
// Items of the walk order one thread takes at a time; pieces of it walked side by side, and
// their longest length.
constexpr size_t kWalkBlock = 512;
constexpr size_t kWalkLanes = 8;
constexpr size_t kWalkPiece = 64;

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
  // Scratch of each thread of the step.
  struct Walker {
    PathStates states[kWalkLanes];
    PostingHasher hasher{kWalkBlock};
    WalkStep steps[kWalkLanes];
    uint32_t slot[kWalkLanes];
    std::vector<std::pair<size_t, size_t>> pieces;  // [first, last) positions in the order
  };
  std::vector<Walker> walkers(static_cast<size_t>(team));
  struct WipeStates {
    std::vector<Walker>& walkers;
    ~WipeStates() {
      for (Walker& w : walkers) {
        for (PathStates& s : w.states) cryptography::WipeBytes(s.data(), s.size() * sizeof(Node));
      }
    }
  } wipe{walkers};
  // A thread takes a stretch of the order, cuts it into pieces of one list and at most
  // kWalkPiece items, and walks up to kWalkLanes pieces side by side: each piece starts with a
  // full walk and carries it from one item to the next, and one step of all pieces hashes their
  // nodes together.
  vorlix::ShareWork(blocks, team, [&](size_t b, int thread) {
    Walker& walker = walkers[static_cast<size_t>(thread)];
    auto& pieces = walker.pieces;
    const size_t begin = b * kWalkBlock;
    const size_t end = std::min(n, begin + kWalkBlock);
    auto item_at = [&](size_t p) { return order.empty() ? static_cast<uint32_t>(p) : order[p]; };
    pieces.clear();
    for (size_t p = begin; p < end;) {
      const uint32_t list = list_ids[item_at(p)];
      size_t q = p + 1;
      while (q < end && q - p < kWalkPiece && list_ids[item_at(q)] == list) ++q;
      pieces.emplace_back(p, q);
      p = q;
    }
    for (size_t wave = 0; wave < pieces.size(); wave += kWalkLanes) {
      const size_t wave_end = std::min(pieces.size(), wave + kWalkLanes);
      size_t longest = 0;
      for (size_t k = wave; k < wave_end; ++k) {
        longest = std::max(longest, pieces[k].second - pieces[k].first);
      }
      for (size_t t = 0; t < longest; ++t) {
        size_t lanes = 0;
        for (size_t k = wave; k < wave_end; ++k) {
          const size_t p = pieces[k].first + t;
          if (p >= pieces[k].second) continue;
          const uint32_t i = item_at(p);
          WalkStep& step = walker.steps[lanes];
          step.seed = &salts_and_seeds[list_ids[i]].seed;
          step.full = t == 0;
          step.from = t == 0 ? 0 : counters[item_at(p - 1)];
          step.to = counters[i];
          step.states = &walker.states[k - wave];
          walker.slot[lanes] = i;
          ++lanes;
        }
        StepPathStates(walker.steps, lanes, depth);
        for (size_t w = 0; w < lanes; ++w) {
          const uint32_t i = walker.slot[w];
          walker.hasher.Add(salts_and_seeds[list_ids[i]].salt, (*walker.steps[w].states)[depth], i,
                            item_keys[i]);
        }
      }
    }
    walker.hasher.Store(tokens.keys, tokens.values);
  });
  return tokens;
}

}  // namespace vorlix_encrypted_index::internal::encrypted_index::cpu
