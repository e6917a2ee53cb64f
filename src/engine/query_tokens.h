// Query tokens: for every probed list, the labels and masks of counters 0 to counter - 1, which
// a query uses to fetch the list's postings and unmask the item keys behind them. Tokens equal
// exactly the postings ingest computed for the same (list, counter) pairs.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/encrypted_token_cache.h"
#include "engine/salts_and_seeds.h"

namespace vorlix_encrypted_index::internal::encrypted_index {
namespace cpu {

struct QueryTokens {
  std::vector<uint64_t> keys;   // labels; counter c of probe i at offsets[i] + c
  std::vector<uint64_t> masks;  // masks at the same positions
  // Probes + 1 entries: offsets[0] = 0, offsets[i + 1] = offsets[i] + counter of probe i's list.
  std::vector<uint64_t> offsets;
};

// The tokens of every probe (list ids may repeat; each repeat gets its own range). Consecutive
// counters are walked incrementally, and with a cache, lists already generated are copied (hit)
// or extended by the counters added since (extend); a miss or an extend stores the list's
// tokens back. A list whose counter is 0 gets an empty range and no cache lookup. A null cache
// computes everything and touches no counters. Runs one shared step (common/shared_work.h) with
// `threads` threads (0 or less: the calling thread's setting).
//
// Checks, in this order, before any work:
//   - fewer salts-and-seeds records than list ids: ERROR log, std::invalid_argument
//     "Number of centroid not matching the number of seeds.";
//   - depth 0: ERROR log "The number of round should be at least 1.", std::invalid_argument
//     "The number of round should be at lest 1.";
//   - no list ids: WARNING "Empty input", and three empty vectors are returned;
//   - a list id without a salts-and-seeds record or a counter: ERROR log, std::invalid_argument
//     (errors::CentroidIdOutOfRange).
QueryTokens GenerateQueryTokens(const std::vector<uint32_t>& list_ids,
                                const std::vector<SaltsAndSeeds>& salts_and_seeds,
                                const std::vector<uint32_t>& counter_map, uint32_t depth,
                                EncryptedTokenCache* cache, int threads = 0);

}  // namespace cpu

namespace gpu {

// This build has no GPU kernels: always throws std::runtime_error (errors::kCudaRequired).
cpu::QueryTokens GenerateQueryTokens(const std::vector<uint32_t>& list_ids,
                                     const std::vector<SaltsAndSeeds>& salts_and_seeds,
                                     const std::vector<uint32_t>& counter_map, uint32_t depth);

}  // namespace gpu
}  // namespace vorlix_encrypted_index::internal::encrypted_index
