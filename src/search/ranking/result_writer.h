// Emptying bounded heaps into a RankResult.
#pragma once

#include <string>
#include <vector>

#include "search/ranking/rank_heap.h"
#include "search/ranking/rank_result.h"

namespace vorlix {

// Empties `heap` into query q's places of `result`, nearest first: ids[q] and distances[q] (and
// metadata[q] when include_metadata) are resized to the heap's size and counts[q] is set to it.
// A reported distance is the square root of the held one when take_root (the Euclidean bodies
// rank by squared L2), else the held one. With include_metadata, metadata[q][i] is a copy of
// metadata[row] of the i-th entry; the caller guarantees every held row indexes `metadata`.
// Equal distances come out in no particular order. Writes only query q's places, so threads may
// write different queries at once. Throws std::bad_alloc.
void WriteTopKResult(RankResult& result, size_t q, RankHeap& heap,
                     const std::vector<std::string>& metadata, bool include_metadata,
                     bool take_root);

// Merges the per-thread heaps of the single-query path into query 0 of `result`: every entry of
// every heap (thread 0 first, each heap largest distance first) goes into one heap bounded by
// top_k by the bounded insertion, which also drops an item key that two threads both kept; then
// WriteTopKResult for query 0. Empties the thread heaps. Which of several candidates that share
// the top_k-th distance survive depends on which thread scored them. Throws std::bad_alloc.
void MergeThreadHeaps(std::vector<RankHeap>& thread_heaps, uint32_t top_k,
                      const std::vector<std::string>& metadata, bool include_metadata,
                      bool take_root, RankResult& result);

}  // namespace vorlix
