// The one storage interface of the system. An index keeps its data in six keystores, one per
// BackingStoreType role; the engine reaches storage only through this class.
//
// A keystore stores opaque byte values under 64-bit keys within a 64-bit index id, plus:
//   - a versioned map entry (the engine's counter map), updated by compare-and-set;
//   - named configuration items (not scoped by index);
//   - a value size per index, the width of fixed-size rows (8 until set).
// Each index and role is one namespace, `hashed_index_name` = index id + role number.
//
// The virtual *Impl operations are the back-end. The non-virtual wrappers add a write-through RAM
// cache (a RamCache shared by every keystore of the process over the same back-end and role):
// writes go to the back-end first, then to the cache; reads of an index are served by the cache
// only once the cache holds a complete copy of that index (its namespace is loaded) with rows of
// this keystore's value size. A read takes the served copy once and reads it whole: it sees the
// copy that was complete when it began, never one being emptied or filled (ram_cache.h), even while
// other threads reload or unload the index.
//
// A keystore object is used by one thread at a time unless its own header says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/array2d.h"
#include "common/config.h"
#include "common/variable_rows.h"
#include "storage/fence_pass.h"
#include "storage/write_fence.h"

namespace vorlix_encrypted_index::internal::backing_store {

class ThreadSafeMemoryKeystore;
class RamCache;
class RamCacheView;

// The map bytes as one row (empty 0 x 0 when there is no map) and the stored version (0 if none).
struct GetMapResult {
  vorlix::Array2D<unsigned char> data;
  uint64_t version = 0;
};

// The namespace of one index in one role: index id + role number, with 64-bit wrap-around.
inline uint64_t hashed_index_name(uint64_t index, BackingStoreType role) {
  return index + static_cast<uint64_t>(static_cast<int32_t>(role));
}

// A config item write held back by a test seam of a server store, as a write whose reply was
// lost while its last part is still on its way: `deliver` sends that last part later, as the
// network would, and returns whether the store took the write.
using HeldConfigWrite = std::function<void(std::function<bool()> deliver)>;

// Receives consecutive spans of a fixed-row read (Keystore::VisitRows): the `count` rows of the
// keys from position `begin` on, side by side, `width` bytes each.
using RowSpanVisitor =
    std::function<void(size_t begin, size_t count, const unsigned char* rows, size_t width)>;

class Keystore {
 public:
  virtual ~Keystore() = default;

  // ---- Back-end operations (contracts every implementation keeps) ----------------------------
  // Every operation that changes stored data takes the FencePass of its write (fence_pass.h),
  // made by the fence gate of the wrapper that calls it (see "Write fence of a rebuild" below);
  // a store that checks the anchor itself checks pass.fence() with the write, a store of
  // several requests per write calls pass.Check() between them.
  //
  // Stores row i under key i, replacing older values. No keys, or rows != keys: an error.
  virtual void BatchPushItemsImpl(const FencePass& pass,
                                  const uint64_t& index, const std::vector<uint64_t>& keys,
                                  const vorlix::Array2D<unsigned char>& rows) = 0;
  // Stores value i under key i. No keys, or a different number of values: an error.
  virtual void BatchPushVariableImpl(const FencePass& pass,
                                     const uint64_t& index, const std::vector<uint64_t>& keys,
                                     const std::vector<std::vector<unsigned char>>& values) = 0;
  // BatchPushVariableImpl that may take the values' bytes instead of copying them (the entries of
  // `values` are then left empty); same errors. This default copies.
  virtual void BatchTakeVariableImpl(const FencePass& pass, const uint64_t& index,
                                     const std::vector<uint64_t>& keys,
                                     std::vector<std::vector<unsigned char>>&& values) {
    BatchPushVariableImpl(pass, index, keys, values);
  }
  // Stores one value of any length, replacing an older one (PushItem).
  virtual void PushItemImpl(const FencePass& pass, const uint64_t& index, const uint64_t& key,
                            const unsigned char* data, size_t length) = 0;
  // Compare-and-set: when the stored version (0 when none) equals `expected`, stores the data
  // under `map_key` and expected + 1 under `version_key` and returns true; otherwise changes
  // nothing and returns false. A conflict is not an error. A push whose reply was lost may have
  // been committed although it failed, or returns false when a store repeats it on a new
  // connection (store_unavailable.h): whoever must know reads the map back.
  virtual bool PushMapImpl(const FencePass& pass, const uint64_t& index, const uint64_t& map_key,
                           const unsigned char* data, size_t length, const uint64_t& version_key,
                           uint64_t expected) = 0;
  // Removes the keys that exist; missing keys are ignored.
  virtual void BatchDeleteItemsImpl(const FencePass& pass, const uint64_t& index,
                                    const std::vector<uint64_t>& keys) = 0;
  // Removes one key if it exists (DeleteItem).
  virtual void DeleteItemImpl(const FencePass& pass, const uint64_t& index,
                              const uint64_t& key) = 0;
  // The value as one row; an empty array when the key is missing.
  virtual vorlix::Array2D<unsigned char> GetItem(const uint64_t& index, const uint64_t& key) = 0;
  // The stored map and version; empty data and version 0 when absent.
  virtual GetMapResult GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                                  const uint64_t& version_key) = 0;
  // One row per key, in key order, each value-size bytes wide; a missing key gives a zero row.
  // No keys gives an empty array.
  virtual vorlix::Array2D<unsigned char> BatchGetItemsImpl(const uint64_t& index,
                                                           const std::vector<uint64_t>& keys) = 0;
  // For each key, in key order, 1 when BatchGetItemsImpl would give it a row with a non-zero
  // byte, else 0. This default reads the rows; a back-end may answer without copying them.
  virtual std::vector<uint8_t> BatchContainsItemsImpl(const uint64_t& index,
                                                      const std::vector<uint64_t>& keys);
  // One value per key, in key order; a missing key gives an empty value.
  virtual std::vector<std::vector<unsigned char>> BatchGetVariableImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys) = 0;
  // The values of BatchGetVariableImpl in one buffer. This default copies them from it; a
  // back-end may copy them from where it holds them.
  virtual vorlix::VariableRows BatchGetVariableRowsImpl(const uint64_t& index,
                                                        const std::vector<uint64_t>& keys);
  // Named configuration items (names are global, not scoped by index): PushConfigItem,
  // DeleteConfigItem.
  virtual void PushConfigItemImpl(const FencePass& pass, const std::string& name,
                                  const unsigned char* data, size_t length) = 0;
  virtual vorlix::Array2D<unsigned char> LoadConfigItem(const std::string& name) = 0;
  virtual bool ConfigItemExists(const std::string& name) = 0;
  virtual void DeleteConfigItemImpl(const FencePass& pass, const std::string& name) = 0;
  // Config items written on a condition, for a writer that must be able to tell afterwards, for
  // good, whether a write whose reply was lost took effect. LoadConfigItemTagged is
  // LoadConfigItem, and puts in `tag` the store's tag of the stored version: a write of other
  // bytes gives another tag, and a tag never returns (S3: the ETag; the bytes of a config item
  // are ciphertext under a fresh IV). PushConfigItemIf is PushConfigItem, taken by the store only
  // while the stored item still carries `tag`, a condition the server checks with the write
  // itself: it returns false when refused. So a conditional write still on its way when the item
  // was written again can never land. An empty tag writes unconditionally. A store that keeps no
  // tags (this default) leaves `tag` empty; there, a write that returned or threw has nothing
  // left on its way once its keystore sent its next request (see each store's header).
  virtual vorlix::Array2D<unsigned char> LoadConfigItemTagged(const std::string& name,
                                                              std::string* tag);
  // This default: PushConfigItemImpl, unconditionally.
  virtual bool PushConfigItemIfImpl(const FencePass& pass, const std::string& name,
                                    const unsigned char* data, size_t length,
                                    const std::string& tag);
  // Removes every value (and the map entry) of the index in this role.
  virtual void DeleteIndexImpl(const uint64_t& index) = 0;
  // Number of keys stored for the index in this role.
  virtual uint64_t GetTotalSize(const uint64_t& index) = 0;
  // Every key stored for the index in this role (map and version keys included), any order.
  virtual std::vector<unsigned long long> GetAllKeys(const uint64_t& index) = 0;
  // The rows BatchGetItemsImpl would return for `keys`, handed to `visit` span by span: the spans
  // follow each other in key order and cover every key once. A span's bytes are valid only during
  // its call, and may be the store's own memory (a span of rows the store holds side by side is
  // not copied). Same errors as BatchGetItemsImpl. This default reads every row with
  // BatchGetItemsImpl and visits them as one span.
  virtual void VisitRowsImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                             const RowSpanVisitor& visit);
  // Lays the stored rows of `keys` out side by side in memory in the order of `keys`, the order
  // in which a caller will read them; what is stored does not change. Missing keys are ignored.
  // This default does nothing (a store whose layout the caller cannot improve).
  virtual void ArrangeRowsImpl(const uint64_t& /*index*/, const std::vector<uint64_t>& /*keys*/) {}
  // Value size of fixed-size rows; 0 is accepted, but fixed-row batch reads then fail.
  virtual void SetValueSizeImpl(const uint64_t& index, size_t size) = 0;
  virtual size_t GetValueSizeImpl(const uint64_t& index) const = 0;
  virtual vorlix::Location GetLocation() = 0;
  virtual BackingStoreType GetBackingStoreType() = 0;

  // ---- Capabilities (answered by each store class; callers ask these, not GetLocation) -------
  // Whether data written through this object is stored beyond it: seen by other keystore objects
  // of the role, or by a later open. False for a store whose data belongs to this object alone
  // and goes with it. This default: true.
  virtual bool SharesStoredData() const { return true; }
  // Whether named configuration items are kept (a pushed item can be loaded again). This
  // default: true.
  virtual bool KeepsConfigItems() const { return true; }
  // Whether GetAllKeys costs about a key read per key. False for a store that can list its keys
  // only by downloading the stored values, where a caller that wants to find removed rows is
  // better off reloading its copy of the index. This default: true.
  virtual bool ListsKeysCheaply() const { return true; }
  // Whether one batch write already spreads over every thread of the process's shared steps, so
  // that writes of several stores gain nothing from running side by side, only contention. This
  // default: false.
  virtual bool SpreadsWritesOverThreads() const { return false; }
  // Whether this object's fixed-row reads (BatchGetItems, with no cache attached) may run on
  // several threads at once. This default: false (one thread at a time, as for every operation).
  virtual bool ReadsConcurrently() const { return false; }
  // Whether the store itself refuses a fenced write once another owner claimed the anchor
  // (storage/write_fence.h), tied to the write (a lock in its transaction, an atomic script).
  // Where it does, the owner's clock is not asked before each write. This default: false.
  virtual bool ChecksWriteFence() const { return false; }
  // Whether only one process at a time can hold the stored data (an embedded database locks it,
  // or the data lives in the process's own memory): whoever opened it is the only process using
  // it. This default: false.
  virtual bool OneProcessAtATime() const { return false; }

  // ---- Write fence of a rebuild (storage/write_fence.h) -------------------------------------
  // THE GATE. Every write of stored data passes one gate, in the write wrappers below: per write
  // call it takes the registered fence once, decides whether it applies (a write to the fenced
  // index, or any config item write), checks it, and hands the back-end a FencePass
  // (fence_pass.h) with the fence and its index. The check: a lost fence throws FenceLost; in a
  // store that does not check the anchor itself (ChecksWriteFence false) the owner's clock
  // decides (WriteFence::Check). A store that checks the anchor (PostgreSQL, Redis) checks it
  // again with the write itself, from the pass; a store whose write takes several requests (S3)
  // calls the pass's Check() between them. The back-end write operations take the pass and cannot
  // make one, so no write reaches a back-end around the gate; writes into a RAM cache's copy are
  // not store writes and carry the copy's unfenced pass, which only the cache code makes.
  //
  // FENCED (refused once the fence is lost): BatchPushItems, BatchPushVariable (both),
  // PushItem, PushMap, BatchDeleteItems, DeleteItem, and a store's own writes (BehindGate) for
  // the fenced index; PushConfigItem, PushConfigItemIf, DeleteConfigItem for every name. The
  // gate costs one lock and one check per write call, nothing per row.
  // NOT FENCED, and why:
  //   - DeleteIndex: the removal of an index (or of what an earlier one left behind) ends it for
  //     every client and must not be refused by a rebuild's fence; a rebuild that meets a deleted
  //     index fails its map edit or commit check (the map is gone), which is its own fence.
  //   - SetValueSize: the width of rows as this object reads them; nothing is stored.
  //   - ArrangeRows: lays stored rows out in memory; what is stored does not change.
  //   - ClaimWriteFence, ReadWriteFence: the anchor itself (its compare-and-set is the claim).
  //   - Reads, listings, sizes: they change nothing.
  //
  // The anchor of `index` as stored for this object (its table, hash or prefix): the token of the
  // owner that claimed it last; empty when there is none, or when the store keeps no anchors.
  // A store whose fenced writes lock the anchor (ChecksWriteFence) stores an empty anchor where
  // there was none, so that a writer fenced on the empty token has an anchor to lock and a claim
  // waits for its writes. Store errors pass on. This default: empty.
  virtual std::vector<uint8_t> ReadWriteFence(const uint64_t& index);
  // Compare-and-set of the anchor of `index`: when it holds `expected` (empty: no anchor), or
  // already `mine`, it is set to `mine` and true is returned; otherwise nothing changes and false
  // is returned. Anchors are never removed and tokens are fresh random bytes, so an anchor never
  // holds an earlier value again. A store whose anchor check waits on a lock waits here for the
  // writes of the former owner that are under way (a paused one's open transaction ends within
  // its server's idle time-out). Store errors pass on. This default (a store only one process
  // uses at a time, where the owner's clock is the fence): true.
  virtual bool ClaimWriteFence(const uint64_t& index, const std::vector<uint8_t>& expected,
                               const std::vector<uint8_t>& mine);
  // Makes every later write of this object to `index` (and every config item write) conditional
  // on `fence`: refused with FenceLost once the stored anchor names another token, in a store
  // that checks it (ChecksWriteFence), else once the owner's clock says its lease is over
  // (storage/write_fence.h); always once the fence is marked lost. Null removes the fence. One
  // fence per object; thread-safe against the object's other calls.
  void SetWriteFence(const uint64_t& index, std::shared_ptr<WriteFence> fence);
  // SetWriteFence for a writer (an upsert, engine/upsert_fence.h): registers `fence` only when no
  // fence is registered (another index object sharing this keystore may be fenced) and returns
  // whether it did (a failure to set the store's session up for it passes on, with nothing
  // registered). RemoveWriteFence(fence) takes it off again, and nothing else.
  bool AddWriteFenceIfNone(const uint64_t& index, std::shared_ptr<WriteFence> fence);
  void RemoveWriteFence(const WriteFence* fence);

  // ---- Factory and RAM cache -----------------------------------------------------------------
  // Builds the keystore of `role` for `config`: an in-process store or a persistent one, which
  // connects to or opens its back-end here. Throws std::invalid_argument
  // "Invalid location for backing store" for NONE or an unknown location; every failure is logged
  // at CRITICAL as "Failed to create keystore: <message>" and rethrown unchanged. The new keystore
  // has no cache attached.
  static std::unique_ptr<Keystore> CreateKeystore(vorlix::DBConfig& config,
                                                  const BackingStoreType& role);
  // Attaches the RAM cache of this role and back-end (in-process stores get none).
  void EnableCache();
  // Runs on a copy of an index that a load has filled, before the copy is served (the copy takes
  // the writes of other threads meanwhile). An exception abandons the load and propagates.
  using CopyFinisher = std::function<void(RamCacheView& copy)>;
  // Unless the cache already serves a complete copy of the index at this keystore's value size
  // (IsCacheLoaded): builds a copy from the back-end's data aside, with rows of that size, runs
  // `finish` on it (when given), and serves it in place of any served copy. Keys the back-end
  // lists but no longer holds when they are read (deleted meanwhile) are not copied. Readers
  // meanwhile read the back-end. Concurrent loads of one index wait for the first. A copy whose index was
  // unloaded (ClearCacheForIndex, DeleteIndex) while it was built is not served: the index stays
  // unloaded. On failure nothing is served and the exception propagates.
  void EagerLoadCache(const uint64_t& index, const CopyFinisher& finish = {});
  // EagerLoadCache whether or not a copy is served: the served copy (if any) keeps serving readers
  // until the new one replaces it whole.
  void ReloadCache(const uint64_t& index, const CopyFinisher& finish = {});
  // Copies the back-end's map entry (exact bytes and version) into the served copy.
  void EagerLoadMapCache(const uint64_t& index, const uint64_t& map_key,
                         const uint64_t& version_key);

  // ---- Write-through wrappers ------------------------------------------------------------------
  // Each write passes the gate (above) before it reaches the back-end: FenceLost from the gate
  // leaves the store and the cache unchanged. A batch write or delete reaches the back-end, then
  // the cache's copies (WriteThrough); failed in the back-end (it throws), the index is unloaded
  // from the cache and the exception passes on.
  void BatchPushItems(const uint64_t& index, const std::vector<uint64_t>& keys,
                      const vorlix::Array2D<unsigned char>& rows);
  void BatchPushVariable(const uint64_t& index, const std::vector<uint64_t>& keys,
                         const std::vector<std::vector<unsigned char>>& values);
  // BatchPushVariable of values that the back-end may take (BatchTakeVariableImpl); with a cache
  // attached, both get copies as above.
  void BatchPushVariable(const uint64_t& index, const std::vector<uint64_t>& keys,
                         std::vector<std::vector<unsigned char>>&& values);
  void BatchDeleteItems(const uint64_t& index, const std::vector<uint64_t>& keys);
  // ArrangeRowsImpl in the back-end, then in the cache.
  void ArrangeRows(const uint64_t& index, const std::vector<uint64_t>& keys);
  // Served by the cache alone when it is loaded (no fall-back), else by the back-end.
  vorlix::Array2D<unsigned char> BatchGetItems(const uint64_t& index,
                                               const std::vector<uint64_t>& keys);
  // Served like BatchGetItems.
  void VisitRows(const uint64_t& index, const std::vector<uint64_t>& keys,
                 const RowSpanVisitor& visit);
  std::vector<std::vector<unsigned char>> BatchGetVariable(const uint64_t& index,
                                                           const std::vector<uint64_t>& keys);
  // Served like BatchGetItems.
  vorlix::VariableRows BatchGetVariableRows(const uint64_t& index,
                                            const std::vector<uint64_t>& keys);
  // Served like BatchGetItems.
  std::vector<uint8_t> BatchContainsItems(const uint64_t& index, const std::vector<uint64_t>& keys);
  // The back-end's compare-and-set; mirrored into the cache only when it succeeded.
  bool PushMap(const uint64_t& index, const uint64_t& map_key, const unsigned char* data,
               size_t length, const uint64_t& version_key, uint64_t expected);
  // The cache's side of a PushMap the back-end accepted: the same compare-and-set on the cache's
  // copies of the index (a copy at another version keeps its entry). Nothing without a cache.
  void MirrorMapPush(const uint64_t& index, const uint64_t& map_key, const unsigned char* data,
                     size_t length, const uint64_t& version_key, uint64_t expected);
  // The cache's map when loaded and non-empty, else the back-end's.
  GetMapResult GetMap(const uint64_t& index, const uint64_t& map_key, const uint64_t& version_key);
  // Deletes in the back-end, then unloads the index in the cache; a failure of the back-end's
  // delete unloads it too (part of the index may be gone) and passes on. Not fenced (see the gate).
  void DeleteIndex(const uint64_t& index);
  // PushItemImpl and DeleteItemImpl behind the gate; the cache is not written (the engine's
  // single-value rows are read from the back-end).
  void PushItem(const uint64_t& index, const uint64_t& key, const unsigned char* data,
                size_t length);
  void DeleteItem(const uint64_t& index, const uint64_t& key);
  // The config item operations behind the gate (every name is fenced while a fence is
  // registered).
  void PushConfigItem(const std::string& name, const unsigned char* data, size_t length);
  bool PushConfigItemIf(const std::string& name, const unsigned char* data, size_t length,
                        const std::string& tag);
  void DeleteConfigItem(const std::string& name);
  // Sets the width of the fixed rows of `index` for this object; the attached cache stops serving
  // copies of another width (RamCache::RetireOtherWidths), in every keystore of the process.
  void SetValueSize(const uint64_t& index, size_t size);
  size_t GetValueSize(const uint64_t& index) const;
  // Stops serving the cache's copy of the index (the back-end is untouched): later reads go to the
  // back-end, reads in flight finish on the copy they took, and a load in progress is not served.
  void ClearCacheForIndex(const uint64_t& index);
  // Detaches the cache; the registry keeps it, its data and its loaded state.
  void DisableCache();
  bool IsCacheEnabled() const { return cache_entry_ != nullptr; }
  // Whether a cache is attached and serves a complete copy of the index (CacheCopy).
  bool IsCacheLoaded(const uint64_t& index) const;
  // The copy of the index the attached cache serves, when its rows have this keystore's value
  // size; null when none is attached or loaded, or the copy's rows have another width (they are
  // of a form of the index this keystore does not read: its reads go to the back-end). The copy
  // stays complete and valid while held.
  std::shared_ptr<ThreadSafeMemoryKeystore> CacheCopy(const uint64_t& index) const;
  // The attached cache as the engine may use it directly (ram_cache_view.h); null when none.
  RamCacheView* cache_view() const;
  // While the returned lock is held, the writes to `index` of this process's keystores of this role
  // reach the back-end but reach the attached cache only once it is released (RamCache::
  // WriteOrder). Whoever reads rows from the back-end to copy them into the cache holds it from the
  // read to the copy, so that the copy never undoes a write made meanwhile. Holds nothing when no
  // cache is attached.
  std::unique_lock<std::mutex> HoldCacheWrites(const uint64_t& index) const;
  // Copies the back-end's values of `keys` (rows of the vectors role) into the attached cache's
  // copies of the index, a batch at a time, each read and copied under HoldCacheWrites. Keys the
  // back-end lacks are skipped, or with `drop_absent` dropped from the cache. Nothing without a
  // cache.
  void CopyIntoCache(const uint64_t& index, const std::vector<uint64_t>& keys, bool drop_absent);
  // Which back-end this keystore talks to, as far as the RAM caches are concerned: keystores of
  // one role with the same identity share one cache. Set by CreateKeystore.
  const std::string& cache_identity() const { return cache_identity_; }
  void set_cache_identity(std::string identity) { cache_identity_ = std::move(identity); }

 protected:
  // Builds a copy of the index aside and serves it (EagerLoadCache, ReloadCache); the caller
  // holds the index's load latch.
  void LoadCopy(const uint64_t& index, const CopyFinisher& finish);
  // A write of `keys` of `index`: `back_end` writes them to the back-end, then `to_copies` applies
  // the same write to the attached cache's copies of the index, in the order of HoldCacheWrites.
  // When another write of the process to one of the keys was in flight meanwhile, those keys are
  // then copied from the back-end (RamCache::Write); when that read fails, the index is unloaded
  // from the cache (the write still succeeds). A failure of `back_end` (which may have written
  // part of the keys, or all of them) unloads the index from the cache, with no apply, and passes
  // on. Without a cache: `back_end` alone.
  void WriteThrough(const uint64_t& index, const std::vector<uint64_t>& keys,
                    const std::function<void()>& back_end,
                    const std::function<void(ThreadSafeMemoryKeystore&)>& to_copies);
  // Applies a change the back-end took that changes no value (ArrangeRows) to the attached
  // cache's copies of the index, in the order of HoldCacheWrites. Nothing without a cache.
  void ApplyToCache(const uint64_t& index, const std::function<void(ThreadSafeMemoryKeystore&)>& write);
  // Copies the back-end's values of `keys` (at most one read batch) into the attached cache's
  // copies of the index; keys the back-end lacks are skipped, or with `drop_absent` dropped from
  // the copies. The caller holds HoldCacheWrites(index) and a cache is attached.
  void CopyBatchIntoCache(const uint64_t& index, const std::vector<uint64_t>& keys, bool drop_absent);
  // A store's own write operation beyond the back-end operations above (for example a step a
  // test drives directly): runs `write` with the pass the gate makes for a write to `index`
  // (FenceLost from the gate as for every write).
  void BehindGate(const uint64_t& index, const std::function<void(const FencePass&)>& write) {
    write(PassFor(index));
  }
  // Called after SetWriteFence changed the fence (null: none), for a store that sets up its
  // sessions for a fenced owner; not a check. This default: nothing.
  virtual void WriteFenceChanged(const std::shared_ptr<WriteFence>& /*fence*/) {}

  RamCache* cache_entry_ = nullptr;
  std::string cache_identity_;

 private:
  // The gate: the pass of a write to `index` (fenced when the registered fence is for `index`),
  // after the fence's check; throws FenceLost as FencePass::Check.
  FencePass PassFor(const uint64_t& index);
  // The same for a config item write: fenced whenever a fence is registered.
  FencePass PassForConfig();
  FencePass Pass(std::shared_ptr<WriteFence> fence, uint64_t index);

  mutable std::mutex fence_mutex_;
  uint64_t fenced_index_ = 0;
  std::shared_ptr<WriteFence> fence_;
};

}  // namespace vorlix_encrypted_index::internal::backing_store
