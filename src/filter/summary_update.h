// Summarising a stored batch: merges the metadata of newly ingested items into the per-field list
// summaries (list_summary.h) kept by the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/logger.h"
#include "filter/list_summary_store.h"
#include "filter/metadata_text.h"

namespace vorlix {

// Adds the batch's metadata to the summaries: texts[i] belongs to an item of list list_ids[i].
// Blank texts (only ' ', '\t', '\n', '\r') are skipped; texts that ParseMetadataText refuses
// (not JSON, or nested deeper than kMaxMetadataDepth; upsert stores no such text) are skipped
// with WARNING "Skipping invalid JSON metadata at index <i>: <reason>" (the text is never
// logged). With no field path in any text, INFO "No valid metadata found to update, skipping
// metadata update" and nothing is read or written; otherwise the stored buffers of every seen
// path are fetched once, merged and stored once. Logs "UpdateMetadata" at INFO first. All lines
// go to `logger`.
//
// Throws std::invalid_argument when list_ids is shorter than texts; errors of the store and of
// merging propagate, and then nothing has been stored. Two concurrent calls on one index race
// (the later store wins); callers serialise them.
void UpdateListSummaries(const std::vector<std::string>& texts,
                         const std::vector<uint32_t>& list_ids, ListSummaryStore& store,
                         Logger& logger);

}  // namespace vorlix
