// Postings of a batch of ingested items: for item i, assigned to list list_ids[i] at counter
// counters[i], the label of that (list, counter) pair and the item key masked with its mask.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/salts_and_seeds.h"

namespace vorlix_encrypted_index::internal::encrypted_index {

// The postings of a batch, one entry per item in input order.
struct EncryptedTokens {
  std::vector<uint64_t> keys;    // labels: the index-store keys
  std::vector<uint64_t> values;  // item key XOR mask: the stored values
};

namespace cpu {

// The order in which a batch's walks are computed: item indices grouped by list id (each list id
// below n_lists), input order kept within a list, so that neighbours in the order share most of
// their walk. Empty when every item has the same list: then the input order is that order.
std::vector<uint32_t> WalkOrder(const std::vector<uint32_t>& list_ids, size_t n_lists);

// Computes the postings in one shared step (common/shared_work.h) of up to `threads` threads (0 or
// less: the calling thread's StepThreads(); fewer for small batches). The items are taken in
// WalkOrder, in stretches that threads take as they come free, and the walks of a stretch are
// taken together (engine/tree_walk.h, WalkLeaves), sharing the nodes of items of one list: about
// four hashes per item when the counters of a list follow each other, instead of depth + 2.
// `salts_and_seeds` is indexed by list id.
//
// Checks, in this order, before any work (each logged at ERROR, then thrown as
// std::invalid_argument): list ids and item keys differ in count ("The number of centroid Ids
// does not match the number item Ids."); depth 0 ("The number of round should be at least 1.");
// counters and item keys differ in count; a list id without a salts-and-seeds record
// (errors::CentroidIdOutOfRange). Empty input returns empty vectors.
EncryptedTokens IngestCentroids(const std::vector<uint32_t>& list_ids,
                                const std::vector<uint64_t>& item_keys,
                                const std::vector<SaltsAndSeeds>& salts_and_seeds, uint32_t depth,
                                const std::vector<uint32_t>& counters, int threads = 0);

}  // namespace cpu
}  // namespace vorlix_encrypted_index::internal::encrypted_index
