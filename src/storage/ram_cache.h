// The process-wide RAM caches put in front of persistent keystores.
//
// WHAT A COPY HOLDS. One RamCache exists per (role, back-end identity): keystores of one role over
// the same back-end (BackEndIdentity, however their configs spell it) share it, whatever client
// made them; different back-ends never share data. Per index it serves at most one copy: a
// ThreadSafeMemoryKeystore holding every key the back-end held for that index and role when the
// copy was loaded, plus every write this process made since, with fixed rows of one width (the
// value size of the keystore that began the load; never changed). The index role's copy also
// holds the counter-map entry and removal stamp that say how far the four caches of the index
// (index, vectors, id, metadata) are complete (engine/cache_coherence.h decides from them).
//
// WHEN IT IS REPLACED. A load (Keystore::EagerLoadCache, ReloadCache) builds a new copy aside and
// swaps it in whole (Publish); Unload stops serving (a clear, DeleteIndex, a write that failed in
// the back-end, and RetireOtherWidths when a keystore sets another row width). A copy is never
// emptied or refilled in place. What the engine's freshness check (CacheCoherence::Sync) finds in
// the store decides which: the map deleted, older or with counters gone back: reload all four;
// another list count (a training): a new index copy, and rows of items written since read again;
// a new removal stamp: removed keys dropped; new counters: their postings added, rows first.
//
// INVARIANTS. A reader takes the served copy once (Served: a shared lock and a reference count)
// and reads it whole; it holds nothing of the cache while it reads.
//   1. A reader never sees a copy being filled or emptied, nor rows of another width than its
//      keystore's (Keystore::CacheCopy): those reads go to the back-end.
//   2. This process's writes reach the back-end first, then every copy (served, or being built:
//      ForEachCopy), before the write call returns: once it returned, a reader of this process
//      sees it, or a later value of the back-end. A write whose back-end call throws (it may have
//      landed in part, or whole) unloads the index instead: no copy says what the back-end holds.
//   3. A copy holds only what a read of the back-end returned: a key the back-end lacks when it
//      is read (deleted after a listing), or whose vectors row has another width, is not copied,
//      and a filler reads and copies under the index's write order (WriteOrder), so a write or
//      delete of this process after its read lands after its copy and is never undone by it.
//   4. Two writes of this process to one key that are in flight together (Write) each read the
//      key again from the back-end after their own apply; the later read follows both back-end
//      writes, so the copies end with the value the back-end kept.
//   5. Writes of other processes are seen once the next freshness check has brought the copies
//      up to the stored counter map; until then a reader sees them as of the last check. A check
//      caches a posting only after the rows of its item.
//
// WHY EARLIER FAULTS CANNOT HAPPEN.
//   - Stale row width after another process's training: a new Client sets the new value size,
//     which retires copies of the old width in every keystore of the process (1); its reads go to
//     the back-end until a copy of the new width is loaded.
//   - A deleted key copied in as an empty value, a row of another width as a zero row: a load or
//     a fill copies only the keys the read returned a value for (3).
//   - A failed write that had landed in part, its keys served as before: the index is unloaded (2).
//   - Two writers of one process on one key ending with the older value cached: the write order
//     alone orders applies, not back-end writes; (4) re-reads whatever two writers shared.
//
// Locks, each short: the slots' shared mutex (served copies), the load latch per namespace (one
// load at a time), the write order per namespace (applies against fillers), the registry of
// writes in flight. All members are thread-safe.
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
  struct PendingWrite;

 public:
  using Copy = ThreadSafeMemoryKeystore;

  // A copy being built, from Load until Publish or Abandon. `copy` may be filled by any thread.
  struct Load {
    std::shared_ptr<Copy> copy;
    uint64_t index = 0;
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
  // Stops serving `index`; the loads begun before take no more writes and are never served.
  void Unload(uint64_t index);
  // The fixed rows of `index` are now `width` bytes wide: when the served copy or a copy being
  // built has rows of another width, the index is unloaded (Unload). Nothing otherwise.
  void RetireOtherWidths(uint64_t index, size_t width);
  // Calls `write` with the served copy of `index` and every copy being built for it since the
  // last Unload (none, one or several), after the back-end took the write. Nothing when the index
  // has no copy.
  void ForEachCopy(uint64_t index, const std::function<void(Copy&)>& write);

  // A write of this process (by any keystore attached to this cache) to `keys` of `index`, from
  // before the back-end takes it until its apply to the copies. While two such writes of one key
  // are both in flight, the back-end's order of the two is not known here: each of them learns the
  // keys they share (End) and reads them again from the back-end once its own write is applied.
  // The later of those reads runs after both back-end writes, so the copies end as the back-end.
  class Write {
   public:
    // Registers the write; `keys` must outlive it.
    Write(RamCache& cache, uint64_t index, const std::vector<uint64_t>& keys);
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;
    // Unregisters a write that was not ended (its back-end write failed).
    ~Write();
    // Ends the write, under WriteOrder(index) held by the caller: the keys of this write that
    // another write of the process registered while both were in flight (none, usually).
    std::vector<uint64_t> End();

   private:
    RamCache& cache_;
    uint64_t namespace_;
    std::shared_ptr<PendingWrite> pending_;
  };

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
    // Loads begun since the last Unload and not yet ended: the copies that take writes beside
    // the served one, and the only ones Publish serves.
    std::vector<std::shared_ptr<Copy>> building;
  };

  uint64_t Namespace(uint64_t index) const { return hashed_index_name(index, role_); }
  // Takes the copy of `load` out of the copies being built; false when Unload did already.
  bool EndLoad(Slot& slot, const Load& load);

  BackingStoreType role_;
  mutable std::shared_mutex slots_mutex_;
  absl::flat_hash_map<uint64_t, Slot> slots_;
  std::mutex latch_mutex_;
  absl::flat_hash_map<uint64_t, std::unique_ptr<std::mutex>> latches_;
  absl::flat_hash_map<uint64_t, std::unique_ptr<std::mutex>> write_orders_;
  // The writes in flight, per namespace (Write).
  std::mutex writes_mutex_;
  absl::flat_hash_map<uint64_t, std::vector<std::shared_ptr<PendingWrite>>> writes_;
};

}  // namespace vorlix_encrypted_index::internal::backing_store
