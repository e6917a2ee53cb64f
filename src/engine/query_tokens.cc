#include "engine/query_tokens.h"

#include <algorithm>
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

// Tokens of counters [first, end) of the list behind `record`, written at keys/masks + counter.
// On entry `states` hold the walk of counter `walked` (at most `first`).
void WalkTokens(const SaltsAndSeeds& record, uint32_t depth, uint32_t walked, size_t first,
                size_t end, uint64_t* keys, uint64_t* masks, PathStates& states) {
  for (size_t c = first; c < end; ++c) {
    const uint32_t counter = static_cast<uint32_t>(c);
    AdvancePathStates(walked, counter, depth, states);
    walked = counter;
    const auto [label, mask] = GenerateKeyValueHash(record.salt, states[depth]);
    keys[c] = label;
    masks[c] = mask;
  }
}

// Fills the tokens of one probe: `needed` counters of the list behind `record`, written at
// keys/masks + base. `data` and `states` are the calling thread's scratch.
void ProbeTokens(uint32_t list_id, size_t needed, const SaltsAndSeeds& record, uint32_t depth,
                 EncryptedTokenCache* cache, uint64_t* keys, uint64_t* masks,
                 CachedCentroidData& data, PathStates& states) {
  size_t first = 0;
  uint32_t previous = 0;
  if (cache != nullptr && cache->tryGet(list_id, needed, data)) {
    const size_t cached = static_cast<size_t>(std::min<uint64_t>(data.count, needed));
    std::copy_n(data.keys.begin(), cached, keys);
    std::copy_n(data.values.begin(), cached, masks);
    if (data.count >= needed) return;  // hit
    first = cached;                    // extend from the cached walk
    previous = data.last_counter;
    RecomputePathStates(record.seed, previous, depth, states);
  } else {
    data.keys.clear();
    data.values.clear();
    RecomputePathStates(record.seed, 0, depth, states);
  }
  WalkTokens(record, depth, previous, first, needed, keys, masks, states);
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
void WipeScratch(CachedCentroidData& data, PathStates& states) {
  data.keys.resize(data.keys.capacity());
  data.values.resize(data.values.capacity());
  cryptography::WipeBytes(data.keys.data(), data.keys.size() * sizeof(uint64_t));
  cryptography::WipeBytes(data.values.data(), data.values.size() * sizeof(uint64_t));
  cryptography::WipeBytes(states.data(), states.size() * sizeof(Node));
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
    PathStates states;
  };
  std::vector<Scratch> scratch(static_cast<size_t>(team));
  const auto wipe = [&] {
    for (Scratch& s : scratch) WipeScratch(s.data, s.states);
  };
  try {
    vorlix::ShareWork(stretches.size(), team, [&](size_t t, int slot) {
      Scratch& own = scratch[static_cast<size_t>(slot)];
      const TokenStretch& stretch = stretches[t];
      const uint32_t list_id = list_ids[stretch.probe];
      const size_t base = tokens.offsets[stretch.probe];
      if (cache == nullptr) {
        // A stretch starts its own walk: what ProbeTokens would write at these counters.
        const uint32_t first = static_cast<uint32_t>(stretch.first);
        RecomputePathStates(salts_and_seeds[list_id].seed, first, depth, own.states);
        WalkTokens(salts_and_seeds[list_id], depth, first, stretch.first, stretch.end,
                   tokens.keys.data() + base, tokens.masks.data() + base, own.states);
        return;
      }
      const size_t needed = counter_map[list_id];
      if (needed == 0) return;
      ProbeTokens(list_id, needed, salts_and_seeds[list_id], depth, cache,
                  tokens.keys.data() + base, tokens.masks.data() + base, own.data, own.states);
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
