/*
 * Turns bounded rank heaps into a RankResult's per-query places: WriteTopKResult drains one heap
 * into query q's ids, distances and optional metadata, and MergeThreadHeaps first pours every
 * thread heap into one heap bounded by top_k, then writes that heap as query 0.
 */
#include "search/ranking/result_writer.h"

#include <cmath>

namespace vorlix {

void WriteTopKResult(RankResult& result, size_t q, RankHeap& heap,
                     const std::vector<std::string>& metadata, bool include_metadata,
                     bool take_root) {
  const size_t n = heap.size();
  std::vector<uint64_t>& ids = result.ids[q];
  std::vector<float>& distances = result.distances[q];
  ids.resize(n);
  distances.resize(n);
  if (include_metadata) result.metadata[q].resize(n);
  // Each Pop yields the largest remaining distance, so filling from the back leaves index 0
  // nearest; for example, three held entries land in places 2, 1, then 0.
  for (size_t i = n; i > 0; --i) {
    const RankHeapEntry e = heap.Pop();
    distances[i - 1] = take_root ? std::sqrt(e.distance) : e.distance;
    ids[i - 1] = e.item_key;
    if (include_metadata) result.metadata[q][i - 1] = metadata[e.row];
  }
  result.counts[q] = static_cast<uint32_t>(n);
}

void MergeThreadHeaps(std::vector<RankHeap>& thread_heaps, uint32_t top_k,
                      const std::vector<std::string>& metadata, bool include_metadata,
                      bool take_root, RankResult& result) {
  RankHeap merged(top_k);
  for (RankHeap& heap : thread_heaps) {
    while (!heap.empty()) {
      const RankHeapEntry e = heap.Pop();
      merged.Insert(e.item_key, e.distance, e.row);
    }
  }
  WriteTopKResult(result, 0, merged, metadata, include_metadata, take_root);
}

}  // namespace vorlix
