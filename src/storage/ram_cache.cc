#include "storage/ram_cache.h"

#include <utility>

namespace vorlix_encrypted_index::internal::backing_store {

RamCache::RamCache(BackingStoreType role)
    : role_(role), store_(role, ThreadSafeMemoryKeystore::NewState()) {}

RamCache* RamCache::For(BackingStoreType role, const std::string& identity) {
  // Never destroyed: keystores may still detach from their caches in other objects' destructors.
  static auto* registry_mutex = new std::mutex;
  static auto* registry =
      new absl::flat_hash_map<std::pair<int32_t, std::string>, std::unique_ptr<RamCache>>;
  std::lock_guard<std::mutex> lock(*registry_mutex);
  auto& slot = (*registry)[{static_cast<int32_t>(role), identity}];
  if (!slot) slot = std::make_unique<RamCache>(role);
  return slot.get();
}

bool RamCache::IsLoaded(uint64_t index) const {
  std::shared_lock lock(loaded_mutex_);
  return loaded_.contains(hashed_index_name(index, role_));
}

void RamCache::SetLoaded(uint64_t index, bool loaded) {
  std::unique_lock lock(loaded_mutex_);
  if (loaded) {
    loaded_.insert(hashed_index_name(index, role_));
  } else {
    loaded_.erase(hashed_index_name(index, role_));
  }
}

std::mutex& RamCache::LoadLatch(uint64_t index) {
  std::lock_guard<std::mutex> lock(latch_mutex_);
  auto& latch = latches_[hashed_index_name(index, role_)];
  if (!latch) latch = std::make_unique<std::mutex>();
  return *latch;
}

}  // namespace vorlix_encrypted_index::internal::backing_store
