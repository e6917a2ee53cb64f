// The process-wide RAM caches put in front of persistent keystores.
//
// One RamCache exists per (role, back-end identity): keystores of one role over the same back-end
// (the same BackEndIdentity, however their configs spell it) share it, whatever client made them;
// keystores over different back-ends never share data. Caches live until process exit.
//
// A cache keeps, per index namespace, at most one served copy: a ThreadSafeMemoryKeystore over a
// private state that holds a complete copy of the back-end's data of that index (the index is then
// loaded). A copy is never emptied or refilled in place while it is served:
//   - a load builds a new copy aside (Load) and swaps it in whole (Publish), replacing any served
//     copy; readers that took the old copy (Served) finish on it, later readers get the new one;
//   - Unload stops serving the index: readers move to the back-end, readers in flight finish on
//     the copy they took, and a load begun before the Unload is not published (its copy may
//     predate whatever made the caller unload);
//   - writes the back-end has taken are applied to the served copy and to every copy being
//     built (ForEachCopy), so that a copy published after a write holds it;
//   - a copy holds fixed rows of one width, the value size of the keystore that began its load,
//     and never changes it: rows of one width do not read as rows of another. A keystore reads a
//     copy only at its own value size (Keystore::CacheCopy), and a keystore that sets another
//     value size retires the copies of the old one (RetireOtherWidths). So the rows of a form an
//     index no longer has (a training changed the row width, in this process or another) are
//     never read, whichever client of the process learns of the change first.
// A latch per namespace serialises the loads of one namespace; a write order per namespace keeps a
// filler from putting back a value older than a write (WriteOrder).
// All members are thread-safe. Served is one short shared-lock section and a reference count: a
// reader holds nothing of the cache while it reads its copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "common/config.h"
#include "storage/ram_cache_view.h"
#include "storage/thread_safe_memory_keystore.h"

namespace vorlix_encrypted_index::internal::backing_store {

class RamCache : public RamCacheView {
 public:
  using Copy = ThreadSafeMemoryKeystore;

  // A copy being built, from Load until Publish or Abandon. `copy` may be filled by any thread.
  struct Load {
    std::shared_ptr<Copy> copy;
    uint64_t index = 0;
    uint64_t generation = 0;
  };

  explicit RamCache(BackingStoreType role);
  RamCache(const RamCache&) = delete;
  RamCache& operator=(const RamCache&) = delete;

  // The cache of `role` over the back-end named by `identity` (BackEndIdentity, backend_identity.h),
  // created on first use.
  static RamCache* For(BackingStoreType role, const std::string& identity);

  BackingStoreType role() const { return role_; }

  // The copy of `index` being served, or null when the index is not loaded. The copy stays valid
  // (and complete) as long as the caller holds it, whatever loads or unloads happen meanwhile.
  std::shared_ptr<Copy> Served(uint64_t index) const;
  // Whether the namespace of `index` is loaded (a copy is served).
  bool IsLoaded(uint64_t index) const { return Served(index) != nullptr; }

  // Starts a load of `index`: an empty copy that receives the writes of ForEachCopy from now on.
  // The caller fills it and then calls Publish or Abandon (exactly one of them).
  Load BeginLoad(uint64_t index);
  // Serves the copy of `load` in place of any served copy of its index, unless the index was
  // unloaded since BeginLoad; returns whether it did. The load ends either way.
  bool Publish(const Load& load);
  // Ends a load without serving its copy.
  void Abandon(const Load& load);
  // Stops serving `index` and refuses the publication of loads begun before.
  void Unload(uint64_t index);
  // The fixed rows of `index` are now `width` bytes wide: when the served copy or a copy being
  // built has rows of another width, the index is unloaded (Unload). Nothing otherwise.
  void RetireOtherWidths(uint64_t index, size_t width);
  // Calls `write` with the served copy of `index` and every copy being built for it (none, one or
  // several), after the back-end took the write. Nothing when the index has no copy.
  void ForEachCopy(uint64_t index, const std::function<void(Copy&)>& write);

  // Held while the namespace of `index` is being loaded, so that concurrent loads wait for the first.
  std::mutex& LoadLatch(uint64_t index);
  // Orders the writes applied to the copies of `index` against the fillers of those copies. A
  // writer holds it while it applies a write the back-end took (Keystore's write-through). A filler
  // holds it from its read of the back-end until it has put what it read into a copy, so that it
  // never puts back a value older than one a writer applied meanwhile, nor one a writer deleted:
  // the writer's apply waits and lands after it.
  std::mutex& WriteOrder(uint64_t index);

  // ---- RamCacheView: reads from the served copy (missing data when none); writes through
  // ForEachCopy, except PinMapEntry, which only the served copy takes (a copy being built pins
  // the entry its loader read) -----------------------------------------------------------------
  GetMapResult CachedMapEntry(uint64_t index, uint64_t map_key, uint64_t version_key) override;
  void PinMapEntry(uint64_t index, uint64_t map_key, const unsigned char* data, size_t length,
                   uint64_t version_key, uint64_t version) override;
  // Without a served copy: no rows (a 0 x 0 array).
  vorlix::Array2D<unsigned char> CachedRows(uint64_t index,
                                            const std::vector<uint64_t>& keys) override;
  std::vector<std::vector<unsigned char>> CachedValues(uint64_t index,
                                                       const std::vector<uint64_t>& keys) override;
  std::vector<unsigned long long> CachedKeys(uint64_t index) override;
  void CacheRows(uint64_t index, const std::vector<uint64_t>& keys,
                 const vorlix::Array2D<unsigned char>& rows) override;
  void CacheValues(uint64_t index, const std::vector<uint64_t>& keys,
                   const std::vector<std::vector<unsigned char>>& values) override;
  void Drop(uint64_t index, const std::vector<uint64_t>& keys) override;

 private:
  // What the cache holds for one namespace.
  struct Slot {
    std::shared_ptr<Copy> served;
    std::vector<std::shared_ptr<Copy>> building;
    uint64_t generation = 0;  // advanced by every Unload
  };

  uint64_t Namespace(uint64_t index) const { return hashed_index_name(index, role_); }
  void EndLoad(Slot& slot, const Load& load);

  BackingStoreType role_;
  mutable std::shared_mutex slots_mutex_;
  absl::flat_hash_map<uint64_t, Slot> slots_;
  std::mutex latch_mutex_;
  absl::flat_hash_map<uint64_t, std::unique_ptr<std::mutex>> latches_;
  absl::flat_hash_map<uint64_t, std::unique_ptr<std::mutex>> write_orders_;
};

}  // namespace vorlix_encrypted_index::internal::backing_store
