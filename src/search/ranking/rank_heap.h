// The bounded heap that keeps the nearest candidates of one query (or of one thread's share of a
// query) while they are scored.
//
// RankHeap is a max-heap of RankHeapEntry ordered by distance alone, bounded by a capacity (the
// effective top_k). Insert applies the bounded insertion:
//  - a NaN distance is held as +infinity, so a bad row ranks last and never blocks the heap;
//  - an item key the heap already holds is dropped: a result never lists an item twice (an id
//    re-upserted keeps its older posting, which names the same stored row, so both occurrences
//    score alike and the one held stands for both);
//  - below capacity the entry is pushed;
//  - at capacity it replaces the top (the largest held distance) only when strictly nearer, so
//    among equal distances the entry inserted first stays;
//  - capacity 0 holds nothing.
// A heap is owned by one thread at a time; it is not synchronised.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace vorlix {

struct RankHeapEntry {
  uint64_t item_key = 0;
  // The ranking distance (squared L2 for the Euclidean bodies); +infinity stands for NaN.
  float distance = 0.0f;
  // The candidate row, for copying its metadata into the result.
  uint32_t row = 0;
};

class RankHeap {
 public:
  explicit RankHeap(uint32_t capacity = 0);

  // The bounded insertion of the header comment. Throws std::bad_alloc. The common case, a full
  // heap and a candidate that is not nearer than the top (a NaN never is), returns at once.
  void Insert(uint64_t item_key, float distance, uint32_t row) {
    if (!MayTake(distance)) return;
    InsertEntry(item_key, distance, row);
  }

  // False when Insert would drop any candidate at this distance at once (a full heap and a
  // distance not nearer than the top, or capacity 0): callers skip reading its key.
  bool MayTake(float distance) const {
    return entries_.size() < capacity_ ||
           (capacity_ != 0 && distance < entries_.front().distance);
  }
  // The distance from which Insert drops every candidate at once: the top's distance when the
  // heap is full, +infinity while it has room (or holds nothing at all).
  float Bound() const {
    return capacity_ != 0 && entries_.size() >= capacity_ ? entries_.front().distance
                                                          : std::numeric_limits<float>::infinity();
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  uint32_t capacity() const { return capacity_; }
  // The held entry with the largest distance. Requires !empty().
  const RankHeapEntry& top() const { return entries_.front(); }
  // Removes and returns top(). Requires !empty().
  RankHeapEntry Pop();
  // Empties the heap and keeps its capacity (and its memory, for the next query).
  void Clear();

 private:
  void InsertEntry(uint64_t item_key, float distance, uint32_t row);

  std::vector<RankHeapEntry> entries_;
  absl::flat_hash_set<uint64_t> held_;
  uint32_t capacity_;
};

}  // namespace vorlix
