// The process-wide RAM caches put in front of persistent keystores.
//
// One RamCache exists per (role, back-end identity): keystores of one role over the same back-end
// (the same BackEndIdentity, however their configs spell it) share it, whatever client made them;
// keystores over different back-ends never share data. A cache holds a ThreadSafeMemoryKeystore
// over a private state and records, per index namespace, whether it holds a complete copy of that
// namespace (the loaded state), with a latch that serialises loading one namespace.
// Caches live until process exit. All members are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "common/config.h"
#include "storage/thread_safe_memory_keystore.h"

namespace vorlix_encrypted_index::internal::backing_store {

class RamCache {
 public:
  explicit RamCache(BackingStoreType role);
  RamCache(const RamCache&) = delete;
  RamCache& operator=(const RamCache&) = delete;

  // The cache of `role` over the back-end named by `identity` (BackEndIdentity, backend_identity.h),
  // created on first use.
  static RamCache* For(BackingStoreType role, const std::string& identity);

  ThreadSafeMemoryKeystore* store() { return &store_; }
  BackingStoreType role() const { return role_; }

  // Whether the namespace of `index` in this role holds a complete copy of the back-end's data.
  bool IsLoaded(uint64_t index) const;
  void SetLoaded(uint64_t index, bool loaded);
  // Held while the namespace of `index` is being loaded, so that concurrent loads wait for the first.
  std::mutex& LoadLatch(uint64_t index);

 private:
  BackingStoreType role_;
  ThreadSafeMemoryKeystore store_;
  mutable std::shared_mutex loaded_mutex_;
  absl::flat_hash_set<uint64_t> loaded_;
  std::mutex latch_mutex_;
  absl::flat_hash_map<uint64_t, std::unique_ptr<std::mutex>> latches_;
};

}  // namespace vorlix_encrypted_index::internal::backing_store
