// List pre-filtering: before the coarse search of a trained index, rules out the lists whose
// summaries (list_summary.h) show that none of their items can match the query's filter, and
// builds coarse centroids restricted to the remaining lists.
//
// The test is conservative: a list is dropped only when no item in it can match (item_filter.h
// semantics). Conditions that a missing field satisfies keep lists without a summary of that
// field; "$in" elements that summaries do not record (null, arrays, objects) keep the list;
// operators that summaries cannot decide ("$exists", "$regex", "$type", "$ne", "$nin", unknown
// ones) pass; "$not" and "$nor" always pass.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "common/quantizers.h"
#include "filter/item_filter.h"
#include "filter/list_summary.h"
#include "filter/list_summary_store.h"

namespace vorlix {

// Deletes a Quantizers after overwriting its values with zeros.
struct QuantizersWiper {
  void operator()(Quantizers* quantizers) const noexcept;
};

// The reduced quantizers made by pre-filtering; wiped when released or replaced. An index keeps
// one of these next to its own quantizers.
using FilteredQuantizers = std::unique_ptr<Quantizers, QuantizersWiper>;

struct PreFilterResult {
  // Candidate list ids, ascending.
  std::vector<uint32_t> candidate_lists;
  // Borrowed: the index's own quantizers (nothing filtered) or the filtered copy. Row i of each
  // coarse matrix belongs to candidate_lists[i].
  const Quantizers* quantizers = nullptr;
  // The item count of each candidate list, in candidate order (for the adaptive probe count).
  std::vector<uint32_t> list_sizes;
};

// A table for the list evaluator: copies of the field maps and of the list ids to test.
MetadataTable BuildCentroidMetadataTable(const CentroidFieldMaps& field_maps,
                                         const std::vector<uint32_t>& list_ids);

// Whether list `list` may hold an item matching `filter` (any node of a parsed filter).
// Throws std::invalid_argument "$in/$nin requires an array" (logged at CRITICAL) for an "$in" with
// a scalar, null or object operand on a list that has a summary of the field, and the JSON
// library's invalid_iterator for a sub-filter that is a scalar or non-empty array.
bool CentroidMayMatch(const MetadataTable& table, const nlohmann::json& filter, uint32_t list);

// The ids of table.centroid_ids, in order, for which CentroidMayMatch holds. With `validate` the
// filter first goes through ValidateFilter.
std::vector<uint32_t> FilterCentroids(const MetadataTable& table, const nlohmann::json& filter,
                                      bool validate);

// Pre-filters the lists of a trained index.
//  - `filter`: a document made by ParseFilters (filter_language.h).
//  - `quantizers`: the index's trained quantizers; n = count of the first coarse matrix.
//  - `list_sizes`: the counter map, one item count per list (missing entries count 0).
//  - `summaries`: where the field summaries are read.
//  - `filtered`: the index's slot for filtered quantizers; replaced (the old object wiped) only
//    when lists were filtered, and kept as it was on failure.
// No filter (IsNoFilter) and filters that refer to no field path return every list with `quantizers` itself. Otherwise the result holds the lists that may
// match (summary entries of list ids >= n are ignored) and `filtered` holds their centroid rows
// (one row per candidate, same order), a copy of the codebooks and of the scalar quantizers.
// Logs "PreFiltering" at INFO to `logger` when there is a filter.
//
// Throws std::runtime_error when the index has no coarse centroids; any later failure (store,
// decoding, evaluation) is logged at CRITICAL and raised as std::runtime_error "Error while
// pre-filtering: " + reason.
// Not thread-safe for one `filtered` slot.
PreFilterResult PreFilterLists(const nlohmann::json& filter, const Quantizers& quantizers,
                               const std::vector<uint32_t>& list_sizes,
                               ListSummaryStore& summaries, FilteredQuantizers& filtered,
                               Logger& logger);

}  // namespace vorlix
