// How ranking reads the candidates of a query batch: which rows belong to a query's probed lists,
// which rows are present, and the checks every family makes of the batch before it ranks.
//
// Candidates (the engine's RetrieveNeighborsResult): item_id_shas holds one item key per
// candidate row; the rows of probed-list position p are offsets[p] to offsets[p + 1] - 1; the
// payload holds one row per candidate; present[r] is 0 when row r's stored item was absent (a
// removed item, a counter value never written), and an empty `present` means every row is
// present. Absent rows are never scored and never reach a result.
//
// Coarse result: probes has one row per query; entry [q][j] is the position (into the offsets)
// of query q's j-th probed list, j = 0 the nearest.
#pragma once

#include <cstdint>
#include <vector>

#include "common/config.h"
#include "engine/item_batch.h"
#include "search/coarse_search.h"

namespace vorlix {

// True when `include` names ItemFields::METADATA.
bool IncludesMetadata(const std::vector<ItemFields>& include);

// True when candidate row `row` is present (always, for an empty `present`).
inline bool IsPresent(const std::vector<uint8_t>& present, uint64_t row) {
  return present.empty() || present[row] != 0;
}

// The present rows of the lists named by probe_row[0 .. n_probes), in probe order and storage
// order within a list, as 32-bit rows. A position named twice contributes its rows twice (the
// heaps drop the repeated item keys). `reserve` is a capacity hint. The caller has checked every
// position with CheckCentroidIndex and every list's end against the payload rows.
std::vector<uint32_t> GatherCandidateIndices(const std::vector<uint64_t>& offsets,
                                             const unsigned int* probe_row, size_t n_probes,
                                             size_t reserve, const std::vector<uint8_t>& present);

// Returns when position + 1 < offsets_size; otherwise throws std::out_of_range
// label + ": centroid_idx (<position>) + 1 >= centroid_to_matching_indices.size() (<size>)".
// Does not log: the ranking paths log a failure once, where they catch it.
void CheckCentroidIndex(uint64_t position, uint64_t offsets_size, const char* label);

// The shape of the batch, checked before any ranking; each failure is logged at ERROR and thrown
// as std::invalid_argument (texts in ranking_errors.h), in this order:
//   present not empty and not one flag per item key;
//   more than 2^32 - 1 item keys (candidate rows are 32-bit);
//   offsets decreasing anywhere;
//   probes not one row per query (coarse.n_queries);
//   fewer than n_queries query rows (query_rows; pass coarse.n_queries where no queries are read).
void CheckCandidateBatch(const char* label,
                         const vorlix_encrypted_index::RetrieveNeighborsResult& candidates,
                         const CoarseSearchResult& coarse, uint64_t query_rows);

}  // namespace vorlix
