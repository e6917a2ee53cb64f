/*
 * Implements RankHeap's bounded insertion over a vector kept as a heap by Nearer, so the largest
 * distance sits at front(), alongside a hash set of held item keys; every path that adds or
 * removes an entry updates both, so held_ always names exactly the keys in entries_.
 */
#include "search/ranking/rank_heap.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorlix {
namespace {

bool Nearer(const RankHeapEntry& a, const RankHeapEntry& b) { return a.distance < b.distance; }

// Memory reserved up front; a larger capacity grows on demand.
constexpr uint32_t kInitialReserve = 1024;

}  // namespace

RankHeap::RankHeap(uint32_t capacity) : capacity_(capacity) {
  const uint32_t reserve = std::min(capacity, kInitialReserve);
  entries_.reserve(reserve);
  held_.reserve(reserve);
}

void RankHeap::InsertEntry(uint64_t item_key, float distance, uint32_t row) {
  // NaN becomes +infinity, which sorts after every finite distance and can never pass the strict
  // test below.
  if (std::isnan(distance)) distance = std::numeric_limits<float>::infinity();
  if (entries_.size() < capacity_) {
    if (!held_.insert(item_key).second) return;
    entries_.push_back({item_key, distance, row});
    std::push_heap(entries_.begin(), entries_.end(), Nearer);
    return;
  }
  // Strictly nearer only, so equal distances keep the earlier entry; capacity_ 0 is tested first
  // because front() of an empty vector must not be read.
  if (capacity_ == 0 || !(distance < entries_.front().distance)) return;
  if (!held_.insert(item_key).second) return;
  // The old top's key is released, pop_heap moves that entry to the back, and the new entry
  // overwrites it there, so the size stays at capacity_.
  held_.erase(entries_.front().item_key);
  std::pop_heap(entries_.begin(), entries_.end(), Nearer);
  entries_.back() = {item_key, distance, row};
  std::push_heap(entries_.begin(), entries_.end(), Nearer);
}

RankHeapEntry RankHeap::Pop() {
  std::pop_heap(entries_.begin(), entries_.end(), Nearer);
  const RankHeapEntry top = entries_.back();
  entries_.pop_back();
  held_.erase(top.item_key);
  return top;
}

void RankHeap::Clear() {
  // Key by key: clearing the whole set would give its table back for a large capacity.
  for (const RankHeapEntry& e : entries_) held_.erase(e.item_key);
  entries_.clear();
}

}  // namespace vorlix
