// Item post-filtering: keeps only the query candidates whose decrypted metadata matches the
// query's filter, before ranking.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "engine/item_batch.h"

namespace vorlix {

// Compacts `candidates` and `metadata` (one text per candidate, "" = no metadata) to the
// candidates that match `filter`, a document made by ParseFilters (filter_language.h), keeping their relative order: item keys, payload rows,
// presence flags and row IVs (each when filled for every candidate) and texts move together, and `offsets` is recomputed per probed
// list. With no matching candidate the record becomes empty (no keys, no offsets, 0 x 0 payload).
//
// No filter (IsNoFilter) changes nothing and logs nothing. Otherwise "PostFiltering" is logged at
// INFO to `logger`.
//
// Throws:
//  - std::runtime_error "PostFiltering: metadata and item_ids size mismatch. metadata=<n>,
//    item_ids=<m>" (logged at ERROR first) when the counts differ; checked even without a filter;
//  - std::out_of_range "Index out of bounds while filtering payloads" (CRITICAL "Exception
//    occurred during payload filtering" first) when a matching candidate has no payload row, and
//    std::runtime_error when the presence flags are filled but not one per candidate;
//  - the std::invalid_argument of BuildItemMetadataTable and of the evaluator (item_filter.h: a
//    regex that exceeds its match limits).
// On any exception `candidates` and `metadata` are left unchanged. Not thread-safe for one record.
void PostFilterCandidates(vorlix_encrypted_index::RetrieveNeighborsResult& candidates,
                          std::vector<std::string>& metadata, const nlohmann::json& filter,
                          Logger& logger);

}  // namespace vorlix
