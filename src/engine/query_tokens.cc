#include "engine/query_tokens.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>


#include "common/logger.h"
#include "common/parallel.h"
#include "common/shared_work.h"
#include "engine/engine_errors.h"
#include "engine/posting_labels.h"
#include "engine/tree_walk.h"

namespace vorlix_encrypted_index::internal::encrypted_index {
namespace cpu {
namespace {

// Tokens a thread should get at the least: a list's tokens mostly come from the cache (a copy),
// and the probes of one query are worth sharing only when they hold a few thousand.
constexpr size_t kTokensPerThread = 1024;
// Counters per work item when one list's tokens are computed by several threads.
constexpr size_t kStretchTokens = 2048;

// Walks side by side at most, and the fewest counters worth a walk of their own (a walk starts
// with depth + 1 hashes, then takes about two per counter).
constexpr size_t kWalkLanes = 8;
constexpr size_t kMinPieceTokens = 16;

// Scratch of one thread for WalkTokens.
struct WalkScratch {
  PathStates lanes[kWalkLanes];
  std::optional<PostingHasher> hasher;  // made on first use: cache hits need none
};

// Tokens of counters [first, end) of the list behind `record`, written at keys/masks + counter.
// The range is cut into up to kWalkLanes pieces, each starting its own walk, and the pieces are
// walked side by side: one step of all of them hashes their nodes together, and the labels and
// masks of a round of steps are hashed together too.
void WalkTokens(const SaltsAndSeeds& record, uint32_t depth, size_t first, size_t end,
                uint64_t* keys, uint64_t* masks, WalkScratch& scratch) {
  if (first >= end) return;
  const size_t length = end - first;
  const size_t lanes = std::clamp<size_t>(length / kMinPieceTokens, 1, kWalkLanes);
  const size_t piece = (length + lanes - 1) / lanes;
  if (!scratch.hasher) scratch.hasher.emplace(kWalkLanes * kMinPieceTokens);
  PostingHasher& hasher = *scratch.hasher;
  WalkStep steps[kWalkLanes];
  for (size_t t = 0; t < piece; ++t) {
    size_t used = 0;
    for (size_t w = 0; w < lanes; ++w) {
      const size_t c = first + w * piece + t;
      if (c >= end) continue;
      steps[used] = {&record.seed, static_cast<uint32_t>(c - 1), static_cast<uint32_t>(c), t == 0,
                     &scratch.lanes[w]};
      ++used;
    }
    StepPathStates(steps, used, depth);
    for (size_t w = 0; w < used; ++w) {
      hasher.Add(record.salt, (*steps[w].states)[depth], steps[w].to, 0);
    }
    if (t + 1 == piece || (t + 1) % kMinPieceTokens == 0) hasher.Store(keys, masks);
  }
}

// Fills the tokens of one probe: `needed` counters of the list behind `record`, written at
// keys/masks + base. `data` and `walk` are the calling thread's scratch.
void ProbeTokens(uint32_t list_id, size_t needed, const SaltsAndSeeds& record, uint32_t depth,
                 EncryptedTokenCache* cache, uint64_t* keys, uint64_t* masks,
                 CachedCentroidData& data, WalkScratch& walk) {
  size_t first = 0;
  if (cache != nullptr && cache->tryGet(list_id, needed, data)) {
    const size_t cached = static_cast<size_t>(std::min<uint64_t>(data.count, needed));
    std::copy_n(data.keys.begin(), cached, keys);
    std::copy_n(data.values.begin(), cached, masks);
    if (data.count >= needed) return;  // hit
    first = cached;                    // extend past the cached counters
  } else {
    data.keys.clear();
    data.values.clear();
  }
  WalkTokens(record, depth, first, needed, keys, masks, walk);
  if (cache != nullptr) {
    data.keys.insert(data.keys.end(), keys + first, keys + needed);
    data.values.insert(data.values.end(), masks + first, masks + needed);
    data.count = needed;
    data.last_counter = static_cast<uint32_t>(needed - 1);
    cache->store(list_id, data);
  }
}

// One work item of a token batch: counters [first, end) of probe `probe`.
struct TokenStretch {
  size_t probe;
  size_t first;
  size_t end;
};

// The work items for probes whose token ranges are given by `offsets` (probes + 1 entries):
// every probe with counters, cut into stretches of at most `length` counters (0: one stretch per
// probe), in probe and counter order.
std::vector<TokenStretch> CutIntoStretches(const std::vector<uint64_t>& offsets, size_t length) {
  std::vector<TokenStretch> stretches;
  for (size_t i = 0; i + 1 < offsets.size(); ++i) {
    const size_t needed = offsets[i + 1] - offsets[i];
    const size_t step = length == 0 ? needed : length;
    for (size_t first = 0; first < needed; first += step) {
      stretches.push_back({i, first, std::min(needed, first + step)});
    }
  }
  return stretches;
}

// Wipes a thread's scratch before it is released: tokens and walk nodes are secret.
void WipeScratch(CachedCentroidData& data, WalkScratch& walk) {
  data.keys.resize(data.keys.capacity());
  data.values.resize(data.values.capacity());
  cryptography::WipeBytes(data.keys.data(), data.keys.size() * sizeof(uint64_t));
  cryptography::WipeBytes(data.values.data(), data.values.size() * sizeof(uint64_t));
  for (PathStates& states : walk.lanes) {
    cryptography::WipeBytes(states.data(), states.size() * sizeof(Node));
  }
}

}  // namespace

QueryTokens GenerateQueryTokens(const std::vector<uint32_t>& list_ids,
                                const std::vector<SaltsAndSeeds>& salts_and_seeds,
                                const std::vector<uint32_t>& counter_map, uint32_t depth,
                                EncryptedTokenCache* cache, int threads) {
  if (salts_and_seeds.size() < list_ids.size()) {
    GetLogger().error(std::string(errors::kSeedsMismatch) + "\\nCentroid Ids: " +
                      std::to_string(list_ids.size()) +
                      " Seeds: " + std::to_string(salts_and_seeds.size()));
    throw std::invalid_argument(errors::kSeedsMismatch);
  }
  if (depth == 0) {
    GetLogger().error(errors::kRoundsAtLeastOne);
    throw std::invalid_argument(errors::kRoundsAtLestOne);
  }
  QueryTokens tokens;
  if (list_ids.empty()) {
    GetLogger().warning(errors::kEmptyInput);
    return tokens;
  }
  const size_t limit = std::min(salts_and_seeds.size(), counter_map.size());
  for (uint32_t id : list_ids) {
    if (id >= limit) {
      const std::string message = errors::CentroidIdOutOfRange(id, limit);
      GetLogger().error(message);
      throw std::invalid_argument(message);
    }
  }

  const size_t n = list_ids.size();
  tokens.offsets.resize(n + 1);
  tokens.offsets[0] = 0;
  for (size_t i = 0; i < n; ++i) tokens.offsets[i + 1] = tokens.offsets[i] + counter_map[list_ids[i]];
  tokens.keys.resize(tokens.offsets[n]);
  tokens.masks.resize(tokens.offsets[n]);

  // Without a cache the counters of one list are cut into stretches, so that a single long list
  // (all items of an untrained index sit in list 0) spreads over the team as well.
  const std::vector<TokenStretch> stretches =
      cache == nullptr ? CutIntoStretches(tokens.offsets, kStretchTokens)
                       : CutIntoStretches(tokens.offsets, 0);
  // A shared step (common/shared_work.h): the probes of one query are shared with the helpers
  // that are free, and each thread keeps its scratch for the step, wiped at its end.
  const int team = vorlix::TeamSize(tokens.offsets[n], kTokensPerThread, threads);
  struct Scratch {
    CachedCentroidData data;
    WalkScratch walk;
  };
  std::vector<Scratch> scratch(static_cast<size_t>(team));
  const auto wipe = [&] {
    for (Scratch& s : scratch) WipeScratch(s.data, s.walk);
  };
  try {
    vorlix::ShareWork(stretches.size(), team, [&](size_t t, int slot) {
      Scratch& own = scratch[static_cast<size_t>(slot)];
      const TokenStretch& stretch = stretches[t];
      const uint32_t list_id = list_ids[stretch.probe];
      const size_t base = tokens.offsets[stretch.probe];
      if (cache == nullptr) {
        // A stretch starts its own walks: what ProbeTokens would write at these counters.
        WalkTokens(salts_and_seeds[list_id], depth, stretch.first, stretch.end,
                   tokens.keys.data() + base, tokens.masks.data() + base, own.walk);
        return;
      }
      const size_t needed = counter_map[list_id];
      if (needed == 0) return;
      ProbeTokens(list_id, needed, salts_and_seeds[list_id], depth, cache,
                  tokens.keys.data() + base, tokens.masks.data() + base, own.data, own.walk);
    });
  } catch (...) {
    wipe();
    throw;
  }
  wipe();
  return tokens;
}

}  // namespace cpu

namespace gpu {

cpu::QueryTokens GenerateQueryTokens(const std::vector<uint32_t>&,
                                     const std::vector<SaltsAndSeeds>&,
                                     const std::vector<uint32_t>&, uint32_t) {
  throw std::runtime_error(errors::kCudaRequired);
}

}  // namespace gpu
}  // namespace vorlix_encrypted_index::internal::encrypted_index
