// The Keystore of the location THREADSAFEMEMORY, and each copy of an index that a RAM cache
// (ram_cache.h) serves in front of a persistent store. The stores of the location share one
// process-wide state: an instance carries only its role, so two instances of one role see the
// same data, and an index's data outlives the keystore objects that wrote it until it is deleted
// or the process ends. A cache's copy is built over a private state of its own (NewState), so that
// copies never share data with each other or with the location.
//
// Missing data is never an error: missing keys read as zero rows (fixed-row reads) or empty values
// (variable reads), a missing map as empty data with version 0, a missing config item as an empty
// array. Versions are stored as 8 little-endian bytes. Every operation is thread-safe.
//
// Lock order: a namespace's map mutex (compare-and-set only), then the registry lock, then a
// shard lock. The config, map-mutex-registry and value-size locks are never held with another.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>

#include "storage/keystore.h"
#include "storage/ram_cache_view.h"
#include "storage/row_arena.h"
#include "storage/sharded_map.h"

namespace vorlix_encrypted_index::internal::backing_store {

class ThreadSafeMemoryKeystore : public Keystore, public RamCacheView {
 public:
  using ItemMap = vorlix::ShardedMap<uint64_t, StoredValue>;
  // One namespace: its values, and the blocks that hold rows side by side (row_arena.h). The
  // arenas are declared first: destroyed after the values that point into them.
  struct NamespaceData {
    RowArena arena;    // rows arranged in a caller's order (ArrangeRowsImpl)
    RowArena written;  // rows in the order of the batch writes that stored them
    ItemMap items;
  };

  // Everything one family of thread-safe stores holds.
  struct State;

  // A store of the process-wide state (the THREADSAFEMEMORY location).
  ThreadSafeMemoryKeystore(vorlix::DBConfig& config, BackingStoreType role);
  // A store over `state` (never null), shared only by stores given the same state.
  ThreadSafeMemoryKeystore(BackingStoreType role, std::shared_ptr<State> state);
  ~ThreadSafeMemoryKeystore() override = default;

  static std::shared_ptr<State> NewState();

  // Throws std::invalid_argument "No keys provided for batch insertion" or
  // "Keys and values sizes do not match"; stores every row whatever the value size. The rows of a
  // large batch share one block (row_arena.h) instead of a heap allocation each.
  void BatchPushItemsImpl(const FencePass& pass,
                          const uint64_t& index, const std::vector<uint64_t>& keys,
                          const vorlix::Array2D<unsigned char>& rows) override;
  void BatchPushVariableImpl(const FencePass& pass,
                             const uint64_t& index, const std::vector<uint64_t>& keys,
                             const std::vector<std::vector<unsigned char>>& values) override;
  // Moves the values into the store.
  void BatchTakeVariableImpl(const FencePass& pass,
                             const uint64_t& index, const std::vector<uint64_t>& keys,
                             std::vector<std::vector<unsigned char>>&& values) override;
  void PushItemImpl(const FencePass& pass,
                    const uint64_t& index, const uint64_t& key, const unsigned char* data,
                size_t length) override;
  bool PushMapImpl(const FencePass& pass,
                   const uint64_t& index, const uint64_t& map_key, const unsigned char* data,
                   size_t length, const uint64_t& version_key, uint64_t expected) override;
  void BatchDeleteItemsImpl(const FencePass& pass,
                            const uint64_t& index, const std::vector<uint64_t>& keys) override;
  void DeleteItemImpl(const FencePass& pass, const uint64_t& index, const uint64_t& key) override;
  vorlix::Array2D<unsigned char> GetItem(const uint64_t& index, const uint64_t& key) override;
  GetMapResult GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                          const uint64_t& version_key) override;
  // Rows whose stored length differs from the value size read as zero rows. Throws
  // std::runtime_error "Value size not set" when the value size is 0.
  vorlix::Array2D<unsigned char> BatchGetItemsImpl(const uint64_t& index,
                                                   const std::vector<uint64_t>& keys) override;
  // Visits runs of arranged rows (ArrangeRowsImpl) where the store holds them, their blocks kept
  // in memory until the visit ends (no lock is held while `visit` runs); other rows are copied.
  // Runs on the calling thread.
  void VisitRowsImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                     const RowSpanVisitor& visit) override;
  // Looks the keys up without copying their rows; same errors as BatchGetItemsImpl.
  std::vector<uint8_t> BatchContainsItemsImpl(const uint64_t& index,
                                              const std::vector<uint64_t>& keys) override;
  std::vector<std::vector<unsigned char>> BatchGetVariableImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys) override;
  // Looks the keys up, then copies their values into the one buffer, each on the threads of a
  // shared step with every shard held shared for both.
  vorlix::VariableRows BatchGetVariableRowsImpl(const uint64_t& index,
                                                const std::vector<uint64_t>& keys) override;
  void PushConfigItemImpl(const FencePass& pass,
                          const std::string& name, const unsigned char* data, size_t length) override;
  vorlix::Array2D<unsigned char> LoadConfigItem(const std::string& name) override;
  bool ConfigItemExists(const std::string& name) override;
  void DeleteConfigItemImpl(const FencePass& pass, const std::string& name) override;
  // Moves the rows of `keys` that are exactly the value size wide into one block, in the order of
  // `keys` (a key named twice keeps its first place); other keys are left as they are. The stored
  // bytes do not change. Readers and writers of the namespace wait while the rows move.
  void ArrangeRowsImpl(const uint64_t& index, const std::vector<uint64_t>& keys) override;
  // Bytes of the namespace's blocks of arranged rows, and of the rows in them still in use.
  struct ArenaBytes {
    size_t held = 0;
    size_t live = 0;
  };
  ArenaBytes ArrangedBytes(const uint64_t& index);
  // The same for the blocks of rows as batch writes stored them (BatchPushItemsImpl).
  ArenaBytes WrittenBytes(const uint64_t& index);
  // Empties the namespace; its value size and map mutex stay.
  void DeleteIndexImpl(const uint64_t& index) override;
  uint64_t GetTotalSize(const uint64_t& index) override;
  std::vector<unsigned long long> GetAllKeys(const uint64_t& index) override;
  void SetValueSizeImpl(const uint64_t& index, size_t size) override;
  size_t GetValueSizeImpl(const uint64_t& index) const override;
  vorlix::Location GetLocation() override { return vorlix::Location::THREADSAFEMEMORY; }
  BackingStoreType GetBackingStoreType() override { return role_; }
  // Batch reads and writes run on the threads of the process's shared steps.
  bool SpreadsWritesOverThreads() const override { return true; }
  bool ReadsConcurrently() const override { return true; }
  // The state lives in this process: no other process can use it.
  bool OneProcessAtATime() const override { return true; }

  // ---- RamCacheView: the same operations under the names the engine uses on a RAM cache ------
  GetMapResult CachedMapEntry(uint64_t index, uint64_t map_key, uint64_t version_key) override {
    return GetMapImpl(index, map_key, version_key);
  }
  void PinMapEntry(uint64_t index, uint64_t map_key, const unsigned char* data, size_t length,
                   uint64_t version_key, uint64_t version) override {
    SetMapImpl(index, map_key, data, length, version_key, version);
  }
  vorlix::Array2D<unsigned char> CachedRows(uint64_t index,
                                            const std::vector<uint64_t>& keys) override {
    return BatchGetItemsImpl(index, keys);
  }
  std::vector<std::vector<unsigned char>> CachedValues(
      uint64_t index, const std::vector<uint64_t>& keys) override {
    return BatchGetVariableImpl(index, keys);
  }
  std::vector<unsigned long long> CachedKeys(uint64_t index) override { return GetAllKeys(index); }
  void CacheRows(uint64_t index, const std::vector<uint64_t>& keys,
                 const vorlix::Array2D<unsigned char>& rows) override {
    BatchPushItemsImpl(FencePass::CacheCopy(), index, keys, rows);
  }
  void CacheValues(uint64_t index, const std::vector<uint64_t>& keys,
                   const std::vector<std::vector<unsigned char>>& values) override {
    BatchPushVariableImpl(FencePass::CacheCopy(), index, keys, values);
  }
  void Drop(uint64_t index, const std::vector<uint64_t>& keys) override {
    BatchDeleteItemsImpl(FencePass::CacheCopy(), index, keys);
  }

  // Stores the map bytes and the exact version (not a compare-and-set), for copying a back-end's
  // map entry into a cache.
  void SetMapImpl(const uint64_t& index, const uint64_t& map_key, const unsigned char* data,
                  size_t length, const uint64_t& version_key, uint64_t version);

  // Names of every config item of the process-wide state ending in ".vvs" (at least 5
  // characters), without the suffix.
  static std::vector<std::string> ListAllConfigItems();

 private:
  uint64_t Namespace(uint64_t index) const { return hashed_index_name(index, role_); }
  // The namespace's item map, created when missing. The map keeps its address for the life of
  // the process.
  NamespaceData& GetIndexData(uint64_t ns);
  // Gathers the rows left in mostly dead blocks into new blocks of the same arena, keeping their
  // order, once one of the namespace's arenas wants it (RowArena::WantsCompaction).
  static void CompactIfWasteful(NamespaceData& space);
  // The same for one arena of `items`.
  static void CompactIfWasteful(RowArena& arena, ItemMap& items);
  // ArrangedBytes or WrittenBytes: the bytes of one arena of the namespace.
  ArenaBytes BlockBytes(uint64_t index, RowArena NamespaceData::*arena);
  // The mutex that serialises map writes of the namespace (created on first use).
  std::shared_ptr<std::mutex> MapMutex(uint64_t ns);

  BackingStoreType role_;
  std::shared_ptr<State> state_;
};

struct ThreadSafeMemoryKeystore::State {
  using ValueSizeMap = absl::flat_hash_map<uint64_t, size_t>;

  absl::node_hash_map<uint64_t, NamespaceData> index_registry_;
  std::shared_mutex index_registry_mutex_;
  absl::flat_hash_map<std::string, std::vector<unsigned char>> config_store_;
  std::shared_mutex config_mutex_;
  absl::flat_hash_map<uint64_t, std::shared_ptr<std::mutex>> map_operation_mutexes_;
  std::mutex map_mutex_registry_;
  std::atomic<std::shared_ptr<const ValueSizeMap>> value_sizes_{std::make_shared<const ValueSizeMap>()};
  std::mutex value_sizes_write_mutex_;
};

}  // namespace vorlix_encrypted_index::internal::backing_store
