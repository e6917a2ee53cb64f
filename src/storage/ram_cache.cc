/*
 * Serves, per namespace of this cache's role, at most one published copy plus a list of copies
 * still being built, all behind one shared mutex. Readers take a shared_ptr to the served copy and
 * drop the lock before reading. Loads register an empty copy with BeginLoad, take writes through
 * ForEachCopy, and replace the served copy in Publish only if Unload or RetireOtherWidths has not
 * cleared them from the building list meanwhile. A separate registry of writes in flight reports
 * keys that overlapping writes share, and per-namespace mutexes for loads and write order are
 * created on first use and never erased.
 */
#include "storage/ram_cache.h"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

namespace vorlix_encrypted_index::internal::backing_store {

RamCache::RamCache(BackingStoreType role) : role_(role) {}

// Caches live in a registry keyed by the role (as int32) and identity, and the map owns each one
// through a unique_ptr that is never erased. A rehash moves the unique_ptrs but not the RamCache
// objects, so the returned pointer stays valid for the life of the process.
RamCache* RamCache::For(BackingStoreType role, const std::string& identity) {
  // Never destroyed: keystores may still detach from their caches in other objects' destructors.
  static auto* registry_mutex = new std::mutex;
  static auto* registry =
      new absl::flat_hash_map<std::pair<int32_t, std::string>, std::unique_ptr<RamCache>>;
  std::lock_guard<std::mutex> lock(*registry_mutex);
  // operator[] inserts an empty unique_ptr for a new (role, identity) pair, which the next line
  // fills.
  auto& slot = (*registry)[{static_cast<int32_t>(role), identity}];
  if (!slot) slot = std::make_unique<RamCache>(role);
  return slot.get();
}

std::shared_ptr<RamCache::Copy> RamCache::Served(uint64_t index) const {
  // The shared_ptr is copied under the shared lock, so the copy outlives the lock and any later
  // Publish or Unload.
  std::shared_lock lock(slots_mutex_);
  auto it = slots_.find(Namespace(index));
  return it == slots_.end() ? nullptr : it->second.served;
}

RamCache::Load RamCache::BeginLoad(uint64_t index) {
  // The copy is built before the exclusive lock is taken, so the lock covers only the insertion
  // into the building list.
  Load load{std::make_shared<Copy>(role_, Copy::NewState()), index};
  std::unique_lock lock(slots_mutex_);
  slots_[Namespace(index)].building.push_back(load.copy);
  return load;
}

// The caller holds slots_mutex_ exclusively. The copy is matched by pointer identity, so false
// means Unload or RetireOtherWidths already cleared the building list.
bool RamCache::EndLoad(Slot& slot, const Load& load) {
  auto& building = slot.building;
  const auto it = std::find(building.begin(), building.end(), load.copy);
  if (it == building.end()) return false;
  building.erase(it);
  return true;
}

bool RamCache::Publish(const Load& load) {
  std::shared_ptr<Copy> replaced;  // destroyed outside the lock
  std::unique_lock lock(slots_mutex_);
  Slot& slot = slots_[Namespace(load.index)];
  if (!EndLoad(slot, load)) return false;  // unloaded since it began
  // The old served copy moves into `replaced`, so its last reference can be dropped once the lock
  // is released.
  replaced = std::exchange(slot.served, load.copy);
  lock.unlock();
  return true;
}

void RamCache::Abandon(const Load& load) {
  std::unique_lock lock(slots_mutex_);
  // operator[] creates an empty slot when the namespace is unknown. The result is ignored, so
  // abandoning a load that was already unloaded has no further effect.
  EndLoad(slots_[Namespace(load.index)], load);
}

void RamCache::Unload(uint64_t index) {
  std::shared_ptr<Copy> replaced;  // destroyed outside the lock
  std::unique_lock lock(slots_mutex_);
  // An unknown namespace has nothing to unload. A known slot stays in the map with a null served
  // copy.
  auto it = slots_.find(Namespace(index));
  if (it == slots_.end()) return;
  // Loads begun before are no longer copies being built: they take no more writes, and are not
  // served (Publish).
  it->second.building.clear();
  replaced = std::move(it->second.served);
  lock.unlock();
}

void RamCache::ForEachCopy(uint64_t index, const std::function<void(Copy&)>& write) {
  // Inline room for two entries fits the usual case of a served copy plus one load without
  // allocating.
  absl::InlinedVector<std::shared_ptr<Copy>, 2> copies;
  {
    std::shared_lock lock(slots_mutex_);
    auto it = slots_.find(Namespace(index));
    if (it == slots_.end()) return;
    if (it->second.served) copies.push_back(it->second.served);
    copies.insert(copies.end(), it->second.building.begin(), it->second.building.end());
  }
  // `write` runs after the lock is released, on the snapshot taken above, so a copy that was
  // published or unloaded in the meantime still takes this write.
  for (const auto& copy : copies) write(*copy);
}

// ---- Writes in flight ----------------------------------------------------------------------------

struct RamCache::PendingWrite {
  // Points at the caller's vector, which must outlive the Write.
  const std::vector<uint64_t>* keys;
  absl::flat_hash_set<uint64_t> shared;  // keys another write in flight also wrote
};

// Only writes registered earlier are compared here; a later write compares against this one when
// it registers. So each overlapping pair is recorded on both sides. Example: A in flight with keys
// {1,2}, B registers with {2,3}: key 2 goes into A's and B's shared sets.
RamCache::Write::Write(RamCache& cache, uint64_t index, const std::vector<uint64_t>& keys)
    : cache_(cache), namespace_(cache.Namespace(index)), pending_(std::make_shared<PendingWrite>()) {
  pending_->keys = &keys;
  std::lock_guard<std::mutex> lock(cache_.writes_mutex_);
  auto& in_flight = cache_.writes_[namespace_];
  if (!in_flight.empty()) {
    const absl::flat_hash_set<uint64_t> mine(keys.begin(), keys.end());
    for (const auto& other : in_flight) {
      for (uint64_t key : *other->keys) {
        if (!mine.contains(key)) continue;
        other->shared.insert(key);
        pending_->shared.insert(key);
      }
    }
  }
  in_flight.push_back(pending_);
}

RamCache::Write::~Write() {
  // End moves pending_ out, so after an explicit End the destructor does nothing.
  if (pending_) End();
}

std::vector<uint64_t> RamCache::Write::End() {
  // Moving pending_ out first marks the write as ended for the destructor.
  std::shared_ptr<PendingWrite> pending = std::move(pending_);
  std::lock_guard<std::mutex> lock(cache_.writes_mutex_);
  auto it = cache_.writes_.find(namespace_);
  auto& in_flight = it->second;
  in_flight.erase(std::find(in_flight.begin(), in_flight.end(), pending));
  // The namespace entry is erased once its last write ends, so writes_ does not keep one entry per
  // namespace ever written.
  if (in_flight.empty()) cache_.writes_.erase(it);
  // The shared keys come back in hash-set order, not the order of `keys`.
  return std::vector<uint64_t>(pending->shared.begin(), pending->shared.end());
}

// ---- Latches -----------------------------------------------------------------------------------

std::mutex& RamCache::LoadLatch(uint64_t index) {
  // The mutex is created on first use and never erased. It sits behind a unique_ptr, so the
  // returned reference stays valid across rehashes.
  std::lock_guard<std::mutex> lock(latch_mutex_);
  auto& latch = latches_[Namespace(index)];
  if (!latch) latch = std::make_unique<std::mutex>();
  return *latch;
}

std::mutex& RamCache::WriteOrder(uint64_t index) {
  std::lock_guard<std::mutex> lock(latch_mutex_);
  auto& order = write_orders_[Namespace(index)];
  if (!order) order = std::make_unique<std::mutex>();
  return *order;
}

// ---- RamCacheView ------------------------------------------------------------------------------

GetMapResult RamCache::CachedMapEntry(uint64_t index, uint64_t map_key, uint64_t version_key) {
  std::shared_ptr<Copy> copy = Served(index);
  // Without a served copy this returns a value-initialised GetMapResult.
  return copy ? copy->GetMapImpl(index, map_key, version_key) : GetMapResult{};
}

void RamCache::PinMapEntry(uint64_t index, uint64_t map_key, const unsigned char* data,
                           size_t length, uint64_t version_key, uint64_t version) {
  // Only the served copy is pinned; copies in the building list keep whatever their loader set.
  if (std::shared_ptr<Copy> copy = Served(index)) {
    copy->SetMapImpl(index, map_key, data, length, version_key, version);
  }
}

vorlix::Array2D<unsigned char> RamCache::CachedRows(uint64_t index,
                                                    const std::vector<uint64_t>& keys) {
  std::shared_ptr<Copy> copy = Served(index);
  return copy ? copy->BatchGetItemsImpl(index, keys) : vorlix::Array2D<unsigned char>();
}

std::vector<std::vector<unsigned char>> RamCache::CachedValues(uint64_t index,
                                                               const std::vector<uint64_t>& keys) {
  std::shared_ptr<Copy> copy = Served(index);
  // Without a served copy, one empty value per key keeps the result the same length as `keys`.
  return copy ? copy->BatchGetVariableImpl(index, keys)
              : std::vector<std::vector<unsigned char>>(keys.size());
}

std::vector<unsigned long long> RamCache::CachedKeys(uint64_t index) {
  std::shared_ptr<Copy> copy = Served(index);
  return copy ? copy->GetAllKeys(index) : std::vector<unsigned long long>();
}

void RamCache::CacheRows(uint64_t index, const std::vector<uint64_t>& keys,
                         const vorlix::Array2D<unsigned char>& rows) {
  ForEachCopy(index, [&](Copy& copy) { copy.BatchPushItemsImpl(FencePass::CacheCopy(), index, keys, rows); });
}

void RamCache::CacheValues(uint64_t index, const std::vector<uint64_t>& keys,
                           const std::vector<std::vector<unsigned char>>& values) {
  ForEachCopy(index, [&](Copy& copy) { copy.BatchPushVariableImpl(FencePass::CacheCopy(), index, keys, values); });
}

void RamCache::Drop(uint64_t index, const std::vector<uint64_t>& keys) {
  ForEachCopy(index, [&](Copy& copy) { copy.BatchDeleteItemsImpl(FencePass::CacheCopy(), index, keys); });
}

// The check runs on the served copy and each copy being built, and a null served copy never counts
// as another width. Example: width 128, served copy with value size 64: all copies are dropped,
// and later reads miss until a load at width 128 is published.
void RamCache::RetireOtherWidths(uint64_t index, size_t width) {
  std::shared_ptr<Copy> replaced;  // destroyed outside the lock
  std::unique_lock lock(slots_mutex_);
  auto it = slots_.find(Namespace(index));
  if (it == slots_.end()) return;
  Slot& slot = it->second;
  const auto other_width = [&](const std::shared_ptr<Copy>& copy) {
    return copy != nullptr && copy->GetValueSizeImpl(index) != width;
  };
  if (!other_width(slot.served) &&
      std::none_of(slot.building.begin(), slot.building.end(), other_width)) {
    return;
  }
  // As Unload: loads begun before (of the old width, or racing with this change) are not served.
  slot.building.clear();
  replaced = std::move(slot.served);
  lock.unlock();
}

}  // namespace vorlix_encrypted_index::internal::backing_store
